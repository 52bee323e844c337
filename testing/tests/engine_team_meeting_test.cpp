// Four engines over the server double's mailbox and meeting service, three of
// them a team (Alice owns it, Bob and Carol are members) and Dave invited to
// it but never answering. A meeting in the team's channel travels as team
// frames only: the members are told of it and join, a leave rotates the key
// to those still there, and the host's end reaches every member. What only
// holds the team, or only belongs to it without hosting, is refused.
//
// The wall clock stands still unless a test moves it, so which joiner causes
// a rotation and which takes the key being delivered is fixed by the test.
#include <gtest/gtest.h>

#include <algorithm>

#include "corvane/base64.hpp"
#include "corvane/log.hpp"
#include "qen/engine/engine/meetings/meetings.hpp"
#include "qen/test_support/engine_group.hpp"

// A namespace of its own: its profile indices share names with other test files.
namespace qen::testing::team_meeting {
namespace {

using engine::testing::EngineGroup;
using engine::testing::EventLog;
using engine::testing::StillWall;
using engine::testing::wait_until;
namespace meetings = engine::meetings;

constexpr std::size_t kAlice = 0, kBob = 1, kCarol = 2, kDave = 3;

// Three bytes a character: a title measured in bytes would be cut short.
const std::string kTeamName = [] {
  std::string name;
  for (int i = 0; i < 64; ++i) name += "\u20ac";
  return name;
}();

corvane::SecretBytes frame_of(const nlohmann::json& frame) {
  const std::string text = frame.dump();
  return corvane::SecretBytes(corvane::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

class EngineTeamMeetingTest : public ::testing::Test {
 public:
  void SetUp() override {
    auto formed = group.form_team(kAlice, {kBob, kCarol}, kTeamName, {kDave});
    ASSERT_TRUE(formed) << formed.error();
    team = *formed;
    ASSERT_FALSE(team.channel.empty());
  }

  // Meeting frames `from` has queued for `to` and not yet sent.
  std::size_t meet_copies(std::size_t from, std::size_t to) {
    const auto rows = group.people[from]->pending();
    return static_cast<std::size_t>(std::count_if(rows.begin(), rows.end(), [&](const engine::StoredMessage& m) {
      return m.conversation_id == group.contacts[from][to].conversation_id && m.copy_of == "ctl:meet";
    }));
  }

  // A frame `from` sends to `to` on the team's carrier, as its meeting code would.
  std::size_t send_team_frame(std::size_t from, std::size_t to, const nlohmann::json& frame) {
    auto sent = group.run(meetings::send_meeting_control(
        group.engine(from), engine::TeamMeetingScope{team.id, team.channel}, {group.key_of(to)}, frame_of(frame)));
    EXPECT_TRUE(sent) << (sent ? "" : sent.error().text());
    return sent.value_or(0);
  }

  StillWall wall;
  corvane::ScopedClockOverride still{wall};
  EngineGroup group{4};
  EngineGroup::FormedTeam team;
};

// A teammate this member holds no contact for is named on its tile as the
// team view names it; a list that comes from anyone but the host is not taken.
TEST_F(EngineTeamMeetingTest, MembersListNamesATeammateAsTheTeamViewDoesAndOnlyTheHostsCounts) {
  EventLog carol_log(group.engine(kCarol));
  auto started = group.run(meetings::start_meeting(group.shared(kAlice), team.id, team.channel, false));
  ASSERT_TRUE(started) << started.error().text();
  const std::string token = (*started)["token"];
  group.deliver(kAlice, {kBob, kCarol});
  ASSERT_TRUE(carol_log.wait_call("meeting_started"));
  auto carol = group.join_through(kCarol, kAlice, token);
  ASSERT_TRUE(carol) << carol.error();
  const std::string stranger(64, 'e');
  const auto list = [&](int slot) {
    return nlohmann::json{{"kind", "members"}, {"token", token}, {"members", {{{"idx", slot}, {"key", stranger}}}}};
  };
  const auto named = [&](int slot) {
    std::optional<nlohmann::json> last;
    for (const auto& p : carol_log.calls_of("meeting_participant"))
      if (p["idx"] == slot) last = p;
    return last && (*last)["joined"] == true ? (*last)["name"].get<std::string>() : std::string();
  };

  EXPECT_EQ(send_team_frame(kBob, kCarol, list(5)), 1u);
  group.deliver(kBob, {kCarol});
  EXPECT_EQ(send_team_frame(kAlice, kCarol, list(4)), 1u);
  ASSERT_TRUE(wait_until([&] {
    group.deliver(kAlice, {kCarol});
    return !named(4).empty();
  }));
  EXPECT_EQ(named(4).rfind("Member eeee", 0), 0u) << named(4);
  EXPECT_EQ(named(0), "Alice");
  // Bob's list came first, so it was handled by the time the host's was.
  for (const auto& p : carol_log.calls_of("meeting_participant")) {
    if (p["idx"] == 5) {
      EXPECT_EQ(p["joined"], false) << "Bob is no host of this meeting";
    }
  }
}

TEST_F(EngineTeamMeetingTest, ChannelMeetingIsAnnouncedJoinedRotatedOnALeaveAndEndedForTheTeam) {
  EventLog alice_log(group.engine(kAlice));
  EventLog bob_log(group.engine(kBob));
  EventLog carol_log(group.engine(kCarol));
  const std::string title = kTeamName + " \u00b7 General";

  auto started = group.run(meetings::start_meeting(group.shared(kAlice), team.id, team.channel, false));
  ASSERT_TRUE(started) << started.error().text();
  const std::string token = (*started)["token"];
  EXPECT_EQ((*started)["role"], "host");
  EXPECT_EQ((*started)["team"], team.id);
  EXPECT_EQ((*started)["channel"], team.channel);
  EXPECT_EQ((*started)["group_call"], false);
  EXPECT_EQ((*started)["title"], title);
  EXPECT_EQ((*started)["admission"], "ticket") << "both members take the admission check";
  EXPECT_EQ(meet_copies(kAlice, kBob), 1u);
  EXPECT_EQ(meet_copies(kAlice, kCarol), 1u);
  EXPECT_EQ(meet_copies(kAlice, kDave), 0u) << "only invited: no member to tell";
  group.deliver(kAlice, {kBob, kCarol, kDave});
  for (EventLog* log : {&bob_log, &carol_log}) {
    const auto seen = log->wait_call("meeting_started");
    ASSERT_TRUE(seen);
    EXPECT_EQ(*seen, (nlohmann::json{{"kind", "meeting_started"},
                                     {"token", token},
                                     {"team", team.id},
                                     {"channel", team.channel},
                                     {"title", title},
                                     {"host", "Alice"}}));
  }

  // Bob comes first: the key in use before anyone came is replaced for him.
  auto bob = group.join_through(kBob, kAlice, token);
  ASSERT_TRUE(bob) << bob.error();
  EXPECT_EQ((*bob)["role"], "member");
  EXPECT_EQ((*bob)["team"], team.id);
  EXPECT_EQ((*bob)["channel"], team.channel);
  EXPECT_EQ((*bob)["group_call"], false);
  EXPECT_EQ((*bob)["title"], title);
  EXPECT_EQ((*bob)["video"], false);
  EXPECT_EQ((*bob)["idx"], 1);
  EXPECT_EQ((*bob)["epoch"], 1);
  EXPECT_NE((*bob)["emk"], (*started)["emk"]);
  EXPECT_TRUE(bob->contains("sfu_ticket"));
  const auto first_rotation = alice_log.wait_call("meeting_rotate");
  ASSERT_TRUE(first_rotation);
  EXPECT_EQ((*first_rotation)["emk"], (*bob)["emk"]);

  // Dave holds the team and asks in on its carrier; only a member's frame
  // reaches the meeting code, so Carol, who asks next, takes the next slot.
  EXPECT_EQ(send_team_frame(kDave, kAlice, {{"kind", "join"}, {"token", token}}), 1u);
  group.deliver(kDave, {kAlice});
  auto carol = group.join_through(kCarol, kAlice, token);
  ASSERT_TRUE(carol) << carol.error();
  EXPECT_EQ((*carol)["idx"], 2);
  EXPECT_EQ((*carol)["epoch"], 1) << "the rotation for Bob is still being delivered";
  EXPECT_EQ((*carol)["emk"], (*bob)["emk"]);
  const auto hosted = group.engine(kAlice).meetings.hosted_meeting_copy(token);
  ASSERT_TRUE(hosted);
  for (const auto& slot : hosted->members) EXPECT_FALSE(slot.occupant.is_member(group.key_of(kDave))) << int(slot.slot);
  EXPECT_EQ(alice_log.calls_of("meeting_participant").size(), 2u);
  EXPECT_EQ(alice_log.calls_of("meeting_rotate").size(), 1u);

  // Bob leaves: once the spacing since the last rotation has passed, only
  // Carol is sent the new key.
  ASSERT_TRUE(group.run(meetings::leave_meeting(group.shared(kBob), token)));
  EXPECT_TRUE(bob_log.wait_call("meeting_ended"));
  wall.advance_ms(2'000);
  group.deliver(kBob, {kAlice});
  const auto left = alice_log.wait_call("meeting_participant", [](const nlohmann::json& p) { return p["joined"] == false; });
  ASSERT_TRUE(left);
  EXPECT_EQ((*left)["name"], "Bob");
  EXPECT_EQ((*left)["idx"], 1);
  ASSERT_TRUE(wait_until([&] { return alice_log.calls_of("meeting_rotate").size() == 2; }));
  const nlohmann::json rotated = alice_log.calls_of("meeting_rotate")[1];
  EXPECT_EQ(rotated["epoch"], 2);
  EXPECT_EQ(rotated["switch_in_ms"], 12'000);
  EXPECT_EQ(meet_copies(kAlice, kCarol), 2u) << "the list of who is still there, then the new key";
  EXPECT_EQ(meet_copies(kAlice, kBob), 0u) << "the leaver is sent no key";
  group.deliver(kAlice, {kCarol, kBob});
  const auto at_carol = carol_log.wait_call("meeting_rotate");
  ASSERT_TRUE(at_carol);
  EXPECT_EQ((*at_carol)["epoch"], 2);
  EXPECT_EQ((*at_carol)["emk"], rotated["emk"]);
  EXPECT_EQ((*at_carol)["active"], (nlohmann::json{2, 0}));

  // Alice ends it: every member of the team is told, Bob who left as well.
  ASSERT_TRUE(group.run(meetings::leave_meeting(group.shared(kAlice), token)));
  EXPECT_TRUE(alice_log.wait_call("meeting_ended"));
  EXPECT_FALSE(group.engine(kAlice).meetings.hosted_meeting_copy(token));
  EXPECT_TRUE(group.meetings->session_ended(token));
  EXPECT_EQ(meet_copies(kAlice, kBob), 1u);
  EXPECT_EQ(meet_copies(kAlice, kCarol), 1u);
  EXPECT_EQ(meet_copies(kAlice, kDave), 0u);
  group.deliver(kAlice, {kBob, kCarol});
  for (EventLog* log : {&bob_log, &carol_log}) {
    const auto ended = log->wait_call("meeting_ended", [&](const nlohmann::json& p) { return p["token"] == token; });
    ASSERT_TRUE(ended);
    EXPECT_EQ(*ended, (nlohmann::json{{"kind", "meeting_ended"}, {"token", token}}));
  }
  EXPECT_TRUE(wait_until([&] {
    return !group.engine(kCarol).meetings.find_key_holder(token) &&
           !group.engine(kBob).meetings.find_announcement(token) &&
           !group.engine(kCarol).meetings.find_announcement(token);
  }));
  EXPECT_TRUE(bob_log.calls_of("meeting_rotate").empty());
}

// A member who does not host a meeting cannot speak for its host: its frames
// of the host's kinds are dropped at the member who holds the key, and its
// own announcement of the same token is refused with a log.
TEST_F(EngineTeamMeetingTest, MemberWhoIsNotTheHostCannotEndRotateOrTakeOverTheMeeting) {
  EventLog carol_log(group.engine(kCarol));
  auto started = group.run(meetings::start_meeting(group.shared(kAlice), team.id, team.channel, true));
  ASSERT_TRUE(started) << started.error().text();
  const std::string token = (*started)["token"];
  group.deliver(kAlice, {kBob, kCarol});
  ASSERT_TRUE(carol_log.wait_call("meeting_started"));
  ASSERT_TRUE(group.join_through(kCarol, kAlice, token));

  struct Case {
    const char* what;
    nlohmann::json frame;
    const char* would_publish;
  };
  const std::string emk = corvane::encode_base64(corvane::Bytes(32, 7));
  const std::vector<Case> cases = {
      {"an end", {{"kind", "end"}, {"token", token}}, "meeting_ended"},
      {"a full", {{"kind", "full"}, {"token", token}}, "meeting_full"},
      {"a rotation", {{"kind", "rotate"}, {"token", token}, {"epoch", 9}, {"emk", emk}, {"g", 2}}, "meeting_rotate"},
  };
  corvane::log::ScopedCapture logs;
  for (const Case& c : cases) EXPECT_EQ(send_team_frame(kBob, kCarol, c.frame), 1u) << c.what;
  // Sent last, so once its log is there Carol has handled the others.
  EXPECT_EQ(send_team_frame(kBob, kCarol, {{"kind", "started"}, {"token", token}, {"title", "Mine"}, {"channel", team.channel}}),
            1u);
  group.deliver(kBob, {kCarol});
  ASSERT_TRUE(wait_until([&] { return logs.contains("meeting: a second host announced a known meeting; ignored"); }));
  for (const Case& c : cases) EXPECT_TRUE(carol_log.calls_of(c.would_publish).empty()) << c.what;
  EXPECT_EQ(carol_log.calls_of("meeting_started").size(), 1u) << "the takeover is not shown";
  EXPECT_EQ(group.engine(kCarol).meetings.find_key_holder(token), group.key_of(kAlice));
  const auto announced = group.engine(kCarol).meetings.find_announcement(token);
  ASSERT_TRUE(announced);
  EXPECT_EQ(announced->host, group.key_of(kAlice));
  EXPECT_EQ(announced->title, kTeamName + " \u00b7 General");
}

// Any member may start a meeting of its team; one who only holds the team,
// or does not hold it at all, may not.
TEST_F(EngineTeamMeetingTest, OnlyAnActiveMemberStartsAMeetingOfItsTeam) {
  EventLog alice_log(group.engine(kAlice));
  auto by_member = group.run(meetings::start_meeting(group.shared(kBob), team.id, team.channel, false));
  ASSERT_TRUE(by_member) << by_member.error().text();
  EXPECT_EQ(meet_copies(kBob, kAlice), 1u);
  EXPECT_EQ(meet_copies(kBob, kCarol), 1u);
  group.deliver(kBob, {kAlice});
  const auto seen = alice_log.wait_call("meeting_started");
  ASSERT_TRUE(seen);
  EXPECT_EQ((*seen)["host"], "Bob");
  EXPECT_EQ((*seen)["team"], team.id);

  auto by_invited = group.run(meetings::start_meeting(group.shared(kDave), team.id, team.channel, false));
  ASSERT_FALSE(by_invited);
  EXPECT_EQ(by_invited.error().text(), "you are not a member of this team");
  auto unknown = group.run(meetings::start_meeting(group.shared(kDave), std::string(32, 'f'), team.channel, false));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), engine::EngineError::Kind::NotFound);
  EXPECT_EQ(unknown.error().text(), "team not found");
}

}  // namespace
}  // namespace qen::testing::team_meeting
