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

Bytes nested_arrays(std::size_t depth) {
  Bytes out(depth, 0x81);
  out.push_back(0x00);
  return out;
}

TEST(CborDecoder, ReadsEveryKindOfValue) {
  auto v = decode_cbor_exact(cat({cbor_head(4, 9), cbor_uint(std::numeric_limits<std::uint64_t>::max()),
                                  cbor_neg(-500), cbor_bytes({1, 2}), cbor_text("h\u00e9"),
                                  cbor_map({{"k", cbor_uint(24)}}), Bytes{0xF5, 0xF6, 0xF9, 0x3C, 0x00},
                                  Bytes{0xC1, 0x1A, 0, 0, 0, 7}}));
  ASSERT_TRUE(v.has_value()) << v.error().text();
  ASSERT_EQ(v->kind, Kind::Array);
  ASSERT_EQ(v->items.size(), 9u);
  EXPECT_EQ(v->items[0].number, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(v->items[1].kind, Kind::Negative);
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
  EXPECT_EQ(v->items[8].tag, 1u);
  EXPECT_EQ(v->items[8].number, 7u);

  // Indefinite lengths: a text in two chunks, an array and a map closed by a break.
  auto chunks = decode_cbor_exact(Bytes{0x7F, 0x62, 'a', 'b', 0x61, 'c', 0xFF});
  ASSERT_TRUE(chunks.has_value());
  EXPECT_EQ(chunks->text, "abc");
  auto open_map = decode_cbor_exact(Bytes{0xBF, 0x61, 'k', 0x9F, 0x01, 0x02, 0xFF, 0xFF});
  ASSERT_TRUE(open_map.has_value());
  ASSERT_EQ(open_map->entries.size(), 1u);
  EXPECT_EQ(open_map->entries[0].value.items.size(), 2u);
  EXPECT_TRUE(decode_cbor_exact(nested_arrays(kMaxCborDepth)).has_value());
}

TEST(CborDecoder, RefusalsHaveTheirFourTexts) {
  struct Case {
    const char* what;
    Bytes data;
    std::string text;
  };
  const std::string ends = "CBOR input ends early";
  const std::vector<Case> cases = {
      {"nothing", {}, ends},
      {"a one-byte argument missing", {0x18}, ends},
      {"a byte string longer than the input", {0x5A, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}, ends},
      {"an array count beyond the input", {0x9B, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, ends},
      {"a map count beyond the input", {0xA2, 0x01, 0x02, 0x03}, ends},
      {"an indefinite array without its break", {0x9F, 0x01}, ends},
      {"a map missing its last value", {0xA1, 0x01}, ends},
      {"nesting past the limit", nested_arrays(kMaxCborDepth + 1), "CBOR input is nested too deeply"},
      {"tags past the limit", cat({Bytes(kMaxCborDepth + 1, 0xC1), Bytes{0}}), "CBOR input is nested too deeply"},
      {"reserved additional information", {0x1C}, "malformed CBOR: reserved additional information 28"},
      {"a break on its own", {0xFF}, "malformed CBOR: a break outside an indefinite item"},
      {"a text that is not UTF-8", {0x62, 0xC3, 0x28}, "malformed CBOR: a text string is not UTF-8"},
      {"a chunk of another type", {0x7F, 0x41, 'a', 0xFF}, "malformed CBOR: a chunk of an indefinite string has another type"},
      {"an indefinite integer", {0x1F}, "malformed CBOR: an integer or tag of indefinite length"},
      {"a short simple value in two bytes", {0xF8, 0x10}, "malformed CBOR: a simple value in two bytes below 32"},
      {"one more byte", {0xA0, 0x00}, "bytes after the CBOR value"},
  };
  for (const Case& c : cases) {
    auto v = decode_cbor_exact(c.data);
    ASSERT_FALSE(v.has_value()) << c.what;
    EXPECT_EQ(describe_cbor_error(v.error()), c.text) << c.what;
  }
}

}  // namespace
}  // namespace qen::engine
