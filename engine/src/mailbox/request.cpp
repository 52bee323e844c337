/*
 * Builds the signed JSON requests sent to a mailbox and works out how long to wait between
 * retries. Both request builders go through signed_request, which signs the timestamp and fills
 * the common fields, and then through write_mailbox_request, which encodes the result. A failure
 * at either step comes back as a local MailboxError and no bytes are produced.
 */
#include "qen/engine/mailbox/request.hpp"

#include <array>
#include <limits>
#include <span>

#include "corvane/backoff.hpp"
#include "corvane/crypto.hpp"
#include "corvane/json/record.hpp"
#include "corvane/random.hpp"

namespace qen::engine {

// The first four fields are written in every request; the others are left out while they hold
// their default.
constexpr auto json_record(std::type_identity<MailboxRequest>) {
  using namespace corvane::json;
  using R = MailboxRequest;
  return record(field("type", &R::type), field("recipient_pubkey", &R::recipient_pubkey),
                field("timestamp_ms", &R::timestamp_ms), field("timestamp_sig", &R::timestamp_sig),
                field("wait_ms", &R::wait_ms, omit_at_default), field("ids", &R::ids, omit_at_default),
                field("ack_ids", &R::ack_ids, omit_at_default), field("bin", &R::bin, omit_at_default),
                field("ka", &R::ka, omit_at_default));
}

std::expected<corvane::Bytes, MailboxError> write_mailbox_request(const MailboxRequest& request) {
  // The text is built in a secret buffer and copied to plain bytes only once the whole write has
  // succeeded.
  corvane::SecretBytes out;
  out.reserve(128);
  if (auto written = corvane::json::write_into(request, out); !written)
    return std::unexpected(MailboxError::local(written.error().text()));
  return corvane::Bytes(out.begin(), out.end());
}

std::expected<std::string, MailboxError> sign_timestamp(const corvane::Identity& identity, std::string_view label,
                                                        std::uint64_t timestamp_ms) {
  // The label and the decimal timestamp are joined without a separator, so label "x" with 1700
  // signs "x1700". Whoever verifies the signature has to rebuild exactly these bytes.
  const std::string text = std::string(label) + std::to_string(timestamp_ms);
  // The private key is cloned because the identity is const and must keep its own copy.
  auto signature = corvane::ed25519_sign(corvane::Bytes(text.begin(), text.end()), identity.signing_private.clone());
  if (!signature) return std::unexpected(MailboxError::local(signature.error().text()));
  return corvane::to_hex_lower(*signature);
}

namespace {

// Other fields may still be set after this returns, because the signed text holds nothing but the
// label and the timestamp. The timestamp field must stay as it was signed.
std::expected<MailboxRequest, MailboxError> signed_request(const corvane::Identity& identity, std::string_view type,
                                                           std::string_view label, std::uint64_t timestamp_ms) {
  auto sig = sign_timestamp(identity, label, timestamp_ms);
  if (!sig) return std::unexpected(std::move(sig.error()));
  MailboxRequest r;
  r.type = std::string(type);
  r.recipient_pubkey = corvane::to_hex_lower(identity.signing_public.view());
  r.timestamp_ms = timestamp_ms;
  r.timestamp_sig = std::move(*sig);
  r.ka = true;
  return r;
}

}  // namespace

std::expected<corvane::Bytes, MailboxError> build_turn_pass_request(const corvane::Identity& identity,
                                                                    std::uint64_t timestamp_ms) {
  auto r = signed_request(identity, "TURN_PASS", kTurnPassLabel, timestamp_ms);
  if (!r) return std::unexpected(std::move(r.error()));
  return write_mailbox_request(*r);
}

std::expected<corvane::Bytes, MailboxError> signed_fetch_or_ack(const corvane::Identity& identity,
                                                                 std::string_view type, std::uint64_t timestamp_ms,
                                                                 std::optional<std::uint64_t> wait_ms,
                                                                 std::optional<std::vector<std::string>> ids,
                                                                 std::optional<std::vector<std::string>> ack_ids,
                                                                 bool bin) {
  // Fetch and ack share one label, whatever type is passed in.
  auto r = signed_request(identity, type, kFetchLabel, timestamp_ms);
  if (!r) return std::unexpected(std::move(r.error()));
  r->wait_ms = wait_ms;
  r->ids = std::move(ids);
  r->ack_ids = std::move(ack_ids);
  r->bin = bin;
  return write_mailbox_request(*r);
}

std::chrono::milliseconds mailbox_retry_delay(std::uint32_t n) {
  const std::uint64_t p = corvane::jitter_percent();
  // Treating 0 as 1 keeps the unsigned subtraction from wrapping. So n of 0 or 1 gives 0, 2 gives
  // 1, and 6 or more gives 5, which caps the delay.
  const std::uint32_t k = std::min<std::uint32_t>((n == 0 ? 1 : n) - 1, 5);
  // Multiplying before dividing keeps the precision of the percentage in integer arithmetic.
  return std::chrono::milliseconds(corvane::doubled_ms(1000, k) * p / 100);
}

}  // namespace qen::engine
