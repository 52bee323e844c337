/*
 * Pins the life of a pairing phrase: making it from random draws and the clock, showing it,
 * reading typed text back, and finding the time slot its digit names. Committed vectors supply
 * expected values computed elsewhere, and the hand-written cases cover edges and the order of
 * refusals. A phrase carries only the last decimal digit of its slot, so phrase_slot needs the
 * current time to recover the full number. Making rounds the time down while reading rounds it to
 * the nearest slot, and several tests depend on that difference.
 */
#include "qen/phrase/phrase.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "corvane/random.hpp"
#include "qen/phrase/words.hpp"
#include "fixtures.hpp"

namespace qen::phrase {
namespace {

using testing::text_of;
using testing::vectors;
using Kind = PhraseParseError::Kind;

// The word list of a vector must have at most five entries, as the array in Phrase holds no more.
// The check digit is left out because it is computed from the phrase and not stored in it.
Phrase phrase_of(const nlohmann::json& c) {
  Phrase p;
  const auto& words = c.at("words");
  p.count = static_cast<std::uint8_t>(words.size());
  for (std::size_t i = 0; i < words.size(); ++i) p.words[i] = words[i].get<std::uint16_t>();
  p.slot_digit = c.at("digit").get<std::uint8_t>();
  return p;
}

// Copies into an owned string, so the result does not depend on how long the value returned by
// format_phrase lives.
std::string display(const Phrase& p) { return std::string(text_of(format_phrase(p))); }

// A valid five-word phrase with its display text, from the committed vectors.
struct Sample {
  Phrase phrase;
  std::string words;  // the joined words
  // The slot digit followed by the check digit, so 4 and 7 give "47".
  std::string number;
};

Sample five_word_sample() {
  // The tests that use this sample need five words here; reordering the vectors would break them.
  const auto& c = vectors().at("phrases").at(3);
  Sample s{phrase_of(c), c.at("joined").get<std::string>(), {}};
  s.number = std::to_string(c.at("digit").get<int>()) + std::to_string(c.at("check").get<int>());
  return s;
}

TEST(PhraseVectors, WordsCheckDigitAndDisplayTextAgreeWithTheIndependentOnes) {
  for (const auto& c : vectors().at("phrases")) {
    // The record is built from indices, not from text, so joining, check digit and display are
    // each compared with the vector before the text is read back.
    const Phrase p = phrase_of(c);
    EXPECT_EQ(text_of(join_phrase_words(p)), c.at("joined").get<std::string>());
    EXPECT_EQ(phrase_check_digit(p), c.at("check").get<int>()) << c.dump();
    const std::string shown = display(p);
    EXPECT_EQ(shown, c.at("display").get<std::string>());
    // Every shown phrase reads back as the same record.
    auto again = parse_phrase_text(shown);
    ASSERT_TRUE(again.has_value()) << shown << ": " << again.error().text();
    EXPECT_EQ(*again, p);
  }
}

TEST(PhraseVectors, SlotRuleAgreesWithTheIndependentOneAtItsEdges) {
  for (const auto& c : vectors().at("slots")) {
    // Only the digit matters to the slot rule, so the words are all index 0.
    Phrase p = phrase_of({{"words", {0, 0, 0, 0, 0}}, {"digit", c.at("digit")}});
    const std::uint64_t now = std::stoull(c.at("now_ms").get<std::string>());
    auto slot = phrase_slot(p, now);
    if (c.at("slot").is_null()) {
      // The streamed *slot is evaluated only if the assertion fails, which is when a value exists.
      ASSERT_FALSE(slot.has_value()) << c.dump() << " gave " << *slot;
      EXPECT_EQ(slot.error().kind(), Kind::Expired);
    } else {
      ASSERT_TRUE(slot.has_value()) << c.dump();
      EXPECT_EQ(*slot, std::stoull(c.at("slot").get<std::string>())) << c.dump();
    }
  }
}

TEST(PhraseSlot, NamesTheRoundedSlotOrOneOfTheTwoBeforeIt) {
  const std::uint64_t now = 1'767'000'123'456;
  const std::uint64_t rounded = (now + kSlotMs / 2) / kSlotMs;
  // Ten steps back use each final digit once. If the rounded slot were 105, digits 5, 4 and 3
  // would name 105, 104 and 103. Digit 6 would mean 96, nine slots back, and is refused rather
  // than taken as the coming slot 106.
  for (std::uint64_t back = 0; back < 10; ++back) {
    Phrase p;
    p.count = 5;
    p.slot_digit = static_cast<std::uint8_t>((rounded - back) % 10);
    auto slot = phrase_slot(p, now);
    if (back <= 2) {
      EXPECT_EQ(slot, rounded - back);
    } else {
      EXPECT_FALSE(slot.has_value()) << back;
    }
  }
}

TEST(PhraseSlot, AMadePhraseNamesItsSlotUntilTwoSlotsHavePassed) {
  const std::uint64_t made = 1'767'000'000'000 + 123'456;
  const Phrase p = *new_phrase(made, true);
  // Rounded down, as new_phrase does it. In the later half of a slot the reader rounds up to slot
  // + 1 and finds the digit one step back.
  const std::uint64_t slot = made / kSlotMs;
  EXPECT_EQ(phrase_slot(p, made), slot);
  // The typing side accepts it until its rounded slot passes slot + 2.
  const std::uint64_t last_valid = (slot + 2) * kSlotMs + kSlotMs / 2 - 1;
  // The limit is two and a half slots after the start of the slot, so a phrase lives between one
  // and a half and two and a half slots, depending on when in its slot it was made. One
  // millisecond later the rounded slot is slot + 3 and the digit is out of reach.
  EXPECT_EQ(phrase_slot(p, last_valid), slot);
  EXPECT_FALSE(phrase_slot(p, last_valid + 1).has_value());
  // A clock a slot behind finds the slot ten earlier, which has long expired.
  EXPECT_FALSE(phrase_slot(p, slot * kSlotMs - kSlotMs).has_value());
}

// ---------------------------------------------------------------- reading

struct ReadCase {
  std::string name;
  std::string text;
  Kind kind;
  // Word positions count from zero. Kinds that carry no number keep the 0, since the comparison
  // covers kind and value together.
  std::size_t value = 0;  // position or count
};

TEST(ParsePhrase, RefusesInTheFixedOrder) {
  const Sample s = five_word_sample();
  // The modulo keeps the altered check a single digit: 9 becomes 0. Otherwise the case would end
  // as BadNumber.
  const std::string wrong_check = s.number.substr(0, 1) + std::to_string((s.number[1] - '0' + 1) % 10);
  // Most texts have more than one fault, so the expected kind shows which check runs first: empty,
  // unknown word, word count, number, check digit. A lone "47" is a number with zero words, hence
  // WordCount and not Empty.
  const std::vector<ReadCase> cases = {
      {"nothing", "", Kind::Empty},
      {"only spaces", "   \t ", Kind::Empty},
      {"only digits", "47", Kind::WordCount, 0},
      {"one digit, no words", "4", Kind::WordCount, 0},
      {"no number", s.words, Kind::MissingNumber},
      {"one digit", s.words + " 4", Kind::BadNumber},
      {"three digits", s.words + " 471", Kind::BadNumber},
      {"six known words", s.words + " abandon " + s.number, Kind::WordCount, 6},
      {"three known words", "abandon ability able " + s.number, Kind::WordCount, 3},
      // Unknown words come before the count, the count before the number.
      {"one letter as sixth word", s.words + " x " + s.number, Kind::UnknownWord, 5},
      {"misspelled second word", "abandon abilty able about above 47", Kind::UnknownWord, 1},
      {"unknown word and no number", "abandon abilty able", Kind::UnknownWord, 1},
      {"six words and no number", s.words + " abandon", Kind::WordCount, 6},
      {"three letters not a word", "abs ability able about above 47", Kind::UnknownWord, 0},
      {"extra letter", "abandons ability able about above 47", Kind::UnknownWord, 0},
      {"accented letter", "abandon abilité able about above 47", Kind::UnknownWord, 1},
      {"prefix of three letters", "aba ability able about above 47", Kind::UnknownWord, 0},
      {"malformed UTF-8", "abandon abil\xff able about above 47", Kind::UnknownWord, 1},
      {"check digit changed", s.words + " " + wrong_check, Kind::WrongCheck},
  };
  for (const auto& c : cases) {
    auto read = parse_phrase_text(c.text);
    ASSERT_FALSE(read.has_value()) << c.name;
    EXPECT_EQ(read.error(), PhraseParseError(c.kind, c.value)) << c.name << ": " << read.error().text();
  }
}

TEST(ParsePhrase, AcceptsTheFormsPeopleType) {
  const Sample s = five_word_sample();
  const std::string upper = [&] {
    std::string t = s.words;
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    for (char& ch : t) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return t;
  }();
  std::vector<std::string> words;
  // The words are fetched singly so that a different separator can stand between each pair; the
  // cases index up to words[4] and need all five.
  for (std::size_t i = 0; i < s.phrase.count; ++i) words.emplace_back(word_at(s.phrase.words[i]));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"capitals", upper + " " + s.number},
      {"comma, semicolon, en dash, middle dot",
       words[0] + "," + words[1] + ";" + words[2] + "\u2013" + words[3] + "\u00b7" + words[4] + " " + s.number},
      {"digits typed apart", s.words + " " + s.number.substr(0, 1) + " " + s.number.substr(1)},
      {"number glued to the last word", s.words + s.number},
      {"no-break and ideographic spaces", words[0] + "\u00a0" + words[1] + "\u3000" + words[2] + " " + words[3] + " " +
                                              words[4] + "\ufeff" + s.number},
  };
  for (const auto& [name, text] : cases) {
    auto read = parse_phrase_text(text);
    ASSERT_TRUE(read.has_value()) << name << ": " << read.error().text();
    EXPECT_EQ(*read, s.phrase) << name;
  }
}

