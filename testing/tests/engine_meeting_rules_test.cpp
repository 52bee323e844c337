// The rules of who may start, join and take a meeting, over three engines on
// the server double's mailbox and meeting service: what stops a call from
// being created; the keys a member does not take from its host; the joiners
// a host turns away; declining an invitation; and the host's poll of the
// service's queue (each signal taken once, a queue position that cannot
// wrap, guests who come back, and how often a failing poll is logged).
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "corvane/base64.hpp"
#include "corvane/log.hpp"
#include "qen/engine/engine/meetings/meetings.hpp"
#include "qen/test_support/engine_group.hpp"

namespace qen::testing {
namespace {

using namespace std::chrono_literals;
using engine::testing::EngineGroup;
using engine::testing::EventLog;
using engine::testing::StillWall;
using engine::testing::wait_until;
namespace meetings = engine::meetings;

constexpr std::size_t kHostIdx = 0, kBobIdx = 1, kCarolIdx = 2;

std::string guest_slot_in_link(const std::string& link) {
  const std::size_t at = link.find("&slot=");
  if (at == std::string::npos) return {};
  return link.substr(at + 6, link.find('&', at + 6) - at - 6);
}

std::size_t log_lines_with(const corvane::log::ScopedCapture& log, std::string_view text) {
  std::size_t n = 0;
  for (const std::string& line : log.lines()) n += line.find(text) != std::string::npos;
  return n;
}

class MeetingRulesTest : public ::testing::Test {
 public:
  MeetingRulesTest() {
    // Set before any meeting runs: the poll tasks call it from the engine's threads.
    group.transport->on_meeting_answer = [this](std::string_view request) {
      if (request.starts_with("POST /api/group/sfu-ticket ")) ++ticket_requests;
    };
  }

  std::expected<nlohmann::json, engine::EngineError> start_call(std::vector<std::size_t> invited) {
    std::vector<std::string> ids;
    for (std::size_t i : invited) ids.push_back(group.contacts[kHostIdx][i].contact_id);
    return group.run(meetings::start_group_call(group.shared(kHostIdx), std::move(ids), true));
  }

  // Alice calls Bob and Carol; Bob learns of it. The call's token.
  std::string call_bob_and_carol() {
    EventLog bob_log(group.engine(kBobIdx));
    auto joined = start_call({kBobIdx, kCarolIdx});
    EXPECT_TRUE(joined) << (joined ? "" : joined.error().text());
    if (!joined) return {};
    group.deliver(kHostIdx, {kBobIdx, kCarolIdx});
    EXPECT_TRUE(bob_log.wait_call("group_call_invite"));
    return (*joined)["token"];
  }

  std::string group_of(const std::string& token) {
    auto meeting = group.engine(kHostIdx).meetings.hosted_meeting_copy(token);
    return meeting ? std::get<engine::GroupCallScope>(meeting->scope).group : std::string();
  }

  // A meeting frame as the session code hands it to `to`, sent by `from`.
  void frame_to(std::size_t to, std::size_t from, std::string group_id, const nlohmann::json& body,
                std::string name = "Bob") {
    group.run(meetings::handle_meeting_frame(group.shared(to), {{"source", "contacts"},
                                                                {"group", std::move(group_id)},
                                                                {"from", group.key_of(from)},
                                                                {"name", std::move(name)},
                                                                {"body", body.dump()}}));
  }

  // How the host holds Bob.
  void set_bob_at_host(const std::function<void(engine::StoredContact&)>& change) {
    group.people[kHostIdx]->change([&](engine::StoreBatch& b) {
      change(*engine::find_contact_for_change(b.state, group.contacts[kHostIdx][kBobIdx].contact_id));
      return 0;
    });
  }

  // A guest slot's link handed out; its number.
  std::uint8_t guest_slot(const std::string& token) {
    auto access = meetings::meeting_guest_access(group.engine(kHostIdx), token);
    EXPECT_TRUE(access) << (access ? "" : access.error().text());
    return access ? static_cast<std::uint8_t>(std::stoi(guest_slot_in_link(access->url))) : 0;
  }

