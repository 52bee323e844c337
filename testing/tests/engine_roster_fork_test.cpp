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

// Two owners: Alice made the team and makes Bob an owner; everyone holds
// that version, the point where the lines below part.
class TwoOwnerLinesTest : public RosterForkTest {
 protected:
  void two_owners() {
    form_team();
    ASSERT_TRUE(run(engine::apply_team_change(*alice->engine, team_id, {engine::team_op::SetRole{hex_of(*bob), Role::Owner}})));
    deliver(*alice, {bob.get(), carol.get()});
    ASSERT_TRUE(converged());
    fork = team_at(*alice).current;
  }

  void renames(EngineProfile& p, int count) {
    for (int n = 0; n < count; ++n)
      ASSERT_TRUE(run(engine::apply_team_change(*p.engine, team_id, {engine::team_op::RenameTeam{"Crew " + std::to_string(n)}})));
  }

  // The version of `ver` on the line `p` holds.
  engine::SignedRoster held_version(EngineProfile& p, std::uint64_t ver) {
    return p.read([&](engine::Store& s) {
      engine::StoreBatch batch = s.batch();
      const engine::Team* team = engine::find_team(std::as_const(batch.state), team_id);
      const engine::RosterHistory history = engine::load_roster_history(batch, *team);
      for (const engine::KeptRoster* k : engine::kept_line(history, engine::sha256_hex(team->current.body)))
        if (k->ver == ver) return engine::kept_roster(batch, team_id, k->digest).value();
      ADD_FAILURE() << "version " << ver << " is not kept";
      return engine::SignedRoster{};
    });
  }

  // What `signer` signs on `base`, its issue time tried until the body's digest is below `below`:
  // a digest costs the signer a few tries.
  engine::SignedRoster ground(EngineProfile& signer, const engine::SignedRoster& base, std::vector<engine::Op> ops,
                              const engine::SignedRoster& below) {
    const std::string target = engine::sha256_hex(below.body);
    for (std::uint64_t t = now;; ++t) {
      auto built = engine::build_next_roster(base.body, signer.me(), ops, t, {});
      if (!built || !*built) {
        ADD_FAILURE() << "the signer could not build on the base";
        return {};
      }
      if (engine::sha256_hex((**built).body) < target) return **built;
    }
  }

  // `signer` holds `roster` as its own newest version and sends it to the members it lists.
  void hold_and_send(EngineProfile& signer, const engine::SignedRoster& roster) {
    const std::vector<engine::Member> before = roster_at(signer).members;
    signer.change([&](engine::StoreBatch& batch) {
      engine::TeamContext ctx(batch, signer.me(), *signer.sessions);
      engine::retarget_team_posts(ctx, team_id, roster, false);
      engine::build_team_frame(ctx, team_id, before, roster, corvane::now_ms());
      return 0;
    });
  }

  void exchange(int rounds) {
    for (int round = 0; round < rounds; ++round)
      for (EngineProfile* p : {alice.get(), bob.get(), carol.get()}) deliver(*p, {alice.get(), bob.get(), carol.get()});
  }

  engine::SignedRoster fork;
};

// Alice removes Bob, then goes on for 60 versions; Carol follows, Bob hears
// nothing yet. Bob, still an owner of the version before, signs a line of his
// own there: one version that removes Alice with a digest below Alice's
// removal, or a line longer than Alice's that leaves her be.
TEST_F(TwoOwnerLinesTest, AnOwnerRemovedFromTheTeamCannotTakeItBackWithALineOfItsOwnBeforeTheRemoval) {
  two_owners();
  const std::uint64_t base = roster_at(*alice).ver;
  ASSERT_TRUE(run(engine::apply_team_change(*alice->engine, team_id, {engine::team_op::Remove{hex_of(*bob)}})));
  renames(*alice, 60);
  const engine::SignedRoster alices = team_at(*alice).current;
  for (int n = 0; n < 8 && team_at(*carol).current != alices; ++n) deliver(*alice, {carol.get()});
  ASSERT_EQ(team_at(*carol).current, alices);
  const engine::SignedRoster removal = held_version(*alice, base + 1);

  // A digest is free to grind: Bob's removal of Alice comes out below hers.
  const engine::SignedRoster ground_removal = ground(*bob, fork, {engine::team_op::Remove{hex_of(*alice)}}, removal);
  // A line is free to lengthen: 62 versions on the fork point against Alice's 61.
  std::vector<engine::SignedRoster> longer{ground(*bob, fork, {engine::team_op::RenameTeam{"Bob's 0"}}, removal)};
  for (int n = 1; n < 62; ++n) {
    const std::vector<engine::Op> rename{engine::team_op::RenameTeam{"Bob's " + std::to_string(n)}};
    auto next = engine::build_next_roster(longer.back().body, bob->me(), rename, now + n, {});
    ASSERT_TRUE(next && *next);
    longer.push_back(**next);
  }
  struct Attack {
    const char* what;
    std::vector<engine::SignedRoster> line;
  } attacks[] = {{"a ground removal of Alice", {ground_removal}}, {"a longer line", longer}};
  for (const Attack& attack : attacks) {
    for (const engine::SignedRoster& version : attack.line) hold_and_send(*bob, version);
    for (int n = 0; n < 8; ++n) deliver(*bob, {alice.get(), carol.get()});
    exchange(2);
    for (EngineProfile* p : {alice.get(), carol.get()}) {
      EXPECT_EQ(team_at(*p).current, alices) << attack.what << ": " << (p == alice.get() ? "Alice" : "Carol")
                                             << " left the line of the owner who removed Bob";
      EXPECT_EQ(team_at(*p).state, TeamState::Active) << attack.what;
    }
    EXPECT_EQ(role_at(*carol, *alice), Role::Owner) << attack.what;
    EXPECT_FALSE(role_at(*carol, *bob)) << attack.what;
  }
}

