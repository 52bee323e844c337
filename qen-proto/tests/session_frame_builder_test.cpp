/*
 * Runs prepare_session_frame between two identities and checks which step it picks: a fresh start,
 * a resend of the kept one, a rekey, or just a wish for the contact's bundle. step() plays the
 * sender and returns the frame with the sender's new state; take() cuts that frame into start and
 * signature and plays the recipient. Session state passes between calls as an encoded blob, and an
 * empty blob stands for no session yet, so a test that continues a session has to hand on the
 * state that same side got before.
 */
#include "qen/proto/session_frame_builder.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "prekey_fixtures.hpp"
#include "session_fixtures.hpp"

namespace qen::proto {
namespace {

using testing::BundleOwner;
using testing::kNow;

class CountingRandom final : public corvane::RandomSource {
 public:
  std::expected<void, std::string> fill(std::span<std::uint8_t> out) noexcept override {
    // The counter runs on across calls, so a later draw does not restart the sequence: the first
    // byte is 131, the second 262 cut down to 6. As 131 is odd, 256 bytes pass before the values
    // repeat.
    for (auto& b : out) b = static_cast<std::uint8_t>(++counter_ * 131u);
    return {};
  }

 private:
  std::uint32_t counter_ = 0;
};

constexpr std::uint32_t kFullCaps = 0x18F;

// Two identities with bundles, built once: the post-quantum keys are slow to make.
class SessionStepBuilding : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    alice_ = new BundleOwner(BundleOwner::make(0x2a));
    bob_ = new BundleOwner(BundleOwner::make(0x2b));
  }
  static void TearDownTestSuite() {
    delete alice_;
    delete bob_;
  }
  static const BundleOwner& alice() { return *alice_; }
  static const BundleOwner& bob() { return *bob_; }

  // What `from` keeps about `to`; without the bundle when `with_bundle` is off.
  static ContactProtocolInputs inputs_for(const BundleOwner& to, bool with_bundle, std::uint32_t caps = kFullCaps) {
    ContactProtocolInputs in;
    // The ML-DSA hash and key are filled in either way, so the bundle is the one thing missing
    // when `with_bundle` is off.
    if (with_bundle) in.keys.bundle = to.prekey.bundle;
    in.keys.dsa_hash = to.dsa_hash();
    in.keys.dsa_public = to.dsa_key.public_key;
    in.own_caps = caps;
    in.peer_caps = caps;
    return in;
  }

  // The tests set `forced` where no session exists yet and leave it off where the blob already
  // owes a step.
  static StepContext context(std::uint64_t now = kNow, bool forced = false) {
    StepContext c;
    c.now_ms = now;
    c.peer_caps = kFullCaps;
    c.allowed = true;
    c.active = true;
    c.forced = forced;
    return c;
  }

  // Draws from the fixture's `random`. gtest makes a new fixture for each test, so the bytes
  // depend on the earlier steps of the same test and not on the order of tests.
  std::expected<PreparedFrame, ProtoError> step(const BundleOwner& from, const BundleOwner& to, ByteView blob,
                                                bool with_bundle, const StepContext& c = context()) {
    return prepare_session_frame(random, from.identity, to.key_block, blob, inputs_for(to, with_bundle), {}, c);
  }

  // `to` takes a frame `from` made, the way the intake hands it over.
  AcceptedStart take(const BundleOwner& to, const BundleOwner& from, ByteView blob, const PreparedFrame& frame) {
    const ByteView all = frame.frame;
    // The frame must hold at least kStartSignatureBytes. On an empty frame, as returned when the
    // bundle is wanted, this subtraction would wrap around.
    const ByteView start = all.first(all.size() - kStartSignatureBytes);
    const ByteView signature = all.last(kStartSignatureBytes);
    const std::vector<ByteView> secrets{to.prekey.secret.view()};
    // The roles turn round here: `to` does the checking, so it gets what it keeps about `from`,
    // along with its own prekey secret.
    auto taken = accept_session_start(to.identity, from.key_block, blob, start, signature, inputs_for(from, true), {},
                                      secrets, kNow);
    EXPECT_TRUE(taken.has_value());
    return std::move(*taken);
  }

  CountingRandom random;

 private:
  static inline BundleOwner* alice_ = nullptr;
  static inline BundleOwner* bob_ = nullptr;
};

