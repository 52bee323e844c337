/*
 * Writes and parses message frames, and cleans text meant for display. A frame is a magic value, a
 * four-byte big-endian header length, a JSON header and then a free-form body. parse_frame checks
 * the prefix, the length, the header, its version and its group id in that order, and stops at the
 * first failure. The display cleaner is independent of the frame code.
 */
#include "qen/engine/frames.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "corvane/fatal.hpp"
#include "corvane/utf8.hpp"
#include "corvane/wire.hpp"

namespace qen::engine {
namespace {

constexpr std::size_t kGroupIdChars = 32;
constexpr std::size_t kHeaderCapacity = 128;

// Uppercase hex is refused, so a group id has just one accepted spelling and can be compared as
// plain text.
bool is_group_id(std::string_view g) noexcept {
  return g.size() == kGroupIdChars &&
         std::all_of(g.begin(), g.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

std::string FrameError::text() const {
  switch (kind_) {
    case Kind::NotAFrame: return "not a message frame";
    case Kind::BadHeader: return "the frame header is not readable: " + detail_;
    case Kind::UnsupportedVersion: return "frame header version " + std::to_string(version_) + " is not supported";
    case Kind::BadGroupId: return "the frame's group id is not 32 lowercase hex characters";
  }
  return "not a message frame";
}

Header new_control_message(std::string group_id, std::string type, std::uint64_t roster_version) {
  Header h;
  // Version 1 is the one parse_frame accepts.
  h.v = 1;
  h.g = std::move(group_id);
  h.t = std::move(type);
  h.rv = roster_version;
  return h;
}

std::string write_frame_header(const Header& header) {
  corvane::SecretBytes buffer;
  buffer.reserve(kHeaderCapacity);
  corvane::json::Writer out(buffer);
  // A header that cannot be serialized is treated as a broken program state, so callers get no
  // error to handle.
  if (!write_frame_header(header, out) || !out.ok()) corvane::fatal("header serializes");
  const corvane::ByteView bytes = buffer.view();
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

corvane::Bytes write_frame(const Header& header, corvane::ByteView body) {
  const std::string json = write_frame_header(header);
  const auto h = static_cast<std::uint32_t>(json.size());
  corvane::Bytes out(kFramePrefixBytes + json.size() + body.size());
  std::memcpy(out.data(), kFrameMagic.data(), kFrameMagic.size());
  // The most significant byte goes first: a header of 300 bytes is written as 00 00 01 2C.
  for (std::size_t i = 0; i < 4; ++i) out[4 + i] = static_cast<std::uint8_t>(h >> (24 - 8 * i));
  std::memcpy(out.data() + kFramePrefixBytes, json.data(), json.size());
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!body.empty()) std::memcpy(out.data() + kFramePrefixBytes + json.size(), body.data(), body.size());
  return out;
}

bool starts_like_frame(corvane::ByteView data) noexcept {
  return data.size() >= kFramePrefixBytes && std::memcmp(data.data(), kFrameMagic.data(), kFrameMagic.size()) == 0;
}

std::expected<ParsedFrame, FrameError> parse_frame(corvane::ByteView data) {
  if (!starts_like_frame(data)) return std::unexpected(FrameError::not_a_frame());
  std::array<std::uint8_t, 4> length{};
  std::copy_n(data.begin() + 4, 4, length.begin());
  const std::uint32_t h = corvane::load_u32_be(length);
  // starts_like_frame has ensured that the prefix is present, so the subtraction cannot wrap. With
  // 12 bytes after the prefix, a length of 12 passes this last test and leaves an empty body,
  // while 13 is refused.
  if (h < 1 || h > kMaxFrameHeaderBytes || h > data.size() - kFramePrefixBytes) {
    return std::unexpected(FrameError::not_a_frame());
  }
  auto header = read_frame_header(data.subspan(kFramePrefixBytes, h));
  if (!header) return std::unexpected(FrameError::bad_header(header.error().text()));
  // The version is tested before the group id, so a frame of another version is reported as such
  // whatever its id looks like.
  if (header->v != 1) return std::unexpected(FrameError::unsupported_version(header->v));
  if (!is_group_id(header->g)) return std::unexpected(FrameError::bad_group_id());
  const corvane::ByteView body = data.subspan(kFramePrefixBytes + h);
  return ParsedFrame{std::move(*header), corvane::Bytes(body.begin(), body.end())};
}

// The zero-width joiners U+200C and U+200D are absent from the list, since some scripts and joined
// emoji depend on them.
bool is_invisible_char(char32_t c) noexcept {
  return c == 0x00AD || c == 0x034F || c == 0x061C || c == 0x115F || c == 0x1160 || c == 0x17B4 || c == 0x17B5 ||
         (c >= 0x180B && c <= 0x180F) || c == 0x200B || c == 0x200E || c == 0x200F || (c >= 0x2028 && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x206F) || c == 0x3164 || c == 0xFEFF || c == 0xFFA0 || (c >= 0xFFF9 && c <= 0xFFFB) ||
         (c >= 0x1D173 && c <= 0x1D17A) || (c >= 0xE0000 && c <= 0xE007F);
}

std::string clean_display_text(std::string_view text) {
  // The kept code points, each with where it stands in `text`.
  struct Kept {
    std::size_t at, length;
    char32_t cp;
    bool malformed;
  };
  std::vector<Kept> kept;
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const std::size_t n = corvane::next_code_point(text, i, cp);
    // Overlong forms and surrogates decode, but must not pass through as they are.
    const bool malformed = !corvane::is_valid_utf8(text.substr(i, n));
    // The replacement character is neither control, invisible nor white space, so a malformed
    // sequence stays visible instead of vanishing.
    if (malformed) cp = 0xFFFD;
    // Invisible characters are dropped before trimming; otherwise one at the edge would shield the
    // spaces behind it.
    if (!corvane::is_control_char(cp) && !is_invisible_char(cp)) kept.push_back({i, n, cp, malformed});
    i += n;
  }
  auto first = std::find_if(kept.begin(), kept.end(), [](const Kept& k) { return !corvane::is_white_space(k.cp); });
  // The backward search stops at first. If everything is white space, first is already the end,
  // last equals it, and the result is empty.
  auto last = std::find_if(kept.rbegin(), std::make_reverse_iterator(first),
                           [](const Kept& k) { return !corvane::is_white_space(k.cp); })
                  .base();
  // The limit counts code points that survived filtering and trimming, not bytes.
  if (static_cast<std::size_t>(last - first) > kDisplayTextMaxChars) last = first + kDisplayTextMaxChars;
  std::string out;
  out.reserve(text.size());
  for (auto it = first; it != last; ++it) {
    if (it->malformed) {
      out += "\xEF\xBF\xBD";  // a malformed sequence stands for the replacement character
    } else {
      out.append(text.substr(it->at, it->length));
    }
  }
  return out;
}

}  // namespace qen::engine
