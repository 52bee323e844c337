// Four or five Keccak sponges stepped together, for the samplers that draw
// several polynomials from one seed with different indices. With AVX2 four
// permutations run as one over 256-bit words, and a fifth on the integer
// units in the same loop, which the vector code leaves idle; without AVX2,
// one after another. Each sponge's output is exactly what a KeccakSponge fed
// the same message gives. A value owned by one thread; its state is wiped on
// destruction unless it only ever held public messages.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace corvane::keccak_detail {

// lanes[i][k] is lane i of state k.
using StatesX4 = std::uint64_t[25][4];
using State = std::array<std::uint64_t, 25>;

// Keccak-f[1600] on each of the four states: the vector code where it runs,
// else four portable permutations.
void keccak_f1600_x4(StatesX4& lanes) noexcept;
void keccak_f1600_x4_portable(StatesX4& lanes) noexcept;
// The four states and a fifth, in about the time of the four alone where the
// vector code runs.
void keccak_f1600_x5(StatesX4& lanes, State& fifth) noexcept;

// One more sponge, of one whole message and at most a block of output, whose
// permutations can run in the spare fifth lane of a four-way sponge (the hash
// of a public key beside the sampling of the key's matrix): what is left when
// its output is asked for runs alone. It gives what a KeccakSponge fed the
// same message gives. The message must outlive it; its state is wiped.
class KeccakRider {
 public:
  KeccakRider(std::size_t rate, std::uint8_t domain, const std::uint8_t* message, std::size_t len) noexcept
      : message_(message), len_(len), rate_(rate), domain_(domain) {}
  KeccakRider(const KeccakRider&) = delete;
  KeccakRider& operator=(const KeccakRider&) = delete;
  ~KeccakRider();

  // The first n <= rate bytes of output.
  void output(std::uint8_t* out, std::size_t n) noexcept;

 private:
  template <std::size_t>
  friend class KeccakWide;

  // Whether the whole message has been absorbed (and so it needs no more permutations).
  bool absorbed() const noexcept { return absorbed_; }
  // Takes the next block (the last one padded) into the state, ahead of its permutation.
  void load_block() noexcept;
  // After that permutation.
  void permuted() noexcept { absorbed_ = last_loaded_; }

  State state_{};
  State scratch_;
  const std::uint8_t* message_;
  std::size_t len_;
  std::size_t at_ = 0;
  std::size_t rate_;
  std::uint8_t domain_;
  bool last_loaded_ = false;
  bool absorbed_ = false;
};

// N sponges, N = 4 or 5.
template <std::size_t N>
class KeccakWide {
  static_assert(N == 4 || N == 5);

 public:
  // rate and domain as for KeccakSponge. A sponge of public messages only
  // (a public matrix's seed) may say so: its state is then not wiped.
  enum class Input { secret, public_only };
  KeccakWide(std::size_t rate, std::uint8_t domain, Input input = Input::secret) noexcept
      : rate_(rate), domain_(domain), wipe_(input == Input::secret) {}
  KeccakWide(const KeccakWide&) = delete;
  KeccakWide& operator=(const KeccakWide&) = delete;
  ~KeccakWide();

  // Starts over and absorbs one whole message into each sponge, all N of
  // `len` bytes, and pads them: ready to squeeze.
  void absorb_once(const std::array<const std::uint8_t*, N>& in, std::size_t len) noexcept;
  // The next `blocks` blocks of `rate()` bytes of each sponge.
  void squeeze_blocks(const std::array<std::uint8_t*, N>& out, std::size_t blocks) noexcept;
  std::size_t rate() const noexcept { return rate_; }
  // From now on the four sponges' permutations carry the rider's in their
  // fifth lane, until it has absorbed its message. It must outlive them.
  void carry(KeccakRider& rider) noexcept
    requires(N == 4)
  {
    rider_ = &rider;
  }

 private:
  std::uint64_t& lane(std::size_t i, std::size_t k) noexcept { return k < 4 ? lanes_[i][k] : fifth_[i]; }
  void permute() noexcept;

  alignas(32) StatesX4 lanes_{};
  alignas(32) StatesX4 scratch_;  // the permutation's other half-round state
  State fifth_{};                 // the fifth state and its scratch: unused when N = 4
  State fifth_scratch_;
  std::size_t rate_;
  std::uint8_t domain_;
  bool wipe_;
  bool block_ready_ = false;  // the state holds a block not yet given out
  KeccakRider* rider_ = nullptr;
};

using KeccakX4 = KeccakWide<4>;
using KeccakX5 = KeccakWide<5>;

}  // namespace corvane::keccak_detail
