// The two error vocabularies of a pairing exchange: `ExchangeError`, what a
// step of the exchange refuses (codes 0-8, each with its display text), and
// `PhraseFailure`, the code a whole run over the relay ends with, together
// with the failure names the run task reports.
// Pure; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qen::phrase {

class ExchangeError {
 public:
  enum class Kind : std::uint8_t {
    BadMessage = 0,
    EchoedMessage = 1,
    SealOpenFailed = 2,
    BadCard = 3,
    BadStatement = 4,
    OwnIdentity = 5,
    CommitMismatch = 6,
    VersionMismatch = 7,
    OutOfOrder = 8,
    // Not a code of the exchange: the operating system's random source failed.
    RandomFailed = 100,
  };

  constexpr ExchangeError(Kind kind) noexcept : kind_(kind) {}  // implicit: a kind is the whole error
  constexpr Kind kind() const noexcept { return kind_; }
  std::string text() const;

  constexpr bool operator==(const ExchangeError&) const = default;

 private:
  Kind kind_;
};

enum class PhraseFailure : std::uint8_t {
  BadMessage = 0,
  EchoedMessage = 1,
  BadCard = 3,
  BadStatement = 4,
  OwnIdentity = 5,
  CommitMismatch = 6,
  OutOfOrder = 8,
  WrongPhrase = 9,
  SlotUsed = 10,
  NobodyCame = 11,
  PeerGone = 12,
  NotAvailable = 13,
  Busy = 14,
  Network = 15,
  Cancelled = 16,
  Incompatible = 17,
  Protocol = 19,
};

// The failure byte of a driver that has not failed.
inline constexpr std::uint8_t kNoFailure = 20;

// How a run records an exchange error: a seal that does not open means a
// wrong phrase, another version an incompatible app; the rest keep their code.
// A failed random source has no code of its own and counts as Protocol.
[[nodiscard]] PhraseFailure failure_of(ExchangeError error) noexcept;

// "invalid", "wrong_phrase", "slot_used", ... for a recorded failure byte;
// "protocol" for any byte without a name of its own (20 among them).
[[nodiscard]] std::string_view phrase_failure_name(std::uint8_t code) noexcept;

}  // namespace qen::phrase
