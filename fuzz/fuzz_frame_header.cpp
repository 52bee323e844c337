// Reads arbitrary bytes as a frame header, from an object or an array. A
// header that reads must write back to the same header.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "qen/engine/records/frame_header.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto header = qen::engine::read_frame_header(corvane::ByteView(data, size));
  if (!header) {
    if (header.error().text().empty()) std::abort();
    return 0;
  }
  auto out = qen::engine::frame_header_json(*header);
  if (!out) std::abort();
  auto again = qen::engine::read_frame_header(out->view());
  if (!again || !(*again == *header)) std::abort();
  return 0;
}