  StillWall wall;
  corvane::ScopedClockOverride still{wall};
  EngineGroup group{3};
  std::atomic<std::size_t> ticket_requests{0};
};

TEST_F(MeetingRulesTest, ACallIsNotCreatedWhenSomethingStopsIt) {
  // Nine more contacts than a call has room for.
  std::vector<std::string> nine;
  for (std::uint8_t i = 0; i < 9; ++i) {
    engine::testing::PeerKeys keys(static_cast<std::uint8_t>(0x90 + i), corvane::now_ms());
    const auto contact = group.people[kHostIdx]->add_contact_without_session(keys, corvane::now_ms());
    group.people[kHostIdx]->change([&](engine::StoreBatch& b) {
      engine::find_contact_for_change(b.state, contact.contact_id)->group_calls = true;
      return 0;
    });
    nine.push_back(contact.contact_id);
  }
  auto& faults = group.meetings->faults();
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::function<std::expected<nlohmann::json, engine::EngineError>()> start;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"nobody chosen", [] {}, [&] { return start_call({}); }, "choose at least one contact"},
      {"nine chosen",
       [] {},
       [&] { return group.run(meetings::start_group_call(group.shared(kHostIdx), nine, true)); },
       "a group call has room for 9 people, you included"},
      {"an app that cannot join group calls",
       [&] { set_bob_at_host([](engine::StoredContact& c) { c.group_calls = false; }); },
       [&] { return start_call({kCarolIdx, kBobIdx}); }, "Bob's app cannot join group calls yet"},
      {"a server without this form of calls", [&] { faults.no_v2 = true; }, [&] { return start_call({kBobIdx}); },
       "The server can't set up this call in the current form right now. Try again later."},
      {"tickets announced but none for this device",
       [&] {
         faults.no_host_ticket = true;
         faults.no_tickets = true;
       },
       [&] { return start_call({kBobIdx}); },
       "the meeting service announced admission tickets but sent none for this device"},
  };
  corvane::log::ScopedCapture log;
  for (const Case& c : cases) {
    c.arrange();
    auto started = c.start();
    ASSERT_FALSE(started) << c.what;
    EXPECT_EQ(started.error().text(), c.refusal) << c.what;
    set_bob_at_host([](engine::StoredContact& c) { c.group_calls = true; });
    faults.no_v2 = false;
    faults.no_host_ticket = false;
    faults.no_tickets = false;
  }
  EXPECT_TRUE(log.contains("the server has no group calls v2: the call is not started (no v1 call is asked for)"));

  // A contact listed twice counts once; the host's missing ticket is asked for once.
  faults.no_host_ticket = true;
  const std::size_t asked = ticket_requests;
  auto twice = start_call({kBobIdx, kBobIdx});
  ASSERT_TRUE(twice) << twice.error().text();
  const auto hosted = group.engine(kHostIdx).meetings.hosted_meeting_copy((*twice)["token"].get<std::string>());
  ASSERT_TRUE(hosted);
  EXPECT_EQ(std::get<engine::GroupCallScope>(hosted->scope).invited.size(), 1u);
  EXPECT_TRUE(twice->contains("sfu_ticket"));
  EXPECT_EQ(ticket_requests - asked, 1u);
}

