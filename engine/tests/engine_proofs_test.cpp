// This identity's proofs: which capability bits it can carry, the statement
// and binding that prove them, and when protocol v4 came into use.
#include <gtest/gtest.h>

#include "qen/engine/contacts/proofs.hpp"

#include "corvane/async.hpp"
#include "corvane/clock.hpp"
#include "corvane/log.hpp"
#include "qen/engine/engine/engine.hpp"
#include "qen/proto/identity.hpp"
#include "qen/proto/pq.hpp"
#include "store_fixture.hpp"

namespace qen::engine {
namespace {

// The seed is one byte repeated, so the same fill gives the same identity again and another fill
// gives one with different keys.
IdentityRecord record_of(std::uint8_t fill) {
  std::array<std::uint8_t, corvane::kMasterSeedBytes> seed{};
  seed.fill(fill);
  return identity_record_of(corvane::derive_identity_keys(seed));
}

IdentityProofs bits_only(std::uint32_t own_caps, bool v4_on = false) {
  IdentityProofs p;
  p.own_caps = own_caps;
  p.v4_on = v4_on;
  return p;
}

// The caps the statement signs, or none when it does not verify over the identity's block.
std::optional<std::uint32_t> signed_caps(const IdentityRecord& identity, const IdentityProofs& proofs) {
  // The key block is rebuilt from the identity here, so a statement made over other keys yields
  // none and the caller's comparison with a number fails.
  auto caps = qen::proto::verify_identity_statement(qen::proto::key_block_of(key_set_of(identity)), proofs.statement);
  return caps ? std::optional(*caps) : std::nullopt;
}

TEST(IdentityProofs, BitsFollowWhatIsAskedAndWhetherOurBundleIsPublished) {
  const IdentityRecord identity = record_of(7);
  struct Case {
    const char* name;
    std::uint32_t bits;
    bool published;
    std::uint32_t own_caps;
    bool v4_on;
    bool binding;
  };
  // From 1023 to 639 the difference is 0x180: these two bits wait until the bundle is published.
  // In the last row 0x3f7 lacks 0x008, and the same two bits go although the bundle is published,
  // which leaves 0x277. v4_on stays true in both rows, so it does not depend on them.
  const Case cases[] = {
      {"everything, published", 1023, true, 1023, true, true},
      {"everything, not yet published", 1023, false, 639, true, true},
      {"no v4 asked", 0x07f, true, 0x07f, false, false},
      {"v4 asked without sealed session frames", 0x3f7, true, 0x277, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const IdentityProofs p = build_identity_proofs(&identity, c.bits, c.published);
    EXPECT_EQ(p.own_caps, c.own_caps);
    EXPECT_EQ(p.v4_on, c.v4_on);
    EXPECT_EQ(p.v4_at_ms, 0u) << "a build never sets the time";
    EXPECT_EQ(signed_caps(identity, p), c.own_caps | caps::kGroupCalls);
    // The binding goes with v4_on, not with the published flag: the unpublished row has one too.
    // Without v4 both fields must be empty.
    if (c.binding) {
      EXPECT_EQ(p.binding.size(), 96u);
      EXPECT_EQ(p.dsa_hash, corvane::my_dsa_hash_vec(key_set_of(identity)).value());
      auto verdict = qen::proto::verify_pq_binding(qen::proto::key_block_of(key_set_of(identity)), p.dsa_hash,
                                                   p.binding, 0);
      EXPECT_EQ(verdict.verdict, qen::proto::PqBindingStatus::Match);
    } else {
      EXPECT_TRUE(p.binding.empty());
      EXPECT_TRUE(p.dsa_hash.empty());
    }
  }
}

TEST(IdentityProofs, WithoutUsableKeysNothingIsProvedAndOnlyGroupCallsMayStay) {
  corvane::log::ScopedCapture log;
  IdentityRecord retired = record_of(7);
  retired.signing_private = corvane::SecretBytes();
  IdentityRecord broken = record_of(7);
  broken.signing_public = record_of(8).signing_public;  // the secret no longer gives it

  const IdentityProofs lowest = bits_only(1);
  // The retired record goes first because one capture collects the lines of both builds. After the
  // broken record has logged, the check that nothing was said could not hold.
  EXPECT_EQ(build_identity_proofs(&retired, 1023, true), lowest);
  EXPECT_FALSE(log.contains("staying on")) << "a kept retired identity is no fault";
  EXPECT_EQ(build_identity_proofs(&broken, 1023, true), lowest);
  EXPECT_TRUE(log.contains("this identity's keys do not pass the check of the new protocol ("));
  EXPECT_TRUE(log.contains("): staying on today's protocol"));

  const IdentityRecord identity = record_of(7);
  EXPECT_EQ(build_identity_proofs(&identity, 1, true), lowest);
  EXPECT_EQ(build_identity_proofs(&identity, 0, true), IdentityProofs{});

  // Before an identity exists the bits are still worked out, with nothing to sign.
  const IdentityProofs none = build_identity_proofs(nullptr, 1023, false);
  EXPECT_EQ(none.own_caps, 639u);
  EXPECT_TRUE(none.v4_on);
  EXPECT_TRUE(none.statement.empty());
  EXPECT_TRUE(none.binding.empty());
}

TEST(IdentityProofs, TheV4TimeIsTheMomentTheV4BitsCameIntoUseAndNeverGoesDown) {
  const IdentityProofs unpublished = bits_only(639, true);
  const IdentityProofs published = bits_only(1023, true);
  auto with_time = [](IdentityProofs p, std::uint64_t at) {
    p.v4_at_ms = at;
    return p;
  };
  struct Case {
    const char* name;
    IdentityProofs current;
    IdentityProofs built;
    std::uint64_t v4_at_ms;
  };
  // Each row passes 5000 as the present moment. It is taken only where the built bits are the
  // published ones and the current proofs have no time yet, as in the first two rows. A time of
  // 3000 already there wins, even when the bits fall back to 639.
  const Case cases[] = {
      {"first build of a run, already published", IdentityProofs{}, published, 5000},
      {"our bundle is stored for the first time", unpublished, published, 5000},
      {"still unpublished", unpublished, unpublished, 0},
      {"rebuilt while v4 runs", with_time(published, 3000), published, 3000},
      {"v4 stops: the time stays", with_time(published, 3000), unpublished, 3000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(next_identity_proofs(c.current, c.built, 5000).v4_at_ms, c.v4_at_ms);
  }
}

class ProofsAtOpenTest : public testing::StoreTest {
 protected:
  // The local store ends with this call, so open_at can open the same data again. Only the inputs
  // of the proofs are set here.
  void store_identity(bool published) {
    Store store = open();
    auto batch = store.batch();
    batch.state.identity = record_of(3);
    batch.state.v4.published = published;
    save(store, std::move(batch));
  }
  std::shared_ptr<Engine> open_at(std::uint64_t wall_ms) {
    // The clock is set before opening, because the build during opening takes this wall time as
    // the moment v4 came into use.
    clock_.set_now_ms(wall_ms);
    return open_engine(open(), nullptr, true, rt_.executor());
  }
  IdentityProofs proofs_of(const std::shared_ptr<Engine>& engine) {
    auto access = engine->store.try_lock();
    return access ? (*access)->state().proofs : IdentityProofs{};
  }

  // The order of these members matters: they are destroyed in reverse, so the runtime ends before
  // the override, and the override before the clock it refers to.
  corvane::ManualClock clock_{1'000'000, 0};
  corvane::ScopedClockOverride clock_override_{clock_};
  corvane::Runtime rt_{1, 1};
};

TEST_F(ProofsAtOpenTest, OpeningBuildsTheProofsAndMarksWhenV4CameIntoUse) {
  store_identity(true);
  {
    auto engine = open_at(2'000'000);
    const IdentityProofs p = proofs_of(engine);
    EXPECT_EQ(p.own_caps, 1023u);
    EXPECT_EQ(p.statement.size(), 68u);
    EXPECT_EQ(p.v4_at_ms, 2'000'000u) << "without it the key-withheld rule could never hold";
  }
  // The block above has let its engine go before the store is opened again. The new engine shows a
  // time of 0, not 2'000'000, so the moment is not carried over between runs.
  store_identity(false);
  auto engine = open_at(3'000'000);
  auto access = engine->store.try_lock();
  ASSERT_TRUE(access);
  EXPECT_EQ((*access)->state().proofs.own_caps, 639u);
  EXPECT_EQ((*access)->state().proofs.v4_at_ms, 0u);

  // The first PUT of our bundle is stored: v4 comes into use at that moment.
  auto batch = (*access)->batch();
  // The flag must be set before the rebuild, which reads it: the bits go from 639 to 1023 and, as
  // the time was still 0, 3'500'000 is taken. The batch is not saved, so only this working state
  // changes.
  batch.state.v4.published = true;
  rebuild_identity_proofs(batch.state, kAnnouncedCaps, 3'500'000);
  EXPECT_EQ(batch.state.proofs.own_caps, 1023u);
  EXPECT_EQ(batch.state.proofs.v4_at_ms, 3'500'000u);
  EXPECT_EQ(copy_state(batch.state).proofs, batch.state.proofs) << "working copies carry the proofs";
}

}  // namespace
}  // namespace qen::engine
