// Small JPEG, PNG and WebP byte streams built piece by piece, with the hidden
// details a camera or editor leaves in them (Exif with location, camera and
// time, XMP, comments, text chunks), for the scrubbing tests, its benchmark
// and its fuzz seeds. The pieces are kept apart so a test can compose both the
// input and the output it expects from them.
//
// Pure; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/secret.hpp"

namespace qen::test_support::pictures {

using corvane::Bytes;

inline Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

inline Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// ---- TIFF blocks (the body of Exif) ----

struct TiffEntry {
  std::uint16_t tag;
  std::uint16_t type;
  std::uint32_t count;
  Bytes value;  // in the block's byte order; padded to 4 bytes or put after the directory
};

class Tiff {
 public:
  explicit Tiff(bool little) : little_(little) {}

  Bytes u16(std::uint16_t v) const {
    return little_ ? Bytes{static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)}
                   : Bytes{static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
  }
  Bytes u32(std::uint32_t v) const {
    return little_ ? join({u16(static_cast<std::uint16_t>(v)), u16(static_cast<std::uint16_t>(v >> 16))})
                   : join({u16(static_cast<std::uint16_t>(v >> 16)), u16(static_cast<std::uint16_t>(v))});
  }

  TiffEntry ascii(std::uint16_t tag, std::string_view text) const {
    Bytes v = bytes_of(text);
    v.push_back(0);
    return {tag, 2, static_cast<std::uint32_t>(v.size()), v};
  }
  TiffEntry short_value(std::uint16_t tag, std::uint16_t value) const { return {tag, 3, 1, u16(value)}; }
  TiffEntry long_value(std::uint16_t tag, std::uint32_t value) const { return {tag, 4, 1, u32(value)}; }
  TiffEntry rationals(std::uint16_t tag, std::initializer_list<std::uint32_t> parts) const {
    Bytes v;
    for (std::uint32_t p : parts) v = join({v, u32(p)});
    return {tag, 5, static_cast<std::uint32_t>(parts.size() / 2), v};
  }

  // A block of one directory, and sub-directories that its entries `pointers`
  // (tags such as 0x8825, the location block) point at, laid out after it.
  Bytes block(const std::vector<TiffEntry>& entries,
              const std::vector<std::pair<std::uint16_t, std::vector<TiffEntry>>>& subs = {}) const {
    // The pointers belong to the first directory: count them before anything is placed.
    std::vector<TiffEntry> first = entries;
    for (const auto& sub : subs) first.push_back(long_value(sub.first, 0));
    std::uint32_t at = 8 + directory_size(first);
    for (std::size_t i = 0; i < subs.size(); ++i) {
      first[entries.size() + i].value = u32(at);
      at += directory_size(subs[i].second);
    }
    Bytes out = join({little_ ? bytes_of("II") : bytes_of("MM"), u16(42), u32(8)});
    out = join({out, directory(first, 8)});
    for (const auto& sub : subs) out = join({out, directory(sub.second, static_cast<std::uint32_t>(out.size()))});
    return out;
  }

 private:
  static std::uint32_t data_size(const std::vector<TiffEntry>& entries) {
    std::uint32_t n = 0;
    for (const TiffEntry& e : entries) {
      if (e.value.size() > 4) n += static_cast<std::uint32_t>((e.value.size() + 1) & ~std::size_t{1});
    }
    return n;
  }
  static std::uint32_t directory_size(const std::vector<TiffEntry>& entries) {
    return 2 + 12 * static_cast<std::uint32_t>(entries.size()) + 4 + data_size(entries);
  }
  // One directory at block offset `at`, its long values after it.
  Bytes directory(const std::vector<TiffEntry>& entries, std::uint32_t at) const {
    Bytes head = u16(static_cast<std::uint16_t>(entries.size()));
    Bytes data;
    std::uint32_t data_at = at + 2 + 12 * static_cast<std::uint32_t>(entries.size()) + 4;
    for (const TiffEntry& e : entries) {
      head = join({head, u16(e.tag), u16(e.type), u32(e.count)});
      if (e.value.size() <= 4) {
        Bytes v = e.value;
        v.resize(4, 0);
        head = join({head, v});
      } else {
        head = join({head, u32(data_at + static_cast<std::uint32_t>(data.size()))});
        data = join({data, e.value});
        if (data.size() % 2 != 0) data.push_back(0);
      }
    }
    return join({head, u32(0), data});
  }

