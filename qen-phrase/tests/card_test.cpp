/*
 * Pins the byte layout of the exchange frame and the rules for the name inside it. A card from the
 * first exchange vector is written by build_exchange_frame and read back by parse_exchange_frame.
 * Damaged copies of that frame must then be refused with BadCard. The later tests cover
 * make_phrase_card, set_card_binding and clean_phrase_name, which hold a card to the same rules
 * before it is sent. Offsets are written out as numbers, so a change of layout has to be made here
 * as well.
 */
#include "qen/phrase/card.hpp"

#include <gtest/gtest.h>

#include "fixtures.hpp"

namespace qen::phrase {
namespace {

using corvane::Bytes;
using testing::card_of;
using testing::exchange_vector;

// Offset of the name's length byte in a kind-3 frame. Magic and kind take 5 bytes and the key
// block 1,248, which gives 1253. A length byte and 68 bytes of statement lead to 1322, and a
// length byte and 96 bytes of binding lead to 1419.
constexpr std::size_t kNameAtFive = 1419;

PhraseCard full_card() { return card_of(exchange_vector(0).at("b")); }

Bytes frame_of(const PhraseCard& card, std::uint8_t kind) {
  auto frame = build_exchange_frame(card, kind);
  EXPECT_TRUE(frame.has_value());
  return Bytes(frame->begin(), frame->end());
}

TEST(ExchangeFrame, CarriesTheCardAtItsFixedSize) {
  const PhraseCard card = full_card();
  ASSERT_EQ(card.statement.size(), kStatementBytes);
  ASSERT_EQ(card.binding.size(), kBindingBytes);
  const Bytes five = frame_of(card, 3);
  EXPECT_EQ(five.size(), 1500u);
  EXPECT_EQ(parse_exchange_frame(five, 3), card);

  // A four-word frame has no binding slot.
  const Bytes four = frame_of(card, 2);
  EXPECT_EQ(four.size(), 1400u);
  PhraseCard without_binding = card;
  without_binding.binding.clear();
  EXPECT_EQ(parse_exchange_frame(four, 2), without_binding);

  PhraseCard bare = card;
  // Empty parts must survive the round trip, and so must a name that fills its slot to the last
  // byte.
  bare.statement.clear();
  bare.binding.clear();
  bare.name.clear();
  EXPECT_EQ(parse_exchange_frame(frame_of(bare, 3), 3), bare);
  bare.name = std::string(kMaxNameBytes, 'n');
  EXPECT_EQ(parse_exchange_frame(frame_of(bare, 3), 3), bare);
}

TEST(ExchangeFrame, RefusesWhatTheBuilderWouldNotWrite) {
  const Bytes five = frame_of(full_card(), 3);
  PhraseCard bare = full_card();
  bare.statement.clear();
  const Bytes no_statement = frame_of(bare, 3);
  // Takes the frame by value, so each case damages its own copy and `five` stays whole.
  auto set = [](Bytes frame, std::size_t at, std::uint8_t value) {
    frame[at] = value;
    return frame;
  };
  // Clears the old name and the padding first. Otherwise leftovers of a longer name would count as
  // bytes in the padding and hide the reason under test.
  auto named = [&](std::string_view name) {
    Bytes frame = five;
    std::fill(frame.begin() + kNameAtFive, frame.end(), 0);
    frame[kNameAtFive] = static_cast<std::uint8_t>(name.size());
    std::copy(name.begin(), name.end(), frame.begin() + kNameAtFive + 1);
    return frame;
  };
  const std::vector<std::tuple<std::string, Bytes, std::uint8_t>> cases = {
      {"kind 3 read as kind 2", five, 2},
      {"kind 3 byte in a kind-2 length", set(frame_of(full_card(), 2), 4, 3), 2},
      {"other kind asked", five, 4},
      {"wrong magic", set(five, 0, 'X'), 3},
      {"one byte short", Bytes(five.begin(), five.end() - 1), 3},
      {"statement length 67", set(five, 1253, 67), 3},
      {"byte in an empty statement slot", set(no_statement, 1300, 1), 3},
      {"binding length 95", set(five, 1322, 95), 3},
      {"name length 65", set(named(std::string(64, 'n')), kNameAtFive, 65), 3},
      {"byte in the padding after the name", set(five, 1499, 1), 3},
      {"trailing space", named("Ada "), 3},
      {"double space", named("Ada  L"), 3},
      {"zero-width space", named("Ada\u200bL"), 3},
      {"right-to-left override", named("Ada\u202eL"), 3},
      {"not UTF-8", named("Ad\xc3"), 3},
  };
  for (const auto& [name, frame, kind] : cases) {
    auto card = parse_exchange_frame(frame, kind);
    ASSERT_FALSE(card.has_value()) << name;
    EXPECT_EQ(card.error(), ExchangeError::Kind::BadCard) << name;
  }
  // The same helper with a clean name parses, so the name cases above fail because of the name and
  // not because of how the frame was put together.
  EXPECT_TRUE(parse_exchange_frame(named("Ada L"), 3).has_value());
}

TEST(PhraseCardMaking, RefusesWrongLengthsAndCleansTheName) {
  const PhraseCard card = full_card();
  EXPECT_FALSE(make_phrase_card(Bytes(1247), {}, "x").has_value());
  EXPECT_FALSE(make_phrase_card(card.key_block, Bytes(67), "x").has_value());
  // The tab turns into a space, while the outer spaces and the zero-width space disappear.
  auto made = make_phrase_card(card.key_block, card.statement, "  Ada\tLovelace\u200b ");
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(made->name, "Ada Lovelace");
  EXPECT_TRUE(made->binding.empty());
  EXPECT_EQ(set_card_binding(*made, Bytes(95)).error(), ExchangeError::Kind::BadCard);
  ASSERT_TRUE(set_card_binding(*made, card.binding).has_value());
  EXPECT_EQ(made->binding, card.binding);

  // A card put together by hand is held to the same rules when it is sent.
  PhraseCard unclean = card;
  unclean.name = "Ada ";
  EXPECT_FALSE(build_exchange_frame(unclean, 3).has_value());
  EXPECT_FALSE(build_exchange_frame(card, 1).has_value());
}

TEST(CleanPhraseName, DropsInvisiblesSpacesControlsAndCutsAt64Bytes) {
  std::string two_byte_70;  // 35 times "é"
  for (int i = 0; i < 35; ++i) two_byte_70 += "\u00e9";
  std::string two_byte_64;
  for (int i = 0; i < 32; ++i) two_byte_64 += "\u00e9";
  std::string three_byte_66;  // 22 times "€": the 22nd ends at byte 66
  for (int i = 0; i < 22; ++i) three_byte_66 += "\u20ac";
  // The cut never splits a character: 70 bytes of two-byte letters keep 32 letters (64 bytes), and
  // 66 bytes of three-byte signs keep 21 (63 bytes). After 63 letters a cut at 64 would end in a
  // space, which goes too. Literals such as "\x7f" "D" are split because D is a hex digit and
  // would join the escape.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\u200b\u200f\u202e\u2066\ufeff", ""},
      {"Ada\tLovelace\r\nKing", "Ada Lovelace King"},
      {"  Ada   Lovelace  ", "Ada Lovelace"},
      {"Ada\u00a0\u3000Lovelace\u2028", "Ada Lovelace"},
      {"Ad\u00ada\U000E0041", "Ada"},
      {"A\u0085B\u0090C\x7f" "D", "A B C D"},
      {"Zo\u00eb \u00c5ngstr\u00f6m", "Zo\u00eb \u00c5ngstr\u00f6m"},
      {two_byte_70, two_byte_64},
      {three_byte_66, three_byte_66.substr(0, 63)},
      {std::string(63, 'a') + " bc", std::string(63, 'a')},
      {"A\xff" "B", "A\uFFFD" "B"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(clean_phrase_name(in), out) << in;
}

}  // namespace
}  // namespace qen::phrase
