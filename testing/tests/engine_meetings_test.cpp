// Three engines holding a group call over the server double's mailbox and
// meeting service: the host creates it, the invited join and get the key, a
// leave rotates it to those still there, a guest who opens a link is handed
// the key through the service and can read and check it from the link alone,
// and the service ending the session ends the call for everybody. Also what
// a member refuses of its host's frames, and a host's meeting that has used
// every epoch of its key.
//
// The wall clock stands still unless a test moves it, so which joiner causes
// a rotation and which takes the key being delivered is fixed by the test.
#include <gtest/gtest.h>

#include "corvane/aes_gcm.hpp"
#include "corvane/base64.hpp"
#include "corvane/crypto.hpp"
#include "corvane/log.hpp"
#include "qen/engine/engine/meetings/meetings.hpp"
#include "qen/engine/meetings/frames.hpp"
#include "qen/engine/meetings/rotation.hpp"
#include "qen/test_support/engine_group.hpp"

namespace qen::testing {
namespace {

using namespace std::chrono_literals;
using engine::testing::EngineGroup;
using engine::testing::EventLog;
using engine::testing::StillWall;
using engine::testing::wait_until;
namespace meetings = engine::meetings;

constexpr std::size_t kHost = 0, kBob = 1, kCarol = 2;

corvane::Bytes bytes_of(std::string_view s) { return corvane::Bytes(s.begin(), s.end()); }

// The fragment value `name` of a guest link.
std::string link_part(const std::string& link, std::string_view name) {
  const std::string key = "&" + std::string(name) + "=";
  std::size_t at = link.find(key);
  if (at == std::string::npos) return {};
  at += key.size();
  return link.substr(at, link.find('&', at) - at);
}

class EngineMeetingsTest : public ::testing::Test {
 public:
  // Alice starts a group call with Bob and Carol, who learn of it.
  std::string start_call_with_both() {
    EventLog bob_log(group.engine(kBob));
    auto joined = group.run(meetings::start_group_call(
        group.shared(kHost), {group.contacts[kHost][kBob].contact_id, group.contacts[kHost][kCarol].contact_id}, true));
    EXPECT_TRUE(joined) << (joined ? "" : joined.error().text());
    if (!joined) return {};
    host_joined = *joined;
    const std::string token = (*joined)["token"];
    group.deliver(kHost, {kBob, kCarol});
    EXPECT_TRUE(bob_log.wait_call("group_call_invite"));
    return token;
  }

  // `who` asks for the key and takes it; the "meeting_joined" it published.
  nlohmann::json join(std::size_t who, const std::string& token) {
    auto taken = group.join_through(who, kHost, token);
    EXPECT_TRUE(taken) << (taken ? "" : taken.error());
    return taken.value_or(nlohmann::json::object());
  }

