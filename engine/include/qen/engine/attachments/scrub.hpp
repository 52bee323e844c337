// Preparing a file to leave the PC as an attachment. A JPEG, PNG or WebP
// picture is rebuilt from the parts needed to show it (the orientation, the
// colour profile, the colour-transform marker, the image data), so location,
// camera, time, comments, embedded text and thumbnails stay behind, and it is
// named after the time of sending. A picture that cannot be taken apart is
// refused rather than sent as it is. Any other file keeps its bytes and gets
// a safe name and a clean media type.
//
// Pure; any thread. Every read is bounded by the input, each rebuild is one
// forward pass, and the output is reserved once at about the input's size.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/secret.hpp"

namespace qen::engine {

struct ScrubbedFile {
  std::string name;
  std::string mime;
  corvane::Bytes bytes;

  bool operator==(const ScrubbedFile&) const = default;
};

class ScrubError {
 public:
  enum class Kind : std::uint8_t { UnreadablePicture };

  ScrubError() = default;
  Kind kind() const noexcept { return Kind::UnreadablePicture; }
  // The one refusal, shown to the sender as it is.
  std::string text() const;

  bool operator==(const ScrubError&) const = default;
};

[[nodiscard]] std::expected<ScrubbedFile, ScrubError> scrub_picture(std::string_view name, std::string_view mime,
                                                                  corvane::Bytes bytes, std::uint64_t now_ms);

struct JpegSegment {
  std::uint8_t marker = 0;
  std::size_t start = 0;   // the FF before the marker, after any fill bytes
  std::size_t length = 0;  // marker bytes included

  bool operator==(const JpegSegment&) const = default;
};

// The segment at `pos`, fill bytes before it skipped; none where no whole
// segment starts.
[[nodiscard]] std::optional<JpegSegment> read_jpeg_segment(corvane::ByteView bytes, std::size_t pos) noexcept;

}  // namespace qen::engine
