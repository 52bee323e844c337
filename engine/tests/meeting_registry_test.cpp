/*
 * Exercises the meeting registry and the key frames built from a hosted meeting. Announcements
 * from other hosts are kept under limits of age, number per host and total number, all applied
 * while a new one is recorded, and an announcement with a key holder is exempt from eviction.
 * Slots of hosted meetings change through the presence and release calls, and the tests read the
 * result from a copy of the meeting. The frame tests compare whole JSON texts, so a new, renamed
 * or missing member shows up.
 */
#include "qen/engine/meetings/registry.hpp"

#include <gtest/gtest.h>

#include "meeting_fixture.hpp"

namespace qen::engine {
namespace {

using testing::host_key;
using testing::sample_meeting;
using testing::text;

// Scope and title are the same for each announcement. Tests vary the host and the time seen, the
// two values by which the registry picks what to evict.
MeetingAnnouncement announced(std::string host, std::uint64_t seen_ms) {
  return MeetingAnnouncement{TeamMeetingScope{"team", "chan"}, std::move(host), "Title", seen_ms, true, std::nullopt};
}

TEST(MeetingRegistryAnnouncements, NinthFromOneHostEvictsItsOldestWithoutAKeyHolder) {
  MeetingRegistry r;
  // Host 1 fills its eight places with t0 to t7, seen at 100 to 107.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(r.record_announcement("t" + std::to_string(i), announced(host_key(1), 100 + i)));
  r.set_key_holder("t0", host_key(1));  // joined: never evicted
  r.insert_pending_join("t1", PendingJoin{host_key(1), 999});
  // Seen at 50, so it is the oldest of all. It survives only if the limit of eight looks at one
  // host at a time.
  ASSERT_TRUE(r.record_announcement("b0", announced(host_key(2), 50)));  // another host's older one stays

  // The ninth for host 1. t0 is older but has a key holder, so t1, seen at 101, is the one to go;
  // a pending join does not protect it.
  ASSERT_TRUE(r.record_announcement("t8", announced(host_key(1), 200)));
  EXPECT_TRUE(r.find_announcement("t0"));
  EXPECT_FALSE(r.find_announcement("t1"));
  EXPECT_FALSE(r.find_pending_join("t1"));  // leaves with its announcement
  EXPECT_TRUE(r.find_announcement("t2"));
  EXPECT_TRUE(r.find_announcement("t8"));
  EXPECT_TRUE(r.find_announcement("b0"));
  // Eight from host 1 (t0 and t2 to t8) and one from host 2.
  EXPECT_EQ(r.announcement_count(), 9u);

  // Re-announcing a token already held does not count against its host.
  ASSERT_TRUE(r.record_announcement("t8", announced(host_key(1), 201)));
  // Had the repeat counted as a ninth, t2 would have been evicted as the oldest without a key
  // holder.
  EXPECT_TRUE(r.find_announcement("t2"));
}

TEST(MeetingRegistryAnnouncements, TwelveHoursOldIsDroppedUnlessJoined) {
  MeetingRegistry r;
  ASSERT_TRUE(r.record_announcement("old", announced(host_key(1), 1'000)));
  ASSERT_TRUE(r.record_announcement("held", announced(host_key(1), 1'000)));
  r.set_key_holder("held", host_key(1));

  // "old" is one millisecond short of the limit and stays. Old entries are dropped when something
  // is recorded, so "a" and "b" are there to bring the time forward.
  ASSERT_TRUE(r.record_announcement("a", announced(host_key(2), 1'000 + kAnnouncementMaxAgeMs - 1)));
  EXPECT_TRUE(r.find_announcement("old"));
  // The age now equals the limit exactly, and that is enough to be dropped.
  ASSERT_TRUE(r.record_announcement("b", announced(host_key(2), 1'000 + kAnnouncementMaxAgeMs)));
  EXPECT_FALSE(r.find_announcement("old"));
  EXPECT_TRUE(r.find_announcement("held"));
  // A clock that went back never makes anything old.
  ASSERT_TRUE(r.record_announcement("c", announced(host_key(2), 0)));
  // "a" was seen hours after the time 0 given here. Subtracting the two as unsigned numbers would
  // wrap to an enormous age and drop it.
  EXPECT_TRUE(r.find_announcement("a"));
}

TEST(MeetingRegistryAnnouncements, AtMost256InAllUnlessNothingCanGo) {
  MeetingRegistry r;
  // 32 hosts with 8 each reach the total of 256 without any host going past its own limit. The
  // times run from 1'000 to 1'255 without repeats, so which one is oldest is never in doubt.
  for (int h = 0; h < 32; ++h)
    for (int i = 0; i < 8; ++i)
      ASSERT_TRUE(r.record_announcement("h" + std::to_string(h) + "-" + std::to_string(i),
                                        announced(host_key(h), 1'000 + h * 8 + i)));
  ASSERT_EQ(r.announcement_count(), 256u);
  r.set_key_holder("h0-0", host_key(0));

  // Host 99 is new, so only the total limit can cause an eviction here.
  ASSERT_TRUE(r.record_announcement("new", announced(host_key(99), 5'000)));
  EXPECT_EQ(r.announcement_count(), 256u);
  EXPECT_TRUE(r.find_announcement("h0-0"));
  EXPECT_FALSE(r.find_announcement("h0-1"));  // the oldest without a key holder
  EXPECT_TRUE(r.find_announcement("h0-2"));

  // With every announcement joined, the new one goes in anyway.
  MeetingRegistry full;
  for (int h = 0; h < 32; ++h)
    for (int i = 0; i < 8; ++i) {
      const std::string token = "h" + std::to_string(h) + "-" + std::to_string(i);
      ASSERT_TRUE(full.record_announcement(token, announced(host_key(h), 1'000)));
      full.set_key_holder(token, host_key(h));
    }
  ASSERT_TRUE(full.record_announcement("new", announced(host_key(99), 5'000)));
  // The total is a soft limit: joined announcements are not given up for a new one, so the count
  // can pass 256.
  EXPECT_EQ(full.announcement_count(), 257u);
}

TEST(MeetingRegistryAnnouncements, AKnownTokenIsTakenAgainOnlyFromItsHost) {
  MeetingRegistry r;
  auto first = announced(host_key(1), 10);
  first.video_announced = false;
  ASSERT_TRUE(r.record_announcement("t", first));
  // Joining stores the outcome. The host announced no video, so asking for it still records false.
  ASSERT_TRUE(r.joined_scope_of("t", true));  // joined: video_joined false

  auto other = announced(host_key(2), 20);
  other.title = "Other";
  // A second host cannot take over a token that is already known, and the first announcement stays
  // unchanged.
  EXPECT_FALSE(r.record_announcement("t", other));
  EXPECT_EQ(r.find_announcement("t")->title, "Title");
  // Both the host and the scope name must match; each of the next two lines gets one of them
  // wrong.
  EXPECT_TRUE(r.announcement_from_host("t", host_key(1), "team"));
  EXPECT_FALSE(r.announcement_from_host("t", host_key(1), "contacts"));
  EXPECT_FALSE(r.announcement_from_host("t", host_key(2), "team"));

  auto again = announced(host_key(1), 30);
  again.title = "Again";
  again.video_announced = true;
  ASSERT_TRUE(r.record_announcement("t", again));
  const auto now = r.find_announcement("t");
  EXPECT_EQ(now->title, "Again");
  // The title is replaced by the repeat but the video flag is not, although the repeat announced
  // video.
  EXPECT_EQ(now->video_announced, false);  // a video-less call stays video-less
  EXPECT_EQ(now->video_joined, false);
}

TEST(MeetingRegistryAnnouncements, JoinedVideoNeedsAllThreeFlags) {
  struct Case {
    std::optional<bool> announced, joined;
    bool body, expect;
  };
  // An unset flag counts as yes. The first case has neither flag and joins with video, while a
  // single false among the three is enough to turn it off.
  const Case cases[] = {
      {std::nullopt, std::nullopt, true, true}, {true, true, true, true},  {false, std::nullopt, true, false},
      {true, false, true, false},               {true, true, false, false},
  };
  for (const auto& c : cases) {
    MeetingRegistry r;
    auto a = announced(host_key(1), 1);
    a.video_announced = c.announced;
    a.video_joined = c.joined;
    ASSERT_TRUE(r.record_announcement("t", a));
    const auto joined = r.joined_scope_of("t", c.body);
    ASSERT_TRUE(joined);
    EXPECT_EQ(joined->video, c.expect);
    // The answer is also written back, so an earlier video_joined value is replaced by it.
    EXPECT_EQ(r.find_announcement("t")->video_joined, c.expect);
  }
  MeetingRegistry empty;
  EXPECT_FALSE(empty.joined_scope_of("t", true));
}

TEST(MeetingRegistryPresence, GuestPresenceAnswersByAdmissionAndHistory) {
  MeetingRegistry r;
  r.insert_hosted(sample_meeting("tok", true));
  // Slot 2 is new to a meeting with an admission part, so the guest is marked waiting and gets its
  // key through the hand-over.
  auto [code, rotations] = r.mark_guest_present("tok", 2, false);
  EXPECT_EQ(code, GuestPresence::ThroughHandover);
  EXPECT_EQ(rotations, 0u);
  EXPECT_TRUE(r.hosted_meeting_copy("tok")->slot(2)->waiting);

  r.with_hosted("tok", [](HostedMeeting* m) {
    m->slot(3)->delivered = true;
    m->admission->rotations = 4;
  });
  // Slot 3 already has its delivered mark, and with the last argument true the key is sent at
  // once. The rotation count comes back with the answer. With false, the same slot goes through
  // the hand-over again.
  EXPECT_EQ(r.mark_guest_present("tok", 3, true), std::make_pair(GuestPresence::SendKeyNow, std::uint64_t{4}));
  EXPECT_EQ(r.mark_guest_present("tok", 3, false).first, GuestPresence::ThroughHandover);
  // The fixture has slots 1 to 8, so 9 does not exist. That is told apart from a token that is not
  // hosted.
  EXPECT_EQ(r.mark_guest_present("tok", 9, false).first, GuestPresence::NoSlot);
  EXPECT_EQ(r.mark_guest_present("gone", 1, false).first, GuestPresence::NotHosted);

  r.mark_guest_gone("tok", 2);
  // The meeting copy is a temporary that ends with this statement, so the slot is cloned to
  // outlive it.
  const auto slot2 = r.hosted_meeting_copy("tok")->slot(2)->clone();
  EXPECT_FALSE(slot2.present);
  EXPECT_FALSE(slot2.waiting);

  r.insert_hosted(sample_meeting("open", false));
  // Without an admission part there is no hand-over to wait for, so even a first arrival gets the
  // key straight away.
  EXPECT_EQ(r.mark_guest_present("open", 1, false).first, GuestPresence::SendKeyNow);
}

TEST(MeetingRegistryPresence, ReleasingAMemberFreesOnlyItsPresentSlot) {
  MeetingRegistry r;
  r.insert_hosted(sample_meeting("tok", true));
  r.with_hosted("tok", [](HostedMeeting* m) {
    m->slot(4)->occupant = SlotOccupant::member(host_key(7));
    m->slot(4)->present = true;
    m->slot(4)->waiting = true;
    m->slot(5)->occupant = SlotOccupant::member(host_key(8));  // not present
  });
  // The slot is found by the member's key, and its number is returned.
  EXPECT_EQ(r.release_member_of_key("tok", host_key(7)), std::uint8_t{4});
  const auto slot4 = r.hosted_meeting_copy("tok")->slot(4)->clone();
  EXPECT_TRUE(slot4.occupant.is_free());
  EXPECT_FALSE(slot4.present || slot4.waiting);
  // The first release emptied the slot, so a second finds nobody.
  EXPECT_EQ(r.release_member_of_key("tok", host_key(7)), std::unexpected(ReleaseMiss::NotFound));
  // Slot 5 is assigned to this member but not present. It is reported like an unknown member, and
  // the slot is left alone.
  EXPECT_EQ(r.release_member_of_key("tok", host_key(8)), std::unexpected(ReleaseMiss::NotFound));
  EXPECT_EQ(r.release_member_of_key("nope", host_key(8)), std::unexpected(ReleaseMiss::NoMeeting));
}

TEST(MeetingKeyFrame, KeyAndRotateFormsWithAndWithoutAdmission) {
  auto meeting = sample_meeting("tok", true);
  meeting.admission->frame_format = FrameFormat::V2;
  corvane::SecretArray<32> key;
  const std::string emk = corvane::encode_base64(key.view());  // 32 zero bytes

  // The members are sorted by name. "fv", "g" and "sfu_ticket" appear because the meeting has an
  // admission part with format V2.
  auto frame = build_key_frame(meeting, key, 3, KeyForm{5, "123.abc"});
  ASSERT_TRUE(frame);
  EXPECT_EQ(text(frame->view()), R"({"channel":"chan","emk":")" + emk +
                                     R"(","epoch":3,"fv":2,"g":2,"group_call":false,"idx":5,"kind":"key",)"
                                     R"("max_members":9,"role":"member","sfu_ticket":"123.abc","sfu_url":"wss://m/sfu/",)"
                                     R"("team":"team","title":"Standup","token":"tok","video":true})");

  auto group = sample_meeting("tok", false);
  group.scope = GroupCallScope{"grp", {host_key(1)}};
  // A ticket is passed in, but without an admission part it must not reach the frame. A group call
  // also has no team or channel, so both are written as empty strings, not left out.
  auto plain = build_key_frame(group, key, 0, KeyForm{1, "ignored without admission"});
  ASSERT_TRUE(plain);
  EXPECT_EQ(text(plain->view()), R"({"channel":"","emk":")" + emk +
                                     R"(","epoch":0,"group_call":true,"idx":1,"kind":"key","max_members":9,)"
                                     R"("role":"member","sfu_url":"wss://m/sfu/","team":"","title":"Standup",)"
                                     R"("token":"tok","video":true})");

  // The rotate form carries only what a member already in the meeting needs, without title, link
  // or role. The active list keeps the order given, 2, 3, 0; only member names are sorted.
  auto rotate = build_key_frame(meeting, key, 4, RotateForm{77, {2, 3, 0}});
  ASSERT_TRUE(rotate);
  EXPECT_EQ(text(rotate->view()), R"({"active":[2,3,0],"emk":")" + emk +
                                      R"(","epoch":4,"fv":2,"g":2,"kind":"rotate","switch_at_ms":77,"token":"tok"})");
  EXPECT_TRUE(has_valid_emk(text(rotate->view())));
}

TEST(MeetingKeyFrame, ValidEmkIsPaddedBase64OfThirtyTwoBytes) {
  const std::string k32 = corvane::encode_base64(corvane::Bytes(32, 1));
  // 31 and 32 bytes both encode to 44 characters with padding, so text length alone cannot tell
  // them apart. The URL form of 32 bytes of 0xff uses _ and has no padding, and is refused. A
  // wrong type, a missing member or a body that is no object gives false.
  const std::pair<std::string, bool> cases[] = {
      {R"({"emk":")" + k32 + R"("})", true},
      {R"({"x":1,"emk":")" + k32 + R"("})", true},
      {R"({"emk":")" + corvane::encode_base64(corvane::Bytes(31, 1)) + R"("})", false},
      {R"({"emk":")" + corvane::encode_base64url(corvane::Bytes(32, 0xff)) + R"("})", false},
      {R"({"emk":7})", false},
      {R"({"kind":"key"})", false},
      {R"([1])", false},
  };
  for (const auto& [body, expect] : cases) EXPECT_EQ(has_valid_emk(body), expect) << body;
}

}  // namespace
}  // namespace qen::engine
