/*
 * Pins down what the CBOR decoder accepts, what it refuses and with which words, and that the head
 * writer picks the shortest form. Inputs are raw bytes or are put together with the small writers
 * of cbor_writer.hpp, which use the same write_cbor_head that is tested here against literal
 * bytes. decode_cbor_exact must use up its whole input, and nesting is tested on both sides of
 * kMaxCborDepth.
 */
#include "qen/engine/cbor.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "cbor_writer.hpp"

namespace qen::engine {
namespace {

using namespace qen::engine::testing;
using Kind = CborValue::Kind;

// 0x81 opens an array of one item, so this gives depth arrays, one inside the other, around a
// single 0.
Bytes nested_arrays(std::size_t depth) {
  Bytes out(depth, 0x81);
  out.push_back(0x00);
  return out;
}

TEST(CborDecoder, ReadsEveryKindOfValue) {
  // The head announces nine items and the parts after it supply them. The first loose run holds
  // three: true, null and the half-width float 1.0 (F9 3C 00). The last part is tag 1 around the
  // four-byte integer 7.
  auto v = decode_cbor_exact(cat({cbor_head(4, 9), cbor_uint(std::numeric_limits<std::uint64_t>::max()),
                                  cbor_neg(-500), cbor_bytes({1, 2}), cbor_text("h\u00e9"),
                                  cbor_map({{"k", cbor_uint(24)}}), Bytes{0xF5, 0xF6, 0xF9, 0x3C, 0x00},
                                  Bytes{0xC1, 0x1A, 0, 0, 0, 7}}));
  ASSERT_TRUE(v.has_value()) << v.error().text();
  ASSERT_EQ(v->kind, Kind::Array);
  ASSERT_EQ(v->items.size(), 9u);
  EXPECT_EQ(v->items[0].number, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(v->items[1].kind, Kind::Negative);
  // A negative is kept as the wire has it, as n for the value -1 - n: -500 is stored as 499.
  EXPECT_EQ(v->items[1].number, 499u);
  EXPECT_EQ(v->items[2].bytes, (Bytes{1, 2}));
  EXPECT_TRUE(v->items[3].is_text("h\u00e9"));
  ASSERT_EQ(v->items[4].entries.size(), 1u);
  EXPECT_TRUE(v->items[4].entries[0].key.is_text("k"));
  EXPECT_EQ(v->items[4].entries[0].value.number, 24u);
  EXPECT_EQ(v->items[5].kind, Kind::Bool);
  EXPECT_EQ(v->items[5].number, 1u);
  EXPECT_EQ(v->items[6].kind, Kind::Null);
  EXPECT_EQ(v->items[7].floating, 1.0);
  // The tag sits on the tagged item itself, beside its number, and not on a value wrapped around
  // it.
  EXPECT_EQ(v->items[8].tag, 1u);
  EXPECT_EQ(v->items[8].number, 7u);

  // Indefinite lengths: a text in two chunks, an array and a map closed by a break.
  auto chunks = decode_cbor_exact(Bytes{0x7F, 0x62, 'a', 'b', 0x61, 'c', 0xFF});
  ASSERT_TRUE(chunks.has_value());
  EXPECT_EQ(chunks->text, "abc");
  // The first 0xFF closes the inner array, the second the map.
  auto open_map = decode_cbor_exact(Bytes{0xBF, 0x61, 'k', 0x9F, 0x01, 0x02, 0xFF, 0xFF});
  ASSERT_TRUE(open_map.has_value());
  ASSERT_EQ(open_map->entries.size(), 1u);
  EXPECT_EQ(open_map->entries[0].value.items.size(), 2u);
  // The limit is inclusive: exactly kMaxCborDepth arrays still decode.
  EXPECT_TRUE(decode_cbor_exact(nested_arrays(kMaxCborDepth)).has_value());
}

TEST(CborDecoder, IntegersSpanBothSixtyFourBitEnds) {
  struct Case {
    Bytes data;
    CborInteger value;
  };
  // Both ends lie outside a signed 64-bit integer: eight 0xFF bytes give 2^64 - 1 as an unsigned
  // value and -1 - (2^64 - 1) = -2^64 as a negative one. CborInteger therefore has to be wider.
  const CborInteger two64 = CborInteger{1} << 64;
  const std::vector<Case> cases = {
      {{0x00}, 0},
      {{0x17}, 23},
      {{0x18, 0x01}, 1},  // a longer form than needed
      {{0x1B, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, two64 - 1},
      {{0x20}, -1},
      {{0x3B, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, -two64},
      {{0xC2, 0x39, 0x01, 0xF3}, -500},  // a tag is dropped around its item
  };
  for (const Case& c : cases) {
    auto v = decode_cbor_exact(c.data);
    ASSERT_TRUE(v.has_value()) << v.error().text();
    ASSERT_TRUE(v->integer().has_value());
    // The cast serves the failure message only; long long can't hold the two extreme values, so
    // the comparison is made on CborInteger.
    EXPECT_TRUE(*v->integer() == c.value) << static_cast<long long>(c.value);
  }
  // 0x40 is an empty byte string: it decodes, but has no integer to give.
  EXPECT_FALSE(decode_cbor_exact(Bytes{0x40})->integer().has_value());
}

TEST(CborDecoder, AcceptsWhatTheFormatLeavesOpen) {
  // A two-byte character split across two chunks reads once the text is joined.
  auto split = decode_cbor_exact(Bytes{0x7F, 0x61, 0xC3, 0x61, 0xA9, 0xFF});
  ASSERT_TRUE(split.has_value()) << split.error().text();
  EXPECT_EQ(split->text, "\u00e9");
  // Undefined, every simple value (the reserved codes too) and floats of three widths.
  for (const Bytes& other : {Bytes{0xF7}, Bytes{0xE0}, Bytes{0xF3}, Bytes{0xF8, 0x10}, Bytes{0xF8, 0xFF}, Bytes{0xFC},
                             Bytes{0xFE}, Bytes{0xF9, 0x7C, 0x00}, Bytes{0xFA, 0, 0, 0, 0},
                             Bytes{0xFB, 0, 0, 0, 0, 0, 0, 0, 0}}) {
    auto v = decode_cbor_exact(other);
    ASSERT_TRUE(v.has_value()) << static_cast<int>(other[0]);
    EXPECT_TRUE(v->kind == Kind::Undefined || v->kind == Kind::Simple || v->kind == Kind::Float);
  }
  // Sixteen levels of tags and arrays mixed hold; the seventeenth is refused.
  Bytes mixed;
  // Tags and arrays alternate so that both must count towards one shared depth; separate counters
  // would each reach only half the limit.
  for (std::size_t i = 0; i < kMaxCborDepth; ++i) mixed.push_back(i % 2 == 0 ? 0xC6 : 0x81);
  mixed.push_back(0x00);
  EXPECT_TRUE(decode_cbor_exact(mixed).has_value());
  // One more tag on the outside puts the innermost item a level too deep.
  mixed.insert(mixed.begin(), 0xC6);
  ASSERT_FALSE(decode_cbor_exact(mixed).has_value());
  EXPECT_EQ(decode_cbor_exact(mixed).error().kind(), CborError::Kind::TooDeep);
}

TEST(CborWriter, HeadsTakeTheShortestForm) {
  struct Case {
    std::uint8_t major;
    std::uint64_t value;
    Bytes head;
  };
  // The rows sit on both sides of each change of width: up to 23 the value fits in the head byte,
  // then it takes one, two, four or eight bytes. The major type fills the top three bits, so major
  // 3 with a one-byte argument starts with 0x60 + 0x18 = 0x78.
  const std::vector<Case> cases = {
      {0, 0, {0x00}},
      {0, 23, {0x17}},
      {0, 24, {0x18, 24}},
      {3, 255, {0x78, 0xFF}},
      {2, 256, {0x59, 0x01, 0x00}},
      {0, 65'535, {0x19, 0xFF, 0xFF}},
      {0, 65'536, {0x1A, 0x00, 0x01, 0x00, 0x00}},
      {4, 0xFFFFFFFF, {0x9A, 0xFF, 0xFF, 0xFF, 0xFF}},
      {1, 0x100000000, {0x3B, 0, 0, 0, 1, 0, 0, 0, 0}},
      {0, std::numeric_limits<std::uint64_t>::max(), {0x1B, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const Case& c : cases) {
    Bytes out{0xAA};  // appends after what is there
    write_cbor_head(out, c.major, c.value);
    EXPECT_EQ(out, cat({Bytes{0xAA}, c.head})) << c.value;
  }
}

TEST(CborDecoder, RefusalsHaveTheirFourTexts) {
  struct Case {
    const char* what;
    Bytes data;
    std::string text;
  };
  const std::string ends = "CBOR input ends early";
  // A count is held against the bytes left before any item is read, at one byte per item at least:
  // 0x83 needs three and has two, and 0xA3 needs six because each pair is two items. Otherwise the
  // 0xFF that follows would be reported as a stray break. A break may stand where a map's next key
  // would begin, but not where a value is due, as in BF 01 FF.
  const std::vector<Case> cases = {
      {"nothing", {}, ends},
      {"a one-byte argument missing", {0x18}, ends},
      {"a byte string longer than the input", {0x5A, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}, ends},
      {"a byte string that claims 4 GiB", {0x5A, 0xFF, 0xFF, 0xFF, 0xFF}, ends},
      {"an array count beyond the input", {0x9B, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, ends},
      {"a map count beyond the input", {0xA2, 0x01, 0x02, 0x03}, ends},
      // Refused before any item is read, though the first item would be refused too.
      {"an array count beyond the input, checked first", {0x83, 0xFF, 0x00}, ends},
      {"a map count of pairs beyond the input, checked first", {0xA3, 0xFF, 0x00}, ends},
      {"an indefinite array without its break", {0x9F, 0x01}, ends},
      {"an indefinite string without its break", {0x5F, 0x41, 0x00}, ends},
      {"a map missing its last value", {0xA1, 0x01}, ends},
      {"a float missing its bytes", {0xFA, 0x00, 0x00}, ends},
      {"nesting past the limit", nested_arrays(kMaxCborDepth + 1), "CBOR input is nested too deeply"},
      {"tags past the limit", cat({Bytes(kMaxCborDepth + 1, 0xC1), Bytes{0}}), "CBOR input is nested too deeply"},
      {"reserved additional information", {0x1C}, "malformed CBOR: reserved additional information"},
      {"reserved additional information in a tag", {0xDE, 0x00}, "malformed CBOR: reserved additional information"},
      {"a break on its own", {0xFF}, "malformed CBOR: break outside an indefinite item"},
      {"a break as a map value", {0xBF, 0x01, 0xFF}, "malformed CBOR: break outside an indefinite item"},
      {"a text that is not UTF-8", {0x62, 0xC3, 0x28}, "malformed CBOR: text is not UTF-8"},
      {"chunks joined that are not UTF-8", {0x7F, 0x61, 0xC3, 0x61, 0x28, 0xFF}, "malformed CBOR: text is not UTF-8"},
      {"a chunk of another type", {0x5F, 0x41, 0x00, 0x61, 0x61, 0xFF}, "malformed CBOR: chunk of a different type"},
      {"a nested indefinite string", {0x5F, 0x5F}, "malformed CBOR: nested indefinite string"},
      {"an indefinite integer", {0x1F}, "malformed CBOR: indefinite integer"},
      {"an indefinite negative integer", {0x3F}, "malformed CBOR: indefinite integer"},
      {"an indefinite tag", {0xDF}, "malformed CBOR: indefinite tag"},
      {"one more byte", {0xA0, 0x00}, "bytes after the CBOR value"},
      {"an integer and one more byte", {0x01, 0x00}, "bytes after the CBOR value"},
  };
  for (const Case& c : cases) {
    auto v = decode_cbor_exact(c.data);
    ASSERT_FALSE(v.has_value()) << c.what;
    // Whole texts are compared, so a change of wording in describe_cbor_error shows up here.
    EXPECT_EQ(describe_cbor_error(v.error()), c.text) << c.what;
  }
}

}  // namespace
}  // namespace qen::engine