// A member takes a key only when it asked this host for one in time, and
// only in the form of call it can take part in.
TEST_F(MeetingRulesTest, AMemberTakesOnlyAKeyItAskedForAndCanUse) {
  const std::string token = call_bob_and_carol();
  ASSERT_FALSE(token.empty());
  const std::string ticket = std::to_string(corvane::now_ms() / 1000 + 3'600) + "." + std::string(64, 'a');
  auto key_frame = [&](nlohmann::json extra) {
    nlohmann::json body = {{"kind", "key"}, {"token", token},  {"idx", 1},         {"epoch", 0},
                           {"g", 2},        {"video", true},   {"emk", corvane::encode_base64(corvane::Bytes(32, 5))}};
    for (auto& [k, v] : extra.items()) {
      if (v.is_null()) body.erase(k);
      else body[k] = v;
    }
    return body;
  };
  const std::uint32_t own_caps = group.people[kBobIdx]->read([](engine::Store& s) { return s.state().proofs.own_caps; });
  auto set_own_caps = [&](std::uint32_t caps) {
    group.people[kBobIdx]->change([&](engine::StoreBatch& b) {
      b.state.proofs.own_caps = caps;
      return 0;
    });
  };
  struct Case {
    const char* what;
    nlohmann::json extra;
    std::function<void()> arrange;
    std::string notice;    // empty: none
    std::string log_line;  // empty: none asked for
    bool joined;
    bool with_ticket;
  };
  const std::vector<Case> cases = {
      {"a key of an older form of call", {{"g", 1}}, [] {}, std::string(meetings::meeting_text::kOlderCallForm),
       "meeting: a key of a v1 call; not joined (this app holds v2 calls only)", false, false},
      {"a key without its form", {{"g", nullptr}}, [] {}, std::string(meetings::meeting_text::kOlderCallForm), "",
       false, false},
      {"a frame format it does not know", {{"fv", 3}}, [] {}, std::string(meetings::meeting_text::kCallFormat),
       "meeting: a key in a call frame format this app does not speak; not joined", false, false},
      {"frame format 2 on an app without it", {{"fv", 2}},
       [&] { set_own_caps(own_caps & ~std::uint32_t{0x200}); }, std::string(meetings::meeting_text::kCallFormat), "",
       false, false},
      {"a join asked for too long ago", {{"fv", 2}}, [&] { wall.advance_ms(meetings::kPendingJoinMs + 1); }, "",
       "meeting: a key nobody here asked for; ignored", false, false},
      {"a ticket of the wrong form", {{"fv", 2}, {"sfu_ticket", "not-a-ticket"}}, [] {}, "",
       "meeting: a malformed admission ticket in a key frame; dropped", true, false},
      {"a key it can use", {{"fv", 2}, {"sfu_ticket", ticket}}, [] {}, "", "", true, true},
  };
  EventLog bob_log(group.engine(kBobIdx));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(group.run(meetings::join_meeting(group.shared(kBobIdx), token)));
    c.arrange();
    corvane::log::ScopedCapture log;
    const std::size_t notices = bob_log.notices().size();
    const std::size_t joined = bob_log.calls_of("meeting_joined").size();
    frame_to(kBobIdx, kHostIdx, "", key_frame(c.extra));
    set_own_caps(own_caps);
    const auto seen = bob_log.notices();
    if (c.notice.empty()) {
      EXPECT_EQ(seen.size(), notices);
    } else {
      ASSERT_EQ(seen.size(), notices + 1);
      EXPECT_EQ(seen.back(), c.notice);
    }
    if (!c.log_line.empty()) {
      EXPECT_TRUE(log.contains(c.log_line)) << ::testing::PrintToString(log.lines());
    }
    ASSERT_EQ(bob_log.calls_of("meeting_joined").size(), joined + (c.joined ? 1 : 0));
    EXPECT_EQ(group.engine(kBobIdx).meetings.find_key_holder(token).has_value(), c.joined);
    EXPECT_EQ(group.people[kBobIdx]->read([](engine::Store& s) { return s.state().in_meeting; }), c.joined);
    if (c.joined) {
      const nlohmann::json taken = bob_log.calls_of("meeting_joined").back();
      EXPECT_EQ(taken["fv"], 2);
      EXPECT_EQ(taken.contains("sfu_ticket"), c.with_ticket);
      EXPECT_EQ(taken["emk"], corvane::encode_base64(corvane::Bytes(32, 5)));
      (void)group.run(meetings::leave_meeting(group.shared(kBobIdx), token));
    }
  }
}

// In a call with the admission check and frame format 2, a joiner whose app
// cannot take either is sent "full" and the host is told why.
TEST_F(MeetingRulesTest, TheHostTurnsAwayAJoinerWhoseAppCannotTakeTheCall) {
  const std::string token = call_bob_and_carol();
  ASSERT_FALSE(token.empty());
  const std::string group_id = group_of(token);
  EventLog host_log(group.engine(kHostIdx));
  EventLog bob_log(group.engine(kBobIdx));
  struct Case {
    const char* what;
    std::uint32_t caps_removed;
    std::string name;
    std::string notice;
  };
  const Case cases[] = {
      {"no admission check", 0x40, "Bob",
       "Bob's app is too old for this call's admission check. End the call and start it again to let them in."},
      {"no frame format 2", 0x200, "Bob", "Bob's app is too old for this call"},
      {"no frame format 2, no name", 0x200, "", "A member's app is too old for this call"},
  };
  for (const Case& c : cases) {
    set_bob_at_host([&](engine::StoredContact& contact) { contact.caps = engine::kAnnouncedCaps & ~c.caps_removed; });
    const std::size_t before = host_log.calls_of("meeting_notice").size();
    frame_to(kHostIdx, kBobIdx, group_id, {{"kind", "join"}, {"token", token}}, c.name);
    const auto notices = host_log.calls_of("meeting_notice");
    ASSERT_EQ(notices.size(), before + 1) << c.what;
    EXPECT_EQ(notices.back()["text"], c.notice) << c.what;
    EXPECT_TRUE(host_log.calls_of("meeting_participant").empty()) << c.what;
    const auto meeting = group.engine(kHostIdx).meetings.hosted_meeting_copy(token);
    ASSERT_TRUE(meeting);
    for (const auto& slot : meeting->members) EXPECT_TRUE(slot.occupant.is_free()) << c.what << " " << int(slot.slot);
  }
  group.deliver(kHostIdx, {kBobIdx});
  EXPECT_TRUE(bob_log.wait_call("meeting_full")) << "Bob's app learns it was turned away";
  EXPECT_TRUE(bob_log.calls_of("meeting_joined").empty());
}

