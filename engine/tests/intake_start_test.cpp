/*
 * Sends session start frames through Bob's intake and checks the line, the acknowledgement and the
 * stored state that follow. The fake services answer with whatever start_answer returns, so a test
 * picks the outcome and watches how the intake reacts to it. starts_checked counts how often the
 * services were asked: 0 means that the intake decided by itself, 2 that it tried again.
 */
#include <gtest/gtest.h>

#include "corvane/log.hpp"
#include "qen/engine/engine/inbound/intake.hpp"
#include "qen/engine/engine/outbound/send.hpp"
#include "session_fixture.hpp"

namespace qen::engine::testing {
namespace {

// Epoch and level come back in the text of a taken start: kEpoch + 1 shows as "epoch 41, level 2".
// The refusal shows up with outcome 5.
StartResult answer(std::uint8_t outcome, std::optional<std::string> refusal = std::nullopt) {
  StartResult r;
  r.outcome = outcome;
  r.refusal = std::move(refusal);
  r.epoch = kEpoch + 1;
  r.level = 2;
  return r;
}

// Outcome 3 alone parks the frame and marks the contact's key as wanted. Outcome 5 prints its
// refusal as Some(...) or None, so both forms have a row.
TEST(ReceivedStart, EveryOutcomeHasItsLabelReasonAndEffect) {
  const struct {
    std::uint8_t outcome;
    std::optional<std::string> refusal;
    const char* magic;
    const char* label;
    const char* reason;
    bool wanted;
  } cases[] = {
      {0, {}, "QNS4", "taken", "QNS4 frame, epoch 41, level 2", false},
      {1, {}, "QNS3", "refused", "QNS3 frame not taken: a start of mine is owed", false},
      {2, {}, "QNS4", "refused", "QNS4 frame not taken: my own open start goes again (a tie this side wins)", false},
      {3, {}, "QNS4", "parked", "QNS4 start waits for the contact's post-quantum key", true},
      {4, {}, "QNS3", "refused", "QNS3 start refused (v4 §5.4 step 5a)", false},
      {5, "Replay", "QNS3", "refused", "QNS3 frame ignored: Some(Replay)", false},
      {5, {}, "QNS4", "refused", "QNS4 frame ignored: None", false},
  };
  for (const auto& c : cases) {
    Pair p;
    Peer& bob = *p.bob;
    // The lambda refers to this row of the table and is called inside take() below, while the row
    // still exists.
    bob.services.start_answer = [&] { return answer(c.outcome, c.refusal); };
    // The body size goes with the magic: 5751 bytes for QNS4 and 2442 for QNS3.
    const StoredMessage row = placeholder_start_row(c.magic, std::string_view(c.magic) == "QNS4" ? 5751 : 2442);
    const auto out = bob.take({fetched(*p.alice, bob, row, "srv-1")});
    ASSERT_EQ(out.lines.size(), 1u);
    EXPECT_EQ(out.lines[0].label, c.label) << c.reason;
    EXPECT_EQ(out.lines[0].reason, c.reason);
    // Parked and refused frames are acknowledged too. A parked one can leave the mailbox because
    // Bob now holds it himself.
    EXPECT_EQ(out.ack_ids, std::vector<std::string>{"srv-1"});
    EXPECT_EQ(bob.contact().proto.v4.wanted, c.wanted) << c.reason;
    EXPECT_EQ(bob.conversation().v3.parked, c.outcome == 3 ? 1u : 0u) << c.reason;
    if (c.outcome == 0) {
      EXPECT_TRUE(bob.contact().supports_reset);
    }
  }
}

// The time is set to 42 beforehand, and a start that waits must not replace it with the current
// clock. Otherwise each new waiting start would make the key look newly missing.
TEST(ReceivedStart, WaitingStartKeepsTheFirstMissingTime) {
  Pair p;
  Peer& bob = *p.bob;
  bob.change([&](StoreBatch& batch) {
    find_contact_for_change(batch.state, bob.contact_id)->proto.v4.missing_since_ms = 42;
    return 0;
  });
  bob.services.start_answer = [] { return answer(3); };
  (void)bob.take({fetched(*p.alice, bob, placeholder_start_row("QNS4", 5751), "srv-1")});
  EXPECT_EQ(bob.contact().proto.v4.missing_since_ms, 42u);
}

// A start that comes while the contact's v4 bits are unknown waits for a
// probe, and is fed again once the bundle arrived and the bits are known.
TEST(ReceivedStart, ParkedUntilTheBundleArrivesThenTaken) {
  Pair p;
  Peer& bob = *p.bob;
  bob.change([&](StoreBatch& batch) {
    // 0x7f sets bits 0 to 6, so exactly the bits 7 and 8 named in the reason below are absent.
    find_contact_for_change(batch.state, bob.contact_id)->caps = 0x7f;
    return 0;
  });
  bob.services.start_answer = [] { return answer(0); };
  const auto out = bob.take({fetched(*p.alice, bob, placeholder_start_row("QNS3"), "srv-1")});
  EXPECT_EQ(out.lines[0].label, "parked");
  EXPECT_EQ(out.lines[0].reason, "session frame from a contact whose stored bits 0x7f lack 7|8 (waits for a probe)");
  // The frame was parked before the services were asked, so the answer prepared above has not been
  // used yet.
  EXPECT_EQ(bob.services.starts_checked, 0);
  EXPECT_EQ(bob.conversation().v3.parked, 1u);

  bob.change([&](StoreBatch& batch) {
    find_contact_for_change(batch.state, bob.contact_id)->caps = caps::kAll;
    return 0;
  });
  // The capture has to begin before the contact is settled, since the result of feeding the
  // envelope again is read from the log.
  corvane::log::ScopedCapture log;
  auto settled = inbound::settle_contact_after_bundle(*bob.store, bob.me, bob.own, bob.services, bob.contact_id, kNow);
  ASSERT_TRUE(settled.has_value());
  // The parked frame reaches the services once the bits are known, and taking it empties the list.
  EXPECT_EQ(bob.services.starts_checked, 1);
  EXPECT_EQ(bob.conversation().v3.parked, 0u);
  EXPECT_TRUE(log.contains("fed again: taken (QNS3 frame, epoch 41, level 2)"));
  ASSERT_FALSE(settled->events.empty());
  EXPECT_EQ(settled->events.back().kind, EventKind::Contact);
}

// Each row has one thing wrong: a tag of 16 bytes under a known magic, or an unknown magic with a
// tag of 64 bytes. The reason spells out each check, so the log tells the two apart.
TEST(ReceivedStart, FrameThatIsNoStartIsRefusedWithWhatWasWrong) {
  Pair p;
  Peer& bob = *p.bob;
  const struct {
    const char* magic;
    std::size_t tag;
    const char* reason;
  } cases[] = {
      {"QNS3", 16,
       "session frame not for protocol v3/v4 here (v3 on true, contact v3 true, v4 true, magic ok true, body 2442 "
       "bytes, tag 16 bytes)"},
      {"QNX3", 64,
       "session frame not for protocol v3/v4 here (v3 on true, contact v3 true, v4 true, magic ok false, body 2442 "
       "bytes, tag 64 bytes)"},
  };
  for (const auto& c : cases) {
    const auto out = bob.take({fetched(*p.alice, bob, placeholder_start_row(c.magic, 2442, c.tag), "srv-1")});
    EXPECT_EQ(out.lines[0].label, "refused");
    EXPECT_EQ(out.lines[0].reason, c.reason);
  }
  // Covers both rows, since the same Bob serves the whole loop: neither frame got as far as the
  // services.
  EXPECT_EQ(bob.services.starts_checked, 0);
}

// An unreadable stored session is dropped, and the start tried once more without it.
TEST(ReceivedStart, UnreadableSessionIsDroppedAndTheStartTriedAgain) {
  Pair p;
  Peer& bob = *p.bob;
  bob.change([&](StoreBatch& batch) {
    // These bytes are no session that can be read back, which is what makes the first attempt
    // fail.
    conversation_of_contact_for_change(batch.state, bob.contact_id)->v3.state = corvane::SecretBytes(bytes_of("junk"));
    return 0;
  });
  bob.services.start_answer = [] { return answer(0); };
  const auto out = bob.take({fetched(*p.alice, bob, placeholder_start_row("QNS3"), "srv-1")});
  EXPECT_EQ(bob.services.starts_checked, 2);
  EXPECT_EQ(out.lines[0].label, "taken");
  // The mark stays although the start was taken, so the loss of the old session remains on record.
  EXPECT_TRUE(bob.conversation().v3.lost);
}

}  // namespace
}  // namespace qen::engine::testing
