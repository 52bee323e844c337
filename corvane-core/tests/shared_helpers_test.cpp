// The small helpers every reader of outside input and every retry leans on.
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "corvane/backoff.hpp"
#include "corvane/network/address.hpp"
#include "corvane/numbers.hpp"
#include "corvane/random.hpp"
#include "corvane/text.hpp"
#include "corvane/utf8.hpp"
#include "corvane/wire.hpp"

namespace corvane {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Hands out the given 64-bit values, big-endian, then fails.
class DrawnValues final : public RandomSource {
 public:
  explicit DrawnValues(std::deque<std::uint64_t> values) : values_(std::move(values)) {}
  std::expected<void, std::string> fill(std::span<std::uint8_t> out) noexcept override {
    if (values_.empty() || out.size() != 8) return std::unexpected(std::string("no more draws"));
    std::uint64_t v = values_.front();
    values_.pop_front();
    for (int i = 7; i >= 0; --i, v >>= 8) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v);
    return {};
  }

 private:
  std::deque<std::uint64_t> values_;
};

TEST(UniformDraw, MapsDrawsOntoTheRangeWithBothEndsAndRejectsTheUnevenTail) {
  struct Case {
    std::uint64_t low, high;
    std::deque<std::uint64_t> draws;
    std::uint64_t want;
  };
  const Case cases[] = {
      {75, 125, {0}, 75},
      {75, 125, {50}, 125},
      {75, 125, {51}, 75},
      {0, 2, {kMax, 4}, 1},      // the last value would favour 0: drawn again
      {0, kMax, {kMax}, kMax},   // the whole range takes any draw as it is
      {9, 9, {}, 9},             // nothing to draw
      {10, 20, {}, 10},          // the source fails: the low end
  };
  for (const Case& c : cases) {
    DrawnValues source(c.draws);
    ScopedRandomOverride use(source);
    EXPECT_EQ(uniform_draw(c.low, c.high), c.want) << c.low << ".." << c.high;
  }
}

TEST(Backoff, DoublesUpToTheCapAndJitterSpansAQuarterEitherSide) {
  EXPECT_EQ(doubled_ms(1000, 0), 1000u);
  EXPECT_EQ(doubled_ms(1000, 5), 32000u);
  EXPECT_EQ(doubled_ms(30'000, 5, 600'000), 600'000u);
  EXPECT_EQ(doubled_ms(kMax / 2 + 1, 1, 7), 7u);  // the product does not fit
  EXPECT_EQ(doubled_ms(1, 64), kMax);

  struct Case {
    std::uint64_t ms, low, high;
  };
  for (const Case& c : {Case{240'000, 180'000, 300'000}, Case{15'001, 11'250, 18'751}, Case{0, 0, 0}}) {
    DrawnValues lowest({0});
    {
      ScopedRandomOverride use(lowest);
      EXPECT_EQ(jittered_ms(c.ms), c.low) << c.ms;
    }
    DrawnValues highest({c.high - c.low});
    ScopedRandomOverride use(highest);
    EXPECT_EQ(jittered_ms(c.ms), c.high) << c.ms;
  }
  DrawnValues failing({});
  ScopedRandomOverride use(failing);
  EXPECT_EQ(jitter_percent(), 75u);
}

TEST(SaturatingAdd, StopsAtEitherEndOfTheType) {
  EXPECT_EQ(saturating_add<std::uint64_t>(kMax - 1, 1), kMax);
  EXPECT_EQ(saturating_add<std::uint64_t>(kMax, kMax), kMax);
  EXPECT_EQ(saturating_add<std::uint64_t>(2, 3), 5u);
  constexpr std::int64_t kTop = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kBottom = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(saturating_add<std::int64_t>(kTop, 1), kTop);
  EXPECT_EQ(saturating_add<std::int64_t>(kBottom, -1), kBottom);
  EXPECT_EQ(saturating_add<std::int64_t>(5, -7), -2);
}

TEST(TextHelpers, FoldOnlyAsciiAndReadHexOfEitherCase) {
  EXPECT_TRUE(ascii_iequals("Content-Length", "content-LENGTH"));
  EXPECT_FALSE(ascii_iequals("content-length", "content-lengths"));
  EXPECT_FALSE(ascii_iequals("\xC3\x89", "\xC3\xA9"));  // É and é: not ASCII, not folded
  EXPECT_EQ(ascii_lowered("Qen.ONION\xC3\x89"), "qen.onion\xC3\x89");
  for (auto [c, value] : std::initializer_list<std::pair<char, int>>{
           {'0', 0}, {'9', 9}, {'a', 10}, {'F', 15}, {'g', -1}, {'G', -1}, {' ', -1}}) {
    EXPECT_EQ(hex_value(c), value) << c;
    EXPECT_EQ(is_hex_digit(c), value >= 0) << c;
  }
}

TEST(WhiteSpace, IsUnicodesWhiteSpaceSet) {
  for (char32_t c : {0x09, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000}) {
    EXPECT_TRUE(is_white_space(c)) << std::hex << static_cast<std::uint32_t>(c);
  }
  for (char32_t c : {0x08, 0x0E, 0x1C, 0x180E, 0x200B, 0xFEFF, 0x41}) {
    EXPECT_FALSE(is_white_space(c)) << std::hex << static_cast<std::uint32_t>(c);
  }
}

TEST(BigEndian, LoadsAndStoresAtAnOffset) {
  const Bytes bytes = {0xAA, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  EXPECT_EQ(load_u32_be_at(bytes, 1), 0x01020304u);
  EXPECT_EQ(load_u64_be_at(bytes, 1), 0x0102030405060708u);
  EXPECT_EQ(store_u32_be(0x01020304u), (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
}

TEST(AddressAndPort, ReadsAnIpAddressAndAPortAsBridgesAndTorWriteThem) {
  struct Case {
    const char* text;
    std::optional<std::uint16_t> port;  // nullopt: refused
  };
  const Case cases[] = {
      {"192.0.2.1:443", 443},
      {"[2001:db8::1]:9050", 9050},
      {"127.0.0.1:0", 0},           // callers that need a real port refuse 0 themselves
      {"192.0.2.1:00080", 80},
      {"192.0.2.1:000080", std::nullopt},
      {"192.0.2.1:65536", std::nullopt},
      {"192.0.2.1:", std::nullopt},
      {"192.0.2.1", std::nullopt},
      {"2001:db8::1:9050", std::nullopt},  // IPv6 without brackets
      {"[192.0.2.1]:80", std::nullopt},
      {"[fe80::1%eth0]:80", std::nullopt},
      {"192.0.2:80", std::nullopt},
      {"bridge.example:80", std::nullopt},
      {"192.0.2.1:+80", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = network::parse_address_port(c.text);
    ASSERT_EQ(got.has_value(), c.port.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(got->port(), *c.port) << c.text;
    }
  }
  EXPECT_EQ(network::parse_address_port("[2001:db8::1]:1")->address().to_string(), "2001:db8::1");
}

}  // namespace
}  // namespace corvane
