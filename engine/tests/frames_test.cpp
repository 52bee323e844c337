#include "qen/engine/frames.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qen::engine {
namespace {

using corvane::Bytes;

constexpr std::string_view kGroup = "0123456789abcdef0123456789abcdef";

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }


// A frame around a header text given as it is, with its length field set to
// `length` (the text's own length unless told).
Bytes frame_of(std::string_view header, std::string_view body = {}, std::optional<std::uint32_t> length = {}) {
  std::string out("\0QG1", 4);
  const std::uint32_t h = length.value_or(static_cast<std::uint32_t>(header.size()));
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(h >> shift));
  out.append(header);
  out.append(body);
  return bytes(out);
}

std::string header_with(std::string_view rest) {
  return R"({"g":")" + std::string(kGroup) + R"(","t":"team.msg")" + std::string(rest) + "}";
}

TEST(MessageFrames, WrittenFramesParseBackAndAControlHeaderHasOnlyItsThreeKeys) {
  const Header control = new_control_message(std::string(kGroup), "team.leave", 0);
  EXPECT_EQ(write_frame_header(control), R"({"v":1,"g":")" + std::string(kGroup) + R"(","t":"team.leave"})");
  const Bytes empty_body = write_frame(control, {});
  EXPECT_EQ(empty_body.size(), 8 + write_frame_header(control).size());
  auto parsed = parse_frame(empty_body);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
  EXPECT_EQ(parsed->header, control);
  EXPECT_TRUE(parsed->body.empty());

  Header full = new_control_message(std::string(kGroup), "team.msg", 9);
  full.ch = "c1";
  full.mid = "m1";
  full.ts = 1'700'000'000'000;
  full.mt = -3;
  full.re = "root";
  full.have = 8;
  full.text = "h\u00e9llo \"q\"";
  full.nm = "Ann";
  full.exp = 5;
  const std::string json = write_frame_header(full);
  EXPECT_EQ(json, R"({"v":1,"g":")" + std::string(kGroup) +
                      R"(","t":"team.msg","rv":9,"ch":"c1","mid":"m1","ts":1700000000000,"mt":-3,"re":"root",)"
                      R"("have":8,"text":"h)" "\u00e9" R"(llo \"q\"","nm":"Ann","exp":5})");
  const Bytes body = {0, 1, 2, 0xFF};
  auto back = parse_frame(write_frame(full, body));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->header, full);
  EXPECT_EQ(back->body, body);
}

TEST(MessageFrames, TheHeaderLengthIsBoundedBeforeTheHeaderIsRead) {
  const std::string header = header_with("");
  // Exactly the limit: the object padded with white space up to 262,144 bytes.
  std::string largest = header;
  largest.resize(kMaxFrameHeaderBytes, ' ');

  struct Case {
    const char* what;
    Bytes data;
    bool frame;
  };
  Bytes wrong_magic = frame_of(header);
  wrong_magic[0] = 1;
  const std::vector<Case> cases = {
      {"seven bytes", Bytes{0, 'Q', 'G', '1', 0, 0, 0}, false},
      {"another magic", wrong_magic, false},
      {"a header length of 0", frame_of("", "{}", 0), false},
      {"a header length over the limit", frame_of(largest + " ", "", kMaxFrameHeaderBytes + 1), false},
      {"a header longer than the data", frame_of(header, "", static_cast<std::uint32_t>(header.size() + 1)), false},
      {"a header at the limit", frame_of(largest, "body"), true},
  };
  for (const Case& c : cases) {
    auto parsed = parse_frame(c.data);
    EXPECT_EQ(parsed.has_value(), c.frame) << c.what;
    if (!c.frame) {
      EXPECT_EQ(parsed.error().kind(), FrameError::Kind::NotAFrame) << c.what;
    }
  }
  EXPECT_FALSE(starts_like_frame(cases[0].data));
  EXPECT_TRUE(starts_like_frame(frame_of(header)));
  EXPECT_EQ(parse_frame(frame_of(largest, "body"))->body, bytes("body"));
}

