// SHA-256 for the update verifier. The verifier carries its own so that it loads
// no crypto library: such a library would read its configuration file and its
// environment variables at start, and this program reads neither.
//
// A Sha256 is a plain value: copying it copies the midstate, which is how the
// hash functions keyed by the public seed skip their first block. Pure; any thread.
//
// The block function is the CPU's SHA instructions where it has them (chosen
// once, at the first hash) and portable code elsewhere; both give the same
// digest, and the tests hold each to the same vectors.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace qen::update_verify {

using Digest = std::array<std::uint8_t, 32>;

// Runs `count` 64-byte blocks through the eight state words.
using Sha256Blocks = void (*)(std::uint32_t* state, const std::uint8_t* blocks, std::size_t count);
Sha256Blocks sha256_portable_blocks();
// Null where this CPU has no SHA instructions.
Sha256Blocks sha256_instruction_blocks();

class Sha256 {
 public:
  Sha256();
  // The same hash on the given block function, so tests can set both side by side.
  explicit Sha256(Sha256Blocks blocks);
  void update(std::span<const std::uint8_t> data);
  // Ends this hash; the object is spent afterwards (copy it first to keep the midstate).
  Digest finish();

 private:
  Sha256Blocks blocks_;
  std::array<std::uint32_t, 8> state_;
  std::array<std::uint8_t, 64> buffer_{};
  std::size_t buffered_ = 0;
  std::uint64_t total_ = 0;
};

Digest sha256(std::span<const std::uint8_t> data);

}  // namespace qen::update_verify