  bool little_;
};

// What a phone leaves in a photo: camera, time, software and the location block.
inline Bytes camera_exif(bool little, std::uint16_t orientation) {
  const Tiff t(little);
  std::vector<TiffEntry> main = {t.ascii(0x010F, "PhoneMaker"), t.ascii(0x0110, "Phone 12 Pro")};
  if (orientation != 0) main.push_back(t.short_value(0x0112, orientation));
  main.push_back(t.ascii(0x0131, "Camera App 4.2"));
  main.push_back(t.ascii(0x0132, "2024:05:17 14:03:22"));
  const std::vector<TiffEntry> exif = {t.ascii(0x9003, "2024:05:17 14:03:22"), t.ascii(0xA434, "Lens 26mm f/1.6")};
  const std::vector<TiffEntry> gps = {t.ascii(0x0001, "N"), t.rationals(0x0002, {52, 1, 31, 1, 1234, 100}),
                                      t.ascii(0x0003, "E"), t.rationals(0x0004, {13, 1, 24, 1, 5678, 100})};
  return t.block(main, {{0x8769, exif}, {0x8825, gps}});
}

inline Bytes xmp_packet() {
  return bytes_of(
      "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
      "<rdf:Description xmlns:exif='http://ns.adobe.com/exif/1.0/' exif:GPSLatitude='52,31.2N' "
      "exif:GPSLongitude='13,24.5E' xmlns:tiff='http://ns.adobe.com/tiff/1.0/' tiff:Make='PhoneMaker' "
      "xmlns:xmp='http://ns.adobe.com/xap/1.0/' xmp:CreateDate='2024-05-17T14:03:22'/></rdf:RDF></x:xmpmeta>");
}

// ---- JPEG ----

inline Bytes jpeg_segment(std::uint8_t marker, const Bytes& payload) {
  const std::size_t length = payload.size() + 2;
  return join({Bytes{0xFF, marker, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)}, payload});
}

inline Bytes jfif_fields() { return {'J', 'F', 'I', 'F', 0, 1, 2, 1, 0, 72, 0, 72}; }
// A JFIF header with a 2 x 1 thumbnail (6 bytes of RGB).
inline Bytes jfif_with_thumbnail() { return jpeg_segment(0xE0, join({jfif_fields(), Bytes{2, 1, 9, 9, 9, 8, 8, 8}})); }
inline Bytes jfif_rewritten() { return join({Bytes{0xFF, 0xE0, 0x00, 0x10}, jfif_fields(), Bytes{0, 0}}); }

inline Bytes exif_segment(const Bytes& tiff) { return jpeg_segment(0xE1, join({bytes_of(std::string_view("Exif\0\0", 6)), tiff})); }
inline Bytes xmp_segment() {
  return jpeg_segment(0xE1, join({bytes_of(std::string_view("http://ns.adobe.com/xap/1.0/\0", 29)), xmp_packet()}));
}
inline Bytes icc_segment() {
  return jpeg_segment(0xE2, join({bytes_of(std::string_view("ICC_PROFILE\0", 12)), Bytes{1, 1}, Bytes(40, 0x11)}));
}
inline Bytes adobe_segment() { return jpeg_segment(0xEE, join({bytes_of("Adobe"), Bytes{0, 100, 0, 0, 0, 0, 1}})); }
inline Bytes comment_segment() { return jpeg_segment(0xFE, bytes_of("taken at Grandma's, Elm Street 4")); }
inline Bytes photoshop_segment() {
  return jpeg_segment(0xED, join({bytes_of(std::string_view("Photoshop 3.0\0", 14)), bytes_of("8BIM caption")}));
}

// The image itself: tables, frame, one scan whose data holds stuffed bytes,
// restart markers and fill bytes.
inline Bytes jpeg_tables() {
  return join({jpeg_segment(0xDB, join({Bytes{0x00}, Bytes(64, 1)})),
               jpeg_segment(0xC0, Bytes{8, 0, 16, 0, 16, 1, 1, 0x11, 0}),
               jpeg_segment(0xC4, join({Bytes{0x00, 0, 1}, Bytes(14, 0), Bytes{0}})),
               jpeg_segment(0xDD, Bytes{0, 4})});
}
inline Bytes jpeg_scan_header() { return jpeg_segment(0xDA, Bytes{1, 1, 0, 0, 63, 0}); }
inline Bytes jpeg_scan_data() {
  return {0x12, 0xFF, 0x00, 0x34, 0xFF, 0xD0, 0x56, 0xFF, 0xD7, 0x78, 0xFF, 0x00, 0x9A, 0xFF, 0xFF, 0xFF, 0xD1, 0xBC};
}
inline Bytes jpeg_image() { return join({jpeg_tables(), jpeg_scan_header(), jpeg_scan_data()}); }
inline Bytes soi() { return {0xFF, 0xD8}; }
inline Bytes eoi() { return {0xFF, 0xD9}; }

