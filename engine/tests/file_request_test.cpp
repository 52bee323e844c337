// What the send commands read before anything else: the "x-qen-file" header
// (percent-encoded JSON, its byte rules and its quirks) and the body forms;
// and the kind a prepared media type gives.
#include <gtest/gtest.h>

#include "qen/engine/engine/attachments/send.hpp"

namespace qen::engine {
namespace {

using corvane::Bytes;

// The header's name is given in mixed case, so these tests also show that it is found whatever its
// case. The default body is a readable one, which leaves the header as the only cause of a
// refusal.
std::expected<FileRequest, std::string> read(std::string header, FileBody body = Bytes{1, 2, 3}) {
  return parse_file_meta_header({{"X-Qen-File", std::move(header)}}, std::move(body));
}

// The loop takes unsigned characters because a byte above 0x7F could otherwise be negative and
// index outside the digits. "{" is 0x7B and becomes "%7B".
std::string fully_encoded(std::string_view json) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : json) {
    out += '%';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

TEST(FileMetaHeader, ReadsThePercentEncodedObjectOrItsArrayForm) {
  const std::string plain = R"({"conversationId":"c1","name":"a b.txt","mime":"text/plain","extra":[1,2]})";
  // The keys left out of the JSON read as empty text, the fourth field as none, and the unknown
  // "extra" is passed over.
  const FileMeta want{"c1", "", "", std::nullopt, "a b.txt", "text/plain"};
  EXPECT_EQ(read(plain)->meta, want);
  EXPECT_EQ(read(fully_encoded(plain))->meta, want) << "every byte escaped reads the same";
  // Escaped and plain characters may be mixed, hex digits may have either case, and a null thread
  // does not refuse the header.
  EXPECT_EQ(read(R"(%7B"name":"%C3%A9t%c3%a9.txt","mime":"text/plain","thread":null})")->meta.name, "\xC3\xA9t\xC3\xA9.txt");

  // In the array form the position alone says which field is meant, in the order of FileMeta's
  // members.
  auto channel = read(R"(["","t1","ch1","m7","pic.png","image/png"])");
  ASSERT_TRUE(channel);
  EXPECT_EQ(channel->meta, (FileMeta{"", "t1", "ch1", "m7", "pic.png", "image/png"}));
  EXPECT_EQ(read("\t{\"name\":\"x\",\"mime\":\"y\"} ")->meta.name, "x") << "white space and tabs around the object";
  EXPECT_EQ(read(R"({"name":"x","mime":"y"})")->meta.conversation_id, "") << "reaches the send core empty";
}

TEST(FileMetaHeader, EveryUnreadableRequestGivesTheOneText) {
  // Most of these differ from a readable header in one detail, so each shows a rule of its own;
  // the text stays the same and does not tell the rules apart.
  const std::string cases[] = {
      R"({"name":"x"})",                          // no mime
      R"({"name":"x","name":"y","mime":"z"})",    // a key twice
      R"({"name":"x","mime":"y"}%)",              // "%" at the end
      R"({"name":"x","mime":"y"}%4)",             // "%" and one digit
      R"({"name":"x","mime":"y"}%4G)",            // not a hex digit
      R"({"name":"x","mime":"y"}%-1)",            // a sign that is not "+"
      "{\"name\":\"\xC3\xA9\",\"mime\":\"y\"}",   // a byte above 0x7E
      "{\"name\":\"x\n\",\"mime\":\"y\"}",        // a control byte
      R"({"name":1,"mime":"y"})",                 // a name that is not text
      R"(["c","t","ch"])",                        // an array too short
      "",
  };
  for (const std::string& header : cases) {
    auto got = read(header);
    ASSERT_FALSE(got) << header;
    EXPECT_EQ(got.error(), "the file could not be read") << header;
  }
  EXPECT_FALSE(parse_file_meta_header({}, Bytes{}));
  // The content would be readable, but under another name it counts as no header at all.
  EXPECT_FALSE(parse_file_meta_header({{"x-other", R"({"name":"x","mime":"y"})"}}, Bytes{}));
}

TEST(FileMetaHeader, APlusAndOneDigitAfterThePercentIsThatDigitsValue) {
  auto decoded = percent_decode_header("a%+7b%20c");
  ASSERT_TRUE(decoded);
  // The literal is split because "\x07b" would be read as one longer hex escape. "%+7" gives the
  // byte 7, the "b" after it is ordinary text, and "%20" is a space.
  EXPECT_EQ(*decoded, std::string("a\x07") + "b c");
  EXPECT_EQ(*percent_decode_header("1+1"), "1+1") << "a plus on its own is kept";
}

TEST(FileMetaHeader, TheBodyIsRawBytesOrAnArrayOfByteValues) {
  const std::string header = R"({"name":"x","mime":"y"})";
  EXPECT_EQ(read(header, Bytes{})->bytes, Bytes{}) << "an empty file";
  // 0 and 255 are the ends of the range a byte value may have; 256 and -1 below are the first
  // values outside it.
  EXPECT_EQ(read(header, nlohmann::json::array({0, 255, 7}))->bytes, (Bytes{0, 255, 7}));
  // A text or a fraction inside the array is refused and not converted, and so is a body that is
  // JSON but no array.
  for (const nlohmann::json& bad : {nlohmann::json::array({256}), nlohmann::json::array({-1}),
                                    nlohmann::json::array({"1"}), nlohmann::json::array({1.5}),
                                    nlohmann::json::object({{"a", 1}}), nlohmann::json("bytes")}) {
    EXPECT_EQ(read(header, bad).error(), "the file could not be read") << bad.dump();
  }
}

TEST(AttachmentKind, OnlyTypesBeginningWithImageSlashArePictures) {
  // 1 stands for a picture and 2 for any other file. The comparison is exact, so a capital letter
  // or a missing slash makes it a plain file.
  EXPECT_EQ(attachment_kind("image/jpeg"), 1u);
  EXPECT_EQ(attachment_kind("image/svg+xml"), 1u);
  EXPECT_EQ(attachment_kind("image"), 2u);
  EXPECT_EQ(attachment_kind("Image/png"), 2u);
  EXPECT_EQ(attachment_kind("application/pdf"), 2u);
}

}  // namespace
}  // namespace qen::engine
