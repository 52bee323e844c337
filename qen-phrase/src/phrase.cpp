/*
 * Creates, writes, reads and dates the phrase of four or five words and two digits that two people
 * share. The first digit is the last digit of the time slot the phrase was made in, the second a
 * check over words and slot digit. new_phrase and format_phrase produce it; parse_phrase_text
 * reads typed text back and verifies the check digit, and phrase_slot then recovers the full slot
 * number from the clock, or reports the phrase as expired. Buffers that hold words are wiped when
 * they are done with.
 */
#include "qen/phrase/phrase.hpp"

#include <algorithm>
#include <cstring>

#include "corvane/crypto.hpp"
#include "corvane/random.hpp"
#include "corvane/utf8.hpp"
#include "qen/phrase/words.hpp"
#include "text_bytes.hpp"

namespace qen::phrase {
namespace {

using detail::bytes_of;

using corvane::ByteView;
using corvane::SecretBytes;

constexpr std::uint64_t kHalfSlotMs = kSlotMs / 2;
constexpr std::string_view kCheckLabelFive = "qen-phrase-check-v2";
constexpr std::string_view kCheckLabelFour = "qen-phrase-check-v1";
constexpr std::size_t kNumberDigits = 2;

std::string_view text_of(const SecretBytes& s) { return {reinterpret_cast<const char*>(s.data()), s.size()}; }

enum class CharClass : std::uint8_t { Digit, Separator, Word };

// Other ASCII signs, the apostrophe included, separate words. A non-ASCII letter counts as part of
// a word, so a mistyped "é" makes that word unknown instead of splitting it in two.
CharClass class_of(char32_t c) noexcept {
  if (c >= '0' && c <= '9') return CharClass::Digit;
  if (c < 0x80) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    return letter ? CharClass::Word : CharClass::Separator;
  }
  // The spaces, dots and dashes that keyboards and phones put between words.
  const bool separator = c == 0x00A0 || c == 0x00B7 || (c >= 0x2000 && c <= 0x200B) || (c >= 0x2010 && c <= 0x2015) ||
                         c == 0x2022 || c == 0x202F || c == 0x205F || c == 0x3000 || c == 0xFEFF;
  return separator ? CharClass::Separator : CharClass::Word;
}

// The indices of the words seen so far, wiped whatever the reading ends in.
struct WordIndices {
  std::array<std::uint16_t, kMaxPhraseWords> index{};
  std::size_t count = 0;
  ~WordIndices() { corvane::secure_wipe(index.data(), sizeof index); }
};

}  // namespace

Phrase::~Phrase() { wipe_phrase(*this); }

void wipe_phrase(Phrase& phrase) noexcept { corvane::secure_wipe(&phrase, sizeof phrase); }

std::string PhraseParseError::text() const {
  switch (kind_) {
    case Kind::Empty: return "type the words and the number";
    // value_ counts from zero: if the third word is unknown, two were found before it, and the
    // user reads "word 3".
    case Kind::UnknownWord: return "word " + std::to_string(value_ + 1) + " is not one of Qen's words";
    case Kind::WordCount: return "a phrase has four or five words, not " + std::to_string(value_);
    case Kind::MissingNumber: return "the two-digit number is missing";
    case Kind::BadNumber: return "the number has two digits";
    case Kind::WrongCheck: return "a word or the number is not right";
    case Kind::Expired: return "this phrase has expired (or the clocks differ)";
  }
  return "this phrase has expired (or the clocks differ)";
}

// Returns nothing when the random source fails; the words drawn until then are wiped by the
// destructor of Phrase.
std::optional<Phrase> new_phrase(std::uint64_t now_ms, bool five_words) {
  Phrase phrase;
  phrase.count = five_words ? 5 : 4;
  for (std::size_t i = 0; i < phrase.count; ++i) {
    corvane::SecretArray<4> drawn;
    if (!corvane::os_random().fill(drawn.span())) return std::nullopt;
    // Only the low 11 bits of the little-endian number count; no draw is rejected.
    phrase.words[i] = static_cast<std::uint16_t>((drawn[0] | (drawn[1] << 8)) & 0x7FF);
  }
  // The slot is rounded down here: in slot 1237 the digit is 7. phrase_slot rounds to the nearest
  // slot instead, which is what gives tolerance for clocks that run behind.
  phrase.slot_digit = static_cast<std::uint8_t>((now_ms / kSlotMs) % 10);
  return phrase;
}

SecretBytes join_phrase_words(const Phrase& phrase) {
  SecretBytes joined;
  joined.reserve(kMaxPhraseWords * 9);
  for (std::size_t i = 0; i < phrase.count && i < kMaxPhraseWords; ++i) {
    if (i > 0) joined.push_back(' ');
    joined.append(bytes_of(word_at(phrase.words[i])));
  }
  return joined;
}

// Lets a typing error be noticed before the exchange starts. The label differs by word count, and
// a first digest byte of 199 gives the check digit 9. With only ten values, roughly one wrong
// phrase in ten still passes.
std::uint8_t phrase_check_digit(const Phrase& phrase) {
  const std::string_view label = phrase.count == 5 ? kCheckLabelFive : kCheckLabelFour;
  const SecretBytes joined = join_phrase_words(phrase);
  const std::uint8_t digit = static_cast<std::uint8_t>('0' + phrase.slot_digit);
  corvane::Digest32 digest = corvane::sha256_parts({bytes_of(label), joined.view(), ByteView(&digit, 1)});
  const std::uint8_t check = static_cast<std::uint8_t>(digest[0] % 10);
  corvane::secure_wipe(digest.data(), digest.size());
  return check;
}

