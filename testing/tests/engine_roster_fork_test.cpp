// Three engines that are all owners of one team change it at the same moment,
// and their versions reach each other in the order that once split a team for
// ever: the middle one reaches the largest first, which issues again on top of
// it, while the smallest reaches the middle one. Through the real team code
// and the mailbox every engine ends on one version holding every change. A
// profile that kept one roster copy per version number moves them to the
// kept history the first time it is asked for them.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include "team_engines.hpp"

namespace qen::testing {
namespace {

class RosterForkTest : public EngineTeamsTest {
 protected:
  // Alice makes Bob and Carol owners too; everyone holds that version.
  void three_owners() {
    form_team();
    std::vector<engine::Op> promote{engine::team_op::SetRole{hex_of(*bob), Role::Owner},
                                    engine::team_op::SetRole{hex_of(*carol), Role::Owner}};
    ASSERT_TRUE(run(engine::apply_team_change(*alice->engine, team_id, std::move(promote))));
    deliver(*alice, {bob.get(), carol.get()});
    ASSERT_EQ(team_at(*bob).current, team_at(*alice).current);
    ASSERT_EQ(team_at(*carol).current, team_at(*alice).current);
  }

  std::string channel_of(const EngineProfile& p) const {
    return &p == alice.get() ? "by Alice" : &p == bob.get() ? "by Bob" : "by Carol";
  }

  bool converged() {
    return team_at(*bob).current == team_at(*alice).current && team_at(*carol).current == team_at(*alice).current;
  }
};

TEST_F(RosterForkTest, ThreeOwnersChangingAtOnceEndOnOneVersionWithEveryChange) {
  three_owners();
  const std::uint64_t base = roster_at(*alice).ver;
  std::array<EngineProfile*, 3> owners{alice.get(), bob.get(), carol.get()};
  for (EngineProfile* p : owners) {
    std::vector<engine::Op> add{engine::team_op::AddChannel{std::string(16, channel_of(*p)[3] == 'A' ? 'a' : channel_of(*p)[3] == 'B' ? 'b' : 'c'), channel_of(*p)}};
    ASSERT_TRUE(run(engine::apply_team_change(*p->engine, team_id, std::move(add))));
    ASSERT_EQ(roster_at(*p).ver, base + 1);
  }
  std::sort(owners.begin(), owners.end(), [&](EngineProfile* x, EngineProfile* y) {
    return engine::sha256_hex(team_at(*x).current.body) < engine::sha256_hex(team_at(*y).current.body);
  });
  EngineProfile& small = *owners[0];
  EngineProfile& middle = *owners[1];
  EngineProfile& large = *owners[2];

  deliver(middle, {&large});
  ASSERT_EQ(roster_at(large).ver, base + 2) << "the largest takes the middle version and issues again on it";
  deliver(small, {&middle});
  ASSERT_EQ(roster_at(middle).ver, base + 2) << "the middle one takes the smallest and issues again on it";
  ASSERT_NE(roster_at(middle).prev, roster_at(large).prev) << "two versions of one number on lines parted below";

  for (int round = 0; round < 12 && !converged(); ++round)
    for (EngineProfile* p : owners) deliver(*p, {alice.get(), bob.get(), carol.get()});
  ASSERT_TRUE(converged());
  const engine::Roster final_roster = roster_at(*alice);
  for (EngineProfile* p : owners) {
    EXPECT_TRUE(std::any_of(final_roster.channels.begin(), final_roster.channels.end(),
                            [&](const engine::Channel& c) { return c.name == channel_of(*p); }))
        << channel_of(*p) << " was lost";
    EXPECT_TRUE(team_at(*p).pending_ops.empty());
  }
}

TEST_F(RosterForkTest, RosterCopiesKeptByVersionNumberMoveToTheHistoryWhenFirstAsked) {
  form_team();
  // Bob's profile as the older form left it: one copy per version number, no history.
  const std::uint64_t top = roster_at(*bob).ver;
  std::size_t kept = 0;
  bob->change([&](engine::StoreBatch& batch) {
    const engine::Team* team = engine::find_team(std::as_const(batch.state), team_id);
    const engine::RosterHistory history = engine::load_roster_history(batch, *team);
    kept = history.kept.size();
    for (const engine::KeptRoster& k : history.kept) {
      auto copy = engine::kept_roster(batch, team_id, k.digest);
      const std::string json = engine::signed_roster_json(copy.value());
      batch.queue_blob_put(engine::numbered_roster_key(team_id, k.ver), corvane::Bytes(json.begin(), json.end()));
      batch.queue_blob_delete(engine::kept_roster_key(team_id, k.digest));
    }
    batch.queue_blob_delete(engine::roster_history_key(team_id));
    return 0;
  });

  // Carol asks for everything after version 1.
  engine::Header request = engine::new_control_message(team_id, "team.roster_req", top);
  request.have = 1;
  const std::size_t before = queued(*bob, bob_carol, "ctl:team").size();
  EXPECT_TRUE(hand_frame(*bob, bob_carol.contact_id, request, ""));
  ASSERT_GE(kept, 3u) << "the versions since Bob became a member";
  EXPECT_EQ(queued(*bob, bob_carol, "ctl:team").size(), before + kept) << "every version he kept after version 1";

  bob->read([&](engine::Store& s) {
    engine::StoreBatch batch = s.batch();
    for (std::uint64_t v = 1; v <= top; ++v)
      EXPECT_FALSE(batch.read_blob(engine::numbered_roster_key(team_id, v)).value()) << "version " << v;
    const engine::Team* team = engine::find_team(std::as_const(batch.state), team_id);
    EXPECT_EQ(engine::load_roster_history(batch, *team).kept.size(), kept);
    return 0;
  });
}

}  // namespace
}  // namespace qen::testing