TEST_F(SessionStepBuilding, AFirstStartGoesToTheVerifiedBundleAndIsTakenByTheContact) {
  auto frame = step(alice(), bob(), {}, true, context(kNow, true));
  ASSERT_TRUE(frame.has_value()) << describe_proto_error(frame.error());
  EXPECT_EQ(frame->step.kind, StepKind::Start);
  ASSERT_EQ(frame->frame.size(), kQns4WireBytes + kStartSignatureBytes);
  EXPECT_EQ(std::memcmp(frame->frame.data(), "QNS4", 4), 0);
  EXPECT_TRUE(frame->marks & kFrameAttachKeys) << "a first start carries our keys";
  EXPECT_FALSE(frame->marks & kFrameBundleWanted);
  ASSERT_FALSE(frame->state.empty());

  const AcceptedStart taken = take(bob(), alice(), {}, *frame);
  EXPECT_TRUE(taken.taken);
  EXPECT_EQ(taken.epoch, frame->epoch);

  // Both sides hold the same session key for the epoch.
  auto mine = session_key_for_epoch(frame->state.view(), frame->epoch, kNow);
  auto theirs = session_key_for_epoch(taken.state.view(), frame->epoch, kNow);
  // Each lookup has two layers, a call that can fail and a key that can be absent, so both are
  // checked before the double dereference below.
  ASSERT_TRUE(mine && *mine && theirs && *theirs);
  EXPECT_TRUE(corvane::bytes_equal_ct((*mine)->view(), (*theirs)->view()));
}

TEST_F(SessionStepBuilding, WithoutAVerifiedBundleBetweenFullPeersTheBundleIsWantedAndNothingIsMade) {
  auto frame = step(alice(), bob(), {}, false, context(kNow, true));
  // A missing bundle is reported as a mark on a successful result, not as an error.
  ASSERT_TRUE(frame.has_value());
  EXPECT_TRUE(frame->marks & kFrameBundleWanted);
  EXPECT_TRUE(frame->frame.empty());
  EXPECT_TRUE(frame->state.empty());
}

TEST_F(SessionStepBuilding, AKeptStartWhoseSignatureNoLongerVerifiesIsReplacedByANewStart) {
  auto first = step(alice(), bob(), {}, true, context(kNow, true));
  ASSERT_TRUE(first.has_value());
  SessionState state = decode_session_state(first->state.view()).value();
  state.owed |= kOwedResend;

  // The same kept start goes out unchanged while it verifies.
  auto again = step(alice(), bob(), encode_session_state(state).value().view(), true, context(kNow + 1000));
  ASSERT_TRUE(again.has_value()) << describe_proto_error(again.error());
  EXPECT_EQ(again->step.kind, StepKind::Resend);
  // Equal bytes, signatures included, show that the kept start was neither rebuilt nor signed
  // again.
  EXPECT_EQ(again->frame, first->frame);
  EXPECT_FALSE(decode_session_state(again->state.view()).value().owed & kOwedResend);

  // One flipped bit in the kept Ed25519 signature: a fresh start instead.
  (*state.kept_start)[kStartBodyBytes + 3] ^= 0x01;
  auto replaced = step(alice(), bob(), encode_session_state(state).value().view(), true, context(kNow + 2000));
  ASSERT_TRUE(replaced.has_value()) << describe_proto_error(replaced.error());
  EXPECT_EQ(replaced->step.kind, StepKind::Start);
  ASSERT_EQ(replaced->frame.size(), kQns4WireBytes + kStartSignatureBytes);
  EXPECT_NE(replaced->frame, first->frame);
  // Bob never took the first start, so his blob is empty. take() checks at kNow, two seconds
  // before this start was made, so it also leans on the allowance for starts dated ahead.
  EXPECT_TRUE(take(bob(), alice(), {}, *replaced).taken);
}

TEST_F(SessionStepBuilding, ARekeyOfATakenSessionIsAQns3StartWithoutOurKeys) {
  auto first = step(alice(), bob(), {}, true, context(kNow, true));
  ASSERT_TRUE(first.has_value());
  const AcceptedStart taken = take(bob(), alice(), {}, *first);
  ASSERT_TRUE(taken.taken);

  // Bob took Alice's fresh start, so a rekey of his is owed.
  auto rekey = step(bob(), alice(), taken.state.view(), true);
  ASSERT_TRUE(rekey.has_value()) << describe_proto_error(rekey.error());
  ASSERT_EQ(rekey->step.kind, StepKind::Rekey);
  // A rekey has no ML-DSA signature and so is shorter than a QNS4 start, even though a bundle was
  // at hand and both sides have full capabilities.
  EXPECT_EQ(rekey->frame.size(), kStartBodyBytes + kStartSignatureBytes);
  EXPECT_EQ(std::memcmp(rekey->frame.data(), "QNS3", 4), 0);
  EXPECT_FALSE(rekey->marks & kFrameAttachKeys);
  EXPECT_EQ(rekey->epoch, taken.epoch + 1);
  // Alice must bring the state from her own start: a rekey carries a tag of the session it renews,
  // and an empty blob has none to match.
  EXPECT_TRUE(take(alice(), bob(), first->state.view(), *rekey).taken);
}

}  // namespace
}  // namespace qen::proto
