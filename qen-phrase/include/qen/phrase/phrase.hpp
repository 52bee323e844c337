// The pairing phrase: four or five words of the English list and a two-digit
// number, whose first digit names a ten-minute time slot and whose second is
// a check digit over the words and the first digit. Making a phrase, its text
// forms, the strict reader of typed text, and the rule that decides whether a
// phrase is still valid and which slot it names.
//
// New phrases have five words; four-word phrases from older apps are still
// read. The word count picks the version of every label the pairing uses.
//
// A phrase is secret: `Phrase` wipes itself when dropped, and every text form
// of it comes back in wiping storage. Pure; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/secret.hpp"

namespace qen::phrase {

inline constexpr std::size_t kMaxPhraseWords = 5;
inline constexpr std::uint64_t kSlotMs = 600'000;

// A plain 12-byte record, copied by value. Entries of `words` beyond `count` are 0.
struct Phrase {
  std::array<std::uint16_t, kMaxPhraseWords> words{};
  std::uint8_t count = 0;       // 4 or 5
  std::uint8_t slot_digit = 0;  // 0-9

  Phrase() = default;
  Phrase(const Phrase&) = default;
  Phrase& operator=(const Phrase&) = default;
  ~Phrase();

  bool operator==(const Phrase&) const = default;
};
static_assert(sizeof(Phrase) == 12);

class PhraseParseError {
 public:
  enum class Kind : std::uint8_t {
    Empty,
    UnknownWord,    // position(): the word's zero-based index among the words of the text
    WordCount,      // count(): how many words the text held
    MissingNumber,
    BadNumber,
    WrongCheck,
    Expired,        // from the slot rule; the reader never answers it
  };

  explicit PhraseParseError(Kind kind, std::size_t value = 0) noexcept : kind_(kind), value_(value) {}
  static PhraseParseError unknown_word(std::size_t position) noexcept { return PhraseParseError(Kind::UnknownWord, position); }
  static PhraseParseError word_count(std::size_t count) noexcept { return PhraseParseError(Kind::WordCount, count); }

  Kind kind() const noexcept { return kind_; }
  std::size_t position() const noexcept { return kind_ == Kind::UnknownWord ? value_ : 0; }
  std::size_t count() const noexcept { return kind_ == Kind::WordCount ? value_ : 0; }
  // The back end's sentence, for example "word 2 is not one of Qen's words".
  std::string text() const;

  bool operator==(const PhraseParseError&) const = default;

 private:
  Kind kind_;
  std::size_t value_;
};

// Five words when asked for, else four, each the low 11 bits of 4 bytes of
// the operating system's source; the slot digit is (now_ms div 600,000) mod 10.
// None when the random source fails.
[[nodiscard]] std::optional<Phrase> new_phrase(std::uint64_t now_ms, bool five_words);

// The words separated by single spaces.
[[nodiscard]] corvane::SecretBytes join_phrase_words(const Phrase& phrase);

[[nodiscard]] std::uint8_t phrase_check_digit(const Phrase& phrase);

// The words, a space, the slot digit and the check digit ("... zoo 47").
[[nodiscard]] corvane::SecretBytes format_phrase(const Phrase& phrase);

// Reads typed text. Failures come in a fixed order: Empty, then the first
// UnknownWord, then WordCount, MissingNumber, BadNumber and WrongCheck.
[[nodiscard]] std::expected<Phrase, PhraseParseError> parse_phrase_text(std::string_view text);

// The slot the phrase names at `now_ms`: the latest slot not after the current
// slot rounded to the nearest, whose last digit is the phrase's; Expired once
// that is more than two slots back.
[[nodiscard]] std::expected<std::uint64_t, PhraseParseError> phrase_slot(const Phrase& phrase, std::uint64_t now_ms);

[[nodiscard]] inline std::string phrase_error_text(const PhraseParseError& error) { return error.text(); }

void wipe_phrase(Phrase& phrase) noexcept;

}  // namespace qen::phrase