TEST_F(MeetingRulesTest, ADeclineReachesTheHostOfAGroupCallOnly) {
  const std::string token = call_bob_and_carol();
  ASSERT_FALSE(token.empty());
  EventLog host_log(group.engine(kHostIdx));
  ASSERT_TRUE(group.run(meetings::decline_group_call(group.engine(kBobIdx), token)));
  EXPECT_FALSE(group.engine(kBobIdx).meetings.find_announcement(token));
  group.deliver(kBobIdx, {kHostIdx});
  const auto declined = host_log.wait_call("group_call_declined");
  ASSERT_TRUE(declined);
  EXPECT_EQ((*declined)["token"], token);
  auto again = group.run(meetings::decline_group_call(group.engine(kBobIdx), token));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "call not found");

  // A team meeting is only forgotten: its host, a member Bob could write
  // to, is not told.
  auto team = group.form_team(kHostIdx, {kBobIdx}, "Crew");
  ASSERT_TRUE(team) << team.error();
  EventLog bob_log(group.engine(kBobIdx));
  auto meeting = group.run(meetings::start_meeting(group.shared(kHostIdx), team->id, team->channel, false));
  ASSERT_TRUE(meeting) << meeting.error().text();
  const std::string in_team = (*meeting)["token"];
  group.deliver(kHostIdx, {kBobIdx});
  ASSERT_TRUE(bob_log.wait_call("meeting_started"));
  const std::size_t queued = group.people[kBobIdx]->pending().size();
  ASSERT_TRUE(group.run(meetings::decline_group_call(group.engine(kBobIdx), in_team)));
  EXPECT_FALSE(group.engine(kBobIdx).meetings.find_announcement(in_team));
  EXPECT_EQ(group.people[kBobIdx]->pending().size(), queued) << "nothing was queued for the host";
}

// The host's place in the service's queue: a signal at or before it is not
// taken again, even from a service that sends it again, and an answer that
// would number past the last position is not read at all.
TEST_F(MeetingRulesTest, TheHostsPollTakesEachQueuedSignalOnce) {
  const std::string token = call_bob_and_carol();
  ASSERT_FALSE(token.empty());
  EventLog host_log(group.engine(kHostIdx));
  const std::uint8_t at_5 = guest_slot(token), at_6 = guest_slot(token), at_7 = guest_slot(token);
  auto& faults = group.meetings->faults();
  faults.ignore_ack = true;
  // Signals are queued while a failed poll waits out its pause, so the next
  // poll is the first to see them, and sees all of them.
  const auto queue = [&](const std::string& of, std::uint64_t first_seq, std::initializer_list<std::uint8_t> slots,
                         const std::function<void()>& before = {}) {
    faults.polls_fail = true;
    const std::size_t polled = group.meetings->polls(of);
    ASSERT_TRUE(wait_until([&] { return group.meetings->polls(of) > polled; }));
    if (before) before();
    group.meetings->number_next_signal(of, first_seq);
    for (std::uint8_t slot : slots) group.meetings->guest_presence(of, slot, "member_joined");
    faults.polls_fail = false;
  };
  queue(token, 5, {at_5, at_6, at_7}, [&] {
    group.engine(kHostIdx).meetings.with_hosted(token, [](engine::HostedMeeting* m) { m->signal_ack = 6; });
  });
  ASSERT_TRUE(host_log.wait_call("meeting_participant", [&](const nlohmann::json& p) { return p["idx"] == at_7; }));
  const std::size_t polls = group.meetings->polls(token);
  ASSERT_TRUE(wait_until([&] { return group.meetings->polls(token) >= polls + 2; }));
  EXPECT_EQ(host_log.calls_of("meeting_participant").size(), 1u) << "only the signal after the place kept";
  EXPECT_EQ(group.engine(kHostIdx).meetings.hosted_meeting_copy(token)->signal_ack, 7u);
  EXPECT_EQ(group.meetings->deliveries(token).size(), 1u);

  // A service that sends the same signals again keeps the poll busy: the
  // first call ends before a second one, whose queue is numbered up to the
  // last position and past it.
  ASSERT_TRUE(group.run(meetings::leave_meeting(group.shared(kHostIdx), token)));
  auto second = start_call({kBobIdx});
  ASSERT_TRUE(second) << second.error().text();
  const std::string other = (*second)["token"];
  const std::uint8_t a = guest_slot(other), b = guest_slot(other), c = guest_slot(other);
  queue(other, std::numeric_limits<std::uint64_t>::max() - 1, {a, b, c});
  const std::size_t other_polls = group.meetings->polls(other);
  ASSERT_TRUE(wait_until([&] { return group.meetings->polls(other) >= other_polls + 2; }));
  EXPECT_EQ(host_log.calls_of("meeting_participant").size(), 1u) << "nothing of the unreadable answer was taken";
  EXPECT_FALSE(group.engine(kHostIdx).meetings.hosted_meeting_copy(other)->signal_ack.has_value())
      << "the place kept never wraps back to the start";
}

