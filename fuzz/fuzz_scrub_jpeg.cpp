// Arbitrary bytes after the three bytes that make a file a JPEG, through the
// scrubber: bounded reads, no crash, and the checks every picture kind shares.
#include <cstddef>
#include <cstdint>

#include "scrub_checks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  corvane::Bytes input = {0xFF, 0xD8, 0xFF};
  input.insert(input.end(), data, data + size);
  // At most the orientation block and an end marker are added.
  qen::fuzz::check_scrub(input, "image/jpeg", "jpg", 3, 38);
  return 0;
}
