// The kept versions of a team's roster and the rule that picks one line among
// them: a verdict on the two lines alone, where one version each is decided by
// digest, a line that took the owner's role from the other's signer wins, and
// otherwise the longer line; a version is kept only when it follows a kept
// predecessor as a version must.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "qen/engine/teams/history.hpp"
#include "qen/engine/teams/member_keys.hpp"
#include "qen/engine/teams/ops.hpp"
#include "qen/engine/teams/roster_exchange.hpp"
#include "roster_fixture.hpp"

namespace qen::engine {
namespace {

using namespace qen::engine::testing;
using Kind = LineChoice::Kind;
namespace op = team_op;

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

const KeptBody kNoBodies = [](const KeptRoster&) -> std::optional<SignedRoster> { return std::nullopt; };

// v1 - d2 - d3
//    \ e2 - e3       (d2 < e2): two lines of one length
Tree equal_lines() {
  Tree t;
  t.add("v1", "", 1, "50");
  t.add("d2", "v1", 2, "60");
  t.add("d3", "d2", 3, "05");
  t.add("e2", "v1", 2, "70");
  t.add("e3", "e2", 3, "01");
  return t;
}

TEST(RosterHistory, OneVersionEachGoesByDigestAndOtherwiseTheLongerLineWinsWhereverTheHolderStands) {
  struct Case {
    Tree tree;
    const char* held;
    const char* incoming;
    Kind kind;
    const char* fork;
    const char* tip;
  } cases[] = {
      {three_lines(), "c2", "a2", Kind::Theirs, "v1", "b4"},   // the longest line kept, not the one arriving
      {three_lines(), "b4", "a2", Kind::Ours, "v1", "b4"},     // a shorter line with the smallest first version
      {three_lines(), "b4", "a3", Kind::Ours, "v1", "b4"},
      {three_lines(), "a3", "b4", Kind::Theirs, "v1", "b4"},
      {three_lines(), "a3", "c2", Kind::Theirs, "v1", "b4"},  // a third line that both lose to
      {three_lines(), "c2", "b3", Kind::Theirs, "v1", "b4"},  // the newest kept version of the winner
      {three_lines(), "b4", "b3", Kind::OnOurLine, "b3", "b4"},
      {three_lines(), "b4", "b4", Kind::OnOurLine, "b4", "b4"},
      {three_lines(), "b3", "b4", Kind::Theirs, "b3", "b4"},  // a line going on from the held version
      {equal_lines(), "e3", "d2", Kind::Theirs, "v1", "d3"},  // one length: the smaller first version
      {equal_lines(), "d3", "e3", Kind::Ours, "v1", "d3"},
  };
  for (Case& c : cases) {
    Tree& t = c.tree;
    const LineChoice choice = choose_line(t.history, t[c.held], t[c.incoming], kNoBodies);
    EXPECT_EQ(choice.kind, c.kind) << c.held << " holding, " << c.incoming << " arriving";
    EXPECT_EQ(t.name_of(choice.fork), c.fork) << c.held << " holding, " << c.incoming << " arriving";
    EXPECT_EQ(t.name_of(choice.tip), c.tip) << c.held << " holding, " << c.incoming << " arriving";
  }
  // One version each, as two versions of one number: the smaller digest.
  Tree pair;
  pair.add("v1", "", 1, "50");
  pair.add("x2", "v1", 2, "20");
  pair.add("y2", "v1", 2, "30");
  EXPECT_EQ(choose_line(pair.history, pair["y2"], pair["x2"], kNoBodies).kind, Kind::Theirs);
  EXPECT_EQ(choose_line(pair.history, pair["x2"], pair["y2"], kNoBodies).kind, Kind::Ours);
}

// Owners A and O at version 1; each line below is signed by one of them.
struct OwnerLines {
  OwnerLines() {
    Roster first = first_roster(a_);
    first.members.push_back(o_.as(Role::Owner));
    first.members.push_back(m_.as(Role::Member));
    v1_ = keep(a_.sign(first));
  }

  // A line of `length` versions on version 1, signed by `by`; its first version applies `first`.
  std::string line(const Person& by, Op first, std::size_t length, const std::string& tag) {
    std::string tip = v1_;
    for (std::size_t n = 0; n < length; ++n) {
      const SignedRoster& base = bodies_.at(tip);
      Roster next = successor_of(read_roster(base.body).value(), base, by);
      if (n == 0) (void)apply_roster_op(first, next, next.ver);
      next.name = tag + std::to_string(n);
      tip = keep(by.sign(next));
    }
    return tip;
  }

  std::string keep(const SignedRoster& s) {
    const std::string digest = sha256_hex(s.body);
    keep_version(history_, kept_entry(read_roster(s.body).value(), digest));
    bodies_.emplace(digest, s);
    return digest;
  }

  std::string winner() {
    return winning_tip(history_, v1_, [this](const KeptRoster& k) -> std::optional<SignedRoster> {
      auto it = bodies_.find(k.digest);
      if (it == bodies_.end()) return std::nullopt;
      return it->second;
    });
  }

