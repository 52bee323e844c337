// The kept versions of a team's roster and the rule that picks one line among
// them: where two lines part, the one whose first version after the fork has
// the smaller digest wins, however long either line is; a version is kept only
// when it follows a kept predecessor as a version must.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "qen/engine/teams/history.hpp"
#include "qen/engine/teams/member_keys.hpp"
#include "qen/engine/teams/ops.hpp"
#include "roster_fixture.hpp"

namespace qen::engine {
namespace {

using namespace qen::engine::testing;
using Kind = LineChoice::Kind;

// A history written by hand: each version a name, its predecessor's name and
// a digest chosen so that the order between siblings is the test's to pick.
class Tree {
 public:
  void add(const std::string& name, const std::string& parent, std::uint64_t ver, const std::string& digest) {
    digest_[name] = digest;
    keep_version(history, KeptRoster{ver, digest, parent.empty() ? "" : digest_.at(parent), "owner"});
  }
  const std::string& operator[](const std::string& name) const { return digest_.at(name); }
  std::string name_of(const std::string& digest) const {
    for (const auto& [name, d] : digest_)
      if (d == digest) return name;
    return "?";
  }
  RosterHistory history;

 private:
  std::map<std::string, std::string> digest_;
};

// v1 - a2 - a3            (a2 < b2 < c2)
//    \ b2 - b3 - b4
//    \ c2
Tree three_lines() {
  Tree t;
  t.add("v1", "", 1, "50");
  t.add("a2", "v1", 2, "20");
  t.add("a3", "a2", 3, "90");
  t.add("b2", "v1", 2, "30");
  t.add("b3", "b2", 3, "10");
  t.add("b4", "b3", 4, "80");
  t.add("c2", "v1", 2, "40");
  return t;
}

TEST(RosterHistory, TheFirstVersionAfterTheForkDecidesWhateverTheLengthOfEitherLine) {
  const Tree t = three_lines();
  struct Case {
    const char* held;
    const char* incoming;
    Kind kind;
    const char* fork;
    const char* tip;
  } cases[] = {
      {"b4", "a2", Kind::Theirs, "v1", "a3"},  // an older version of a shorter line that wins: its whole line
      {"b4", "a3", Kind::Theirs, "v1", "a3"},
      {"a3", "b4", Kind::Ours, "v1", "a3"},    // longer, but parted with a larger first version
      {"a3", "c2", Kind::Ours, "v1", "a3"},
      {"c2", "b3", Kind::Theirs, "v1", "a3"},  // the winner from the fork on, a third line that both lose to
      {"b4", "b3", Kind::OnOurLine, "b3", "b4"},
      {"b4", "b4", Kind::OnOurLine, "b4", "b4"},
      {"b3", "b4", Kind::Theirs, "b3", "b4"},  // a line going on from the held version
  };
  for (const Case& c : cases) {
    const LineChoice choice = choose_line(t.history, t[c.held], t[c.incoming]);
    EXPECT_EQ(choice.kind, c.kind) << c.held << " holding, " << c.incoming << " arriving";
    EXPECT_EQ(t.name_of(choice.fork), c.fork) << c.held << " holding, " << c.incoming << " arriving";
    EXPECT_EQ(t.name_of(choice.tip), c.tip) << c.held << " holding, " << c.incoming << " arriving";
  }
}

TEST(RosterHistory, LinesThatShareNothingKeptAreUnrelatedAndADamagedChainCannotLoop) {
  Tree t = three_lines();
  t.add("x5", "", 5, "05");  // its predecessor was dropped long ago
  EXPECT_EQ(choose_line(t.history, t["a3"], t["x5"]).kind, Kind::Unrelated);
  // A version naming itself as its predecessor ends the walk.
  RosterHistory loop;
  keep_version(loop, KeptRoster{3, "aa", "aa", "owner"});
  EXPECT_EQ(kept_line(loop, "aa").size(), 1u);
  EXPECT_TRUE(kept_line(loop, "bb").empty());
}

TEST(RosterHistory, PruningKeepsTheHorizonBehindTheHeldVersionAndTheHeldOnes) {
  RosterHistory h;
  for (std::uint64_t v = 1; v <= 100; ++v) keep_version(h, KeptRoster{v, std::to_string(1000 + v), "", "o"});
  const std::vector<std::string> held{"1001"};  // an old version the caller still holds
  const std::vector<std::string> dropped = prune_history(h, 100, 64, held);
  EXPECT_EQ(dropped.size(), 35u);
  EXPECT_TRUE(find_kept(h, "1001"));
  EXPECT_FALSE(find_kept(h, "1036"));
  EXPECT_TRUE(find_kept(h, "1037"));
  // Side lines ahead of the held version count against the cap, oldest first.
  for (std::uint64_t v = 101; v <= 400; ++v) keep_version(h, KeptRoster{v, std::to_string(2000 + v), "", "o"});
  (void)prune_history(h, 100, 64, held);
  EXPECT_EQ(h.kept.size(), kMaxKeptRosters);
  EXPECT_TRUE(find_kept(h, "1001"));
  EXPECT_TRUE(find_kept(h, "2400"));
}

TEST(RosterOps, TheChangesBetweenTwoVersionsIssueTheLaterOneAgain) {
  const Person owner(1), kept(2), promoted(3), invited(4), admitted(5), joined(6), gone(7);
  Roster before = first_roster(owner);
  before.members.push_back(kept.as(Role::Member));
  before.members.push_back(promoted.as(Role::Member));
  before.members.push_back(invited.as(Role::Invited));
  before.members.push_back(gone.as(Role::Member));
  before.channels.push_back(Channel{"00000000000000aa", "old name", false});

  Roster after = before;
  after.name = "Renamed";
  after.members = {owner.as(Role::Owner), kept.as(Role::Member), promoted.as(Role::Owner), invited.as(Role::Member),
                   admitted.as(Role::Invited), joined.as(Role::Owner)};
  after.channels[1].name = "new name";
  after.channels[1].archived = true;
  after.channels.push_back(Channel{"00000000000000bb", "added", true});

  namespace op = team_op;
  const std::vector<Op> expected{
      op::RenameTeam{"Renamed"},
      op::SetRole{promoted.hex, Role::Owner},
      op::Admit{invited.hex},
      op::Invite{admitted.block},
      op::Invite{joined.block},
      op::Admit{joined.hex},
      op::SetRole{joined.hex, Role::Owner},
      op::Remove{gone.hex},
      op::RenameChannel{"00000000000000aa", "new name"},
      op::ArchiveChannel{"00000000000000aa", true},
      op::AddChannel{"00000000000000bb", "added"},
      op::ArchiveChannel{"00000000000000bb", true},
  };
  EXPECT_EQ(ops_between(before, after), expected);

  // Applied to `before`, they give `after` (but for `since`, which is not an operation).
  Roster rebuilt = before;
  for (const Op& o : expected) EXPECT_TRUE(apply_roster_op(o, rebuilt, 2));
  for (Member& m : rebuilt.members) m.since = 1;
  EXPECT_EQ(rebuilt.members, after.members);
  EXPECT_EQ(rebuilt.channels, after.channels);
  EXPECT_EQ(rebuilt.name, after.name);
  EXPECT_TRUE(ops_between(after, after).empty());
}

// Real signed versions for the fork rule's refusals.
class ForkRule : public ::testing::Test {
 protected:
  ForkRule() {
    Roster r = first_roster(owner_);
    r.members.push_back(member_.as(Role::Member));
    v1_ = owner_.sign(r);
    keep(v1_);
  }

