/*
 * Feeds hand-built JPEG, PNG, WebP and other byte strings to `scrub_picture` and compares the
 * result, byte for byte, with what a picture stripped of its metadata should be. The JPEG, PNG and
 * WebP tables pass through `expect_cases`, which checks bytes, type and name, or the refusal text.
 * Further tests cover the orientation reader, `read_jpeg_segment`, the time-based names and the
 * files passed on unchanged. The last two tests cut samples at each length and let the external
 * `exiftool` program judge the output, so that one needs the tool installed.
 */
#include "qen/engine/attachments/scrub.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "qen/test_support/pictures.hpp"
#include "qen/test_support/temp_folder.hpp"

namespace qen::engine {
namespace {

using namespace qen::test_support::pictures;

// The 123 ms at the end never show up in a name: 1'700'000'000 whole seconds give the
// `20231114-221320` that the tables below expect.
constexpr std::uint64_t kNow = 1'700'000'000'123;  // 2023-11-14 22:13:20 UTC
// Compared as a whole, so a change to the wording in the scrubber has to be made here too.
const std::string kRefusal =
    "This picture could not be read to remove its hidden details (location, camera, time), so it was not sent. "
    "Open it in a picture editor and save it again, or send another one.";

// Builds the one Exif segment a scrubbed JPEG may carry: big-endian, with a single entry, tag
// 0x0112 (orientation) as a SHORT. The length 0x22 is 34: 2 length bytes, 6 for the Exif header, 8
// for the TIFF header, 2 for the entry count, 12 for the entry and 4 for the next-directory
// offset. With the marker that makes 36 bytes, a size the truncation test counts on.
Bytes orientation_exif(std::uint8_t value) {
  return {0xFF, 0xE1, 0x00, 0x22, 'E', 'x', 'i', 'f', 0, 0, 'M', 'M', 0x00, 0x2A, 0, 0, 0, 8,
          0x00, 0x01, 0x01, 0x12, 0x00, 0x03, 0, 0, 0, 1, 0x00, value, 0, 0, 0, 0, 0, 0};
}

// The input and what it must become; an empty expectation means a refusal.
struct Case {
  const char* what;
  Bytes input;
  Bytes expected;
};

// The declared type and the file name passed in are deliberately unrelated to the content, so the
// expected type and extension can only come from the bytes, and a surviving piece of the old name
// fails the comparison.
void expect_cases(const std::vector<Case>& cases, std::string_view mime, std::string_view name) {
  for (const Case& c : cases) {
    auto out = scrub_picture("holiday at home.jpg", "application/x-anything", c.input, kNow);
    if (c.expected.empty()) {
      // An ASSERT returns from this helper at once, which keeps `error()` from being called on a
      // success; the rows left in the table are then not run.
      ASSERT_FALSE(out.has_value()) << c.what;
      EXPECT_EQ(out.error().text(), kRefusal) << c.what;
      continue;
    }
    ASSERT_TRUE(out.has_value()) << c.what;
    EXPECT_EQ(out->bytes, c.expected) << c.what;
    EXPECT_EQ(out->mime, mime) << c.what;
    EXPECT_EQ(out->name, name) << c.what;
  }
}

TEST(ScrubJpeg, KeepsWhatShowsThePictureAndNothingElse) {
  const Bytes image_and_end = join({jpeg_image(), eoi()});
  const Bytes first_exif_without_orientation = exif_segment(camera_exif(false, 0));
  // The Exif segment is rebuilt, not copied, and its place is fixed: after JFIF, or right after
  // the start marker when there is none, even if the colour profile came first in the input. A cut
  // is repaired only once a scan has begun, by adding FF D9; before that the file is refused. The
  // 18 bytes of the shortest JFIF header are marker 2, length 2 and payload 14.
  const std::vector<Case> cases = {
      {"a phone photo turned by 6",
       camera_jpeg(6),
       join({soi(), jfif_rewritten(), orientation_exif(6), icc_segment(), adobe_segment(), image_and_end})},
      {"orientation 1 is the default: no Exif at all", camera_jpeg(1),
       join({soi(), jfif_rewritten(), icc_segment(), adobe_segment(), image_and_end})},
      {"no Exif", join({soi(), comment_segment(), jpeg_image(), eoi()}), join({soi(), image_and_end})},
      {"a little-endian Exif block gives the same segment",
       join({soi(), exif_segment(camera_exif(true, 8)), jpeg_image(), eoi()}),
       join({soi(), orientation_exif(8), image_and_end})},
      {"without JFIF the Exif segment comes first",
       join({soi(), icc_segment(), exif_segment(camera_exif(false, 3)), jpeg_image(), eoi()}),
       join({soi(), orientation_exif(3), icc_segment(), image_and_end})},
      {"XMP before Exif is passed over when the orientation is looked for",
       join({soi(), xmp_segment(), exif_segment(camera_exif(false, 5)), jpeg_image(), eoi()}),
       join({soi(), orientation_exif(5), image_and_end})},
      {"only the first Exif block is read",
       join({soi(), first_exif_without_orientation, exif_segment(camera_exif(false, 6)), jpeg_image(), eoi()}),
       join({soi(), image_and_end})},
      {"an Exif block after the scan is not read",
       join({soi(), jpeg_image(), exif_segment(camera_exif(false, 6)), eoi()}),
       join({soi(), image_and_end})},
      {"a progressive picture keeps every scan and the tables between them",
       join({soi(), jpeg_image(), jpeg_segment(0xC4, Bytes(20, 3)), jpeg_scan_header(), jpeg_scan_data(), eoi()}),
       join({soi(), jpeg_image(), jpeg_segment(0xC4, Bytes(20, 3)), jpeg_scan_header(), jpeg_scan_data(), eoi()})},
      {"fill bytes before a marker are kept with the scan",
       join({soi(), jpeg_image(), Bytes{0xFF, 0xFF, 0xFF}, eoi()}),
       join({soi(), jpeg_image(), Bytes{0xFF, 0xFF, 0xFF}, eoi()})},
      {"cut off in the scan: the end marker is added", join({soi(), jfif_with_thumbnail(), jpeg_image()}),
       join({soi(), jfif_rewritten(), image_and_end})},
      {"a final FF of a cut scan is kept", join({soi(), jpeg_image(), Bytes{0xFF}}),
       join({soi(), jpeg_image(), Bytes{0xFF}, eoi()})},
      {"what follows the end marker is left out", join({soi(), jpeg_image(), eoi(), comment_segment(), Bytes{1, 2}}),
       join({soi(), image_and_end})},
      {"the smallest picture", Bytes{0xFF, 0xD8, 0xFF, 0xD9}, Bytes{0xFF, 0xD8, 0xFF, 0xD9}},
      {"an APP2 that is not a colour profile and an APP14 that is not Adobe's are dropped",
       join({soi(), jpeg_segment(0xE2, bytes_of("MPF\0 more bytes")), jpeg_segment(0xEE, bytes_of("Adob")),
             jpeg_image(), eoi()}),
       join({soi(), image_and_end})},
      {"a JFIF header of exactly 18 bytes", join({soi(), jpeg_segment(0xE0, join({jfif_fields(), Bytes{0, 0}})), eoi()}),
       join({soi(), jfif_rewritten(), eoi()})},
      {"another APP0 is dropped", join({soi(), jpeg_segment(0xE0, bytes_of("JFXX\0thumb")), jpeg_image(), eoi()}),
       join({soi(), image_and_end})},
      // Refusals.
      {"the three first bytes alone", Bytes{0xFF, 0xD8, 0xFF}, {}},
      {"cut off before any scan", join({soi(), jfif_with_thumbnail(), jpeg_tables()}), {}},
      {"a second start of image", join({soi(), jpeg_tables(), soi(), jpeg_image(), eoi()}), {}},
      {"garbage between two segments", join({soi(), jpeg_tables(), Bytes{0x00}, jpeg_image(), eoi()}), {}},
      // Copied, it would run into the scan once the comment between them is dropped.
      {"a stuffed zero outside the scan",
       join({soi(), jpeg_image(), comment_segment(), Bytes{0xFF, 0x00, 0x00, 0x04, 0xFF, 0xC4}, eoi()}), {}},
      {"a JFIF header under 18 bytes", join({soi(), jpeg_segment(0xE0, jfif_fields()), jpeg_image(), eoi()}), {}},
      {"a segment longer than the file", join({soi(), Bytes{0xFF, 0xE1, 0xFF, 0xF0, 'E', 'x'}}), {}},
      {"a segment length under 2", join({soi(), Bytes{0xFF, 0xDB, 0x00, 0x01}, jpeg_image(), eoi()}), {}},
      {"one stray byte after the tables", join({soi(), jpeg_tables(), Bytes{0xFF}}), {}},
  };
  expect_cases(cases, "image/jpeg", "photo-20231114-221320.jpg");
}

// A damaged Exif block costs only the orientation and never the picture: each row must still
// scrub, with no Exif segment where `found` is 0.
TEST(ScrubJpeg, OrientationIsReadOnlyFromAWellFormedDirectory) {
  const Tiff be(false);
  const Bytes mm = bytes_of("MM");
  // Wraps a TIFF block in the smallest JPEG that has a scan, so the block is the only thing that
  // differs between rows.
  auto with = [](const Bytes& tiff) { return join({soi(), exif_segment(tiff), jpeg_image(), eoi()}); };
  struct Orientation {
    const char* what;
    Bytes tiff;
    std::uint8_t found;  // 0: none
  };
  // These rows press on the bounds of the directory walk. Offset 0xFFFFFFFF plus the 2 count bytes
  // is 1 in 32-bit arithmetic, which would pass a careless range check. A count of 600 asks for
  // 7200 bytes of entries where the block holds 12. With the value field cut off, the block ends
  // at byte 18, just where the value would start.
  const std::vector<Orientation> cases = {
      {"a LONG orientation is passed over for the SHORT after it",
       be.block({be.long_value(0x0112, 3), be.short_value(0x0112, 7)}), 7},
      {"a value above 8", be.block({be.short_value(0x0112, 9)}), 0},
      {"no entries", join({mm, be.u16(42), be.u32(8), be.u16(0), be.u32(0)}), 0},
      {"a directory beyond the block", join({mm, be.u16(42), be.u32(400), be.u16(1)}), 0},
      {"a directory offset that wraps", join({mm, be.u16(42), be.u32(0xFFFFFFFF), be.u16(1)}), 0},
      {"not 42", join({mm, be.u16(43), be.u32(8), be.block({be.short_value(0x0112, 6)})}), 0},
      {"mixed byte-order marks", join({bytes_of("MI"), be.block({be.short_value(0x0112, 6)})}), 0},
      {"an entry count beyond the block",
       join({mm, be.u16(42), be.u32(8), be.u16(600), be.u16(0x0100), be.u16(3), be.u32(1), be.u32(0)}), 0},
      {"the value field cut off", join({mm, be.u16(42), be.u32(8), be.u16(1), be.u16(0x0112), be.u16(3), be.u32(1)}),
       0},
      {"a two-byte block", mm, 0},
  };
  for (const Orientation& c : cases) {
    auto out = scrub_picture("a.jpg", "image/jpeg", with(c.tiff), kNow);
    ASSERT_TRUE(out.has_value()) << c.what;
    const Bytes expected =
        c.found == 0 ? join({soi(), jpeg_image(), eoi()}) : join({soi(), orientation_exif(c.found), jpeg_image(), eoi()});
    EXPECT_EQ(out->bytes, expected) << c.what;
  }
}

TEST(ScrubJpeg, SegmentsAreReadWithinTheInput) {
  struct Read {
    const char* what;
    Bytes data;
    std::size_t at;
    std::optional<JpegSegment> segment;
  };
  // A segment is given as marker, start and whole size. For FF DB 00 03 07 the length 3 covers its
  // own two bytes and the 07, and the marker adds 2, hence 5. Fill bytes are not part of it: in FF
  // FF FF D9 the start is 2, the last FF before the code. D9, D3 and 01 carry no length field, so
  // their size is 2.
  const std::vector<Read> cases = {
      {"a table", {0xFF, 0xDB, 0x00, 0x03, 0x07}, 0, JpegSegment{0xDB, 0, 5}},
      {"fill bytes first", {0xFF, 0xFF, 0xFF, 0xD9}, 0, JpegSegment{0xD9, 2, 2}},
      {"a restart marker", {0x00, 0xFF, 0xD3}, 1, JpegSegment{0xD3, 1, 2}},
      {"TEM", {0xFF, 0x01}, 0, JpegSegment{0x01, 0, 2}},
      {"fill bytes to the end", {0xFF, 0xFF, 0xFF}, 0, std::nullopt},
      {"no FF", {0x00, 0xD9}, 0, std::nullopt},
      {"the length cut", {0xFF, 0xDB, 0x00}, 0, std::nullopt},
      {"a length past the end", {0xFF, 0xDB, 0x00, 0x04, 0x07}, 0, std::nullopt},
      {"a length of 1", {0xFF, 0xDB, 0x00, 0x01}, 0, std::nullopt},
      {"a position past the end", {0xFF, 0xD9}, 5, std::nullopt},
  };
  for (const Read& c : cases) EXPECT_EQ(read_jpeg_segment(c.data, c.at), c.segment) << c.what;
}

TEST(ScrubPng, DropsTextTimeAndExifChunksAndKeepsTheRest) {
  const Bytes clean = join({png_signature(), png_ihdr(), png_kept_chunks(), png_iend()});
  // Chunks are copied whole, so a kept chunk's CRC is neither checked nor recomputed; the `vpAg`
  // row carries an arbitrary 1 2 3 4. Unlike a JPEG, a PNG without its end chunk is refused and
  // not completed. In the 4 GiB row, 0xFFFFFFFF plus the 12 bytes around the data would wrap to 11
  // in 32 bits and seem to fit.
  const std::vector<Case> cases = {
      {"a photo with text, time, Exif and XMP", camera_png(), clean},
      {"a clean picture comes out the same", clean, clean},
      {"what follows the end is left out", join({clean, png_chunk("tEXt", bytes_of("late\0note"))}), clean},
      {"text and XMP kept from a GIF, and content credentials",
       join({png_signature(), png_ihdr(), png_chunk("gIFt", bytes_of("taken at Elm Street 4")),
             png_chunk("gIFx", join({bytes_of("XMP DataXMP"), xmp_packet()})),
             png_chunk("caBX", bytes_of("jumb c2pa Jane Roe, Pixel 8")), png_kept_chunks(), png_iend()}),
       clean},
      {"an unknown chunk stays with its CRC, right or wrong",
       join({png_signature(), png_ihdr(), Bytes{0, 0, 0, 1, 'v', 'p', 'A', 'g', 5, 1, 2, 3, 4}, png_iend()}),
       join({png_signature(), png_ihdr(), Bytes{0, 0, 0, 1, 'v', 'p', 'A', 'g', 5, 1, 2, 3, 4}, png_iend()})},
      {"the first chunk is not IHDR", join({png_signature(), png_kept_chunks(), png_ihdr(), png_iend()}), {}},
      {"no IEND", join({png_signature(), png_ihdr(), png_kept_chunks()}), {}},
      {"the signature alone", png_signature(), {}},
      {"a chunk head cut off", join({png_signature(), png_ihdr(), Bytes{0, 0, 0}}), {}},
      {"a chunk longer than the file", join({png_signature(), png_ihdr(), Bytes{0, 0, 0, 9, 'I', 'D', 'A', 'T', 1}}), {}},
      {"a chunk that claims 4 GiB",
       join({png_signature(), png_ihdr(), Bytes{0xFF, 0xFF, 0xFF, 0xFF, 'I', 'D', 'A', 'T'}, png_iend()}), {}},
      {"the CRC of the last chunk cut off", [] {
         // Three of the four CRC bytes remain, so even the last chunk has to be there in full.
         Bytes b = join({png_signature(), png_ihdr(), png_iend()});
         b.pop_back();
         return b;
       }(),
       {}},
  };
  expect_cases(cases, "image/png", "photo-20231114-221320.png");
}

TEST(ScrubWebp, DropsExifAndXmpAndClearsTheirFlags) {
  const Bytes icc = riff_chunk("ICCP", Bytes(30, 0x11));
  const Bytes plain = riff(vp8_chunk());
  Bytes cut_pad = riff(vp8_chunk());
  cut_pad.pop_back();  // the pad byte of the odd chunk
  // Rewrites the little-endian RIFF size at bytes 4 to 7 as the file size less 8. Without it the
  // header would still count the removed byte, and the row would test a declared size beyond the
  // file instead of a missing pad.
  for (int i = 0; i < 4; ++i) cut_pad[4 + i] = static_cast<std::uint8_t>((cut_pad.size() - 8) >> (8 * i));
  // In the VP8X flags 0x20 stands for the colour profile, 0x08 for Exif and 0x04 for XMP, so flags
  // of 0x2C would have to become 0x20. An empty VP8X has no flag byte to clear and must not be
  // written into. A file with nothing but metadata is refused, since no picture would be left. An
  // odd size of 0xFFFFFFFF rounded up for its pad wraps to 0 in 32 bits.
  const std::vector<Case> cases = {
      {"a photo with Exif and XMP", camera_webp(), riff(join({vp8x_chunk(0x20), icc, vp8_chunk()}))},
      {"a RIFF INFO list and content credentials",
       riff(join({vp8x_chunk(0x20), icc,
                  riff_chunk("LIST", join({bytes_of("INFOIART"), le32(9), bytes_of(std::string_view("Jane Roe\0", 9)),
                                           Bytes{0}, bytes_of("ICRD"), le32(10), bytes_of("2024-05-17")})),
                  vp8_chunk(), riff_chunk("C2PA", bytes_of("jumb c2pa Pixel 8"))})),
       riff(join({vp8x_chunk(0x20), icc, vp8_chunk()}))},
      {"a plain lossy picture comes out the same", plain, plain},
      {"what follows the declared end is left out", join({plain, Bytes{1, 2, 3}}), plain},
      {"a declared size beyond the file ends at the file", [&] {
         Bytes b = plain;
         // Raises only the low byte of the declared size; the output has to carry the true size
         // again, as `plain` does.
         b[4] = 0xF0;
         return b;
       }(),
       plain},
      {"a pad byte missing at the end is added", cut_pad, plain},
      {"a VP8X of size 0 stays as it is", riff(join({riff_chunk("VP8X", {}), vp8_chunk()})),
       riff(join({riff_chunk("VP8X", {}), vp8_chunk()}))},
      {"only metadata", riff(join({riff_chunk("EXIF", Bytes(8, 1)), riff_chunk("XMP ", Bytes(4, 2))})), {}},
      {"too short to hold a chunk", join({bytes_of("RIFF"), le32(8), bytes_of("WEBPVP8 ")}), {}},
      {"a declared size under the chunks' start", join({bytes_of("RIFF"), le32(4), bytes_of("WEBP"), vp8_chunk()}), {}},
      {"a chunk longer than the file", riff(join({bytes_of("VP8 "), le32(400), Bytes(10, 0)})), {}},
      {"a chunk that claims 4 GiB", riff(join({bytes_of("VP8 "), le32(0xFFFFFFFF), Bytes(10, 0)})), {}},
  };
  expect_cases(cases, "image/webp", "photo-20231114-221320.webp");
}

TEST(ScrubPicture, PictureNamesComeFromTheTimeOfSending) {
  struct Named {
    std::uint64_t now_ms;
    const char* name;
  };
  // Both later times fall on a 29 February, and 2000 is a leap year only by the 400-year rule. The
  // 999 ms are cut off, not rounded: rounding up would give `20000301-000000`.
  for (const Named& c : {Named{0, "photo-19700101-000000.png"}, Named{951'868'799'999, "photo-20000229-235959.png"},
                         Named{1'709'210'096'000, "photo-20240229-123456.png"}}) {
    // No image data chunk is needed here: signature, IHDR and IEND are enough for the scrubber to
    // accept a PNG.
    auto out = scrub_picture("me at the beach.png", "image/png", join({png_signature(), png_ihdr(), png_iend()}),
                             c.now_ms);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->name, c.name);
  }
}

TEST(ScrubPicture, OtherFilesKeepTheirBytesWithACleanNameAndType) {
  struct Other {
    const char* what;
    const char* name;
    std::string mime;
    Bytes bytes;
    const char* out_name;
    const char* out_mime;
  };
  const Bytes gif = bytes_of("GIF89a\x01\x00\x01\x00");
  // Without a recognised picture signature the bytes pass through untouched, and the declared type
  // is kept even if the content disagrees. Types are trimmed and lowercased; a malformed one falls
  // back to `application/octet-stream`. `application/` is 12 bytes, so 89 more make 101, one too
  // many. Names lose their path, and `con`, reserved on Windows, gets a prefix.
  const std::vector<Other> cases = {
      {"a GIF", "anim.gif", "image/gif", gif, "anim.gif", "image/gif"},
      {"a text with a loose type", "notes.txt", " Text/Plain \t", bytes_of("hello"), "notes.txt", "text/plain"},
      {"a declared JPEG that is not one", "C:\\fake.jpg", "image/jpeg", bytes_of("%PDF-1.7"), "fake.jpg", "image/jpeg"},
      {"short bytes that start like a PNG", "x.png", "image/png", Bytes{0x89, 'P', 'N', 'G'}, "x.png", "image/png"},
      {"RIFF that is not WebP", "a.wav", "audio/wav", join({bytes_of("RIFF"), le32(4), bytes_of("WAVE")}), "a.wav",
       "audio/wav"},
      {"a type without a slash", "a.bin", "binary", Bytes{1}, "a.bin", "application/octet-stream"},
      {"a type with an inner space", "a.bin", "text/ plain", Bytes{1}, "a.bin", "application/octet-stream"},
      {"an empty type", "a.bin", "", Bytes{}, "a.bin", "application/octet-stream"},
      {"a type over 100 bytes", "a.bin", "application/" + std::string(89, 'x'), Bytes{1}, "a.bin",
       "application/octet-stream"},
      {"a name that is a device", "con", "text/plain", Bytes{1}, "file_con", "text/plain"},
  };
  for (const Other& c : cases) {
    auto out = scrub_picture(c.name, c.mime, c.bytes, kNow);
    ASSERT_TRUE(out.has_value()) << c.what;
    // The parentheses around `ScrubbedFile{...}` are needed: the macro would otherwise split its
    // arguments at the commas inside the braces.
    EXPECT_EQ(*out, (ScrubbedFile{c.out_name, c.out_mime, c.bytes})) << c.what;
  }
  // 100 bytes is the longest type kept.
  auto longest = scrub_picture("a", "application/" + std::string(88, 'x'), Bytes{}, kNow);
  ASSERT_TRUE(longest.has_value());
  EXPECT_EQ(longest->mime.size(), 100u);
}

// Every cut of every sample either scrubs or is refused, and never grows past
// the input and the one added Exif segment and end marker.
TEST(ScrubPicture, EveryTruncationIsHandled) {
  for (const Bytes& sample : {camera_jpeg(6), camera_png(), camera_webp()}) {
    // Runs from the empty input up to and including the whole sample. Cuts too short to be
    // recognised as a picture take the path for other files and come back unchanged.
    for (std::size_t n = 0; n <= sample.size(); ++n) {
      const Bytes cut(sample.begin(), sample.begin() + static_cast<std::ptrdiff_t>(n));
      auto out = scrub_picture("x", "image/jpeg", cut, kNow);
      if (out) {
        // 38 is the 36-byte orientation segment plus the 2-byte end marker.
        EXPECT_LE(out->bytes.size(), n + 38) << n;
      }
    }
  }
}

// Returns what the tool prints, errors included. `-s` prints tag names such as `GPSLatitude` in
// place of descriptions, and `-G1` prints groups such as `XMP-exif`; the word lists below search
// for both. Left in, the System group's `FileModifyDate` would match the hidden word `ModifyDate`.
std::string run_exiftool(const std::filesystem::path& file) {
  // Groups named, the file system's own dates left out.
  const std::string command = "exiftool -a -s -G1 --System:all --ExifTool:all '" + file.string() + "' 2>&1";
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  // An empty answer contains none of the expected words, so a failed start shows up in the checks
  // on the unscrubbed file.
  if (pipe == nullptr) return out;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// Checks the scrubber against a parser that shares no code with it, on the files as written to
// disk.
TEST(ScrubPicture, TheOutsideReaderFindsNoLocationCameraOrTime) {
  ASSERT_EQ(std::system("command -v exiftool >/dev/null 2>&1"), 0) << "exiftool is missing: run scripts/install-deps";
  const test_support::TempFolder folder("qen-scrub");
  // Searched as case-sensitive substrings, so `GPS` also covers `GPSLatitude` and `DateTime`
  // covers `DateTimeOriginal`.
  const std::vector<std::string> hidden = {"GPS", "Make", "Model", "Lens", "Software", "DateTime", "CreateDate",
                                           "ModifyDate", "Author", "Comment", "Photoshop", "XMP"};
  struct Sample {
    const char* file;
    Bytes bytes;
    std::vector<std::string> seen;  // what the sample carries, so the reader must find it before
  };
  const std::vector<std::string> exif = {"GPSLatitude", "Make", "Model", "DateTimeOriginal", "LensModel"};
  auto with = [&](std::vector<std::string> more) {
    more.insert(more.end(), exif.begin(), exif.end());
    return more;
  };
  for (const Sample& s : {Sample{"a.jpg", camera_jpeg(6), with({"Comment", "XMP-exif"})},
                          Sample{"a.png", camera_png(), with({"Comment", "Author", "ModifyDate", "XMP-exif"})},
                          Sample{"a.webp", camera_webp(), with({"XMP-exif"})}}) {
    const auto before = folder.path() / (std::string("before-") + s.file);
    const auto after = folder.path() / (std::string("after-") + s.file);
    auto out = scrub_picture(s.file, "", s.bytes, kNow);
    ASSERT_TRUE(out.has_value()) << s.file;
    // The stream is a temporary, so it is flushed and closed at the end of the statement, before
    // the tool opens the file.
    std::ofstream(before, std::ios::binary).write(reinterpret_cast<const char*>(s.bytes.data()), s.bytes.size());
    std::ofstream(after, std::ios::binary).write(reinterpret_cast<const char*>(out->bytes.data()), out->bytes.size());
    const std::string seen_before = run_exiftool(before);
    const std::string seen_after = run_exiftool(after);
    // Shows first that the tool can see these fields in the sample; otherwise their absence after
    // scrubbing would prove nothing.
    for (const std::string& word : s.seen) {
      EXPECT_NE(seen_before.find(word), std::string::npos) << s.file << ": " << word << "\n" << seen_before;
    }
    for (const std::string& word : hidden) {
      EXPECT_EQ(seen_after.find(word), std::string::npos) << s.file << ": " << word << "\n" << seen_after;
    }
  }
}

}  // namespace
}  // namespace qen::engine
