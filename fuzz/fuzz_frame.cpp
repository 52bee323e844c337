// Reads arbitrary bytes as a message frame and as a display text. A frame that
// parses must write back to a frame that parses to the same header and body;
// a cleaned text is UTF-8 of at most 64 code points that starts with no
// white space (the cut may leave some at its end).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "corvane/utf8.hpp"
#include "qen/engine/frames.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const corvane::ByteView bytes(data, size);
  auto frame = qen::engine::parse_frame(bytes);
  if (frame) {
    check(qen::engine::starts_like_frame(bytes));
    const corvane::Bytes again = qen::engine::write_frame(frame->header, frame->body);
    auto reparsed = qen::engine::parse_frame(again);
    check(reparsed.has_value());
    check(reparsed->header == frame->header && reparsed->body == frame->body);
  } else {
    check(!frame.error().text().empty());
  }

  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string cleaned = qen::engine::clean_display_text(text);
  check(corvane::is_valid_utf8(cleaned));
  check(code_points(cleaned) <= qen::engine::kDisplayTextMaxChars);
  if (!cleaned.empty()) check(cleaned.front() != ' ' && cleaned.front() != '\t');
  return 0;
}
