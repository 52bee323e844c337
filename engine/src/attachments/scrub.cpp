/*
 * Removes metadata from JPEG, PNG and WebP files by rebuilding them from the parts needed to show
 * the picture, without re-encoding the image data. The first bytes of the file decide its kind,
 * not its declared name or type. Each rebuilder walks the segments or chunks in order, copies or
 * drops them, and answers with an error when it cannot follow the structure, so the original bytes
 * are not returned in place of a failed rebuild. Files of other kinds keep their bytes and get a
 * cleaned name and type.
 */
#include "qen/engine/attachments/scrub.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "attachments/white_space.hpp"
#include "corvane/text.hpp"
#include "corvane/wire.hpp"
#include "qen/engine/attachments/file_names.hpp"

namespace qen::engine {
namespace {

using corvane::Bytes;
using corvane::ByteView;
using namespace std::string_view_literals;

using Refusal = std::unexpected<ScrubError>;

enum class PictureKind : std::uint8_t { Jpeg, Png, Webp };

// The position is compared first, so the subtraction cannot wrap; a range past the end answers
// false.
bool has_at(ByteView bytes, std::size_t at, std::string_view what) noexcept {
  return at <= bytes.size() && bytes.size() - at >= what.size() &&
         std::memcmp(bytes.data() + at, what.data(), what.size()) == 0;
}

void append(Bytes& out, ByteView part) { out.insert(out.end(), part.begin(), part.end()); }

std::optional<PictureKind> picture_kind(ByteView b) noexcept {
  if (b.size() >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return PictureKind::Jpeg;
  if (has_at(b, 0, "\x89PNG\r\n\x1A\n"sv)) return PictureKind::Png;
  if (b.size() >= 12 && has_at(b, 0, "RIFF") && has_at(b, 8, "WEBP")) return PictureKind::Webp;
  return std::nullopt;
}

// ---- JPEG ----

constexpr std::uint8_t kSoi = 0xD8;
constexpr std::uint8_t kEoi = 0xD9;
constexpr std::uint8_t kSos = 0xDA;
constexpr std::uint8_t kApp0 = 0xE0;
constexpr std::uint8_t kApp1 = 0xE1;
constexpr std::uint8_t kApp2 = 0xE2;
constexpr std::uint8_t kApp14 = 0xEE;
constexpr std::uint8_t kCom = 0xFE;
constexpr std::uint8_t kStuffedZero = 0x00;

constexpr std::size_t kExifHeaderBytes = 10;  // marker, length, "Exif" and two zero bytes
// Each minimum is the marker and length, 4 bytes, plus the identifier: 4 + 5 for JFIF, 4 + 12 for
// ICC and 4 + 5 for Adobe.
constexpr std::size_t kJfifMinBytes = 9;
// The 2-byte marker plus a segment length of 16.
constexpr std::size_t kJfifRewrittenBytes = 18;
constexpr std::size_t kIccMinBytes = 16;
constexpr std::size_t kAdobeMinBytes = 9;
// A directory is searched only this far: enough for any camera, and a bound for a forged count.
constexpr std::size_t kMaxExifEntries = 512;
constexpr std::uint16_t kOrientationTag = 0x0112;
constexpr std::uint16_t kShortType = 3;

// The `sv` suffix keeps the zero bytes, which a conversion from a plain string literal would end
// at.
constexpr std::string_view kExifId = "Exif\0\0"sv;
constexpr std::string_view kJfifId = "JFIF\0"sv;
constexpr std::string_view kIccId = "ICC_PROFILE\0"sv;
constexpr std::string_view kAdobeId = "Adobe"sv;

bool is_jfif(ByteView b, const JpegSegment& s) noexcept {
  return s.marker == kApp0 && s.length >= kJfifMinBytes && has_at(b, s.start + 4, kJfifId);
}

// Big- or little-endian reads inside a TIFF block; the caller has checked the bounds.
struct Tiff {
  ByteView data;
  bool little;

  std::uint16_t u16(std::size_t at) const noexcept {
    return little ? static_cast<std::uint16_t>(data[at] | (data[at + 1] << 8))
                  : static_cast<std::uint16_t>((data[at] << 8) | data[at + 1]);
  }
  std::uint32_t u32(std::size_t at) const noexcept {
    // `hi` is the half that comes first in the file. For the little-endian bytes 08 00 00 00 it is
    // 8 and `lo` is 0, which gives 8.
    const std::uint32_t hi = u16(at), lo = u16(at + 2);
    return little ? (lo << 16) | hi : (hi << 16) | lo;
  }
};

std::optional<std::uint16_t> tiff_orientation(ByteView block) noexcept {
  const std::size_t h = block.size();
  if (h < 2 || block[0] != block[1] || (block[0] != 'I' && block[0] != 'M')) return std::nullopt;
  const Tiff tiff{block, block[0] == 'I'};
  if (h < 8 || tiff.u16(2) != 42) return std::nullopt;
  // Held in 64 bits, so adding entry offsets to a forged directory position cannot wrap.
  const std::uint64_t directory = tiff.u32(4);
  if (directory + 1 >= h) return std::nullopt;
  const std::size_t count = tiff.u16(directory);
  for (std::size_t i = 0; i < std::min(count, kMaxExifEntries); ++i) {
    // After the 2-byte count come entries of 12 bytes: tag, type, a 4-byte count and a 4-byte
    // value, so a short value lies at offset 8.
    const std::uint64_t entry = directory + 2 + 12 * i;
    if (entry + 2 > h) return std::nullopt;
    if (tiff.u16(entry) != kOrientationTag) continue;
    if (entry + 4 > h) return std::nullopt;
    if (tiff.u16(entry + 2) != kShortType) continue;
    if (entry + 10 > h) return std::nullopt;
    const std::uint16_t value = tiff.u16(entry + 8);
    // 1 is the default: nothing to keep.
    if (value >= 2 && value <= 8) return value;
    // The first orientation entry of the right type decides; no later one is searched for.
    return std::nullopt;
  }
  return std::nullopt;
}

// Only the first Exif block counts, and only up to the image data.
std::optional<std::uint16_t> find_orientation(ByteView b) noexcept {
  // Starts behind the two bytes of the start-of-image marker.
  std::size_t p = 2;
  while (auto s = read_jpeg_segment(b, p)) {
    if (s->marker == kSos || s->marker == kEoi) break;
    if (s->marker == kApp1 && s->length > kExifHeaderBytes && has_at(b, s->start + 4, kExifId)) {
      return tiff_orientation(b.subspan(s->start + kExifHeaderBytes, s->length - kExifHeaderBytes));
    }
    p = s->start + s->length;
  }
  return std::nullopt;
}

// A big-endian Exif block of one entry: the orientation.
std::array<std::uint8_t, 36> orientation_segment(std::uint16_t value) noexcept {
  // The length 0x22 is 34, the 36 bytes without the marker. The directory starts at offset 8 of
  // the TIFF block, and the value sits in the first two bytes of its 4-byte field.
  return {0xFF, 0xE1, 0x00, 0x22, 'E',  'x',  'i',  'f',  0x00, 0x00, 'M',  'M',
          0x00, 0x2A, 0x00, 0x00, 0x00, 0x08, 0x00, 0x01, 0x01, 0x12, 0x00, 0x03,
          0x00, 0x00, 0x00, 0x01, static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value),
          0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
}

// The entropy-coded data after a start of scan, up to the marker that ends it.
std::size_t scan_end(ByteView b, std::size_t p) noexcept {
  const std::size_t n = b.size();
  while (p < n) {
    const void* ff = std::memchr(b.data() + p, 0xFF, n - p);
    if (ff == nullptr) return n;
    p = static_cast<std::size_t>(static_cast<const std::uint8_t*>(ff) - b.data());
    if (p + 1 == n) return n;  // a final FF stays with the scan
    const std::uint8_t next = b[p + 1];
    // FF 00 stands for a data byte FF, and D0 to D7 are restart markers; both belong to the scan.
    if (next == 0x00 || (next >= 0xD0 && next <= 0xD7)) {
      p += 2;
    } else if (next == 0xFF) {
      p += 1;  // a fill byte; the next FF is looked at in turn
    } else {
      return p;
    }
  }
  return n;
}

std::expected<Bytes, ScrubError> rebuild_jpeg(ByteView b) {
  // Read before anything is dropped, because the Exif block that holds it is not copied.
  const std::optional<std::uint16_t> orientation = find_orientation(b);
  Bytes out;
  out.reserve(b.size() + orientation_segment(0).size() + 2);
  out.push_back(0xFF);
  out.push_back(kSoi);
  bool orientation_due = orientation.has_value();
  bool scan_seen = false;
  std::size_t p = 2;
  for (;;) {
    if (p >= b.size()) {
      // A file that stops without an end marker is accepted once a scan has been copied; the
      // marker is added below.
      if (!scan_seen) return Refusal(ScrubError());
      break;
    }
    const std::optional<JpegSegment> s = read_jpeg_segment(b, p);
    if (!s) return Refusal(ScrubError());
    const bool jfif = is_jfif(b, *s);
    // A JFIF segment has to follow the start of the image directly, so the orientation goes in
    // front of the first segment that is not JFIF.
    if (orientation_due && !jfif) {
      append(out, orientation_segment(*orientation));
      orientation_due = false;
    }
    // Marker, length and content; fill bytes before the marker are left behind, since `start` lies
    // after them.
    const ByteView whole = b.subspan(s->start, s->length);
    p = s->start + s->length;
    const std::uint8_t m = s->marker;
    if (m == kApp0) {
      if (!jfif) continue;
      if (s->length < kJfifRewrittenBytes) return Refusal(ScrubError());
      // Identifier, version, density units and densities; the thumbnail is left out.
      append(out, std::array<std::uint8_t, 4>{0xFF, kApp0, 0x00, 0x10});
      append(out, b.subspan(s->start + 4, 12));
      // A thumbnail of width and height 0. Length, copied bytes and these two make 2 + 12 + 2 =
      // 16, the 0x10 written above.
      append(out, std::array<std::uint8_t, 2>{0x00, 0x00});
    } else if (m == kApp2) {
      // APP2 is kept only as a colour profile; other uses of the marker are dropped.
      if (s->length >= kIccMinBytes && has_at(b, s->start + 4, kIccId)) append(out, whole);
    } else if (m == kApp14) {
      // The Adobe segment tells a decoder which colour transform was used; without it some
      // pictures would show wrong colours.
      if (s->length >= kAdobeMinBytes && has_at(b, s->start + 4, kAdobeId)) append(out, whole);
    } else if ((m >= kApp1 && m <= 0xEF) || m == kCom) {
      continue;
    } else if (m == kSoi || m == kStuffedZero) {
      // FF 00 only means something inside scan data. Kept as a segment, it
      // would join the scan before it once a dropped segment between them is
      // gone, and the rebuilt picture would no longer read as it was rebuilt.
      return Refusal(ScrubError());
    } else if (m == kEoi) {
      // Whatever follows the end marker, such as a second picture appended to the file, is not
      // copied.
      break;
    } else if (m == kSos) {
      // A progressive picture has several scans, so the walk goes on at the marker that ended this
      // one.
      const std::size_t end = scan_end(b, p);
      append(out, b.subspan(s->start, end - s->start));
      p = end;
      scan_seen = true;
    } else {
      // Tables, frame headers and the other segments needed for decoding are kept whole.
      append(out, whole);
    }
  }
  out.push_back(0xFF);
  out.push_back(kEoi);
  return out;
}

// ---- PNG ----

constexpr std::size_t kPngSignatureBytes = 8;
constexpr std::size_t kPngChunkHeadBytes = 8;
constexpr std::size_t kPngCrcBytes = 4;
// Text, times and Exif, and the chunks that carry the same in other
// clothes: the text and application blocks kept from a GIF (comments, XMP
// packets) and content credentials (device, author, times, places). None
// is needed to draw the picture; colour profiles and the rest are kept.
constexpr std::array<std::string_view, 8> kPngDropped = {"eXIf", "iTXt", "zTXt", "tEXt",
                                                         "tIME", "gIFt", "gIFx", "caBX"};

// Chunks are copied whole with their checksums, which therefore stay right without being computed
// again.
std::expected<Bytes, ScrubError> rebuild_png(ByteView b) {
  Bytes out;
  out.reserve(b.size());
  append(out, b.first(kPngSignatureBytes));
  std::size_t p = kPngSignatureBytes;
  for (bool first = true;; first = false) {
    // Also ends a file that runs out before IEND, which is refused.
    if (b.size() - p < kPngChunkHeadBytes) return Refusal(ScrubError());
    const std::uint64_t length = corvane::load_u32_be_at(b, p);
    // `length` has 64 bits, so a stated 0xFFFFFFFF plus the checksum cannot wrap.
    if (b.size() - p - kPngChunkHeadBytes < length + kPngCrcBytes) return Refusal(ScrubError());
    const std::string_view type(reinterpret_cast<const char*>(b.data() + p + 4), 4);
    if (first && type != "IHDR") return Refusal(ScrubError());
    const std::size_t end = p + kPngChunkHeadBytes + static_cast<std::size_t>(length) + kPngCrcBytes;
    if (std::find(kPngDropped.begin(), kPngDropped.end(), type) == kPngDropped.end()) {
      append(out, b.subspan(p, end - p));
    }
    // Bytes after IEND are dropped.
    if (type == "IEND") return out;
    p = end;
  }
}

// ---- WebP ----

constexpr std::size_t kRiffHeadBytes = 8;
constexpr std::size_t kWebpChunksAt = 12;
constexpr std::size_t kWebpChunkHeadBytes = 8;
// The 12-byte file header plus one chunk head of 8.
constexpr std::size_t kMinRiffEnd = 20;
constexpr std::uint8_t kVp8xMetadataFlags = 0x08 | 0x04;  // Exif and XMP present
// Exif and XMP, a RIFF list (its INFO form holds title, artist, comments,
// dates and software) and content credentials: nothing a picture is drawn
// from. The colour profile (ICCP) stays.
constexpr std::array<std::string_view, 4> kWebpDropped = {"EXIF", "XMP ", "LIST", "C2PA"};

std::uint32_t le32(ByteView b, std::size_t at) noexcept {
  return std::uint32_t{b[at]} | (std::uint32_t{b[at + 1]} << 8) | (std::uint32_t{b[at + 2]} << 16) |
         (std::uint32_t{b[at + 3]} << 24);
}

std::expected<Bytes, ScrubError> rebuild_webp(ByteView b) {
  // The stated size counts from byte 8. The end is capped at the bytes present, and anything
  // beyond it is left out.
  const std::size_t riff_end =
      static_cast<std::size_t>(std::min<std::uint64_t>(std::uint64_t{le32(b, 4)} + kRiffHeadBytes, b.size()));
  if (riff_end < kMinRiffEnd) return Refusal(ScrubError());
  Bytes out;
  out.reserve(riff_end + 1);
  append(out, b.first(kWebpChunksAt));  // "RIFF", the size (set below), "WEBP"
  bool kept = false;
  std::size_t p = kWebpChunksAt;
  while (p + kWebpChunkHeadBytes <= riff_end) {
    const std::uint64_t size = le32(b, p + 4);
    if (riff_end - p < size + kWebpChunkHeadBytes) return Refusal(ScrubError());
    // Chunks are padded to an even length: a size of 5 takes 8 + 5 + 1 = 14 bytes.
    const std::size_t extent = p + kWebpChunkHeadBytes + static_cast<std::size_t>(size) + (size & 1);
    const std::string_view code(reinterpret_cast<const char*>(b.data() + p), 4);
    if (std::find(kWebpDropped.begin(), kWebpDropped.end(), code) == kWebpDropped.end()) {
      // The last chunk may lack its padding byte, which would put `extent` one past the end; the
      // byte is added below.
      const std::size_t copy_end = std::min(extent, riff_end);
      const std::size_t at = out.size();
      append(out, b.subspan(p, copy_end - p));
      // The flags must agree with the chunks left in the file. A non-empty chunk has its first
      // content byte right after the head, at `at` + 8.
      if (code == "VP8X" && size != 0) out[at + kWebpChunkHeadBytes] &= static_cast<std::uint8_t>(~kVp8xMetadataFlags);
      if ((copy_end - p) % 2 != 0) out.push_back(0);
      kept = true;
    }
    p = extent;
  }
  if (!kept) return Refusal(ScrubError());
  // Dropped chunks change the total, so the size is written anew: everything after the first 8
  // bytes, lowest byte first.
  const auto body = static_cast<std::uint32_t>(out.size() - kRiffHeadBytes);
  for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<std::uint8_t>(body >> (8 * i));
  return out;
}

// ---- names and types ----

constexpr std::size_t kMaxMimeBytes = 100;
constexpr std::string_view kFallbackMime = "application/octet-stream";
constexpr std::uint64_t kMsPerSecond = 1000;
constexpr std::int64_t kSecondsPerDay = 86'400;

// Days since 1970-01-01 to a proleptic Gregorian date, exact for every 64-bit count of days.
void civil_from_days(std::int64_t z, std::int64_t& year, unsigned& month, unsigned& day) noexcept {
  // Moves day 0 to 1 March of year 0, so that a leap day is the last day of its year. Day 0 of
  // 1970 becomes 719,468: era 4, year 369 of the era, day 306, month index 10, which is 1 January
  // 1970.
  z += 719'468;
  // Division rounds toward zero, so negative days are shifted first to land in the era before.
  const std::int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
  const auto doe = static_cast<unsigned>(z - era * 146'097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0, so 10 and 11 are January and February of the next calendar year.
  const unsigned mp = (5 * doy + 2) / 153;
  day = doy - (153 * mp + 2) / 5 + 1;
  month = mp < 10 ? mp + 3 : mp - 9;
  year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
}

// The time is in UTC: 0 ms with "jpg" gives "photo-19700101-000000.jpg".
std::string photo_name(std::uint64_t now_ms, std::string_view extension) {
  const auto seconds = static_cast<std::int64_t>(now_ms / kMsPerSecond);
  const std::int64_t days = seconds / kSecondsPerDay;
  const std::int64_t in_day = seconds % kSecondsPerDay;
  std::int64_t year = 0;
  unsigned month = 0, day = 0;
  civil_from_days(days, year, month, day);
  char text[64];
  std::snprintf(text, sizeof text, "photo-%04lld%02u%02u-%02u%02u%02u.", static_cast<long long>(year), month, day,
                static_cast<unsigned>(in_day / 3600), static_cast<unsigned>(in_day / 60 % 60),
                static_cast<unsigned>(in_day % 60));
  return std::string(text) + std::string(extension);
}

std::string clean_mime(std::string_view declared) {
  std::string mime = corvane::ascii_lowered(media::trim_white_space(declared));
  // Spaces are refused too, so "text/plain; charset=utf-8" falls back to the general type.
  const bool usable = !mime.empty() && mime.size() <= kMaxMimeBytes && mime.find('/') != std::string::npos &&
                      std::all_of(mime.begin(), mime.end(), [](char c) { return c >= 0x21 && c <= 0x7E; });
  return usable ? mime : std::string(kFallbackMime);
}

}  // namespace

std::string ScrubError::text() const {
  return "This picture could not be read to remove its hidden details (location, camera, time), so it was not "
         "sent. Open it in a picture editor and save it again, or send another one.";
}

std::optional<JpegSegment> read_jpeg_segment(ByteView b, std::size_t p) noexcept {
  const std::size_t n = b.size();
  while (p < n && n - p >= 2 && b[p] == 0xFF && b[p + 1] == 0xFF) ++p;
  if (p >= n || n - p < 2 || b[p] != 0xFF) return std::nullopt;
  const std::uint8_t marker = b[p + 1];
  // These markers stand alone, with no length field after them.
  if (marker == 0x01 || (marker >= 0xD0 && marker <= kEoi)) return JpegSegment{marker, p, 2};
  if (n - p < 4) return std::nullopt;
  const std::size_t length = (std::size_t{b[p + 2]} << 8) | b[p + 3];
  // The length counts its own two bytes, so less than 2 is invalid. A stated 16 makes a segment of
  // 18 with its marker.
  if (length < 2 || n - p - 2 < length) return std::nullopt;
  return JpegSegment{marker, p, length + 2};
}

std::expected<ScrubbedFile, ScrubError> scrub_picture(std::string_view name, std::string_view mime, Bytes bytes,
                                                      std::uint64_t now_ms) {
  const std::optional<PictureKind> kind = picture_kind(bytes);
  if (!kind) return ScrubbedFile{sanitize_saved_file_name(name), clean_mime(mime), std::move(bytes)};
  std::expected<Bytes, ScrubError> rebuilt;
  std::string_view extension, picture_mime;
  switch (*kind) {
    case PictureKind::Jpeg:
      rebuilt = rebuild_jpeg(bytes);
      extension = "jpg";
      picture_mime = "image/jpeg";
      break;
    case PictureKind::Png:
      rebuilt = rebuild_png(bytes);
      extension = "png";
      picture_mime = "image/png";
      break;
    case PictureKind::Webp:
      rebuilt = rebuild_webp(bytes);
      extension = "webp";
      picture_mime = "image/webp";
      break;
  }
  // The error goes back without the file, so a picture that could not be rebuilt is not passed on
  // with its metadata.
  if (!rebuilt) return Refusal(rebuilt.error());
  // The given name and type are both replaced, as a name can carry details of its own and the type
  // is known from the bytes.
  return ScrubbedFile{photo_name(now_ms, extension), std::string(picture_mime), std::move(*rebuilt)};
}

}  // namespace qen::engine
