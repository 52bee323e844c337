// Arbitrary chunks after the PNG signature, through the scrubber: bounded
// reads, no crash, and the checks every picture kind shares.
#include <cstddef>
#include <cstdint>

#include "scrub_checks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  corvane::Bytes input = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  input.insert(input.end(), data, data + size);
  qen::fuzz::check_scrub(input, "image/png", "png", 8, 0);
  return 0;
}
