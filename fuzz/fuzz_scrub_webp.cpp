// Arbitrary bytes as a WebP file: the first four are the declared RIFF size,
// the rest the chunks after "WEBP". Bounded reads, no crash, and the checks
// every picture kind shares.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "scrub_checks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::size_t head = std::min<std::size_t>(size, 4);
  corvane::Bytes input = {'R', 'I', 'F', 'F'};
  input.insert(input.end(), data, data + head);
  input.resize(8, 0);
  for (char c : {'W', 'E', 'B', 'P'}) input.push_back(static_cast<std::uint8_t>(c));
  input.insert(input.end(), data + head, data + size);
  // A pad byte missing at the declared end is added.
  qen::fuzz::check_scrub(input, "image/webp", "webp", 4, 1);
  return 0;
}
