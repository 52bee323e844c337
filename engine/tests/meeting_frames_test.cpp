/*
 * Checks how meeting frames are read from JSON and written as JSON. The carrier, team or call, is
 * passed beside the body; it decides whether a decline is accepted and whether a started frame
 * yields TeamStarted or CallStarted. A refused frame comes back as an empty optional, so the tests
 * assert that a frame is present before they look inside it. The writer tests compare exact text,
 * then feed plain frames back to the reader, which holds both sides to one format.
 */
#include "qen/engine/meetings/frames.hpp"

#include <gtest/gtest.h>

namespace qen::engine {
namespace {

// A frame body padded with an unknown key to exactly `size` bytes.
std::string padded_frame(std::size_t size) {
  // The prefix is 33 bytes and the closing quote and brace are 2, so a size of 4,096 takes 4,061
  // fill characters. A size below 35 would wrap the unsigned subtraction and ask for a huge
  // string.
  std::string body = R"({"kind":"end","token":"t","pad":")";
  body += std::string(size - body.size() - 2, 'x');
  body += "\"}";
  return body;
}

TEST(MeetingFrameReader, TakesOnlyTheKnownKindsWithAUsableToken) {
  struct Case {
    const char* name;
    MeetingCarrier carrier;
    std::string body;
    // Empty when the reader must refuse the body.
    std::optional<MeetingFrameKind> kind;
  };
  // The longest token that is still taken; the case after it adds one more byte and must fail.
  const std::string t128(128, 'a');
  const std::vector<Case> cases = {
      {"join", MeetingCarrier::Team, R"({"kind":"join","token":"tok"})", MeetingFrameKind::Join},
      {"key frame", MeetingCarrier::Call, R"({"kind":"key","token":"tok","emk":"AAAA","idx":2})", MeetingFrameKind::Key},
      {"rotate", MeetingCarrier::Team, R"({"token":"tok","kind":"rotate"})", MeetingFrameKind::Rotate},
      {"leave", MeetingCarrier::Call, R"({"kind":"leave","token":"tok"})", MeetingFrameKind::Leave},
      {"end", MeetingCarrier::Team, R"({"kind":"end","token":"tok"})", MeetingFrameKind::End},
      {"full", MeetingCarrier::Team, R"({"kind":"full","token":"tok"})", MeetingFrameKind::Full},
      {"members", MeetingCarrier::Call, R"({"kind":"members","token":"tok","members":[{"idx":1,"key":"ab"}]})",
       MeetingFrameKind::Members},
      {"decline on a call", MeetingCarrier::Call, R"({"kind":"decline","token":"tok"})", MeetingFrameKind::Decline},
      {"decline on a team", MeetingCarrier::Team, R"({"kind":"decline","token":"tok"})", std::nullopt},
      {"capital kind", MeetingCarrier::Team, R"({"kind":"JOIN","token":"tok"})", std::nullopt},
      {"unknown kind", MeetingCarrier::Team, R"({"kind":"wave","token":"tok"})", std::nullopt},
      {"kind not a string", MeetingCarrier::Team, R"({"kind":1,"token":"tok"})", std::nullopt},
      {"token of 128 bytes", MeetingCarrier::Team, R"({"kind":"join","token":")" + t128 + "\"}", MeetingFrameKind::Join},
      {"token of 129 bytes", MeetingCarrier::Team, R"({"kind":"join","token":")" + t128 + "a\"}", std::nullopt},
      {"empty token", MeetingCarrier::Team, R"({"kind":"join","token":""})", std::nullopt},
      {"token a number", MeetingCarrier::Team, R"({"kind":"join","token":5})", std::nullopt},
      {"no token", MeetingCarrier::Team, R"({"kind":"join"})", std::nullopt},
      {"not an object", MeetingCarrier::Team, R"(["join","tok"])", std::nullopt},
      {"not JSON", MeetingCarrier::Team, R"({"kind":"join","token":"tok")", std::nullopt},
      {"4,096 bytes", MeetingCarrier::Team, padded_frame(4'096), MeetingFrameKind::End},
      {"4,097 bytes", MeetingCarrier::Team, padded_frame(4'097), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto frame = read_meeting_frame(c.carrier, c.body);
    // Must be an assertion that stops the test: if a frame came back where none is expected, the
    // dereference of the empty kind below would be undefined.
    ASSERT_EQ(frame.has_value(), c.kind.has_value());
    if (frame) {
      EXPECT_EQ(frame->kind, *c.kind);
    }
  }
}

// The handlers read a key frame's members from what the reader kept, so the
// meeting key must not be among them, at the top or further down.
TEST(MeetingFrameReader, KeepsTheMembersButNeverTheMeetingKey) {
  const std::string body =
      R"({"kind":"key","token":"tok","idx":3,"epoch":7,"emk":"AAAA","g":2,"extra":{"emk":"BBBB","kept":1}})";
  const auto frame = read_meeting_frame(MeetingCarrier::Call, body);
  ASSERT_TRUE(frame);
  // Compared as parsed JSON, so key order does not matter. Unknown members such as "extra" have to
  // survive, losing only their own "emk".
  EXPECT_EQ(frame->fields, nlohmann::json::parse(R"({"kind":"key","token":"tok","idx":3,"epoch":7,"g":2,
                                                     "extra":{"kept":1}})"));
  // Searching the written text catches the name at whatever depth it might remain.
  EXPECT_EQ(frame->fields.dump().find("emk"), std::string::npos);
}

TEST(MeetingFrameReader, GroupCallStartedClampsItsCount) {
  // The count is held between 2 and 9, and a missing, negative or non-integer value falls back to
  // 2. Even 5.0 counts as non-integer. The last case is the largest unsigned 64-bit number: read
  // as signed it would be -1 and give 2, not 9.
  const std::pair<std::string, std::uint32_t> cases[] = {
      {"", 2}, {R"(,"count":1)", 2}, {R"(,"count":20)", 9}, {R"(,"count":5)", 5},
      {R"(,"count":"5")", 2}, {R"(,"count":5.0)", 2}, {R"(,"count":-3)", 2}, {R"(,"count":18446744073709551615)", 9},
  };
  for (const auto& [extra, count] : cases) {
    const auto frame = read_meeting_frame(MeetingCarrier::Call, R"({"kind":"started","token":"t","video":false)" + extra + "}");
    ASSERT_TRUE(frame) << extra;
    const auto& started = std::get<CallStarted>(frame->started);
    EXPECT_EQ(started.count, count) << extra;
    EXPECT_EQ(started.video, false);
  }
  // A video member of the wrong type does not cost the frame; the flag is just left unset, which
  // differs from false.
  const auto no_video = read_meeting_frame(MeetingCarrier::Call, R"({"kind":"started","token":"t","video":"yes"})");
  ASSERT_TRUE(no_video);
  EXPECT_EQ(std::get<CallStarted>(no_video->started).video, std::nullopt);
}

// A host may send a title of about 4 KB; nothing past 140 characters is kept,
// and a character is never split.
TEST(MeetingFrameReader, TeamStartedKeepsAtMost140Characters) {
  std::string title;
  for (int i = 0; i < 1'000; ++i) title += "\xc3\xa9";  // é, two bytes each
  const auto frame = read_meeting_frame(MeetingCarrier::Team,
                                        R"({"kind":"started","token":"t","channel":"0123456789abcdef","title":")" + title + "\"}");
  ASSERT_TRUE(frame);
  const auto& started = std::get<TeamStarted>(frame->started);
  // 140 characters of two bytes each make 280 bytes, so a cut that counted bytes would keep only
  // 70 of them.
  EXPECT_EQ(started.title, title.substr(0, 280));
  EXPECT_EQ(started.channel, "0123456789abcdef");

  const auto short_title = read_meeting_frame(MeetingCarrier::Team, R"({"kind":"started","token":"t","title":"Daily"})");
  ASSERT_TRUE(short_title);
  EXPECT_EQ(std::get<TeamStarted>(short_title->started).title, "Daily");
  // One character over the limit in plain ASCII, where bytes and characters agree.
  EXPECT_EQ(cut_meeting_title(std::string(141, 'a')), std::string(140, 'a'));
}

TEST(MeetingFrameWriter, SortedKeysAndTheTitleCut) {
  EXPECT_EQ(write_team_started("tok", std::string(200, 'T'), "chan"),
            R"({"channel":"chan","kind":"started","title":")" + std::string(140, 'T') + R"(","token":"tok"})");
  // The byte 0xff cannot occur in UTF-8, so there is no valid JSON text for this title and the
  // writer returns nothing.
  EXPECT_EQ(write_team_started("tok", "\xff", "chan"), std::nullopt);
  EXPECT_EQ(write_call_started("tok", true, 4), R"({"count":4,"kind":"started","token":"tok","video":true})");
  EXPECT_EQ(write_plain_meeting_frame(MeetingFrameKind::Decline, "tok"), R"({"kind":"decline","token":"tok"})");
  // Decline is left out of the round trip because the reader refuses it on a team carrier.
  for (auto kind : {MeetingFrameKind::Join, MeetingFrameKind::Leave, MeetingFrameKind::End, MeetingFrameKind::Full}) {
    const auto back = read_meeting_frame(MeetingCarrier::Team, write_plain_meeting_frame(kind, "tok"));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->kind, kind);
  }
}

}  // namespace
}  // namespace qen::engine
