#include "qen/proto/receipt.hpp"

#include "bytes.hpp"
#include "session_common.hpp"

namespace qen::proto {
namespace {

std::unexpected<ProtoError> fail(ProtoError e) { return std::unexpected(e); }

ReceiptOpened outcome(ReceiptOutcome o) {
  ReceiptOpened out;
  out.outcome = o;
  return out;
}

// The decryption shared by both openings: the receipt key of the contact's
// direction, then the seal over the header hash.
std::expected<SecretBytes, ProtoError> open_receipt_body(ByteView key, ByteView contact_signing,
                                                         const PublicKey32& own_signing_public,
                                                         const InnerMessage& receipt, const Digest32& ad) {
  auto receipt_key = derive_receipt_key(key, contact_signing, own_signing_public);
  if (!receipt_key) return fail(receipt_key.error());
  return corvane::open_with_key(receipt_key->view(), receipt.nonce, receipt.ciphertext, receipt.tag, ad);
}

}  // namespace

std::expected<SecretArray<32>, ProtoError> derive_receipt_key(ByteView session_key, ByteView sender_public,
                                                              ByteView recipient_public) {
  if (session_key.size() != corvane::kKeyBytes) return fail(ProtoError::UnusableKey);
  if (sender_public.size() != corvane::kKeyBytes || recipient_public.size() != corvane::kKeyBytes) {
    return fail(ProtoError::WrongLength);
  }
  std::array<std::uint8_t, 64> info;
  std::copy(sender_public.begin(), sender_public.end(), info.begin());
  std::copy(recipient_public.begin(), recipient_public.end(), info.begin() + 32);
  return corvane::hkdf_sha256_32(detail::as_bytes(kReceiptSalt), session_key, info);
}

std::expected<InnerMessage, ProtoError> seal_receipt(const PublicKey32& own_signing_public, ByteView contact_block,
                                                     ByteView session_key, std::uint32_t epoch,
                                                     const MessageHeader& header, ByteView body) {
  if (contact_block.size() != detail::kContactBlockBytes) return fail(ProtoError::WrongLength);
  const ByteView contact_signing = detail::signing_key_of(contact_block);
  const SenderTag sender_tag = sender_tag_of(own_signing_public);
  auto ad = envelope_ad_hash(own_signing_public, contact_signing, header, epoch, 0);
  if (!ad) return fail(ad.error());
  auto receipt_key = derive_receipt_key(session_key, own_signing_public, contact_signing);
  if (!receipt_key) return fail(receipt_key.error());
  auto sealed = corvane::seal_detached(receipt_key->view(), body, *ad);
  receipt_key->wipe();
  if (!sealed) return fail(sealed.error());

  InnerMessage m;
  m.sender_tag.assign(sender_tag.begin(), sender_tag.end());
  m.epoch = epoch;
  m.chain_index = 0;
  m.ts_ms = header.ts_ms;
  m.caps = header.caps;
  m.msg_type = header.msg_type;
  m.kind = header.kind;
  m.message_id = header.message_id;
  m.nonce.assign(sealed->nonce.begin(), sealed->nonce.end());
  m.ciphertext = std::move(sealed->ciphertext);
  m.tag.assign(sealed->tag.begin(), sealed->tag.end());
  corvane::secure_wipe(sealed->nonce.data(), sealed->nonce.size());
  return m;
}

std::expected<InnerMessage, ProtoError> seal_session_receipt(const PublicKey32& own_signing_public,
                                                             ByteView contact_block, ByteView session_blob,
                                                             const MessageHeader& header, ByteView body,
                                                             std::uint32_t acked_epoch, std::uint64_t now_ms) {
  if (session_blob.empty()) return fail(ProtoError::NoSession);
  auto state = decode_session_state(session_blob);
  if (!state) return fail(state.error());
  const SessionState& s = *state;
  if (s.role == 0) return fail(ProtoError::NoSession);

  // A receipt for a message of the kept previous epoch is sealed in that
  // epoch, so the contact can open it even before it takes our newer frame.
  if (acked_epoch != s.epoch && s.prev && now_ms < s.prev->prev_expires_ms && acked_epoch == s.prev->prev_epoch) {
    return seal_receipt(own_signing_public, contact_block, s.prev->prev_session_key.view(), s.prev->prev_epoch, header,
                        body);
  }
  return seal_receipt(own_signing_public, contact_block, s.session_key.view(), s.epoch, header, body);
}

std::expected<ReceiptOpened, ProtoError> open_session_receipt(const PublicKey32& own_signing_public,
                                                              ByteView contact_block, ByteView session_blob,
                                                              const InnerMessage& receipt, std::uint64_t now_ms) {
  auto state = detail::load_session(session_blob, contact_block);
  if (!state) return fail(state.error());
  SessionState& s = *state;
  const ByteView contact_signing = detail::signing_key_of(contact_block);

  if (!detail::sender_tag_matches(receipt.sender_tag, contact_signing)) return outcome(ReceiptOutcome::Refused);
  auto ad = envelope_ad_hash_of(contact_signing, own_signing_public, receipt);
  if (!ad) return outcome(ReceiptOutcome::Refused);

  const bool current = s.role != 0 && receipt.epoch == s.epoch;
  ByteView key;
  if (current) {
    key = s.session_key.view();
  } else if (s.prev && now_ms < s.prev->prev_expires_ms && receipt.epoch == s.prev->prev_epoch) {
    key = s.prev->prev_session_key.view();
  } else if (receipt.epoch > s.epoch && receipt.epoch - s.epoch <= kMaxEpochAhead) {
    return outcome(ReceiptOutcome::EpochAhead);
  } else {
    return outcome(ReceiptOutcome::Refused);
  }

  auto plaintext = open_receipt_body(key, contact_signing, own_signing_public, receipt, *ad);
  if (!plaintext) return outcome(ReceiptOutcome::Refused);
  ReceiptOpened out = outcome(ReceiptOutcome::Opened);
  out.plaintext = std::move(*plaintext);
  if (current && s.initiator && !s.confirmed) {
    mark_session_confirmed(s, now_ms);
    detail::drop_expired_prev(s, now_ms);
    auto blob = encode_session_state(s);
    if (!blob) return fail(blob.error());
    out.state = std::move(*blob);
  }
  return out;
}

std::expected<SecretBytes, ProtoError> open_receipt_with_key(const PublicKey32& own_signing_public,
                                                             ByteView contact_block, ByteView key,
                                                             const InnerMessage& receipt) {
  if (contact_block.size() != detail::kContactBlockBytes) return fail(ProtoError::WrongLength);
  const ByteView contact_signing = detail::signing_key_of(contact_block);
  if (!detail::sender_tag_matches(receipt.sender_tag, contact_signing)) return fail(ProtoError::DecryptFailed);
  auto ad = envelope_ad_hash_of(contact_signing, own_signing_public, receipt);
  if (!ad) return fail(ad.error());
  return open_receipt_body(key, contact_signing, own_signing_public, receipt, *ad);
}

}  // namespace qen::proto
