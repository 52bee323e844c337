// Four Keccak sponges stepped together, for the samplers that draw several
// polynomials from one seed with different indices. With AVX2 the four
// permutations run as one over 256-bit words; without it, one after another.
// Each sponge's output is exactly what a KeccakSponge fed the same message
// gives. A value owned by one thread; its state is wiped on destruction.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace corvane::keccak_detail {

// lanes[i][k] is lane i of state k.
using StatesX4 = std::uint64_t[25][4];

// Keccak-f[1600] on each of the four states: the vector code where it runs,
// else four portable permutations.
void keccak_f1600_x4(StatesX4& lanes) noexcept;
void keccak_f1600_x4_portable(StatesX4& lanes) noexcept;

class KeccakX4 {
 public:
  // rate and domain as for KeccakSponge.
  KeccakX4(std::size_t rate, std::uint8_t domain) noexcept : rate_(rate), domain_(domain) {}
  KeccakX4(const KeccakX4&) = delete;
  KeccakX4& operator=(const KeccakX4&) = delete;
  ~KeccakX4();

  // Starts over and absorbs one whole message into each sponge, all four of
  // `len` bytes, and pads them: ready to squeeze.
  void absorb_once(const std::array<const std::uint8_t*, 4>& in, std::size_t len) noexcept;
  // The next `blocks` blocks of `rate()` bytes of each sponge.
  void squeeze_blocks(const std::array<std::uint8_t*, 4>& out, std::size_t blocks) noexcept;
  std::size_t rate() const noexcept { return rate_; }

 private:
  alignas(32) StatesX4 lanes_{};
  std::size_t rate_;
  std::uint8_t domain_;
  bool block_ready_ = false;  // the state holds a block not yet given out
};

}  // namespace corvane::keccak_detail
