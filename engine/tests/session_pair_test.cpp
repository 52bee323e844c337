#include <gtest/gtest.h>

#include <map>

#include "corvane/wire.hpp"
#include "qen/proto/session_start.hpp"
#include "qen/proto/session_state.hpp"
#include "session_fixture.hpp"

namespace qen::engine::testing {
namespace {

using qen::proto::kStartFresh;

// What one side sent of session frames: each distinct start once, with how
// often it went out.
struct StartsSeen {
  std::map<corvane::Bytes, int> sends;

  void note(const inbound::FetchedBatch& batch) {
    for (const auto& [id, envelope] : batch) {
      if (envelope.fields.kind == "qen_session") ++sends[envelope.fields.ciphertext];
    }
  }
  int fresh() const {
    int n = 0;
    for (const auto& [body, count] : sends) n += body.size() > 4 && body[4] == kStartFresh;
    return n;
  }
  int resends() const {
    int n = 0;
    for (const auto& [body, count] : sends) n += count - 1;
    return n;
  }
};

// Rounds of the engine: what each side has waiting crosses at once, each side
// takes what came, then runs its session step. Ends when nothing moves; false
// when it never quietened.
bool run_until_quiet(LivePair& p, StartsSeen& from_alice, StartsSeen& from_bob, int rounds = 12) {
  for (int round = 0; round < rounds; ++round) {
    const inbound::FetchedBatch to_bob = p.send(*p.alice);
    const inbound::FetchedBatch to_alice = p.send(*p.bob);
    if (to_bob.empty() && to_alice.empty()) return true;
    from_alice.note(to_bob);
    from_bob.note(to_alice);
    if (!to_bob.empty()) (void)p.bob->take(to_bob, p.now);
    if (!to_alice.empty()) (void)p.alice->take(to_alice, p.now);
    p.now += 1000;
    (void)p.step(*p.alice);
    (void)p.step(*p.bob);
  }
  return false;
}

// Both sides start a session with each other before either start arrives.
// The start of the side with the smaller signing key is taken; the other side
// goes on from that session (its rekey), and the winner's start sent again
// must be recognised as the start already taken, not answered by a new one.
TEST(SessionTie, CrossingStartsSettleOnOneSession) {
  const struct {
    const char* what;
    std::uint64_t alice_at, bob_at;
  } cases[] = {
      {"at the same time", 0, 0},
      {"Alice's start older", 0, 700},
      {"Bob's start older", 700, 0},
  };
  // Either side may hold the smaller key.
  for (const auto& [alice_seed, bob_seed] : {std::pair{0x0a, 0x0b}, std::pair{0x0b, 0x0a}})
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.what << ", Alice from seed " << alice_seed);
    LivePair p(static_cast<std::uint8_t>(alice_seed), static_cast<std::uint8_t>(bob_seed));
    p.now = kNow + c.alice_at;
    ASSERT_TRUE(p.step(*p.alice, true));
    p.now = kNow + c.bob_at;
    ASSERT_TRUE(p.step(*p.bob, true));
    p.now = kNow + 1000;

    StartsSeen from_alice, from_bob;
    ASSERT_TRUE(run_until_quiet(p, from_alice, from_bob));
    p.expect_one_session();
    EXPECT_EQ(from_alice.fresh(), 1);
    EXPECT_EQ(from_bob.fresh(), 1);
    EXPECT_LE(from_alice.resends() + from_bob.resends(), qen::proto::kMaxTieResends);
  }
}

}  // namespace
}  // namespace qen::engine::testing