  Person a_{1}, o_{2}, m_{3};
  std::string v1_;
  RosterHistory history_;
  std::map<std::string, SignedRoster> bodies_;
};

TEST(RosterHistory, ALineNeverWinsOverOneThatTookTheOwnersRoleFromItsSignerAndMutualRemovalGoesByLength) {
  const OwnerLines names;
  const Person& a = names.a_;
  const Person& o = names.o_;
  const Person& m = names.m_;
  struct Case {
    const char* what;
    Op by_a;
    std::size_t a_length;
    Op by_o;
    std::size_t o_length;
    bool a_wins;
  } cases[] = {
      {"A removed O; O's line is longer", op::Remove{o.hex}, 2, op::RenameTeam{"O's"}, 5, true},
      {"A demoted O; O's line is longer", op::SetRole{o.hex, Role::Member}, 2, op::RenameTeam{"O's"}, 5, true},
      {"each removed the other: the longer", op::Remove{o.hex}, 3, op::Remove{a.hex}, 2, true},
      {"each removed the other: the longer", op::Remove{o.hex}, 2, op::Remove{a.hex}, 3, false},
      {"nobody removed: the longer", op::RenameTeam{"A's"}, 2, op::RenameTeam{"O's"}, 3, false},
      {"A removed the member only: the longer", op::Remove{m.hex}, 2, op::RenameTeam{"O's"}, 3, false},
  };
  for (const Case& c : cases) {
    OwnerLines t;
    const std::string a_tip = t.line(t.a_, c.by_a, c.a_length, "a");
    const std::string o_tip = t.line(t.o_, c.by_o, c.o_length, "o");
    EXPECT_EQ(t.winner(), c.a_wins ? a_tip : o_tip) << c.what;
  }
}

TEST(RosterHistory, OneVersionEachGoesByDigestEvenWhenOneRemovedTheOthersSigner) {
  // Grinding a digest below the removal takes a few tries: O's version wins
  // while the removal is the newest version of A's line, and loses as soon as
  // A's line has a second.
  OwnerLines t;
  const std::string removal = t.line(t.a_, op::Remove{t.o_.hex}, 1, "a");
  std::string grind;
  for (int n = 0; grind.empty() || grind > removal; ++n) {
    RosterHistory before = t.history_;
    grind = t.line(t.o_, op::RenameTeam{"O's"}, 1, "o" + std::to_string(n));
    if (grind > removal) t.history_ = before;
  }
  EXPECT_EQ(t.winner(), grind);
  const SignedRoster& base = t.bodies_.at(removal);
  Roster next = successor_of(read_roster(base.body).value(), base, t.a_);
  next.name = "A goes on";
  const std::string a_tip = t.keep(t.a_.sign(next));
  EXPECT_EQ(t.winner(), a_tip);
}

TEST(RosterHistory, LinesThatShareNothingKeptAreUnrelatedAndADamagedChainCannotLoop) {
  Tree t = three_lines();
  t.add("x5", "", 5, "05");  // its predecessor was dropped long ago
  EXPECT_EQ(choose_line(t.history, t["a3"], t["x5"], kNoBodies).kind, Kind::Unrelated);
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

// A member behind us, by its roster or a post's `rv`, is sent what follows
// what it holds, unless we sent it our line up to ours already; one that holds
// another roster of our number gets ours, once.
TEST(RosterExchange, WhatIsSentToAMemberThatHoldsAnOlderOrAnotherRoster) {
  struct Case {
    const char* what;
    std::uint64_t sent;  // 0: nothing sent yet
    std::uint64_t theirs;
    std::optional<std::uint64_t> from;
  } cases[] = {
      {"nothing sent yet", 0, 3, 4},
      {"sent up to an older version", 6, 3, 4},
      {"sent up to ours", 7, 3, std::nullopt},
      {"as new as ours", 0, 7, std::nullopt},
      {"newer than ours", 0, 9, std::nullopt},
  };
  for (const Case& c : cases) {
    RosterSent sent;
    if (c.sent > 0) sent["m"] = c.sent;
    EXPECT_EQ(lag_answer_from(sent, "m", 7, c.theirs), c.from) << c.what;
    if (c.theirs < 7) {
      EXPECT_EQ(keep_answer_from(sent, "m", 7, "ours", c.theirs, "theirs"), c.from) << c.what;
    }
  }
  RosterSent sent;
  EXPECT_EQ(keep_answer_from(sent, "m", 7, "ours", 7, "ours"), std::nullopt) << "the roster we hold";
  EXPECT_EQ(keep_answer_from(sent, "m", 7, "ours", 7, "theirs"), 7u) << "another of our number";
  EXPECT_EQ(keep_answer_from(sent, "m", 7, "ours", 7, "theirs"), std::nullopt) << "answered once";
  EXPECT_EQ(keep_answer_from(sent, "other", 7, "ours", 7, "theirs"), 7u) << "once per member";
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

  // How far above a version with a missing predecessor the holder still asks
  // for it: as far back as every member keeps, wherever it holds.
  std::vector<SignedRoster> line{a4};
  while (read_roster(line.back().body)->ver < 3 + kRosterForkHorizon)
    line.push_back(next_of(line.back(), owner_, "a" + std::to_string(line.size() + 4)));
  for (const SignedRoster& s : line) keep(s);
  EXPECT_TRUE(std::holds_alternative<fork_step::Missing>(judge(line[line.size() - 2], b3))) << "63 versions above";
  EXPECT_TRUE(std::holds_alternative<fork_step::NotForThisRule>(judge(line.back(), b3)))
      << "64 above, where no member holding this line keeps where the two parted";
}

}  // namespace
}  // namespace qen::engine
