/*
 * Pins down the two wire forms that decode_attachment_descriptor accepts: a CBOR map that
 * describes a file stored elsewhere, and a compact binary form that carries the file itself. Each
 * form is first compared byte by byte with a hand-written expectation and read back. Tables then
 * go through the limits, with the last accepted value next to the first refused one. Refused input
 * must come back as UnreadableAttachment. The picture type check is tested at the end.
 */
#include "qen/engine/attachments/attachment.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cbor_writer.hpp"
#include "qen/engine/message_view.hpp"

namespace qen::engine {
namespace {

using namespace qen::engine::testing;

// Longer than 23 characters, so its CBOR head needs a separate length byte.
const std::string kCid = "bafybeigdyrzt5sfp7udm7hu76uh7y26nf3efuylqabf3oclgtqy55fbzdi";  // 59 characters

// Every field gets a value that is not its default, and the key and iv bytes all differ, so a
// swapped or shifted field would show. The key runs from 1 to 32 and the iv from 0xA0 to 0xAB, the
// same bytes that key_bytes and iv_bytes produce.
AttachmentDescriptor sample() {
  AttachmentDescriptor d;
  d.cid = kCid;
  d.gateway = "https://gateway.example/ipfs/";
  for (std::size_t i = 0; i < 32; ++i) d.symmetric_key[i] = static_cast<std::uint8_t>(i + 1);
  for (std::size_t i = 0; i < d.iv.size(); ++i) d.iv[i] = static_cast<std::uint8_t>(0xA0 + i);
  d.original_size = 1'048'576;
  d.mime = "application/pdf";
  // The name has 10 characters but 12 bytes in UTF-8, so a length counted in characters would be
  // caught.
  d.name = "r\u00e9sum\u00e9.pdf";
  return d;
}

Bytes key_bytes() {
  Bytes k;
  for (std::uint8_t i = 1; i <= 32; ++i) k.push_back(i);
  return k;
}
// The length can be changed to build an iv of the wrong size.
Bytes iv_bytes(std::size_t n = 12) {
  Bytes iv;
  for (std::size_t i = 0; i < n; ++i) iv.push_back(static_cast<std::uint8_t>(0xA0 + i));
  return iv;
}

void expect_same(const AttachmentDescriptor& a, const AttachmentDescriptor& b) {
  EXPECT_EQ(a.cid, b.cid);
  EXPECT_EQ(a.gateway, b.gateway);
  // The key is compared through its views. std::equal takes its length from the first one, and
  // both keys have the same type.
  EXPECT_TRUE(std::equal(a.symmetric_key.view().begin(), a.symmetric_key.view().end(), b.symmetric_key.view().begin()));
  EXPECT_EQ(a.iv, b.iv);
  EXPECT_EQ(a.original_size, b.original_size);
  EXPECT_EQ(a.mime, b.mime);
  EXPECT_EQ(a.name, b.name);
}

TEST(AttachmentDescriptor, IsWrittenAsAnOpenMapOfSevenKeysInOrder) {
  const Bytes written = encode_attachment_descriptor(sample());
  // 0xBF opens a map of indefinite length and 0xFF closes it. 0x60 plus n starts a text of n
  // bytes, so 0x63 is "cid", and 0x78 59 gives the length in its own byte. 0x58 0x20 starts a byte
  // string of 32 bytes and 0x4C one of 12. 0x1A is followed by a four-byte number: 0x00100000 is
  // 1,048,576.
  const Bytes expected = cat({Bytes{0xBF, 0x63, 'c', 'i', 'd', 0x78, 59}, Bytes(kCid.begin(), kCid.end()),  //
                              Bytes{0x67}, Bytes{'g', 'a', 't', 'e', 'w', 'a', 'y'}, cbor_text(sample().gateway),
                              Bytes{0x6C}, Bytes{'s', 'y', 'm', 'm', 'e', 't', 'r', 'i', 'c', 'K', 'e', 'y'},
                              Bytes{0x58, 0x20}, key_bytes(),  //
                              Bytes{0x62, 'i', 'v', 0x4C}, iv_bytes(),
                              Bytes{0x6C}, Bytes{'o', 'r', 'i', 'g', 'i', 'n', 'a', 'l', 'S', 'i', 'z', 'e'},
                              Bytes{0x1A, 0x00, 0x10, 0x00, 0x00},  //
                              Bytes{0x64, 'm', 'i', 'm', 'e'}, cbor_text("application/pdf"),
                              Bytes{0x64, 'n', 'a', 'm', 'e'}, cbor_text("r\u00e9sum\u00e9.pdf"), Bytes{0xFF}});
  EXPECT_EQ(written, expected);

  auto read = decode_attachment_descriptor(written);
  ASSERT_TRUE(std::holds_alternative<AttachmentDescriptor>(read));
  expect_same(std::get<AttachmentDescriptor>(read), sample());

  // Empty optional texts and a zero size are still written, and read back the same.
  AttachmentDescriptor bare = sample();
  bare.gateway.clear();
  bare.mime.clear();
  bare.name.clear();
  bare.original_size = 0;
  auto bare_read = decode_attachment_descriptor(encode_attachment_descriptor(bare));
  ASSERT_TRUE(std::holds_alternative<AttachmentDescriptor>(bare_read));
  expect_same(std::get<AttachmentDescriptor>(bare_read), bare);
}

TEST(AttachmentDescriptor, ReadsAnyOrderAndOnlyValidMaps) {
  using Pair = std::pair<std::string_view, Bytes>;
  const Pair cid{"cid", cbor_text(kCid)};
  const Pair key{"symmetricKey", cbor_bytes(key_bytes())};
  const Pair iv{"iv", cbor_bytes(iv_bytes())};
  // The defaults are what a map with just the required keys gives: size 0 and the usual cid. A
  // case names them only where it expects something else.
  struct Case {
    const char* what;
    Bytes map;
    bool valid;
    std::uint64_t size = 0;
    std::string cid = kCid;
  };
  const std::string cid32(32, 'a'), cid128(128, 'Z');
  // The rows fix these rules: a cid is a text of 32 to 128 characters without '-' or '_', the key
  // is 32 bytes, the iv 12 bytes and the size at most 104,857,600, which is 100 * 1,048,576. A
  // member of another kind is passed over as if it were not there, but a negative size refuses the
  // whole map, even when a good size follows.
  const std::vector<Case> cases = {
      {"the seven pairs in another order",
       cbor_map({{"name", cbor_text("x")}, {"originalSize", cbor_uint(5)}, iv, {"mime", cbor_text("m")}, key,
                 {"gateway", cbor_text("g")}, cid}),
       true, 5},
      {"only the required keys", cbor_map({cid, key, iv}), true},
      {"the largest size", cbor_map({cid, key, iv, {"originalSize", cbor_uint(104'857'600)}}), true, 104'857'600},
      {"a text size is ignored", cbor_map({cid, key, iv, {"originalSize", cbor_text("9")}}), true, 0},
      {"a cid given twice: the last text counts",
       cbor_map({{"cid", cbor_text("short")}, key, iv, {"cid", cbor_text(cid32)}}), true, 0, cid32},
      {"a later cid of another kind leaves the earlier one", cbor_map({cid, key, iv, {"cid", cbor_bytes({1})}}), true},
      {"the longest cid", cbor_map({{"cid", cbor_text(cid128)}, key, iv}), true, 0, cid128},
      {"unknown and non-text keys are skipped",
       cat({cbor_head(5, 5), cbor_uint(1), cbor_text("x"), cbor_text("extra"), cbor_null(), cbor_text("cid"),
            cbor_text(kCid), cbor_text("symmetricKey"), cbor_bytes(key_bytes()), cbor_text("iv"), cbor_bytes(iv_bytes())}),
       true},
      {"keys compared by case", cbor_map({{"CID", cbor_text(kCid)}, key, iv}), false},
      {"no iv", cbor_map({cid, key}), false},
      {"an 11-byte iv", cbor_map({cid, key, {"iv", cbor_bytes(iv_bytes(11))}}), false},
      {"a 33-byte key", cbor_map({cid, {"symmetricKey", cbor_bytes(Bytes(33, 1))}, iv}), false},
      {"a key given as text", cbor_map({cid, {"symmetricKey", cbor_text(std::string(32, 'k'))}, iv}), false},
      {"a 31-character cid", cbor_map({{"cid", cbor_text(std::string(31, 'a'))}, key, iv}), false},
      {"a 129-character cid", cbor_map({{"cid", cbor_text(std::string(129, 'a'))}, key, iv}), false},
      {"a cid with '-'", cbor_map({{"cid", cbor_text(std::string(40, 'a') + "-")}, key, iv}), false},
      {"a cid with '_'", cbor_map({{"cid", cbor_text("_" + std::string(40, 'a'))}, key, iv}), false},
      {"a cid as bytes counts as missing", cbor_map({{"cid", cbor_bytes(Bytes(40, 'a'))}, key, iv}), false},
      {"a size one over the limit", cbor_map({cid, key, iv, {"originalSize", cbor_uint(104'857'601)}}), false},
      {"a negative size spoils the map", cbor_map({cid, key, iv, {"originalSize", cbor_neg(-1)}}), false},
      {"a negative size before a good one",
       cbor_map({{"originalSize", cbor_neg(-1)}, cid, key, iv, {"originalSize", cbor_uint(1)}}), false},
      {"an array, not a map", cat({cbor_head(4, 1), cbor_text(kCid)}), false},
      {"a map with one byte after it", cat({cbor_map({cid, key, iv}), Bytes{0x00}}), false},
  };
  for (const Case& c : cases) {
    auto read = decode_attachment_descriptor(c.map);
    if (!c.valid) {
      EXPECT_TRUE(std::holds_alternative<UnreadableAttachment>(read)) << c.what;
      // A refused map has no descriptor to compare.
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<AttachmentDescriptor>(read)) << c.what;
    const auto& d = std::get<AttachmentDescriptor>(read);
    EXPECT_EQ(d.cid, c.cid) << c.what;
    EXPECT_EQ(d.original_size, c.size) << c.what;
    // The iv is the same in all valid rows, whatever the order of the pairs.
    EXPECT_EQ(Bytes(d.iv.begin(), d.iv.end()), iv_bytes()) << c.what;
  }
}

TEST(InlineAttachment, BuildsWithinItsLimits) {
  struct Case {
    const char* what;
    std::string mime;
    std::string name;
    std::size_t data;
    std::optional<InlineAttachmentError::Kind> error;
  };
  using Kind = InlineAttachmentError::Kind;
  // The limits on the texts come from the width of their length fields: one byte for the type
  // (255) and two for the name (65,535). The file limit is 512 * 1024 = 524,288 bytes. The last
  // two rows break several limits at once, to fix which error is reported.
  const std::vector<Case> cases = {
      {"the longest type", std::string(255, 'm'), "a", 1, std::nullopt},
      {"a type one byte too long", std::string(256, 'm'), "a", 1, Kind::TypeTooLong},
      {"the longest name", "t/x", std::string(65'535, 'n'), 0, std::nullopt},
      {"a name one byte too long", "t/x", std::string(65'536, 'n'), 0, Kind::NameTooLong},
      {"the largest file", "t/x", "a", 524'288, std::nullopt},
      {"a file one byte too large", "t/x", "a", 524'289, Kind::TooLarge},
      {"the type is checked first", std::string(256, 'm'), std::string(65'536, 'n'), 524'289, Kind::TypeTooLong},
      {"then the name", "t/x", std::string(65'536, 'n'), 524'289, Kind::NameTooLong},
  };
  for (const Case& c : cases) {
    const Bytes data(c.data, 0x5A);
    auto built = build_inline_attachment(c.mime, c.name, data);
    if (c.error) {
      ASSERT_FALSE(built.has_value()) << c.what;
      EXPECT_EQ(built.error().kind(), *c.error) << c.what;
      continue;
    }
    ASSERT_TRUE(built.has_value()) << c.what;
    // The 8 bytes are one for the format, one for the type length, two for the name length and
    // four for the data length.
    EXPECT_EQ(built->size(), 8 + c.mime.size() + c.name.size() + c.data) << c.what;
    auto read = decode_attachment_descriptor(*built);
    ASSERT_TRUE(std::holds_alternative<InlineAttachment>(read)) << c.what;
    // The comparison covers type, name and data, and the rows with no data show that an empty file
    // survives the round trip.
    EXPECT_EQ(std::get<InlineAttachment>(read), (InlineAttachment{c.mime, c.name, data})) << c.what;
  }
  EXPECT_EQ(InlineAttachmentError(Kind::TypeTooLong).text(), "the file type is too long");
  EXPECT_EQ(InlineAttachmentError(Kind::NameTooLong).text(), "the file name is too long");
  EXPECT_EQ(InlineAttachmentError(Kind::TooLarge).text(), "the attachment is larger than 512 KB");
}

TEST(InlineAttachment, IsReadOnlyWhenEveryLengthFits) {
  const Bytes built = *build_inline_attachment("text/plain", "a.txt", Bytes{'h', 'i'});
  // The lengths have their lowest byte first: the name length 5 is written 5, 0 and the data
  // length 2 is written 2, 0, 0, 0.
  EXPECT_EQ(built, (Bytes{0x01, 10, 't', 'e', 'x', 't', '/', 'p', 'l', 'a', 'i', 'n', 5, 0, 'a', '.', 't', 'x', 't',
                          2, 0, 0, 0, 'h', 'i'}));
  // With no data, the last four bytes are the data length. They become 01 00 08 00, which is
  // 0x00080001 = 524,289. That many bytes are then added, so the limit is the only reason left to
  // refuse it.
  Bytes too_large = *build_inline_attachment("t", "n", {});
  too_large[too_large.size() - 4] = 0x01;  // 524,289 as the data length
  too_large[too_large.size() - 3] = 0x00;
  too_large[too_large.size() - 2] = 0x08;
  too_large.resize(too_large.size() + 524'289, 0);
  Bytes bad_name = built;
  // Index 14 is the first byte of the name, after 1 + 1 + 10 + 2 bytes. 0xC3 starts a two-byte
  // UTF-8 character, but the '.' after it cannot continue one.
  bad_name[14] = 0xC3;
  struct Case {
    const char* what;
    Bytes data;
    bool readable;
  };
  // Each cut ends inside a different field. 21 bytes leave two of the four data length bytes, 16
  // leave two of the five name bytes, and 8 leave six of the ten type bytes. Bytes after the
  // stated data are accepted.
  const std::vector<Case> cases = {
      {"extra bytes after the data", cat({built, Bytes{9, 9, 9}}), true},
      {"nothing", {}, false},
      {"the format byte alone", {0x01}, false},
      {"another format byte", cat({Bytes{0x02}, Bytes(built.begin() + 1, built.end())}), false},
      {"the data cut by one byte", Bytes(built.begin(), built.end() - 1), false},
      {"the data length cut", Bytes(built.begin(), built.begin() + 21), false},
      {"the name cut", Bytes(built.begin(), built.begin() + 16), false},
      {"the MIME cut", Bytes(built.begin(), built.begin() + 8), false},
      {"a data length over the limit", too_large, false},
      {"a name that is not UTF-8", bad_name, false},
  };
  for (const Case& c : cases) {
    auto read = decode_attachment_descriptor(c.data);
    EXPECT_EQ(std::holds_alternative<InlineAttachment>(read), c.readable) << c.what;
    // Input that is not an inline attachment must not come back as a descriptor either.
    if (!c.readable) {
      EXPECT_TRUE(std::holds_alternative<UnreadableAttachment>(read)) << c.what;
    }
  }
}

TEST(PictureTypes, OnlyTheFourExactTypes) {
  for (std::string_view mime : {"image/png", "image/gif", "image/jpeg", "image/webp"}) {
    EXPECT_TRUE(is_picture_mime(mime)) << mime;
  }
  // The comparison is exact: other letter case, a parameter, a trailing space and other image
  // types all fail.
  for (std::string_view mime : {"IMAGE/PNG", "Image/Gif", "image/JPEG", "image/WEBP", "image/png; charset=x",
                                "image/jpeg ", "image/svg+xml", "image/bmp", "image/", ""}) {
    EXPECT_FALSE(is_picture_mime(mime)) << mime;
  }
}

}  // namespace
}  // namespace qen::engine