TEST(ParsePhrase, FourLetterPrefixesStandForTheirWords) {
  // abandon ability able about above: "able" is a whole word, the others prefixes.
  Phrase p;
  p.count = 5;
  p.words = {0, 1, 2, 3, 4};
  p.slot_digit = 3;
  // The check digit is computed rather than written out, so this test depends only on prefix
  // matching.
  const std::string number = "3" + std::to_string(phrase_check_digit(p));
  auto read = parse_phrase_text("aban abil able abou abov " + number);
  ASSERT_TRUE(read.has_value()) << read.error().text();
  EXPECT_EQ(*read, p);
  EXPECT_EQ(text_of(format_phrase(*read)), "abandon ability able about above " + number);

  EXPECT_EQ(find_typed_word("absu"), find_typed_word("absurd"));
  // A whole word is found even with three letters, and "zoo" is the last of the indices 0 to 2047.
  // "abs" fails because it is neither a word nor four letters long.
  EXPECT_EQ(find_typed_word("zoo"), 2047);
  EXPECT_FALSE(find_typed_word("abs").has_value());
  // find_typed_word itself does not fold case; capitals are accepted only through
  // parse_phrase_text.
  EXPECT_FALSE(find_typed_word("Aban").has_value());
}

TEST(ParsePhrase, FourWordPhrasesAreStillReadWithTheirOwnCheckDigit) {
  const auto& c = vectors().at("phrases").at(2);
  // Stops the test if the vectors are reordered, as a five-word entry would pass below without
  // testing the shorter form.
  ASSERT_EQ(c.at("words").size(), 4u);
  const Phrase p = phrase_of(c);
  auto read = parse_phrase_text(c.at("display").get<std::string>());
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, p);
}

