// Fixed identities and well-formed values for the format fuzz targets, and the
// one way they turn fuzz input into a value: either the raw bytes, or a valid
// value with the input XORed over its start (and any excess appended). The
// second form keeps mutations near values that pass the early checks, so the
// later steps of each parser get exercised too.
#pragma once

#include <array>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <span>
#include <string>

#include "corvane/identity.hpp"
#include "corvane/random.hpp"
#include "qen/proto/identity.hpp"

namespace fuzzing {

inline constexpr std::uint64_t kNow = 1'772'323'200'000;

// The same bytes on every run, so the seeds keep meaning what they meant.
class CountingRandom final : public corvane::RandomSource {
 public:
  std::expected<void, std::string> fill(std::span<std::uint8_t> out) noexcept override {
    for (auto& b : out) b = static_cast<std::uint8_t>(next_++ * 131 + 17);
    return {};
  }

 private:
  std::uint32_t next_ = 0;
};

inline void check(bool ok) {
  if (!ok) std::abort();
}

inline const corvane::Identity& identity(std::uint8_t which) {
  static const std::array<corvane::Identity, 3> ids = [] {
    std::array<corvane::Identity, 3> out;
    for (std::uint8_t i = 0; i < 3; ++i) {
      std::array<std::uint8_t, corvane::kMasterSeedBytes> seed;
      seed.fill(static_cast<std::uint8_t>(0x40 + i));
      out[i] = corvane::derive_identity_keys(seed);
    }
    return out;
  }();
  return ids[which % 3];
}

inline const corvane::Bytes& block_of(std::uint8_t which) {
  static const std::array<corvane::Bytes, 3> blocks = {qen::proto::key_block_of(identity(0)),
                                                       qen::proto::key_block_of(identity(1)),
                                                       qen::proto::key_block_of(identity(2))};
  return blocks[which % 3];
}

inline corvane::Bytes shaped(const corvane::Bytes& valid, corvane::ByteView input, bool raw) {
  if (raw) return corvane::Bytes(input.begin(), input.end());
  corvane::Bytes out = valid;
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (i < out.size()) {
      out[i] ^= input[i];
    } else {
      out.push_back(input[i]);
    }
  }
  return out;
}

}  // namespace fuzzing
