/*
 * Connects stored conversations to the protocol library's session handling, in both directions.
 * For sending, it prepares a frame and splits it into start and signature; for receiving, it opens
 * envelopes and verifies a peer's session start, returning the new encoded state for the caller to
 * store. Session state passes through as blobs, so the only thing kept between calls is the prekey
 * cache that open_envelope uses and prekeys_kept trims.
 */
#include "qen/engine/engine/session_code.hpp"

#include <algorithm>

#include "qen/engine/envelopes.hpp"
#include "qen/proto/session_frame_builder.hpp"
#include "qen/proto/session_start.hpp"

namespace qen::engine {

namespace {

// The result holds views into the conversation, which must outlive it and stay unchanged while it
// is in use. The initializer is positional, so its order has to match the fields of the struct.
qen::proto::ConversationSessionInputs session_inputs_of(const StoredConversation& conversation) {
  return {conversation.root_key.view(), conversation.receiving_chain.view(), conversation.epoch,
          conversation.recv_counter, conversation.epoch_mine};
}

}  // namespace

// Takes the random source as a parameter, while prepare_frame supplies the thread's own;
// everything else is passed through unchanged.
std::expected<StepFrame, corvane::ProtoError> build_step_frame(corvane::RandomSource& random,
                                                               const corvane::Identity& me,
                                                               corvane::ByteView contact_block,
                                                               corvane::ByteView session_blob,
                                                               const qen::proto::ContactProtocolInputs& contact,
                                                               const StoredConversation& conversation,
                                                               const qen::proto::StepContext& context) {
  auto prepared = qen::proto::prepare_session_frame(random, me, contact_block, session_blob, contact,
                                                    session_inputs_of(conversation), context);
  if (!prepared) return std::unexpected(prepared.error());
  StepFrame out;
  // The signature is the last kStartSignatureBytes of the frame: a frame 100 bytes longer than
  // that gives a 100-byte start. The size test keeps the unsigned subtraction from wrapping; a
  // shorter frame would land entirely in signature, and an empty one leaves both parts empty.
  const std::size_t signature_at =
      prepared->frame.size() >= qen::proto::kStartSignatureBytes
          ? prepared->frame.size() - qen::proto::kStartSignatureBytes
          : 0;
  if (!prepared->frame.empty()) {
    out.start.assign(prepared->frame.begin(), prepared->frame.begin() + static_cast<std::ptrdiff_t>(signature_at));
    out.signature.assign(prepared->frame.begin() + static_cast<std::ptrdiff_t>(signature_at), prepared->frame.end());
  }
  out.state = std::move(prepared->state);
  out.epoch = prepared->epoch;
  out.kind = prepared->step.kind;
  // The marks are independent bits, so several of these flags can be set by one frame. attach is a
  // number instead: 1 when the attach bit is set, otherwise 2.
  out.bundle_wanted = prepared->marks & qen::proto::kFrameBundleWanted;
  out.reseal_now = prepared->marks & qen::proto::kFrameResealNow;
  out.reseal_sending_only = prepared->marks & qen::proto::kFrameResealWaits;
  out.attach = (prepared->marks & qen::proto::kFrameAttachKeys) ? 1 : 2;
  return out;
}

std::expected<StepFrame, corvane::ProtoError> SessionCode::prepare_frame(
    const corvane::Identity& me, corvane::ByteView contact_block, corvane::ByteView session_blob,
    const qen::proto::ContactProtocolInputs& contact, const StoredConversation& conversation,
    const qen::proto::StepContext& context) {
  return build_step_frame(corvane::thread_random(), me, contact_block, session_blob, contact, conversation, context);
}

// The cache is passed by pointer so that opening can use and update it across calls. Errors are
// reduced to their text here.
std::expected<inbound::OpenedEnvelope, std::string> SessionCode::open_envelope(
    corvane::ByteView raw, const corvane::Identity& me, std::span<const corvane::ByteView> prekey_secrets) {
  auto opened = open_fetched_envelope(raw, &me, prekey_secrets, &kept_prekeys_);
  if (!opened) return std::unexpected(opened.error().text());
  return std::move(*opened);
}

void SessionCode::prekeys_kept(std::span<const corvane::ByteView> prekey_secrets) {
  kept_prekeys_.keep_only(prekey_secrets);
}

// A refused start is not an error: it comes back as a result with an outcome and a refusal name.
// The error path is for session state that cannot be decoded or encoded.
std::expected<StartResult, corvane::ProtoError> SessionCode::accept_start(
    const corvane::Identity& me, corvane::ByteView contact_block, corvane::ByteView session_blob,
    corvane::ByteView start, corvane::ByteView signature, const qen::proto::ContactProtocolInputs& contact,
    const StoredConversation& conversation, std::span<const corvane::ByteView> prekey_secrets, std::uint64_t now_ms) {
  std::optional<qen::proto::SessionState> state;
  // An empty blob means there is no session yet, and verification then receives a null state.
  if (!session_blob.empty()) {
    auto decoded = qen::proto::decode_session_state(session_blob);
    if (!decoded) return std::unexpected(decoded.error());
    state = std::move(*decoded);
  }
  // Only a QNS4 start is taken with one of our prekeys, and reading a prekey
  // record derives its ML-KEM key: a rekey (always QNS3) need not pay that
  // once per kept prekey.
  const bool to_prekey = start.size() > 3 && std::equal(start.begin(), start.begin() + 4, "QNS4");
  std::vector<qen::proto::ParsedPrekeySecret> prekeys =
      to_prekey ? qen::proto::parse_prekey_secrets(prekey_secrets) : std::vector<qen::proto::ParsedPrekeySecret>{};
  const qen::proto::ConversationSessionInputs inputs = session_inputs_of(conversation);
  const qen::proto::V4Context v4{contact.keys.dsa_public, prekeys,
                                 qen::proto::capability_marks(contact.own_caps, contact.peer_caps).full};
  auto check = qen::proto::verify_session_start(me, contact_block, state ? &*state : nullptr, inputs, start, signature,
                                                &v4, now_ms);
  // Has to follow verification, which uses the prekeys through v4, and comes before the early
  // return below so that they are wiped on that path too.
  qen::proto::wipe_prekey_secrets(prekeys);
  StartResult out;
  out.outcome = static_cast<std::uint8_t>(check.outcome);
  if (check.reason) out.refusal = std::string(qen::proto::start_refusal_name(*check.reason));
  if (check.state) {
    // Epoch and role are read before encoding, which moves the state away.
    out.epoch = check.state->epoch;
    out.level = check.state->role;
    auto blob = qen::proto::encode_session_state(std::move(*check.state));
    if (!blob) return std::unexpected(blob.error());
    out.state = std::move(*blob);
  } else if (state) {
    // Without a new state the epoch of the existing session is reported and out.state stays empty.
    out.epoch = state->epoch;
  }
  return out;
}

}  // namespace qen::engine