TEST(PhraseErrorText, SaysWhatIsWrongCountingWordsFromOne) {
  // Positions are stored from zero and shown from one, so unknown_word(1) reads "word 2"; a word
  // count is shown unchanged.
  const std::vector<std::pair<PhraseParseError, std::string>> cases = {
      {PhraseParseError(Kind::Empty), "type the words and the number"},
      {PhraseParseError::unknown_word(1), "word 2 is not one of Qen's words"},
      {PhraseParseError::word_count(6), "a phrase has four or five words, not 6"},
      {PhraseParseError(Kind::MissingNumber), "the two-digit number is missing"},
      {PhraseParseError(Kind::BadNumber), "the number has two digits"},
      {PhraseParseError(Kind::WrongCheck), "a word or the number is not right"},
      {PhraseParseError(Kind::Expired), "this phrase has expired (or the clocks differ)"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(phrase_error_text(error), text);
}

// ---------------------------------------------------------------- making

using testing::QueuedRandom;

TEST(NewPhrase, TakesTheLow11BitsOfEachDrawAndTheSlotDigitOfNow) {
  // Draws read little-endian: 0xFFFF -> 2047, 0x0801 -> 1, then 0x0000, 0x07FF, 0x1234 & 0x7FF.
  QueuedRandom source(corvane::Bytes{0xFF, 0xFF, 0xAA, 0xBB, 0x01, 0x08, 0, 0, 0, 0, 0, 0, 0xFF, 0x07, 0xFF, 0xFF, 0x34, 0x12, 1, 2});
  // Five draws of four bytes use up the 20 scripted ones, and one more would make new_phrase fail.
  // The upper two bytes of a draw, such as 0xAA 0xBB, must not affect the word. The source is
  // declared first so that it outlives the override.
  corvane::ScopedRandomOverride scripted(source);
  // The last millisecond of slot 7; rounding to the nearest would give 8.
  const std::uint64_t now = 7 * kSlotMs + kSlotMs - 1;
  auto p = new_phrase(now, true);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->count, 5);
  EXPECT_EQ(p->words, (std::array<std::uint16_t, 5>{2047, 1, 0, 2047, 0x234}));
  EXPECT_EQ(p->slot_digit, 7);  // rounded down, not to the nearest slot
}

TEST(NewPhrase, FourWordsWhenAskedAndNothingWithoutRandomness) {
  // Runs before the override below, so these words come from the usual random source and only the
  // count and the unused place can be checked.
  auto four = new_phrase(0, false);
  ASSERT_TRUE(four.has_value());
  EXPECT_EQ(four->count, 4);
  // The unused fifth place has to be zero.
  EXPECT_EQ(four->words[4], 0);

  // An empty queue fails the first fill, and new_phrase must pass that on instead of returning a
  // phrase of default words.
  QueuedRandom empty;
  corvane::ScopedRandomOverride scripted(empty);
  EXPECT_FALSE(new_phrase(0, true).has_value());
}

TEST(Phrase, WipeLeavesTwelveZeroBytes) {
  // The count is 5 before the wipe, so the comparison cannot pass by chance. It covers the raw
  // bytes of the whole object, not just its named fields.
  Phrase p = five_word_sample().phrase;
  wipe_phrase(p);
  const std::array<std::uint8_t, sizeof(Phrase)> zeros{};
  EXPECT_EQ(std::memcmp(&p, zeros.data(), sizeof p), 0);
}

}  // namespace
}  // namespace qen::phrase