// Slot digit first, then check digit, as parse_phrase_text expects them: slot digit 7 and check
// digit 3 end the text with " 73".
SecretBytes format_phrase(const Phrase& phrase) {
  SecretBytes text = join_phrase_words(phrase);
  text.push_back(' ');
  text.push_back(static_cast<std::uint8_t>('0' + phrase.slot_digit));
  text.push_back(static_cast<std::uint8_t>('0' + phrase_check_digit(phrase)));
  return text;
}

// Reads words and digits independently, so digits count wherever they stand and also end a word:
// "apple7" is a word and a digit. Errors come in a fixed order: an unknown word, nothing typed,
// the word count, the number, and last the check digit.
std::expected<Phrase, PhraseParseError> parse_phrase_text(std::string_view typed) {
  SecretBytes lowered(bytes_of(typed));
  for (std::size_t i = 0; i < lowered.size(); ++i) {
    if (lowered[i] >= 'A' && lowered[i] <= 'Z') lowered[i] = static_cast<std::uint8_t>(lowered[i] - 'A' + 'a');
  }
  const std::string_view text = text_of(lowered);

  WordIndices found;
  std::size_t word_total = 0;
  std::size_t digit_total = 0;
  std::array<std::uint8_t, kNumberDigits> digits{};
  std::size_t word_start = 0;
  bool in_word = false;

  // A word is looked up as soon as it ends, so the first unknown one is
  // reported before anything about the count or the number is known.
  auto end_word = [&](std::size_t end) -> bool {
    in_word = false;
    auto index = find_typed_word(text.substr(word_start, end - word_start));
    if (!index) return false;
    // Words beyond the array are still looked up and counted but not stored, so the error can give
    // the real number of words.
    if (found.count < kMaxPhraseWords) found.index[found.count++] = *index;
    ++word_total;
    return true;
  };

  for (std::size_t i = 0; i < text.size();) {
    char32_t c = 0;
    const std::size_t n = corvane::next_code_point(text, i, c);
    const CharClass cls = class_of(c);
    if (cls == CharClass::Word) {
      if (!in_word) {
        in_word = true;
        word_start = i;
      }
    } else {
      // word_total has not grown for the failed word, so it is that word's index from zero.
      if (in_word && !end_word(i)) return std::unexpected(PhraseParseError::unknown_word(word_total));
      if (cls == CharClass::Digit) {
        // Further digits are counted but not kept, so "123" is reported as BadNumber.
        if (digit_total < kNumberDigits) digits[digit_total] = static_cast<std::uint8_t>(c - '0');
        ++digit_total;
      }
    }
    i += n;
  }
  // The loop ends a word only at a separator or digit, so one that runs to the end of the text is
  // looked up here.
  if (in_word && !end_word(text.size())) return std::unexpected(PhraseParseError::unknown_word(word_total));

  if (word_total == 0 && digit_total == 0) return std::unexpected(PhraseParseError(PhraseParseError::Kind::Empty));
  if (word_total != 4 && word_total != 5) return std::unexpected(PhraseParseError::word_count(word_total));
  if (digit_total == 0) return std::unexpected(PhraseParseError(PhraseParseError::Kind::MissingNumber));
  if (digit_total != kNumberDigits) return std::unexpected(PhraseParseError(PhraseParseError::Kind::BadNumber));

  Phrase phrase;
  phrase.count = static_cast<std::uint8_t>(word_total);
  std::copy_n(found.index.begin(), word_total, phrase.words.begin());
  phrase.slot_digit = digits[0];
  const bool checks = phrase_check_digit(phrase) == digits[1];
  corvane::secure_wipe(digits.data(), digits.size());
  if (!checks) return std::unexpected(PhraseParseError(PhraseParseError::Kind::WrongCheck));
  return phrase;
}

// A phrase made in slot 1237 is accepted from 1236.5 up to, but not including, 1239.5 slots on the
// reader's clock. That allows a reader's clock to be up to half a slot behind the moment slot 1237
// begins.
std::expected<std::uint64_t, PhraseParseError> phrase_slot(const Phrase& phrase, std::uint64_t now_ms) {
  const PhraseParseError expired(PhraseParseError::Kind::Expired);
  // The current slot rounded to the nearest, written so that no sum can overflow.
  const std::uint64_t rounded = now_ms / kSlotMs + (now_ms % kSlotMs >= kHalfSlotMs ? 1 : 0);
  // Steps back from the rounded slot to the nearest one ending in the digit. With rounded 1238,
  // digit 7 gives 1 and slot 1237, while digit 9 gives 9 and slot 1229. Adding 10 first keeps the
  // unsigned difference from wrapping.
  const std::uint64_t back = (rounded % 10 + 10 - phrase.slot_digit % 10) % 10;
  // Close to time zero the digit can point to a slot before the first: rounded 0 with digit 9
  // gives 1 step back.
  if (rounded < back) return std::unexpected(expired);
  const std::uint64_t slot = rounded - back;
  // The earliest slot is one below the rounded one, so this keeps a phrase
  // valid while it names the rounded slot or one of the two before it.
  const std::uint64_t earliest = now_ms < kHalfSlotMs ? 0 : (now_ms - kHalfSlotMs) / kSlotMs;
  // With rounded 1238 the earliest is 1237, so slot 1236 still passes and 1235 does not.
  if (earliest > slot + 1) return std::unexpected(expired);
  return slot;
}

}  // namespace qen::phrase
