#include "qen/proto/chain.hpp"

#include <limits>

#include "bytes.hpp"
#include "session_common.hpp"

namespace qen::proto {
namespace {

constexpr std::string_view kMessageKeyInfo = "corvane-msg-key";
constexpr std::string_view kChainKeyInfo = "corvane-chain-key";

std::unexpected<ProtoError> fail(ProtoError e) { return std::unexpected(e); }

ChatOpened outcome(ChatOutcome o, ChatRefusal reason = ChatRefusal::None) {
  ChatOpened out;
  out.outcome = o;
  out.reason = reason;
  return out;
}

ChatRefusal refusal_of(RatchetFailure f) {
  switch (f) {
    case RatchetFailure::TooFarAhead:
      return ChatRefusal::TooFarAhead;
    case RatchetFailure::DidNotOpen:
      return ChatRefusal::DidNotOpen;
    case RatchetFailure::Malformed:
    case RatchetFailure::Behind:
      break;
  }
  return ChatRefusal::Malformed;
}

// A message the contact sent has arrived: the back-off of unanswered rekeys
// ends and its time joins the last three.
void note_received(SessionState& s, std::uint64_t now_ms) {
  s.backoff_level = 0;
  s.recv_times_ms = {s.recv_times_ms[1], s.recv_times_ms[2], std::max<std::uint64_t>(now_ms, 1)};
}

}  // namespace

std::expected<ChainStep, ProtoError> chain_step(Key32View chain_key) {
  ChainStep out;
  if (auto ok = corvane::hkdf_expand_into(chain_key, detail::as_bytes(kMessageKeyInfo), out.message_key.span()); !ok) {
    return fail(ProtoError::TooLarge);
  }
  if (auto ok = corvane::hkdf_expand_into(chain_key, detail::as_bytes(kChainKeyInfo), out.next_chain.span()); !ok) {
    return fail(ProtoError::TooLarge);
  }
  return out;
}

std::expected<RatchetOpened, RatchetFailure> ratchet_open(Key32View chain_key, std::uint32_t counter,
                                                          std::uint32_t chain_index, ByteView nonce,
                                                          ByteView ciphertext, ByteView tag, ByteView ad) {
  if (chain_index >= kChainIndexLimit || nonce.size() != corvane::kNonceBytes || tag.size() != corvane::kTagBytes) {
    return std::unexpected(RatchetFailure::Malformed);
  }
  if (chain_index < counter) return std::unexpected(RatchetFailure::Behind);
  if (chain_index - counter > kMaxSkippedKeys) return std::unexpected(RatchetFailure::TooFarAhead);

  SecretArray<32> chain(chain_key);
  SecretArray<32> message_key;
  for (std::uint32_t i = counter;; ++i) {
    auto step = chain_step(chain.view());
    if (!step) return std::unexpected(RatchetFailure::DidNotOpen);
    chain = std::move(step->next_chain);
    // The keys of skipped indexes die with `step` here; only the last one is used.
    if (i == chain_index) {
      message_key = std::move(step->message_key);
      break;
    }
  }

  Bytes sealed;
  sealed.reserve(ciphertext.size() + tag.size());
  sealed.insert(sealed.end(), ciphertext.begin(), ciphertext.end());
  sealed.insert(sealed.end(), tag.begin(), tag.end());
  auto plaintext = corvane::open_detached(message_key.view(), nonce, ad, sealed);
  if (!plaintext) return std::unexpected(RatchetFailure::DidNotOpen);

  RatchetOpened out;
  out.plaintext = std::move(*plaintext);
  out.chain_key = std::move(chain);
  out.counter = chain_index + 1;
  return out;
}

std::expected<SealedChat, ProtoError> seal_chat_message(const PublicKey32& own_signing_public, ByteView contact_block,
                                                        ByteView session_blob, const MessageHeader& header,
                                                        ByteView plaintext, bool use_ad_hash) {
  auto state = detail::load_session(session_blob, contact_block);
  if (!state) return fail(state.error());
  SessionState& s = *state;
  const ByteView contact_signing = detail::signing_key_of(contact_block);

  const SenderTag sender_tag = sender_tag_of(own_signing_public);
  // Texts the opener cannot read would spend a chain step on a message that
  // never opens; the hash checks them too, but not every seal asks for it.
  for (std::string_view t : {header.kind, header.message_id}) {
    if (auto code = check_ad_text(t); code != corvane::kProtoOk) return fail(detail::as_error(code));
  }
  Digest32 ad{};
  if (use_ad_hash) {
    auto hash = envelope_ad_hash(own_signing_public, contact_signing, header, s.epoch, s.send_counter);
    if (!hash) return fail(hash.error());
    ad = *hash;
  }
  if (s.role == 0) return fail(ProtoError::NoSession);
  if (s.send_counter > kMaxSendCounter) return fail(ProtoError::Exhausted);

  auto step = chain_step(s.sending_chain.view());
  if (!step) return fail(step.error());
  auto nonce = corvane::random_nonce24();
  if (!nonce) return fail(ProtoError::RandomFailed);
  auto sealed = corvane::seal_detached_with_nonce(step->message_key.view(), *nonce,
                                                  use_ad_hash ? ByteView(ad) : ByteView(), plaintext);
  step->message_key.wipe();
  if (!sealed) return fail(sealed.error());

  SealedChat out;
  InnerMessage& m = out.message;
  m.sender_tag.assign(sender_tag.begin(), sender_tag.end());
  m.epoch = s.epoch;
  m.chain_index = s.send_counter;
  m.ts_ms = header.ts_ms;
  m.caps = header.caps;
  m.msg_type = header.msg_type;
  m.kind = header.kind;
  m.message_id = header.message_id;
  m.nonce.assign(nonce->begin(), nonce->end());
  const auto body_end = sealed->end() - static_cast<std::ptrdiff_t>(corvane::kTagBytes);
  m.ciphertext.assign(sealed->begin(), body_end);
  m.tag.assign(body_end, sealed->end());
  corvane::secure_wipe(nonce->data(), nonce->size());

  s.sending_chain = std::move(step->next_chain);
  s.send_counter += 1;
  if (s.message_count != std::numeric_limits<std::uint32_t>::max()) s.message_count += 1;
  auto blob = encode_session_state(s);
  if (!blob) return fail(blob.error());
  out.state = std::move(*blob);
  return out;
}

std::expected<ChatOpened, ProtoError> open_chat_message(const PublicKey32& own_signing_public, ByteView contact_block,
                                                        ByteView session_blob, const InnerMessage& m, bool use_ad_hash,
                                                        std::uint64_t now_ms) {
  auto state = detail::load_session(session_blob, contact_block);
  if (!state) return fail(state.error());
  SessionState& s = *state;
  const ByteView contact_signing = detail::signing_key_of(contact_block);

  if (!detail::sender_tag_matches(m.sender_tag, contact_signing)) {
    return outcome(ChatOutcome::Refused, ChatRefusal::Malformed);
  }
  Digest32 ad{};
  if (use_ad_hash) {
    auto hash = envelope_ad_hash_of(contact_signing, own_signing_public, m);
    if (!hash) return outcome(ChatOutcome::Refused, ChatRefusal::Malformed);
    ad = *hash;
  }
  const ByteView ad_view = use_ad_hash ? ByteView(ad) : ByteView();
  if (m.chain_index >= kChainIndexLimit || m.nonce.size() != corvane::kNonceBytes ||
      m.tag.size() != corvane::kTagBytes) {
    return outcome(ChatOutcome::Refused, ChatRefusal::Malformed);
  }

  if (s.role != 0 && m.epoch == s.epoch) {
    const bool awaiting_confirmation = s.initiator && !s.confirmed;
    auto opened =
        ratchet_open(s.receiving_chain.view(), s.recv_counter, m.chain_index, m.nonce, m.ciphertext, m.tag, ad_view);
    if (!opened) {
      // Until the contact has shown it took our start, whatever it sends in
      // this epoch may belong to a start of its own that crossed ours.
      if (awaiting_confirmation) return outcome(ChatOutcome::StartUnconfirmed);
      if (opened.error() == RatchetFailure::Behind) return outcome(ChatOutcome::Duplicate);
      return outcome(ChatOutcome::Refused, refusal_of(opened.error()));
    }
    ChatOpened out = outcome(ChatOutcome::Opened);
    s.receiving_chain = std::move(opened->chain_key);
    s.recv_counter = opened->counter;
    if (s.message_count != std::numeric_limits<std::uint32_t>::max()) s.message_count += 1;
    note_received(s, now_ms);
    if (awaiting_confirmation) {
      mark_session_confirmed(s, now_ms);
      out.confirmed_now = true;
    }
    detail::drop_expired_prev(s, now_ms);
    out.plaintext = std::move(opened->plaintext);
    auto blob = encode_session_state(s);
    if (!blob) return fail(blob.error());
    out.state = std::move(*blob);
    return out;
  }

  if (s.prev && now_ms < s.prev->prev_expires_ms && m.epoch == s.prev->prev_epoch) {
    auto opened = ratchet_open(s.prev->prev_receiving_chain.view(), s.prev->prev_recv_counter, m.chain_index, m.nonce,
                               m.ciphertext, m.tag, ad_view);
    if (!opened) {
      if (opened.error() == RatchetFailure::Behind) return outcome(ChatOutcome::Duplicate);
      return outcome(ChatOutcome::Refused, refusal_of(opened.error()));
    }
    ChatOpened out = outcome(ChatOutcome::Opened);
    out.via_previous = true;
    s.prev->prev_receiving_chain = std::move(opened->chain_key);
    s.prev->prev_recv_counter = opened->counter;
    note_received(s, now_ms);
    out.plaintext = std::move(opened->plaintext);
    auto blob = encode_session_state(s);
    if (!blob) return fail(blob.error());
    out.state = std::move(*blob);
    return out;
  }

  if (m.epoch > s.epoch) {
    if (m.epoch - s.epoch <= kMaxEpochAhead) return outcome(ChatOutcome::EpochAhead);
    return outcome(ChatOutcome::Refused, ChatRefusal::EpochTooFar);
  }
  return outcome(ChatOutcome::OlderEpoch);
}

}  // namespace qen::proto