  StillWall wall;
  corvane::ScopedClockOverride still{wall};
  EngineGroup group{3};
  nlohmann::json host_joined;
};

TEST_F(EngineMeetingsTest, GroupCallIsJoinedRotatedOnALeaveHandedToAGuestAndEndedByTheService) {
  EventLog host_log(group.engine(kHost));
  EventLog bob_log(group.engine(kBob));
  EventLog carol_log(group.engine(kCarol));

  const std::string token = start_call_with_both();
  ASSERT_EQ(token.size(), 43u);
  EXPECT_EQ(host_joined["role"], "host");
  EXPECT_EQ(host_joined["idx"], 0);
  EXPECT_EQ(host_joined["epoch"], 0);
  EXPECT_EQ(host_joined["group_call"], true);
  EXPECT_EQ(host_joined["admission"], "ticket") << "both invited take the admission check";
  EXPECT_EQ(host_joined["fv"], 2) << "every side speaks frame format 2 and the service takes it";
  EXPECT_TRUE(host_joined.contains("sfu_ticket")) << "the creation answer carried the host's ticket";
  EXPECT_EQ(host_joined["host_key"].get<std::string>().size(), 19u);
  EXPECT_TRUE(host_log.wait_call("meeting_joined")) << "the creation is published too";
  const auto invite = carol_log.wait_call("group_call_invite");
  ASSERT_TRUE(invite);
  EXPECT_EQ((*invite)["count"], 3);
  EXPECT_EQ((*invite)["contact_id"], group.contacts[kCarol][kHost].contact_id);

  // Bob comes first: the key in use before anyone came is replaced for him.
  const nlohmann::json bob = join(kBob, token);
  EXPECT_EQ(bob["role"], "member");
  EXPECT_EQ(bob["idx"], 1);
  EXPECT_EQ(bob["epoch"], 1);
  EXPECT_NE(bob["emk"], host_joined["emk"]);
  EXPECT_EQ(bob["fv"], 2);
  EXPECT_TRUE(bob.contains("sfu_ticket")) << "the host asked the service for Bob's ticket";
  const auto first_rotation = host_log.wait_call("meeting_rotate");
  ASSERT_TRUE(first_rotation);
  EXPECT_EQ((*first_rotation)["emk"], bob["emk"]) << "the host's media follows the key it handed out";

  // Carol comes while that rotation is still being delivered: she takes it.
  const nlohmann::json carol = join(kCarol, token);
  EXPECT_EQ(carol["idx"], 2);
  EXPECT_EQ(carol["epoch"], 1);
  EXPECT_EQ(carol["emk"], bob["emk"]);
  EXPECT_EQ(host_log.calls_of("meeting_rotate").size(), 1u);
  EXPECT_EQ(host_log.calls_of("meeting_participant").size(), 2u);

  // Bob leaves: once the spacing since the last rotation has passed, Carol
  // alone gets a new key, which Bob never sees.
  ASSERT_TRUE(group.run(meetings::leave_meeting(group.shared(kBob), token)));
  EXPECT_TRUE(bob_log.wait_call("meeting_ended"));
  wall.advance_ms(2'000);
  group.deliver(kBob, {kHost});
  ASSERT_TRUE(host_log.wait_call("meeting_participant", [](const nlohmann::json& p) { return p["joined"] == false; }));
  ASSERT_TRUE(wait_until([&] { return host_log.calls_of("meeting_rotate").size() == 2; }));
  const nlohmann::json rotated = host_log.calls_of("meeting_rotate")[1];
  EXPECT_EQ(rotated["epoch"], 2);
  EXPECT_EQ(rotated["switch_in_ms"], 12'000) << "a member gets it by mailbox";
  group.deliver(kHost, {kCarol, kBob});
  const auto at_carol = carol_log.wait_call("meeting_rotate");
  ASSERT_TRUE(at_carol);
  EXPECT_EQ((*at_carol)["epoch"], 2);
  EXPECT_EQ((*at_carol)["emk"], rotated["emk"]);
  EXPECT_EQ((*at_carol)["active"], (nlohmann::json{2, 0}));
  EXPECT_EQ((*at_carol)["switch_in_ms"], 12'000);
  EXPECT_TRUE(bob_log.calls_of("meeting_rotate").empty());

  // A guest opens a link; the host's poll hands them the current key.
  auto access = meetings::meeting_guest_access(group.engine(kHost), token);
  ASSERT_TRUE(access) << access.error().text();
  EXPECT_EQ(link_part(access->url, "slot"), "3") << "slot 1 keeps Bob's unexpired ticket, slot 2 is Carol's";
  EXPECT_TRUE(access->onion_url.has_value());
  group.meetings->guest_presence(token, 3, "member_joined");
  ASSERT_TRUE(wait_until([&] { return !group.meetings->deliveries(token).empty(); }));
  EXPECT_TRUE(host_log.wait_call("meeting_participant", [](const nlohmann::json& p) {
    return p["name"] == "Guest" && p["idx"] == 3 && p["joined"] == true;
  }));
  const GuestDelivery delivery = group.meetings->deliveries(token).front();
  EXPECT_EQ(delivery.to_idx, 3u);

  // What the guest page can do with the link alone.
  const auto k = corvane::decode_base64(link_part(access->url, "k"), corvane::kBase64UrlUnpadded);
  const auto h = corvane::decode_base64(link_part(access->url, "h"), corvane::kBase64UrlUnpadded);
  ASSERT_TRUE(k && k->size() == 32 && h && h->size() == 32);
  const auto salt = corvane::sha256_digest(bytes_of(token));
  auto signaling = corvane::hkdf_sha256_32(salt, *k, bytes_of("corvane-guest-signaling-bootstrap-v1"));
  ASSERT_TRUE(signaling);
  const auto sealed = corvane::decode_base64(delivery.ciphertext);
  ASSERT_TRUE(sealed && sealed->size() > 28);
  corvane::AesGcmNonce nonce{};
  std::copy_n(sealed->begin(), nonce.size(), nonce.begin());
  corvane::Bytes plain(sealed->size() - 12 - 16);
  auto aes = corvane::AesGcm256::create(signaling->view());
  ASSERT_TRUE(aes);
  ASSERT_TRUE(aes->open(nonce, {}, corvane::ByteView(*sealed).subspan(12), plain));
  const auto message = nlohmann::json::parse(plain.begin(), plain.end());
  EXPECT_EQ(message["kind"], "emk");
  EXPECT_EQ(message["epoch"], 2);
  EXPECT_EQ(message["emk"], rotated["emk"]) << "the guest joins on the key Carol holds";
  EXPECT_EQ(message["g"], 2);
  EXPECT_EQ(message["fv"], 2);
  const auto emk = corvane::decode_base64(message["emk"].get<std::string>());
  ASSERT_TRUE(emk && emk->size() == 32);
  corvane::Bytes signed_text = bytes_of("qen-group-v2|key|");
  signed_text.insert(signed_text.end(), token.begin(), token.end());
  const auto digest = corvane::sha256_digest(*emk);
  for (std::uint8_t b : {std::uint8_t{3}, std::uint8_t{1}, std::uint8_t{0}, std::uint8_t{2}, std::uint8_t{9},
                         std::uint8_t{1}})
    signed_text.push_back(b);
  signed_text.insert(signed_text.end(), digest.begin(), digest.end());
  ASSERT_EQ(signed_text.size(), 98u);
  const auto sig2 = corvane::from_hex(message["sig2"].get<std::string>());
  ASSERT_TRUE(sig2);
  EXPECT_TRUE(corvane::ed25519_verify(signed_text, *sig2, *h)) << "the host's group key signed the key message";

  // The service ends the session: the host's poll ends the call for all.
  group.meetings->end_session(token);
  ASSERT_TRUE(host_log.wait_call("meeting_ended"));
  EXPECT_FALSE(group.engine(kHost).meetings.hosted_meeting_copy(token));
  group.deliver(kHost, {kCarol});
  const auto ended = carol_log.wait_call("meeting_ended");
  ASSERT_TRUE(ended);
  EXPECT_EQ((*ended)["token"], token);
  EXPECT_FALSE(group.engine(kCarol).meetings.find_key_holder(token));
}

// A member takes only a rotation it can use: a malformed one is dropped
// whole instead of reaching the page, and the switch delay shown is clamped.
// Only the host knows who holds which slot; each member learns it from the
// host and names the others as it holds them, and a slot whose member left
// loses its name.
TEST_F(EngineMeetingsTest, MembersNameEachOthersSlotsFromTheHostsList) {
  EventLog bob_log(group.engine(kBob));
  EventLog carol_log(group.engine(kCarol));
  const std::string token = start_call_with_both();
  ASSERT_EQ(join(kBob, token)["idx"], 1);
  ASSERT_EQ(join(kCarol, token)["idx"], 2);
  // The host's latest word on a slot, once `who` has it.
  const auto noted = [&](EventLog& log, std::size_t who, int slot, const nlohmann::json& name, bool joined) {
    return wait_until([&] {
      group.deliver(kHost, {who});
      std::optional<nlohmann::json> last;
      for (const auto& p : log.calls_of("meeting_participant"))
        if (p["idx"] == slot && p["token"] == token) last = p;
      return last && (*last)["joined"] == joined && (!joined || (*last)["name"] == name);
    });
  };
  EXPECT_TRUE(noted(bob_log, kBob, 2, "Carol", true)) << "Bob learns of Carol, who came after him";
  EXPECT_TRUE(noted(carol_log, kCarol, 1, "Bob", true)) << "Carol learns of Bob, who was there before her";
  EXPECT_TRUE(noted(carol_log, kCarol, 0, "Alice", true)) << "the host by the name Carol holds it under";
  for (const auto& p : carol_log.calls_of("meeting_participant")) {
    if (p["joined"] == true) {
      EXPECT_NE(p["idx"], 2) << "Carol's own slot is never named for her";
    }
  }

  ASSERT_TRUE(group.run(meetings::leave_meeting(group.shared(kBob), token)));
  group.deliver(kBob, {kHost});
  EXPECT_TRUE(noted(carol_log, kCarol, 1, nullptr, false)) << "Bob's slot is forgotten once he left";
}

TEST_F(EngineMeetingsTest, MemberTakesOnlyWellFormedRotationsFromItsHost) {
  const std::string token = start_call_with_both();
  ASSERT_FALSE(token.empty());
  join(kBob, token);
  EventLog bob_log(group.engine(kBob));
  const std::string good_emk = corvane::encode_base64(corvane::Bytes(32, 7));
  const std::uint64_t now = corvane::now_ms();
  struct Case {
    const char* what;
    nlohmann::json body;
    std::string from;
    std::optional<std::uint64_t> switch_in;
  };
  const std::vector<Case> cases = {
      {"an epoch past 16 bits", {{"epoch", 65'536}, {"emk", good_emk}, {"switch_at_ms", now}}, group.key_of(kHost),
       std::nullopt},
      {"a key of 31 bytes",
       {{"epoch", 5}, {"emk", corvane::encode_base64(corvane::Bytes(31, 7))}, {"switch_at_ms", now}},
       group.key_of(kHost), std::nullopt},
      {"a key that is no base64", {{"epoch", 5}, {"emk", "not base64!"}}, group.key_of(kHost), std::nullopt},
      {"another sender", {{"epoch", 5}, {"emk", good_emk}}, group.key_of(kCarol), std::nullopt},
      {"a switch 20 s ahead", {{"epoch", 5}, {"emk", good_emk}, {"switch_at_ms", now + 20'000}}, group.key_of(kHost),
       15'000},
      {"a switch 100 ms ahead", {{"epoch", 6}, {"emk", good_emk}, {"switch_at_ms", now + 100}}, group.key_of(kHost),
       800},
      {"no switch time", {{"epoch", 7}, {"emk", good_emk}}, group.key_of(kHost), 800},
  };
  corvane::log::ScopedCapture logs;
  for (const Case& c : cases) {
    nlohmann::json body = c.body;
    body["kind"] = "rotate";
    body["token"] = token;
    const std::size_t before = bob_log.calls_of("meeting_rotate").size();
    group.run(meetings::handle_meeting_frame(
        group.shared(kBob), {{"source", "contacts"}, {"group", ""}, {"from", c.from}, {"name", "x"}, {"body", body.dump()}}));
    const auto seen = bob_log.calls_of("meeting_rotate");
    if (!c.switch_in) {
      EXPECT_EQ(seen.size(), before) << c.what;
      continue;
    }
    ASSERT_EQ(seen.size(), before + 1) << c.what;
    EXPECT_EQ(seen.back()["switch_in_ms"], *c.switch_in) << c.what;
    EXPECT_EQ(seen.back()["emk"], good_emk) << c.what;
  }
  EXPECT_TRUE(logs.contains("meeting: a malformed rotate frame; ignored"));
}

// A host may send a title of any length; what this device keeps and shows is
// at most 140 characters.
TEST_F(EngineMeetingsTest, AnnouncedTitleIsCutTo140Characters) {
  EventLog log(group.engine(kBob));
  std::string title;
  for (int i = 0; i < 300; ++i) title += "\u00e9";  // two bytes each
  const nlohmann::json body = {{"kind", "started"}, {"token", "t1"}, {"title", title}, {"channel", "0123456789abcdef"}};
  group.run(meetings::handle_meeting_frame(group.shared(kBob), {{"source", "team"},
                                                                {"team", "team-1"},
                                                                {"from", group.key_of(kHost)},
                                                                {"name", "Alice"},
                                                                {"body", body.dump()}}));
  const auto started = log.wait_call("meeting_started");
  ASSERT_TRUE(started);
  EXPECT_EQ((*started)["title"].get<std::string>(), title.substr(0, 280));
  EXPECT_EQ((*started)["channel"], "0123456789abcdef");
  EXPECT_EQ((*started)["host"], "Alice");
  EXPECT_EQ(group.engine(kBob).meetings.find_announcement("t1")->title, title.substr(0, 280));
}

// The epoch is 16 bits: a meeting on its last one is ended, not given a key
// under an epoch that already named another.
TEST_F(EngineMeetingsTest, RotationPastTheLastEpochEndsTheMeeting) {
  EventLog host_log(group.engine(kHost));
  const std::string token = start_call_with_both();
  ASSERT_FALSE(token.empty());
  join(kBob, token);
  EventLog bob_log(group.engine(kBob));
  group.engine(kHost).meetings.with_hosted(token, [](engine::HostedMeeting* m) { m->epoch = engine::kLastEpoch; });
  wall.advance_ms(2'000);

  EXPECT_FALSE(group.run(meetings::rotate_meeting_key(group.shared(kHost), token, std::nullopt, std::nullopt)));
  EXPECT_FALSE(group.engine(kHost).meetings.hosted_meeting_copy(token));
  EXPECT_TRUE(group.meetings->session_ended(token)) << "the service was told the host hung up";
  EXPECT_TRUE(host_log.wait_call("meeting_ended"));
  group.deliver(kHost, {kBob});
  EXPECT_TRUE(bob_log.wait_call("meeting_ended")) << "the members were sent the end";
  EXPECT_TRUE(bob_log.calls_of("meeting_rotate").empty());
}

// A joiner for whom the service issues no ticket is turned away with a
// notice to the host, and its slot is free again.
TEST_F(EngineMeetingsTest, JoinerWithoutATicketLeavesNoSlotBehind) {
  EventLog host_log(group.engine(kHost));
  const std::string token = start_call_with_both();
  ASSERT_FALSE(token.empty());
  group.meetings->faults().no_tickets = true;
  corvane::log::ScopedCapture logs;
  ASSERT_TRUE(group.run(meetings::join_meeting(group.shared(kBob), token)));
  group.deliver(kBob, {kHost});
  const auto notice = host_log.wait_call("meeting_notice");
  ASSERT_TRUE(notice);
  EXPECT_EQ((*notice)["text"], "Bob could not be admitted: the Qen server issued no admission ticket for the media "
                               "server. They can try to join again.");
  for (int n = 1; n <= 3; ++n)
    EXPECT_TRUE(logs.contains("meeting: no admission ticket for a member (try " + std::to_string(n) +
                              "): the meeting service sent no admission ticket"));
  const auto meeting = group.engine(kHost).meetings.hosted_meeting_copy(token);
  ASSERT_TRUE(meeting);
  for (const auto& slot : meeting->members) EXPECT_TRUE(slot.occupant.is_free()) << int(slot.slot);
  EXPECT_TRUE(host_log.calls_of("meeting_participant").empty());
}

// A call the service already made is never left open there: when nobody can
// be told of it, the host hangs up at the service; when its own presence
// cannot be written after the start went out, the meeting is ended.
TEST_F(EngineMeetingsTest, CallThatCannotGoOnIsHungUpAtTheService) {
  meetings::MeetingPlan for_a_lost_team{engine::TeamMeetingScope{"no-such-team", "c1"}, "Crew \u00B7 ", {}, false};
  auto refused = group.run(meetings::create_group_call(group.shared(kHost), std::move(for_a_lost_team)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), engine::EngineError::Kind::NotFound);
  const std::string first = group.meetings->tokens().back();
  EXPECT_FALSE(group.engine(kHost).meetings.hosted_meeting_copy(first));
  EXPECT_TRUE(group.meetings->session_ended(first)) << "the start reached nobody: hung up";

  // An engine without the session code cannot write its presence.
  engine::testing::EngineProfile lone(0x7e, corvane::now_ms());
  lone.sessions = nullptr;
  lone.open(group.transport, group.rt);
  EventLog log(*lone.engine);
  const std::string stranger(64, 'a');
  meetings::MeetingPlan plan{engine::GroupCallScope{std::string(32, '0'), {stranger}}, "Group call", {stranger}, true};
  auto failed = group.run(meetings::create_group_call(lone.engine, std::move(plan)));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), engine::EngineError::Kind::NoIdentity);
  const std::string second = group.meetings->tokens().back();
  ASSERT_NE(second, first);
  EXPECT_FALSE(lone.engine->meetings.hosted_meeting_copy(second)) << "the meeting was ended";
  EXPECT_TRUE(group.meetings->session_ended(second)) << "and hung up at the service";
  EXPECT_TRUE(log.calls_of("meeting_joined").empty()) << "no interface learns a token it could not leave";
}

}  // namespace
}  // namespace qen::testing