// A guest who comes back without the key is admitted like a newcomer, under
// a fresh key; one who comes back holding the current key gets it at once.
TEST_F(MeetingRulesTest, AGuestWhoComesBackGetsTheKeyItLacks) {
  const std::string token = call_bob_and_carol();
  ASSERT_FALSE(token.empty());
  EventLog host_log(group.engine(kHostIdx));
  const std::uint8_t slot = guest_slot(token);
  auto epoch = [&] { return group.engine(kHostIdx).meetings.hosted_meeting_copy(token)->epoch; };
  struct Case {
    const char* what;
    std::uint16_t epoch_after;
  };
  const Case cases[] = {{"back without a key", 1}, {"back with the current key", 1}};
  for (const Case& c : cases) {
    const std::size_t handed = group.meetings->deliveries(token).size();
    const std::size_t shown = host_log.calls_of("meeting_participant").size();
    group.meetings->guest_presence(token, slot, "member_rejoined");
    ASSERT_TRUE(wait_until([&] { return group.meetings->deliveries(token).size() == handed + 1; })) << c.what;
    ASSERT_TRUE(wait_until([&] { return host_log.calls_of("meeting_participant").size() == shown + 1; })) << c.what;
    EXPECT_EQ(host_log.calls_of("meeting_participant").back()["joined"], true) << c.what;
    EXPECT_EQ(epoch(), c.epoch_after) << c.what;
    const auto meeting = group.engine(kHostIdx).meetings.hosted_meeting_copy(token);
    EXPECT_EQ(meeting->slot(slot)->delivered_epoch, c.epoch_after) << c.what;
  }
  EXPECT_EQ(host_log.calls_of("meeting_rotate").size(), 1u);
}

// A poll that keeps failing is retried each second, and only its first
// failure and every 30th are logged.
TEST_F(MeetingRulesTest, AFailingPollIsLoggedAtItsFirstAndEveryThirtiethFailure) {
  corvane::ScopedSteadyStepping steady;
  corvane::log::ScopedCapture log;
  group.meetings->faults().polls_fail = true;
  auto started = start_call({kBobIdx});
  ASSERT_TRUE(started) << started.error().text();
  const std::string token = (*started)["token"];
  const std::string line = "meeting poll failed: the meeting service refused: busy";
  for (std::size_t failed = 1; failed <= 61; ++failed) {
    ASSERT_TRUE(wait_until([&] { return group.meetings->polls(token) >= failed; })) << failed;
    const std::size_t logged = failed / 30 + 1;
    if (failed == 1 || failed % 30 == 0) {
      ASSERT_TRUE(wait_until([&] { return log_lines_with(log, line) == logged; }, 5s)) << failed;
    }
    EXPECT_EQ(log_lines_with(log, line), logged) << "after " << failed << " failed polls";
    EXPECT_EQ(group.meetings->polls(token), failed) << "one poll a second";
    steady.advance(1s);
  }
  group.meetings->faults().polls_fail = false;
  ASSERT_TRUE(group.run(meetings::leave_meeting(group.shared(kHostIdx), token)));
}

}  // namespace
}  // namespace qen::testing