TEST_F(TwoOwnerLinesTest, AVersionOfAnOwnerHeldBackBeyondWhatOthersKeepLeavesEveryMemberOnOneLine) {
  two_owners();
  // Alice signs 65 versions after the fork. Carol hears of the first five, Bob of none.
  renames(*alice, 5);
  deliver(*alice, {carol.get()});
  const engine::SignedRoster alices_first = held_version(*alice, roster_at(*alice).ver - 4);
  renames(*alice, 60);
  ASSERT_EQ(roster_at(*alice).ver, engine::read_roster(fork.body)->ver + 65);
  // Bob's own version on the fork point, with a digest below Alice's first, reaches Alice (who no
  // longer keeps the fork point) and Carol (who does) before the rest of Alice's line reaches Carol.
  const engine::SignedRoster bobs = ground(*bob, fork, {engine::team_op::RenameTeam{"Bob's crew"}}, alices_first);
  hold_and_send(*bob, bobs);
  deliver(*bob, {alice.get(), carol.get()});
  EXPECT_NE(team_at(*carol).current, bobs) << "Carol judges Bob's line as Alice, who cannot see it, does";
  for (int round = 0; round < 6 && !converged(); ++round) exchange(1);

  ASSERT_TRUE(converged()) << "Alice at " << roster_at(*alice).ver << ", Bob at " << roster_at(*bob).ver
                           << ", Carol at " << roster_at(*carol).ver;
  const engine::Roster final_roster = roster_at(*alice);
  EXPECT_EQ(final_roster.name, "Bob's crew") << "Bob's change is issued again on the line that won";
  EXPECT_TRUE(team_at(*bob).pending_ops.empty());
  // Alice's versions reached Bob one after another: his change went out once, on the newest, not on each in turn.
  const std::uint64_t fork_ver = engine::read_roster(fork.body)->ver;
  const std::size_t bobs_later = alice->read([&](engine::Store& s) {
    engine::StoreBatch batch = s.batch();
    const engine::Team* team = engine::find_team(std::as_const(batch.state), team_id);
    const engine::RosterHistory history = engine::load_roster_history(batch, *team);
    return static_cast<std::size_t>(std::count_if(history.kept.begin(), history.kept.end(), [&](const engine::KeptRoster& k) {
      return k.by == hex_of(*bob) && k.ver > fork_ver + 1;
    }));
  });
  EXPECT_EQ(bobs_later, 1u);
  EXPECT_EQ(final_roster.ver, fork_ver + 66);
}

TEST_F(TwoOwnerLinesTest, AMemberDroppedByALineThatLosesIsActiveAgainOnTheWinningLine) {
  two_owners();
  // Alice drops Carol; Bob, not hearing of it, removes Alice and renames the team.
  ASSERT_TRUE(run(engine::apply_team_change(*alice->engine, team_id, {engine::team_op::Remove{hex_of(*carol)}})));
  deliver(*alice, {carol.get()});
  ASSERT_EQ(team_at(*carol).state, TeamState::Removed);
  ASSERT_TRUE(run(engine::apply_team_change(*bob->engine, team_id, {engine::team_op::Remove{hex_of(*alice)}})));
  ASSERT_TRUE(run(engine::apply_team_change(*bob->engine, team_id, {engine::team_op::RenameTeam{"Bob's crew"}})));
  const engine::SignedRoster bobs = team_at(*bob).current;
  exchange(3);

  EXPECT_EQ(team_at(*carol).current, bobs);
  EXPECT_EQ(team_at(*carol).state, TeamState::Active) << "the line that dropped Carol lost";
  EXPECT_EQ(team_at(*bob).current, bobs);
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
