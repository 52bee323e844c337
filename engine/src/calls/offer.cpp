/*
 * Turns a stored call record into an offer frame. The record is checked first, then its
 * ciphertext, video flag, binding and format are copied into OfferParts for offer_frame. The nonce
 * is drawn separately and handed in, so building the frame needs no randomness of its own.
 */
#include "qen/engine/calls/offer.hpp"

#include <array>
#include <utility>

#include "corvane/crypto.hpp"
#include "corvane/random.hpp"

namespace qen::engine::calls {

// The presence test must come first, as the later ones dereference the record. The exact size test
// keeps an empty or cut ciphertext from being committed to.
std::expected<void, EngineError> check_offer_record(const std::optional<CallRecord>& record) {
  if (!record) return std::unexpected(EngineError::not_found("call"));
  if (!record->is_caller) return std::unexpected(EngineError::refused(std::string(offer_text::kNotCaller)));
  if (record->mlkem_ciphertext.size() != kOfferCiphertextBytes) {
    return std::unexpected(EngineError::refused(std::string(offer_text::kNoKey)));
  }
  return {};
}

// Sixteen random bytes become 32 hex characters. If the random source fails, its error is returned
// and no nonce is made.
std::expected<std::string, std::string> new_anti_replay_nonce() {
  std::array<std::uint8_t, 16> nonce{};
  if (auto drawn = corvane::thread_random().fill(nonce); !drawn) return std::unexpected(std::move(drawn.error()));
  return corvane::to_hex_lower(nonce);
}

std::expected<CallFrame, EngineError> build_call_offer(std::string call_id, std::string sdp,
                                                       const std::optional<CallRecord>& record,
                                                       std::string anti_replay_nonce, std::uint64_t now_ms,
                                                       corvane::ByteView own_signing_public) {
  if (auto checked = check_offer_record(record); !checked) return std::unexpected(std::move(checked.error()));
  OfferParts parts;
  parts.call_id = std::move(call_id);
  parts.sdp = std::move(sdp);
  parts.ciphertext = record->mlkem_ciphertext;
  parts.anti_replay_nonce = std::move(anti_replay_nonce);
  parts.now_ms = now_ms;
  parts.own_signing_public = own_signing_public;
  parts.video = record->video;
  // Otherwise the epoch stays unset, and offer_frame then omits both binding fields.
  if (record->bound == 1) parts.bind_epoch = record->bind_epoch;
  parts.frame_format = record->frame_format;
  return offer_frame(parts);
}

}  // namespace qen::engine::calls
