/*
 * Checks three decisions about member slots: which free slot a key may take, how tickets and joins
 * are recorded and undone, and whether a key handover goes on, waits or rotates. The first works
 * on a plain list of members, while the others go through the registry, where with_hosted lends
 * the meeting for changes and hosted_meeting_copy shows the result. Times are passed in, so expiry
 * and spacing can be tested at their exact limits.
 */
#include "qen/engine/meetings/slots.hpp"

#include <gtest/gtest.h>

#include "meeting_fixture.hpp"

namespace qen::engine {
namespace {

using testing::host_key;
using testing::sample_meeting;

TEST(PickFreeMemberSlot, OwnTicketFirstAndNeverAnotherKeysLiveTicket) {
  HostedMeeting m = sample_meeting("tok", true);
  EXPECT_EQ(pick_free_member_slot(m.members, host_key(1), 100), std::uint8_t{1});
  EXPECT_EQ(pick_free_member_slot(m.members, std::nullopt, 100), std::uint8_t{1});

  // Slot 1 holds a live ticket of key 2, slot 4 one of key 1.
  m.slot(1)->ticket_holder = host_key(2);
  // Live while now is below the expiry: at 199 the slot is kept for key 2, at 200 it is open to
  // others.
  m.slot(1)->ticket_expiry_s = 200;
  m.slot(4)->ticket_holder = host_key(1);
  m.slot(4)->ticket_expiry_s = 200;
  EXPECT_EQ(pick_free_member_slot(m.members, host_key(1), 100), std::uint8_t{4});  // its own, past a free slot 2
  EXPECT_EQ(pick_free_member_slot(m.members, host_key(3), 100), std::uint8_t{2});
  EXPECT_EQ(pick_free_member_slot(m.members, host_key(3), 200), std::uint8_t{1});  // expired at 200

  // Leaves slot 1 as the one free slot, so key 3 finds nothing while the ticket's holder, key 2,
  // still gets it.
  for (auto& s : m.members)
    if (s.slot != 1) s.occupant = SlotOccupant::guest();
  EXPECT_EQ(pick_free_member_slot(m.members, host_key(3), 199), std::nullopt);
  EXPECT_EQ(pick_free_member_slot(m.members, host_key(2), 199), std::uint8_t{1});
}

TEST(MemberSlotTickets, ExpiryNeverMovesBackAndReleaseUndoesOnlyItsJoin) {
  MeetingRegistry r;
  r.insert_hosted(sample_meeting("tok", true));
  record_slot_ticket(r, "tok", 2, host_key(1), 500);
  // The holder changes to key 2 but the expiry stays at the later of 500 and 300.
  record_slot_ticket(r, "tok", 2, host_key(2), 300);
  auto slot2 = r.hosted_meeting_copy("tok")->slot(2)->clone();
  EXPECT_EQ(slot2.ticket_holder, host_key(2));
  EXPECT_EQ(slot2.ticket_expiry_s, 500u);
  record_slot_ticket(r, "gone", 2, host_key(2), 900);  // no meeting: nothing

  const auto member = SlotOccupant::member(host_key(1));
  r.with_hosted("tok", [&](HostedMeeting* m) {
    for (std::uint8_t n : {3, 4}) {
      m->slot(n)->occupant = member;
      m->slot(n)->present = true;
      m->slot(n)->waiting = true;
    }
  });
  // With false the slot is freed. With true the member was there before the join, so just waiting
  // is cleared and the seat is kept.
  release_member_slot(r, "tok", 3, member, false);  // a failed first join
  release_member_slot(r, "tok", 4, member, true);   // a failed re-join of a present member
  release_member_slot(r, "tok", 4, SlotOccupant::member(host_key(9)), false);  // someone else's: untouched
  const auto m = r.hosted_meeting_copy("tok");
  EXPECT_TRUE(m->slot(3)->occupant.is_free());
  EXPECT_FALSE(m->slot(3)->present || m->slot(3)->waiting);
  EXPECT_EQ(m->slot(4)->occupant, member);
  EXPECT_TRUE(m->slot(4)->present);
  EXPECT_FALSE(m->slot(4)->waiting);
}

TEST(KeyHandoverStep, DecidesBetweenTheCurrentKeyAndAFreshOne) {
  MeetingRegistry r;
  r.insert_hosted(sample_meeting("tok", true));
  r.insert_hosted(sample_meeting("open", false));
  auto set = [&](std::uint64_t rotations, std::uint64_t last, std::uint64_t settled, bool slot_current) {
    r.with_hosted("tok", [&](HostedMeeting* m) {
      m->epoch = 5;
      m->admission->rotations = rotations;
      m->admission->last_rotation_ms = last;
      m->admission->settled_ms = settled;
      m->slot(1)->delivered = slot_current;
      // Epoch 4 against the meeting's 5 stands for a slot whose last key is out of date.
      m->slot(1)->delivered_epoch = slot_current ? 5 : 4;
    });
  };
  struct Case {
    const char* name;
    std::uint64_t rotations, last, settled;
    bool current;
    std::uint64_t now, noted;
    KeyHandoverStep expect;
  };
  // Holding the current key outweighs a moved count. The gate is then last + 2'000: at 10'500 the
  // wait is 12'000 - 10'500 = 1'500, and at 12'000 it may rotate. Without the current key, a moved
  // count or a settled time still ahead means go on; otherwise rotate. In the last row the gate
  // would overflow, so it stays at UINT64_MAX and leaves 1 to wait.
  const Case cases[] = {
      {"a rotation began after the count was noted", 3, 10'000, 0, false, 10'100, 2, HandoverGoOn{}},
      {"the last rotation is still being delivered", 3, 10'000, 20'000, false, 15'000, 3, HandoverGoOn{}},
      {"holds the current key, too soon to rotate", 3, 10'000, 0, true, 10'500, 3, HandoverWait{1'500}},
      {"holds the current key, spacing passed", 3, 10'000, 0, true, 12'000, 3, HandoverRotateNow{3}},
      {"nothing new since it was noted", 3, 10'000, 0, false, 30'000, 3, HandoverRotateNow{3}},
      {"current key even though a rotation began", 4, 10'000, 0, true, 11'000, 2, HandoverWait{1'000}},
      {"gate saturates at the top", 1, UINT64_MAX - 5, 0, true, UINT64_MAX - 1, 1, HandoverWait{1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set(c.rotations, c.last, c.settled, c.current);
    const auto step = key_handover_step(r, "tok", 1, c.now, c.noted);
    // Equal indexes guarantee that std::get below finds its alternative; it would throw otherwise.
    ASSERT_EQ(step.index(), c.expect.index());
    if (const auto* w = std::get_if<HandoverWait>(&step)) {
      EXPECT_EQ(w->ms, std::get<HandoverWait>(c.expect).ms);
    }
    if (const auto* n = std::get_if<HandoverRotateNow>(&step)) {
      EXPECT_EQ(n->rotations, std::get<HandoverRotateNow>(c.expect).rotations);
    }
  }
  EXPECT_TRUE(std::holds_alternative<HandoverNoAdmission>(key_handover_step(r, "open", 1, 0, 0)));
  (void)r.remove_hosted("tok");
  EXPECT_TRUE(std::holds_alternative<HandoverNoMeeting>(key_handover_step(r, "tok", 1, 0, 0)));
}

}  // namespace
}  // namespace qen::engine
