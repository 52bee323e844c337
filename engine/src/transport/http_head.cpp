/*
 * Finds where an HTTP response head ends and works out from it how the end of the body will be
 * known. find_head_end locates the blank line, and decide_end then reads the status and headers of
 * that head. A default End is returned whenever the head doesn't settle the matter.
 */
#include "http_head.hpp"

#include <algorithm>
#include <charconv>
#include <string_view>
#include <vector>

#include "corvane/text.hpp"

namespace qen::engine::http_head {
namespace {

bool is_utf8(corvane::ByteView b) {
  std::size_t i = 0;
  while (i < b.size()) {
    const std::uint8_t c = b[i];
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence needs its lead byte and n more; one cut off at the end of the input is refused
    // before anything past it is read.
    if (b.size() - i <= n) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      if ((b[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b[i + k] & 0x3F);
    }
    // Overlong forms, surrogates and values beyond Unicode are not UTF-8.
    static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    // The bytes C0 AF, for example, decode to 0x2F, which is below the two-byte minimum of 0x80,
    // so they are refused.
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Decimal digits with an optional leading "+", nothing else, within T.
template <class T>
std::optional<T> parse_decimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  T value{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // Both checks matter: "12a" stops early, and "65536" overflows a 16-bit value. Either gives no
  // number, not a partial or clipped one.
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// The lines are views into the text, which must outlive them. Both "\n" and "\r\n" end a line, and
// a last line without either is kept.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

}  // namespace

// Returns the index just past the blank line: 5 for "A\r\n\r\nB". The search sees nothing before
// `from`, so when more bytes arrive it must restart up to three bytes back, or a blank line split
// between reads is missed.
std::optional<std::size_t> find_head_end(corvane::ByteView bytes, std::size_t from) {
  static constexpr std::uint8_t kBlank[] = {'\r', '\n', '\r', '\n'};
  if (from >= bytes.size()) return std::nullopt;
  auto it = std::search(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.end(), std::begin(kBlank),
                        std::end(kBlank));
  if (it == bytes.end()) return std::nullopt;
  return static_cast<std::size_t>(it - bytes.begin()) + 4;
}

End decide_end(corvane::ByteView head) {
  if (!is_utf8(head)) return {};
  std::string_view text(reinterpret_cast<const char*>(head.data()), head.size());
  const auto lines = lines_of(text);
  if (lines.empty()) return {};

  // The status code is the second word of the status line.
  std::string_view status_line = lines.front();
  std::optional<std::uint16_t> status;
  {
    std::string_view rest = status_line;
    std::string_view words[2];
    // For "HTTP/1.1 204 No Content" the words are "HTTP/1.1" and "204". A missing second word
    // stays empty and gives no status, which leaves the headers to decide.
    for (auto& w : words) {
      while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
      std::size_t n = 0;
      while (n < rest.size() && !is_space(rest[n])) ++n;
      w = rest.substr(0, n);
      rest.remove_prefix(n);
    }
    status = parse_decimal<std::uint16_t>(words[1]);
  }
  // An interim response is followed by the real one, so its head can't tell where the answer ends.
  if (status && *status >= 100 && *status <= 199) return {};
  // These two statuses never carry a body, so the answer is complete with the head whatever the
  // headers say.
  if (status && (*status == 204 || *status == 304)) return {End::Kind::Complete, 0};

  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::size_t colon = lines[i].find(':');
    // Lines without a colon, including the blank ones that close the head, are not headers.
    if (colon == std::string_view::npos) continue;
    std::string_view name = trim(lines[i].substr(0, colon));
    std::string_view value = trim(lines[i].substr(colon + 1));
    if (corvane::ascii_iequals(name, "transfer-encoding")) return {};
    if (corvane::ascii_iequals(name, "content-length")) {
      auto length = parse_decimal<std::uint64_t>(value);
      // A length that is not a plain number in range is treated as undecided, not as zero.
      if (!length) return {};
      return {End::Kind::Length, *length};
    }
  }
  return {};
}

}  // namespace qen::engine::http_head