  void keep(const SignedRoster& s) {
    bodies_[sha256_hex(s.body)] = s;
    keep_version(history_, kept_entry(read_roster(s.body).value(), sha256_hex(s.body)));
  }
  SignedRoster next_of(const SignedRoster& base, const Person& by, const std::string& name) {
    Roster r = successor_of(read_roster(base.body).value(), base, by);
    r.name = name;
    return by.sign(r);
  }
  ForkStep judge(const SignedRoster& held, const SignedRoster& incoming) {
    return judge_fork(history_, sha256_hex(held.body), incoming, [&](const KeptRoster& k) {
      auto it = bodies_.find(k.digest);
      return it == bodies_.end() ? std::nullopt : std::optional(it->second);
    });
  }

  Person owner_{1}, member_{2};
  SignedRoster v1_;
  RosterHistory history_;
  std::map<std::string, SignedRoster> bodies_;
};

TEST_F(ForkRule, AVersionIsKeptOnlyWhenAnOwnerOfItsKeptPredecessorSignedIt) {
  const SignedRoster ours = next_of(v1_, owner_, "ours");
  keep(ours);
  const SignedRoster theirs = next_of(v1_, owner_, "theirs");
  const ForkStep kept = judge(ours, theirs);
  const auto* verified = std::get_if<fork_step::Verified>(&kept);
  ASSERT_NE(verified, nullptr);
  EXPECT_EQ(verified->entry.digest, sha256_hex(theirs.body));
  EXPECT_EQ(verified->choice.fork, sha256_hex(v1_.body));

  const SignedRoster by_member = next_of(v1_, member_, "taken over");
  const ForkStep refusal = judge(ours, by_member);
  const auto* refused = std::get_if<fork_step::Refused>(&refusal);
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->rejection.kind(), RosterRejection::Kind::NotOwner);

  SignedRoster bad_signature = theirs;
  bad_signature.body = next_of(v1_, owner_, "changed after signing").body;
  bad_signature.sig = theirs.sig;
  EXPECT_TRUE(std::holds_alternative<fork_step::Refused>(judge(ours, bad_signature)));
}

TEST_F(ForkRule, WhatItCannotJudgeIsLeftToTheOlderRulesOrAskedFor) {
  const SignedRoster a2 = next_of(v1_, owner_, "a2");
  const SignedRoster a3 = next_of(a2, owner_, "a3");
  const SignedRoster a4 = next_of(a3, owner_, "a4");
  const SignedRoster b2 = next_of(v1_, owner_, "b2");
  const SignedRoster b3 = next_of(b2, owner_, "b3");
  keep(a2);
  keep(a3);
  EXPECT_TRUE(std::holds_alternative<fork_step::Known>(judge(a3, a2)));
  EXPECT_TRUE(std::holds_alternative<fork_step::Missing>(judge(a3, b3))) << "b2 was never seen";
  EXPECT_TRUE(std::holds_alternative<fork_step::NotForThisRule>(judge(v1_, b3))) << "ahead of the held version: a gap";
  EXPECT_TRUE(std::holds_alternative<fork_step::NotForThisRule>(judge(a3, SignedRoster{"not a roster", ""})));
  EXPECT_TRUE(std::holds_alternative<fork_step::Verified>(judge(a3, a4)));
}

}  // namespace
}  // namespace qen::engine