// A phone photo: JFIF with a thumbnail, Exif with location, XMP, comments and
// vendor blocks, the colour profile and transform marker, the image.
inline Bytes camera_jpeg(std::uint16_t orientation = 6) {
  return join({soi(), jfif_with_thumbnail(), exif_segment(camera_exif(false, orientation)), xmp_segment(),
               icc_segment(), photoshop_segment(), comment_segment(), adobe_segment(), jpeg_image(), eoi()});
}

// ---- PNG ----

inline std::uint32_t crc32(const Bytes& data, std::size_t from = 0) {
  std::uint32_t c = 0xFFFFFFFF;
  for (std::size_t i = from; i < data.size(); ++i) {
    c ^= data[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320 & (0 - (c & 1)));
  }
  return ~c;
}

inline Bytes be32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v)};
}

inline Bytes png_chunk(std::string_view type, const Bytes& data) {
  Bytes typed = join({bytes_of(type), data});
  return join({be32(static_cast<std::uint32_t>(data.size())), typed, be32(crc32(typed))});
}

// zlib around one stored block: a valid compressed stream without a compressor.
inline Bytes zlib_stored(const Bytes& data) {
  std::uint32_t a = 1, b = 0;
  for (std::uint8_t x : data) {
    a = (a + x) % 65521;
    b = (b + a) % 65521;
  }
  const auto n = static_cast<std::uint16_t>(data.size());
  return join({Bytes{0x78, 0x01, 0x01, static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                     static_cast<std::uint8_t>(~n), static_cast<std::uint8_t>(~n >> 8)},
               data, be32((b << 16) | a)});
}

inline Bytes png_signature() { return {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}; }
inline Bytes png_ihdr() { return png_chunk("IHDR", Bytes{0, 0, 0, 1, 0, 0, 0, 1, 8, 0, 0, 0, 0}); }
inline Bytes png_kept_chunks() {
  return join({png_chunk("iCCP", join({bytes_of(std::string_view("sRGB\0", 5)), Bytes{0}, zlib_stored(Bytes(24, 7))})),
               png_chunk("pHYs", Bytes{0, 0, 0x0B, 0x13, 0, 0, 0x0B, 0x13, 1}),
               png_chunk("IDAT", zlib_stored(Bytes{0, 0x80}))});
}
inline Bytes png_iend() { return png_chunk("IEND", {}); }

inline Bytes camera_png() {
  const Bytes xmp_key = bytes_of(std::string_view("XML:com.adobe.xmp\0\0\0\0\0", 22));
  return join({png_signature(), png_ihdr(),
               png_chunk("tEXt", bytes_of(std::string_view("Author\0Jane Roe, Elm Street 4", 29))),
               png_chunk("tIME", Bytes{0x07, 0xE8, 5, 17, 14, 3, 22}),
               png_chunk("eXIf", camera_exif(true, 0)),
               png_chunk("zTXt", join({bytes_of(std::string_view("Comment\0\0", 9)), zlib_stored(bytes_of("GPS 52.52 13.40"))})),
               png_kept_chunks(), png_chunk("iTXt", join({xmp_key, xmp_packet()})), png_iend()});
}

// ---- WebP ----

inline Bytes le32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 24)};
}

inline Bytes riff_chunk(std::string_view code, const Bytes& data) {
  Bytes out = join({bytes_of(code), le32(static_cast<std::uint32_t>(data.size())), data});
  if (data.size() % 2 != 0) out.push_back(0);
  return out;
}

inline Bytes riff(const Bytes& body) {
  return join({bytes_of("RIFF"), le32(static_cast<std::uint32_t>(body.size() + 4)), bytes_of("WEBP"), body});
}

// Canvas 1 x 1; flags as given (0x20 profile, 0x08 Exif, 0x04 XMP).
inline Bytes vp8x_chunk(std::uint8_t flags) { return riff_chunk("VP8X", Bytes{flags, 0, 0, 0, 0, 0, 0, 0, 0, 0}); }
inline Bytes vp8_chunk() {
  // A key frame header for 1 x 1, and an odd length so the pad byte shows.
  return riff_chunk("VP8 ", Bytes{0x30, 0x01, 0x00, 0x9D, 0x01, 0x2A, 1, 0, 1, 0, 0x11, 0x22, 0x33});
}

inline Bytes camera_webp() {
  return riff(join({vp8x_chunk(0x2C), riff_chunk("ICCP", Bytes(30, 0x11)), vp8_chunk(),
                    riff_chunk("EXIF", camera_exif(false, 0)), riff_chunk("XMP ", xmp_packet())}));
}

}  // namespace qen::test_support::pictures
