// Message frames: the binary container of the structured traffic between
// contacts that is not a plain chat text (team traffic, presence, channel
// messages, meeting and group-call notices). A frame is the magic
// 00 'Q' 'G' '1', the header length as a big-endian u32 (1 to 262,144), the
// compact JSON `Header` and an opaque body that runs to the end of the data.
//
// Also the cleaning of display texts that arrive in frames or are typed for
// them. The frame users route by the header's type; this module only carries it.
//
// Pure; any thread. Parsing refuses any input with a `FrameError` and never
// reads past it; the header is bounded before the JSON reader sees it.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "corvane/secret.hpp"
#include "qen/engine/records/frame_header.hpp"

namespace qen::engine {

inline constexpr std::array<std::uint8_t, 4> kFrameMagic = {0x00, 'Q', 'G', '1'};
inline constexpr std::size_t kFramePrefixBytes = 8;
inline constexpr std::uint32_t kMaxFrameHeaderBytes = 262'144;
inline constexpr std::size_t kDisplayTextMaxChars = 64;

class FrameError {
 public:
  enum class Kind : std::uint8_t {
    NotAFrame,           // short data, another magic, a header length out of range or beyond the data
    BadHeader,           // the header is not one valid `Header` object; detail() is the reader's text
    UnsupportedVersion,  // `v` is not 1; version() is the one read
    BadGroupId,          // `g` is not 32 lowercase hex characters
  };

  static FrameError not_a_frame() { return FrameError(Kind::NotAFrame, {}, 0); }
  static FrameError bad_header(std::string detail) { return FrameError(Kind::BadHeader, std::move(detail), 0); }
  static FrameError unsupported_version(std::uint32_t v) { return FrameError(Kind::UnsupportedVersion, {}, v); }
  static FrameError bad_group_id() { return FrameError(Kind::BadGroupId, {}, 0); }

  Kind kind() const noexcept { return kind_; }
  const std::string& detail() const noexcept { return detail_; }
  std::uint32_t version() const noexcept { return version_; }
  std::string text() const;

  bool operator==(const FrameError&) const = default;

 private:
  FrameError(Kind kind, std::string detail, std::uint32_t version)
      : kind_(kind), detail_(std::move(detail)), version_(version) {}
  Kind kind_;
  std::string detail_;
  std::uint32_t version_;
};

struct ParsedFrame {
  Header header;
  corvane::Bytes body;
};

// A header of version 1 with the given team, type and team-list version, every other field empty.
[[nodiscard]] Header new_control_message(std::string group_id, std::string type, std::uint64_t roster_version);

// The compact JSON of the header: no spaces, keys in table order, absent fields left out.
[[nodiscard]] std::string write_frame_header(const Header& header);
// Magic, header length, header, body; the buffer is sized exactly once.
[[nodiscard]] corvane::Bytes write_frame(const Header& header, corvane::ByteView body);

// At least the fixed prefix and the magic: the callers' test of whether a
// message is a frame at all or a plain message.
[[nodiscard]] bool starts_like_frame(corvane::ByteView data) noexcept;
[[nodiscard]] std::expected<ParsedFrame, FrameError> parse_frame(corvane::ByteView data);

// Invisible and format characters that a display text must not carry.
[[nodiscard]] bool is_invisible_char(char32_t c) noexcept;
// Drops control and invisible characters, trims white space, keeps at most 64 code points.
[[nodiscard]] std::string clean_display_text(std::string_view text);

}  // namespace qen::engine
