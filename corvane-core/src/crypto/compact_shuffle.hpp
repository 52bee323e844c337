// The byte shuffles of the vector rejection samplers: for each mask of
// accepted lanes of a 16-byte register (bit i for lane i), the shuffle that
// moves the accepted lanes to the front, in order, and zeroes the rest. The
// mask picks a table entry, so it must be public where it is used.
#pragma once

#include <cstdint>

namespace corvane::compact_shuffle {

template <int kLaneBytes>
struct Table {
  static constexpr int kLanes = 16 / kLaneBytes;
  alignas(16) std::uint8_t by_mask[1 << kLanes][16];
};

template <int kLaneBytes>
constexpr Table<kLaneBytes> make_table() {
  constexpr int kLanes = Table<kLaneBytes>::kLanes;
  Table<kLaneBytes> t{};
  for (int m = 0; m < (1 << kLanes); ++m) {
    int j = 0;
    for (int i = 0; i < kLanes; ++i) {
      if ((m >> i) & 1) {
        for (int b = 0; b < kLaneBytes; ++b) {
          t.by_mask[m][kLaneBytes * j + b] = static_cast<std::uint8_t>(kLaneBytes * i + b);
        }
        ++j;
      }
    }
    for (; j < kLanes; ++j) {
      for (int b = 0; b < kLaneBytes; ++b) t.by_mask[m][kLaneBytes * j + b] = 0x80;
    }
  }
  return t;
}

}  // namespace corvane::compact_shuffle
