/*
 * Drives key rotations of a hosted meeting and checks both results: the plan handed back to the
 * caller and the state left in the registry. A test puts a meeting into a MeetingRegistry, calls
 * advance_meeting_epoch with the rotation count it noted, someone to leave out and the current
 * time, then takes a copy to see what was stored. The time is a plain argument, so delays can be
 * compared exactly without a clock. A refusal comes back as a RotationSkip value.
 */
#include "qen/engine/meetings/rotation.hpp"

#include <gtest/gtest.h>

#include "corvane/base64.hpp"
#include "meeting_fixture.hpp"
#include "qen/engine/meetings/slots.hpp"

namespace qen::engine {
namespace {

using testing::host_key;
using testing::sample_meeting;
using testing::text;

// Slot 1 a present member, 2 a present guest, 3 a present member still
// waiting, 4 a member who is not present.
HostedMeeting busy_meeting(bool admission) {
  HostedMeeting m = sample_meeting("tok", admission);
  m.slot(1)->occupant = SlotOccupant::member(host_key(1));
  m.slot(1)->present = true;
  m.slot(2)->occupant = SlotOccupant::guest();
  m.slot(2)->present = true;
  m.slot(3)->occupant = SlotOccupant::member(host_key(3));
  m.slot(3)->present = true;
  // Present and waiting together: such a slot is named in the plan's waiting and active lists but
  // is sent no key, unlike slot 1.
  m.slot(3)->waiting = true;
  m.slot(4)->occupant = SlotOccupant::member(host_key(4));
  return m;
}

TEST(MeetingRotation, MemberAndGuestGetTheKeyAndTheWaitingAreListed) {
  MeetingRegistry r;
  r.insert_hosted(busy_meeting(true));
  // Taken before the rotation, as the old key is needed for the comparison below.
  const auto before = r.hosted_meeting_copy("tok");
  auto plan = advance_meeting_epoch(r, "tok", 0, std::nullopt, 100'000);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->meeting.epoch, 1);
  EXPECT_FALSE(std::equal(plan->meeting.emk.view().begin(), plan->meeting.emk.view().end(), before->emk.view().begin()));
  ASSERT_EQ(plan->mail.size(), 1u);
  EXPECT_EQ(plan->mail[0].key, host_key(1));
  ASSERT_EQ(plan->guests.size(), 1u);
  EXPECT_EQ(plan->guests[0].slot, 2);
  EXPECT_EQ(plan->waiting, std::vector<std::uint8_t>{3});
  // Present slots are listed whether or not they got the key, so waiting slot 3 is in and absent
  // slot 4 is out; slot 0 comes last.
  EXPECT_EQ(plan->active, (std::vector<std::uint8_t>{1, 2, 3, 0}));
  EXPECT_EQ(plan->switch_in_ms, 12'000u);
  // Absolute form of the delay above: 100'000 + 12'000 = 112'000.
  EXPECT_EQ(plan->switch_at_ms, 112'000u);
  EXPECT_EQ(plan->guest_delay_ms, 10'000u);

  const auto after = r.hosted_meeting_copy("tok");
  EXPECT_EQ(after->admission->rotations, 1u);
  EXPECT_EQ(after->admission->last_rotation_ms, 100'000u);
  EXPECT_EQ(after->admission->settled_ms, 110'000u);
  EXPECT_TRUE(after->slot(1)->delivered && after->slot(1)->delivered_epoch == 1);
  EXPECT_TRUE(after->slot(2)->delivered && after->slot(2)->delivered_epoch == 1);
  EXPECT_FALSE(after->slot(3)->delivered);
  EXPECT_FALSE(after->slot(4)->delivered);

  // The noted count is now stale: a second rotation on it is refused.
  EXPECT_EQ(advance_meeting_epoch(r, "tok", 0, std::nullopt, 100'001), std::unexpected(RotationSkip::CountChanged));
  EXPECT_EQ(advance_meeting_epoch(r, "nope", std::nullopt, std::nullopt, 0),
            std::unexpected(RotationSkip::NotHosted));
}

TEST(MeetingRotation, SwitchDelayFollowsWhoGetsTheKey) {
  struct Case {
    const char* name;
    bool member, guest;
    std::optional<std::string> left_out;
    std::uint64_t switch_in, settle, guest_delay;
  };
  // The last three columns are switch_in, settle and guest_delay, with settle counted from the
  // call at 50'000. With only a member, for example, settled_ms must be 50'000 + 11'000 = 61'000.
  // A member who is left out gets no mail, yet the switch still waits the full 12'000.
  const Case cases[] = {
      {"nobody present", false, false, std::nullopt, 1'500, 1'500, 0},
      {"a member left out and nobody else", true, false, host_key(1), 12'000, 12'000, 10'000},
      {"only a guest", false, true, std::nullopt, 1'500, 0, 0},
      {"only a member", true, false, std::nullopt, 12'000, 11'000, 10'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MeetingRegistry r;
    HostedMeeting m = sample_meeting("tok", true);
    if (c.member) {
      m.slot(1)->occupant = SlotOccupant::member(host_key(1));
      m.slot(1)->present = true;
    }
    if (c.guest) {
      m.slot(2)->occupant = SlotOccupant::guest();
      m.slot(2)->present = true;
    }
    r.insert_hosted(std::move(m));
    std::optional<std::string_view> left_out;
    if (c.left_out) left_out = *c.left_out;
    auto plan = advance_meeting_epoch(r, "tok", std::nullopt, left_out, 50'000);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->switch_in_ms, c.switch_in);
    EXPECT_EQ(plan->guest_delay_ms, c.guest_delay);
    EXPECT_EQ(r.hosted_meeting_copy("tok")->admission->settled_ms, 50'000 + c.settle);
    if (c.left_out) {
      EXPECT_TRUE(plan->mail.empty());
      EXPECT_FALSE(r.hosted_meeting_copy("tok")->slot(1)->delivered);
    }
  }
}

TEST(MeetingRotation, WithoutAdmissionTheNotedCountIsIgnored) {
  MeetingRegistry r;
  r.insert_hosted(busy_meeting(false));
  // No count is kept without an admission record, so 41 has nothing to differ from and must not
  // cause CountChanged.
  auto plan = advance_meeting_epoch(r, "tok", 41, std::nullopt, 0);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->meeting.epoch, 1);
  EXPECT_FALSE(r.hosted_meeting_copy("tok")->admission);
  auto payload = meeting_rotate_payload(*plan);
  ASSERT_TRUE(payload);
  // The fields stand in this fixed order, not sorted by name, and the text is compared byte for
  // byte.
  EXPECT_EQ(text(payload->view()), R"({"kind":"meeting_rotate","token":"tok","epoch":1,"emk":")" +
                                       corvane::encode_base64(plan->meeting.emk.view()) + R"(","switch_in_ms":12000})");
}

// A 16-bit epoch that wrapped to 0 would name a key already used in this
// meeting; the last epoch is kept and the host ends the meeting instead.
TEST(MeetingRotation, TheLastEpochRefusesToRotate) {
  MeetingRegistry r;
  HostedMeeting m = busy_meeting(true);
  // One below the last, so the first rotation must still succeed and the second is the one
  // refused.
  m.epoch = kLastEpoch - 1;
  r.insert_hosted(std::move(m));
  auto last = advance_meeting_epoch(r, "tok", std::nullopt, std::nullopt, 0);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->meeting.epoch, kLastEpoch);
  const auto at_last = r.hosted_meeting_copy("tok");

  EXPECT_EQ(advance_meeting_epoch(r, "tok", std::nullopt, std::nullopt, 10'000),
            std::unexpected(RotationSkip::EpochsUsedUp));
  // The refused call must leave epoch, key, count and delivery mark as they were; a new key under
  // the old epoch number would leave two keys with one name.
  const auto after = r.hosted_meeting_copy("tok");
  EXPECT_EQ(after->epoch, kLastEpoch);
  EXPECT_TRUE(std::equal(after->emk.view().begin(), after->emk.view().end(), at_last->emk.view().begin()));
  EXPECT_EQ(after->admission->rotations, at_last->admission->rotations);
  EXPECT_EQ(after->slot(1)->delivered_epoch, kLastEpoch);
}

}  // namespace
}  // namespace qen::engine
