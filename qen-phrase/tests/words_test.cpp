#include "qen/phrase/words.hpp"

#include <gtest/gtest.h>

#include <array>

namespace qen::phrase {
namespace {

using Nine = std::array<std::uint8_t, kSasBytes>;

SasWords six(std::string_view w) { return {w, w, w, w, w, w}; }

TEST(BytesToWords, ReadsElevenBitsAtATimeMostSignificantFirst) {
  EXPECT_EQ(bytes_to_words(Nine{}), six("abandon"));
  Nine ones;
  ones.fill(0xFF);
  EXPECT_EQ(bytes_to_words(ones), six("zoo"));
  // Bit 10 set gives index 1 in the first word; bit 11 set, index 1024 in the second.
  EXPECT_EQ(bytes_to_words(Nine{0x00, 0x20})[0], "ability");
  EXPECT_EQ(bytes_to_words(Nine{0x00, 0x10})[1], word_at(1024));
  EXPECT_EQ(bytes_to_words(Nine{0x00, 0x10})[0], "abandon");
}

TEST(BytesToWords, IgnoresTheLastSixBits) {
  Nine a{1, 2, 3, 4, 5, 6, 7, 8, 0xC0};
  Nine b = a;
  b[8] = 0xFF;
  EXPECT_EQ(bytes_to_words(a), bytes_to_words(b));
  b[8] = 0x80;  // bit 65, the last used one
  EXPECT_NE(bytes_to_words(a)[5], bytes_to_words(b)[5]);
}

}  // namespace
}  // namespace qen::phrase
