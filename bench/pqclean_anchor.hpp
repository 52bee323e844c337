// The randomness the anchor implementation draws, fed by the benchmark: the
// bytes it is handed next, so a key generation or a signature runs on the same
// seed as ours and gives the same bytes (which the benchmarks check before
// they time anything). No system call is timed on the anchor's side either.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace pqclean_anchor {

inline std::vector<std::uint8_t>& next_random() {
  static std::vector<std::uint8_t> bytes;
  return bytes;
}

}  // namespace pqclean_anchor

// Repeats the handed bytes as often as asked; zeros when none were handed.
// Defined here, so included by one source file of a benchmark program only.
extern "C" int PQCLEAN_randombytes(std::uint8_t* out, std::size_t n) {
  const std::vector<std::uint8_t>& src = pqclean_anchor::next_random();
  for (std::size_t i = 0; i < n; ++i) out[i] = src.empty() ? 0 : src[i % src.size()];
  return 0;
}
