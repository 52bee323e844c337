// One phrase exchange over the server's pairing relay, as a state machine
// with no input or output of its own. The run task asks `phrase_driver_poll`
// what to do at the current time (wait, send a request text, or stop), sends
// the text over the server link, and hands the raw answer (or none, when the
// request failed) to `handle_relay_answer`. All time comes in as arguments, so
// tests step it.
//
// The relay knows a slot by the hex of the slot id and each side by a random
// party id. Each side posts M1 (n = 1), long-polls for the other's M1, posts
// M2 (n = 2) and long-polls for the other's M2:
//   PostM1 -> GetM1 -> PostM2 -> GetM2 -> Done, or Failed with a code.
// Busy (429, 503) and unreadable answers only delay the next request, up to a
// bound; the deadlines bound the waiting for each of the peer's messages.
//
// One driver belongs to one run task, which feeds it one request at a time.
// No locks. Its secret parts are wiped when it is dropped.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/secret.hpp"
#include "qen/phrase/errors.hpp"
#include "qen/phrase/exchange.hpp"

namespace qen::phrase {

inline constexpr std::uint64_t kMakerWindowMs = 600'000;
inline constexpr std::uint64_t kTyperWindowMs = 60'000;

enum class DriverState : std::uint8_t { PostM1 = 0, GetM1 = 1, PostM2 = 2, GetM2 = 3, Done = 4, Failed = 5 };

struct DriverStep {
  enum class Kind : std::uint8_t { Wait, Request, Done, Failed };
  Kind kind = Kind::Wait;
  std::uint64_t wait_ms = 0;  // Wait: how long; Request: the long-poll wait, 0 for a post
  std::string request;        // Request: the HTTP text
  std::uint8_t failure = 0;   // Failed: the PhraseFailure code
};

struct PhraseDriver {
  std::string host;
  std::string slot_hex;   // 64 lower-case hex characters
  std::string party_hex;  // 32 lower-case hex characters
  ExchangeState exchange;
  std::optional<corvane::Bytes> m2;  // ours, once the peer's M1 is answered
  std::optional<PhraseOutcome> outcome;
  std::uint64_t deadline1 = 0;  // for the peer's M1: start plus the window
  std::uint64_t deadline2 = 0;  // for the peer's M2: 60 s after its M1 was taken; 0 until then
  std::uint64_t retry_at = 0;
  std::uint64_t last_poll = 0;
  std::uint32_t bad_answers = 0;
  std::uint32_t busy_answers = 0;
  std::uint32_t reposts = 0;
  DriverState state = DriverState::PostM1;
  std::uint8_t failure = kNoFailure;
};

// Draws the 16-byte party id, then starts the exchange (its draws follow).
// The window is 600,000 ms for the side that made the phrase, else 60,000.
// RandomFailed or BadCard as `begin_phrase_exchange`.
[[nodiscard]] std::expected<PhraseDriver, ExchangeError> start_phrase_exchange(std::string host,
                                                                               const PhraseKeys& keys,
                                                                               PhraseCard own_card,
                                                                               std::uint64_t window_ms,
                                                                               std::uint64_t now_ms);

[[nodiscard]] DriverStep phrase_driver_poll(PhraseDriver& driver, std::uint64_t now_ms);

// `answer` is the raw answer, none when the request failed. Ignored once the
// driver is Done or Failed.
void handle_relay_answer(PhraseDriver& driver, std::optional<corvane::ByteView> answer, std::uint64_t now_ms);

// Failed with Cancelled, unless already Done or Failed.
void cancel_phrase_driver(PhraseDriver& driver) noexcept;

// The outcome of a Done driver, taken out of it; none otherwise.
[[nodiscard]] std::optional<PhraseOutcome> take_phrase_outcome(PhraseDriver& driver);

[[nodiscard]] std::string build_relay_post(const PhraseDriver& driver, unsigned n, corvane::ByteView message);
[[nodiscard]] std::string build_relay_get(const PhraseDriver& driver, unsigned n, std::uint64_t wait_ms);

}  // namespace qen::phrase
