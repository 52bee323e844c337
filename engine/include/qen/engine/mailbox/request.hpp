// The signed mailbox requests (FETCH, ACK, TURN_PASS) and the retry delay
// every mailbox request shares.
//
// A signed request proves it comes from the mailbox's owner by signing a
// label and the decimal timestamp; the server refuses a timestamp it has
// seen, which is why every attempt signs a fresh one.
//
// Pure functions; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/identity.hpp"
#include "corvane/secret.hpp"
#include "qen/engine/mailbox/answer.hpp"

namespace qen::engine {

inline constexpr std::string_view kFetchLabel = "corvane-fetch-v2|";
inline constexpr std::string_view kTurnPassLabel = "corvane-turn-pass-v1|";

struct MailboxRequest {
  std::string type;
  std::string recipient_pubkey;  // lowercase hex of the 32-byte signing key
  std::uint64_t timestamp_ms = 0;
  std::string timestamp_sig;  // lowercase hex of the 64-byte signature
  std::optional<std::uint64_t> wait_ms;
  std::optional<std::vector<std::string>> ids;
  std::optional<std::vector<std::string>> ack_ids;
  bool bin = false;
  bool ka = false;
};

// Compact JSON in the request's fixed key order; absent fields and false flags write no key.
[[nodiscard]] std::expected<corvane::Bytes, MailboxError> write_mailbox_request(const MailboxRequest& request);

// The lowercase hex signature over label + decimal timestamp, or Local with the signing error's text.
[[nodiscard]] std::expected<std::string, MailboxError> sign_timestamp(const corvane::Identity& identity, std::string_view label,
                                                        std::uint64_t timestamp_ms);

[[nodiscard]] std::expected<corvane::Bytes, MailboxError> build_turn_pass_request(const corvane::Identity& identity,
                                                                    std::uint64_t timestamp_ms);

// `type` is "FETCH" or "ACK"; both sign with the fetch label and keep the stream alive.
[[nodiscard]] std::expected<corvane::Bytes, MailboxError> signed_fetch_or_ack(const corvane::Identity& identity,
                                                                 std::string_view type, std::uint64_t timestamp_ms,
                                                                 std::optional<std::uint64_t> wait_ms,
                                                                 std::optional<std::vector<std::string>> ids,
                                                                 std::optional<std::vector<std::string>> ack_ids,
                                                                 bool bin);

// The wait before retry number n (0 counts as 1): 1 s doubled per retry up to
// 32 s, times a random 75..125 %.
std::chrono::milliseconds mailbox_retry_delay(std::uint32_t n);

}  // namespace qen::engine
