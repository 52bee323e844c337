#include "network/bridge_text.hpp"

#include <cstdint>

#include "corvane/utf8.hpp"

namespace corvane::network {
namespace {

// The length of the white-space character at `at`, or 0. Bytes that are not
// well-formed UTF-8 are never white space.
std::size_t white_length(std::string_view text, std::size_t at) noexcept {
  if (at >= text.size()) return 0;
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t b0 = byte(at);
  if (b0 < 0x80) return is_white_space(b0) ? 1 : 0;
  std::size_t length = 0;
  char32_t c = 0;
  if ((b0 & 0xe0) == 0xc0) {
    length = 2;
    c = b0 & 0x1f;
  } else if ((b0 & 0xf0) == 0xe0) {
    length = 3;
    c = b0 & 0x0f;
  } else {
    return 0;  // no white space lies beyond the three-byte range
  }
  if (at + length > text.size()) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xc0) != 0x80) return 0;
    c = (c << 6) | (byte(at + i) & 0x3f);
  }
  return is_white_space(c) ? length : 0;
}

// The length of the white-space character that ends just before `end`, or 0.
std::size_t white_length_before(std::string_view text, std::size_t end) noexcept {
  for (std::size_t length = 1; length <= 3 && length <= end; ++length) {
    if (white_length(text, end - length) == length) return length;
  }
  return 0;
}

}  // namespace

bool white_at(std::string_view text, std::size_t at) noexcept { return white_length(text, at) != 0; }

std::string_view trim_white(std::string_view text) noexcept {
  std::size_t begin = 0;
  while (std::size_t n = white_length(text, begin)) begin += n;
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t n = white_length_before(text, end);
    if (n == 0) break;
    end -= n;
  }
  return text.substr(begin, end - begin);
}

std::string join_white_words(std::string_view text) {
  std::string out;
  bool in_gap = true;
  for (std::size_t i = 0; i < text.size();) {
    if (std::size_t n = white_length(text, i)) {
      in_gap = true;
      i += n;
      continue;
    }
    if (in_gap && !out.empty()) out += ' ';
    in_gap = false;
    out += text[i++];
  }
  return out;
}

}  // namespace corvane::network