TEST(MessageFrames, HeadersAreReadStrictly) {
  struct Case {
    const char* what;
    std::string header;
    std::optional<FrameError::Kind> error;
  };
  const std::vector<Case> cases = {
      {"no version reads as 1", header_with(""), std::nullopt},
      {"an unknown key is skipped", header_with(R"(,"zz":[1,{"a":2}])"), std::nullopt},
      {"white space after the object", header_with("") + " \n", std::nullopt},
      {"version 2", header_with(R"(,"v":2)"), FrameError::Kind::UnsupportedVersion},
      {"g twice", header_with(R"(,"g":")" + std::string(kGroup) + "\""), FrameError::Kind::BadHeader},
      {"an unknown key twice", header_with(R"(,"zz":1,"zz":1)"), FrameError::Kind::BadHeader},
      {"nested 128 levels deep", header_with(",\"zz\":" + std::string(127, '[') + std::string(127, ']')),
       std::nullopt},
      {"nested 129 levels deep", header_with(",\"zz\":" + std::string(128, '[') + std::string(128, ']')),
       FrameError::Kind::BadHeader},
      {"characters after the object", header_with("") + "x", FrameError::Kind::BadHeader},
      {"a second object", header_with("") + "{}", FrameError::Kind::BadHeader},
      {"no type", R"({"g":")" + std::string(kGroup) + "\"}", FrameError::Kind::BadHeader},
      {"a number out of range", header_with(R"(,"mt":2147483648)"), FrameError::Kind::BadHeader},
      {"not JSON", "{\"g\":", FrameError::Kind::BadHeader},
      {"upper-case hex", R"({"t":"x","g":"0123456789ABCDEF0123456789abcdef"})", FrameError::Kind::BadGroupId},
      {"31 characters", R"({"t":"x","g":"0123456789abcdef0123456789abcde"})", FrameError::Kind::BadGroupId},
      {"33 characters", R"({"t":"x","g":"0123456789abcdef0123456789abcdef0"})", FrameError::Kind::BadGroupId},
  };
  for (const Case& c : cases) {
    auto parsed = parse_frame(frame_of(c.header, "b"));
    ASSERT_EQ(parsed.has_value(), !c.error.has_value()) << c.what << (parsed ? "" : ": " + parsed.error().text());
    if (c.error) {
      EXPECT_EQ(parsed.error().kind(), *c.error) << c.what;
    } else {
      EXPECT_EQ(parsed->header.v, 1u) << c.what;
      EXPECT_EQ(parsed->body, bytes("b")) << c.what;
    }
  }
  auto v2 = parse_frame(frame_of(header_with(R"(,"v":2)")));
  EXPECT_EQ(v2.error().version(), 2u);
  EXPECT_FALSE(parse_frame(frame_of(header_with(",\"g\":\"x\""))).error().detail().empty());
}

TEST(DisplayTexts, ControlAndInvisibleCharactersGoAndTheTextIsTrimmedAndCut) {
  const std::string seventy(70, 'n');
  const std::string sixty_four_e_acute = [] {
    std::string s;
    for (int i = 0; i < 66; ++i) s += "\u00e9";
    return s;
  }();
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"  An\u200Bn\a  ", "Ann"},
      {seventy, std::string(64, 'n')},
      {sixty_four_e_acute, sixty_four_e_acute.substr(0, 128)},  // code points, not bytes
      {"\u00a0\u3000Bo\u00adb\u2003", "Bob"},
      {"a\u200Db\u200Cc", "a\u200Db\u200Cc"},  // joiners are kept
      {"x\U000E0001y\U000E007F", "xy"},
      {"\x7f\xc2\x85z\t", "z"},
      {"", ""},
      {"a\xff", "a\xEF\xBF\xBD"},  // a malformed byte becomes the replacement character
      {"\xc1\x84" "b\xed\xa0\x80", "\xEF\xBF\xBD" "b\xEF\xBF\xBD"},  // so do an overlong form and a surrogate
  };
  for (const Case& c : cases) EXPECT_EQ(clean_display_text(c.in), c.out) << c.in;
  // Trimming comes before the cut: leading spaces do not use up the 64.
  EXPECT_EQ(clean_display_text("   " + seventy), std::string(64, 'n'));
}

TEST(DisplayTexts, TheInvisibleSetIsExact) {
  for (char32_t c : {0x200Cu, 0x200Du, 0x20u, 0xA0u, 0x41u}) EXPECT_FALSE(is_invisible_char(c)) << std::hex << static_cast<std::uint32_t>(c);
  for (char32_t c : {0xADu, 0x180Bu, 0x180Fu, 0x2028u, 0x202Eu, 0x206Fu, 0xFEFFu, 0x1D173u, 0x1D17Au, 0xE0001u,
                     0xE007Fu}) {
    EXPECT_TRUE(is_invisible_char(c)) << std::hex << static_cast<std::uint32_t>(c);
  }
}

}  // namespace
}  // namespace qen::engine
