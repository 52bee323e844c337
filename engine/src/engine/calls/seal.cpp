/*
 * Seals one call signalling frame for a contact. seal_call_signal lets choose_key pick a session
 * or root key, derives the signalling key from it, encrypts the frame and wraps the result in an
 * envelope. The key's epoch travels with it into the associated data and the inner message, and
 * one timestamp serves all steps. Failures come back as text, and the state is read but not
 * changed.
 */
#include "qen/engine/engine/calls/seal.hpp"

#include <optional>
#include <utility>

#include "corvane/crypto.hpp"
#include "qen/engine/common/contact_rules.hpp"
#include "qen/engine/engine/inbound/intake.hpp"
#include "qen/engine/engine/outbound/send.hpp"
#include "qen/proto/envelope.hpp"
#include "qen/proto/inner.hpp"
#include "qen/proto/session_state.hpp"

namespace qen::engine::calls {

namespace {

// The epoch must be the one this key belongs to, since it is sent along with the signal.
struct SignalKey {
  corvane::SecretArray<32> key;
  std::uint32_t epoch = 0;
};

// A key of any length but 32, an empty one included, gives nullopt, so choose_key moves on to its
// next candidate.
std::optional<corvane::SecretArray<32>> key_of(corvane::ByteView bytes) {
  if (bytes.size() != 32) return std::nullopt;
  return corvane::SecretArray<32>(bytes.first<32>());
}

// Tries the previous session key, the current one and the root key in that order. With current
// epoch 5 not ready and epoch 4 still usable, it returns the key of 4; if 4 is gone, it takes 5
// all the same. The root key serves when there is no session state, it cannot be summarized or it
// holds no fitting key.
std::optional<SignalKey> choose_key(const StoredConversation& conversation, std::uint64_t timestamp_ms) {
  if (!conversation.v3.state.empty()) {
    auto summary = qen::proto::summarize_session_state(conversation.v3.state.view(), timestamp_ms);
    if (summary && !summary->session_key.empty()) {
      if (!session_ready_for_sending(*summary) && summary->prev_usable && !summary->prev_session_key.empty()) {
        if (auto prev = key_of(summary->prev_session_key.view())) return SignalKey{std::move(*prev), summary->prev_epoch};
      }
      if (auto current = key_of(summary->session_key.view())) return SignalKey{std::move(*current), summary->epoch};
    }
  }
  if (auto root = key_of(conversation.root_key.view())) return SignalKey{std::move(*root), conversation.epoch};
  return std::nullopt;
}

std::string proto_text(corvane::ProtoError e) { return std::string(corvane::describe_proto_error(e)); }

}  // namespace

// The contact can open a signal under a session both sides hold; our own
// fresh start that the contact has not confirmed is not one yet, so its
// previous epoch serves while that is still kept.
bool session_ready_for_sending(const qen::proto::SessionSummary& s) noexcept {
  // Role 2 is ready at once. Role 1 is ready if the other side started the session, or if we did
  // and it is confirmed. Any other role is not ready.
  return s.role == 2 || (s.role == 1 && (s.confirmed || !s.initiator));
}

std::string seal_error_text(std::string_view failure) {
  return "the call signal could not be sealed: " + std::string(failure);
}

std::expected<corvane::Bytes, std::string> seal_call_signal(const State& state, const corvane::Identity& me,
                                                            const OwnStanding& own, const StoredContact& contact,
                                                            const StoredConversation& conversation,
                                                            corvane::ByteView frame, std::uint64_t timestamp_ms) {
  const SealTarget target = build_seal_target(state, me, own, contact, conversation, timestamp_ms);
  if (!target.v4) return std::unexpected(std::string(kOlderAppRefusal));
  auto chosen = choose_key(conversation, timestamp_ms);
  if (!chosen) return std::unexpected(proto_text(corvane::ProtoError::UnusableKey));
  const auto signalling = inbound::derive_call_signaling_key(chosen->key.view());

  // Bit 0x1 is set whatever was announced; the inner message and the header must carry the same
  // value.
  const std::uint32_t caps = own.announced | 0x1;
  qen::proto::InnerMessage inner;
  const auto tag = qen::proto::sender_tag_of(me.signing_public.view());
  inner.sender_tag.assign(tag.begin(), tag.end());
  inner.kind = "signal";
  inner.message_id = new_uuid();
  inner.epoch = chosen->epoch;
  inner.ts_ms = timestamp_ms;
  inner.caps = caps;

  // The header repeats the inner message's fields because its hash is the associated data of the
  // encryption: a signal opens only if the other side arrives at the same hash.
  qen::proto::MessageHeader header;
  header.kind = inner.kind;
  header.message_id = inner.message_id;
  header.ts_ms = timestamp_ms;
  header.caps = caps;
  auto ad = qen::proto::envelope_ad_hash(me.signing_public.view(), contact.identity.signing_public, header,
                                         chosen->epoch, 0);
  if (!ad) return std::unexpected(proto_text(ad.error()));
  auto sealed = corvane::seal_detached(signalling.view(), frame, *ad);
  if (!sealed) return std::unexpected(proto_text(sealed.error()));
  inner.nonce.assign(sealed->nonce.begin(), sealed->nonce.end());
  inner.ciphertext = std::move(sealed->ciphertext);
  inner.tag.assign(sealed->tag.begin(), sealed->tag.end());

  auto envelope = qen::proto::seal_envelope_v3(inner, target.key_block, target.v4->keys, timestamp_ms);
  if (!envelope) {
    // Here an unusable key is told to the user as waiting for the contact. The same error from
    // choose_key above keeps its protocol text.
    if (envelope.error() == corvane::ProtoError::UnusableKey) {
      return std::unexpected("Waiting for " + contact.name + "'s app to come online");
    }
    return std::unexpected(proto_text(envelope.error()));
  }
  return std::move(*envelope);
}

}  // namespace qen::engine::calls
