/*
 * Puts session starts through the real session code instead of canned answers. One test hands
 * Bob's intake a start made by the fixture; the other lets Alice's session step queue the start
 * and passes that row on to Bob. In both, Bob's contact entry is first given Alice's ML-DSA public
 * key, and the outcome is read from the intake's lines and from the session state stored
 * afterwards.
 */
#include <gtest/gtest.h>

#include "corvane/random.hpp"
#include "qen/engine/engine/inbound/intake.hpp"
#include "qen/engine/engine/session_code.hpp"
#include "qen/engine/engine/v3/session.hpp"
#include "qen/proto/session_start.hpp"
#include "session_fixture.hpp"

namespace qen::engine::testing {
namespace {

// The real code, but the step after the intake makes nothing, so the taken state stays as the checker left it.
class RealStarts final : public RealSessionCode {
 public:
  std::expected<StepFrame, corvane::ProtoError> prepare_frame(const corvane::Identity&, corvane::ByteView,
                                                              corvane::ByteView, const qen::proto::ContactProtocolInputs&,
                                                              const StoredConversation&,
                                                              const qen::proto::StepContext&) override {
    return StepFrame{};
  }
};

TEST(StartsThroughTheChecker, Qns4StartIsTakenAndAFreshQns3StartRefusedAsADowngrade) {
  const struct {
    bool qns4;
    const char* label;
    const char* reason_start;
  } cases[] = {
      {true, "taken", "QNS4 frame, epoch 41"},
      {false, "refused", "QNS3 start refused (v4 §5.4 step 5a)"},
  };
  for (const auto& c : cases) {
    Pair p;
    Peer& bob = *p.bob;
    bob.change([&](StoreBatch& batch) {
      // Verifying an ML-DSA signature takes the public key itself, which a stored hash cannot
      // replace. It is derived here from Alice's identity.
      find_contact_for_change(batch.state, bob.contact_id)->proto.v4.dsa_pk =
          corvane::derive_mldsa_identity_key(p.alice->me)->public_key;
      return 0;
    });
    // A copy of the bytes, since the intake may replace the stored state this is later compared
    // with.
    const corvane::Bytes before(bob.conversation().v3.state.begin(), bob.conversation().v3.state.end());
    const StoredMessage row = start_row(*p.alice, bob, c.qns4);
    RealStarts real;
    const auto out = bob.change([&](StoreBatch& batch) {
      return inbound::v3_intake(batch, bob.me, bob.own, real, {fetched(*p.alice, bob, row, "srv-1")}, bob.refusals,
                                kNow);
    });
    ASSERT_EQ(out.lines.size(), 1u);
    EXPECT_EQ(out.lines[0].label, c.label);
    EXPECT_TRUE(out.lines[0].reason.starts_with(c.reason_start)) << out.lines[0].reason;
    const corvane::Bytes after(bob.conversation().v3.state.begin(), bob.conversation().v3.state.end());
    if (c.qns4) {
      EXPECT_NE(after, before);
      // Reads the epoch from the stored state as well, so 41 is confirmed by more than the
      // intake's own line. The taker's session counts as confirmed as soon as the start is taken.
      auto summary = qen::proto::summarize_session_state(after, kNow);
      ASSERT_TRUE(summary.has_value());
      EXPECT_EQ(summary->epoch, 41u);
      EXPECT_TRUE(summary->confirmed);

      // The same start once more is a replay and changes nothing.
      const auto again = bob.change([&](StoreBatch& batch) {
        // The row comes under a new server id and a millisecond later, so the replay has to be
        // recognised by the start itself and not by its delivery id.
        return inbound::v3_intake(batch, bob.me, bob.own, real, {fetched(*p.alice, bob, row, "srv-2")}, bob.refusals,
                                  kNow + 1);
      });
      EXPECT_EQ(again.lines[0].label, "refused");
      EXPECT_EQ(again.lines[0].reason, "QNS4 frame ignored: Some(Replay)");
      EXPECT_TRUE(std::ranges::equal(bob.conversation().v3.state, after));
    }
  }
}

TEST(StartsThroughTheBuilder, AStartQueuedByOneSideIsTakenByTheOther) {
  for (const bool bundle_known : {true, false}) {
    SCOPED_TRACE(bundle_known ? "with Bob's bundle" : "without Bob's bundle");
    Pair p;
    Peer& alice = *p.alice;
    Peer& bob = *p.bob;
    alice.change([&](StoreBatch& batch) {
      // Without a session of her own, Alice has to open one with a fresh start.
      conversation_of_contact_for_change(batch.state, alice.contact_id)->v3.state = corvane::SecretBytes();
      if (!bundle_known) find_contact_for_change(batch.state, alice.contact_id)->proto.v4.bundle.clear();
      return 0;
    });
    bob.change([&](StoreBatch& batch) {
      find_contact_for_change(batch.state, bob.contact_id)->proto.v4.dsa_pk =
          corvane::derive_mldsa_identity_key(alice.me)->public_key;
      return 0;
    });
    RealSessionCode real;
    const bool queued = alice.change([&](StoreBatch& batch) {
      return advance_session(batch, alice.me, alice.own, real, alice.contact_id, true, false, kNow);
    });
    if (!bundle_known) {
      // Between full peers a start waits for the contact's verified bundle.
      EXPECT_FALSE(queued);
      EXPECT_TRUE(alice.contact().proto.v4.wanted);
      EXPECT_TRUE(alice.conversation().v3.state.empty());
      // Nothing was queued, so there is no row to hand to Bob.
      continue;
    }
    ASSERT_TRUE(queued);
    std::optional<StoredMessage> row;
    for (StoredMessage& m : alice.rows()) {
      if (m.copy_of == "ctl:session") row = std::move(m);
    }
    ASSERT_TRUE(row.has_value());
    // The size tells a QNS4 start from the other kind, so this shows that the bundle was really
    // used.
    ASSERT_EQ(row->wire->ciphertext.size(), qen::proto::kQns4WireBytes);
    EXPECT_EQ(row->wire->tag.size(), qen::proto::kStartSignatureBytes);
    EXPECT_EQ(row->wire->attach, 1);

    const auto out = bob.change([&](StoreBatch& batch) {
      return inbound::v3_intake(batch, bob.me, bob.own, real, {fetched(alice, bob, *row, "srv-1")}, bob.refusals,
                                kNow);
    });
    ASSERT_EQ(out.lines.size(), 1u);
    EXPECT_EQ(out.lines[0].label, "taken") << out.lines[0].reason;
    // Both keys are looked up by the start's epoch, because Bob's session may already have moved
    // on to a later one in the same intake.
    auto mine = qen::proto::session_key_for_epoch(alice.conversation().v3.state.view(), row->wire->epoch, kNow);
    auto theirs = qen::proto::session_key_for_epoch(bob.conversation().v3.state.view(), row->wire->epoch, kNow);
    // Two levels to check on each side: that the lookup worked, and that it found a key for this
    // epoch.
    ASSERT_TRUE(mine && *mine && theirs && *theirs);
    // Equal keys show that the two sides agree on the session, which the label "taken" alone would
    // not prove.
    EXPECT_TRUE(corvane::bytes_equal_ct((*mine)->view(), (*theirs)->view()));
  }
}

}  // namespace
}  // namespace qen::engine::testing
