// Replicas of one team exchange roster versions over a network that loses,
// duplicates and reorders messages, while owners change the team at the same
// time and a member forges versions. Each replica holds what a team record
// holds (current, previous, pending changes and what it issued last) and the
// kept history of verified versions, and follows the judging rules and the
// fork rule as the engine does (a line that took its signer's owner role, or
// a longer line, wins where two part); the exchange around them is the test's own: a
// replica gossips its current version, answers a roster of a line that loses
// with its own line from the fork on, asks for the versions it misses, and
// sends the versions of its line when asked.
//
// In each round every owner changes the team from the version it holds, so
// versions fork, and forks run deeper as owners issue again on top of the
// versions that beat theirs. Every replica must end on one roster, every
// change asked for must land, and none may ever keep or adopt a version that
// an owner of the version before did not sign. The fork shapes that once left
// a team split for ever each have a scripted case of their own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "qen/engine/teams/history.hpp"
#include "qen/engine/teams/judge.hpp"
#include "qen/engine/teams/member_keys.hpp"
#include "qen/engine/teams/ops.hpp"
#include "roster_fixture.hpp"

namespace qen::engine {
namespace {

using namespace qen::engine::testing;
namespace op = team_op;

constexpr std::size_t kOwners = 3;
constexpr std::size_t kReplicas = 5;  // three owners, a member, and a member who forges
constexpr std::size_t kForger = 4;
constexpr int kDropPercent = 25;
constexpr int kDuplicatePercent = 10;
constexpr int kForgePercent = 5;
constexpr int kGossipEvery = 8;  // deliveries between two gossip ticks
constexpr int kMaxDeliveries = 200'000;

struct Message {
  std::size_t from = 0, to = 0;
  std::optional<SignedRoster> roster;  // a push; otherwise a request for the versions from `from_ver`
  std::uint64_t from_ver = 0;
};

struct Replica {
  const Person* who = nullptr;
  SignedRoster current;
  std::optional<SignedRoster> previous;
  RosterHistory history;
  std::map<std::string, SignedRoster> bodies;  // kept versions by digest
  std::vector<Op> pending;
  std::optional<LastIssued> last_issued;
  std::set<std::pair<std::string, std::string>> answered;  // (sender hex, digest) of losing lines answered
  std::map<std::size_t, std::uint64_t> sent;                // replica -> the version we last sent it rosters up to

  KeptBody body_of() const {
    return [this](const KeptRoster& k) -> std::optional<SignedRoster> {
      auto it = bodies.find(k.digest);
      if (it == bodies.end()) return std::nullopt;
      return it->second;
    };
  }
};

struct Tally {
  int forged_rejections = 0;
  int replaced = 0;
  int gaps = 0;
  int lines_taken = 0;
  int deep_requests = 0;
  int deliveries = 0;
};

Roster roster_of(const SignedRoster& s) { return read_roster(s.body).value(); }

class Net {
 public:
  // `owners` of the first `replicas` people are owners, the others members.
  Net(std::uint64_t seed, std::size_t replicas, std::size_t owners) : rng_(seed) {
    for (std::uint8_t i = 0; i < replicas; ++i) people_.push_back(std::make_unique<Person>(i + 1));
    Roster first = first_roster(*people_[0]);
    for (std::size_t i = 1; i < replicas; ++i)
      first.members.push_back(people_[i]->as(i < owners ? Role::Owner : Role::Member));
    const SignedRoster signed_first = people_[0]->sign(first);
    genuine_.insert(signed_first.body);
    for (std::size_t i = 0; i < replicas; ++i) {
      Replica r;
      r.who = people_[i].get();
      r.current = signed_first;
      keep(r, signed_first);
      replicas_.push_back(std::move(r));
    }
  }

  std::vector<Replica>& replicas() { return replicas_; }
  const Tally& tally() const { return tally_; }
  std::set<std::string>& genuine() { return genuine_; }
  const Person& person(std::size_t i) const { return *people_[i]; }

  bool converged() const {
    for (const Replica& r : replicas_)
      if (r.current.body != replicas_[0].current.body) return false;
    return true;
  }

  // Owner `at` asks for one change and issues it from the version it holds;
  // its new version goes into `outbox` instead of to everyone when given.
  void change(std::size_t at, Op change, std::vector<Message>* outbox = nullptr) {
    replicas_[at].pending.push_back(std::move(change));
    issue(at, outbox);
  }

  // What a replica does with one roster: the rules of the engine's intake.
  void take(std::size_t at, std::size_t from, const SignedRoster& incoming) {
    ++tally_.deliveries;
    Replica& r = replicas_[at];
    const RosterVerdict v = judge_incoming_roster(r.current.body, r.previous, incoming);
    if (std::holds_alternative<verdict::Successor>(v) || std::holds_alternative<verdict::Replace>(v)) {
      ASSERT_TRUE(genuine_.count(incoming.body)) << "adopted a version no owner signed: " << incoming.body;
    }
    if (std::holds_alternative<verdict::Successor>(v)) {
      adopt(r, incoming, false);
      issue(at);
      return;
    }
    if (std::holds_alternative<verdict::Replace>(v)) {
      ++tally_.replaced;
      const Roster held = roster_of(r.current);
      if (held.by == r.who->hex && r.last_issued && r.last_issued->version == held.ver) {
        r.pending.insert(r.pending.end(), r.last_issued->ops.begin(), r.last_issued->ops.end());
        r.last_issued.reset();
      }
      adopt(r, incoming, true);
      issue(at);
      return;
    }
    if (const auto* rejected = std::get_if<verdict::Rejected>(&v);
        rejected && rejected->rejection.kind() != RosterRejection::Kind::DoesNotFollow) {
      ASSERT_FALSE(genuine_.count(incoming.body)) << "refused a genuine version: " << rejected->rejection.text();
      ++tally_.forged_rejections;
      return;
    }
    const ForkStep step = judge_fork(r.history, sha256_hex(r.current.body), incoming, r.body_of());
    if (const auto* refused = std::get_if<fork_step::Refused>(&step)) {
      ASSERT_FALSE(genuine_.count(incoming.body)) << "refused a genuine version: " << refused->rejection.text();
      ++tally_.forged_rejections;
      return;
    }
    if (const auto* known = std::get_if<fork_step::Known>(&step)) {
      if (follow(at, from, known->choice, incoming)) return;
    } else if (const auto* verified = std::get_if<fork_step::Verified>(&step)) {
      ASSERT_TRUE(genuine_.count(incoming.body)) << "kept a version no owner signed: " << incoming.body;
      keep(r, incoming);
      if (follow(at, from, verified->choice, incoming)) return;
    } else if (std::holds_alternative<fork_step::Missing>(step)) {
      ++tally_.deep_requests;
      const std::uint64_t below = std::min(roster_of(incoming).ver, roster_of(r.current).ver);
      send(at, from, std::nullopt, below > kRosterForkHorizon ? below - kRosterForkHorizon + 1 : 1);
      if (!std::holds_alternative<verdict::Keep>(v)) return;
    }
    older_rules(at, from, incoming, v);
  }

  // The versions of a replica's line from `from_ver` on, oldest first, as a roster answer carries them.
  std::vector<SignedRoster> line_from(const Replica& r, std::uint64_t from_ver) const {
    std::vector<SignedRoster> out;
    for (const KeptRoster* k : kept_line(r.history, sha256_hex(r.current.body))) {
      if (k->ver < from_ver || out.size() == kRosterForkHorizon) break;
      out.push_back(r.bodies.at(k->digest));
    }
    std::reverse(out.begin(), out.end());
    return out;
  }

  // ---- the network

  void send(std::size_t from, std::size_t to, std::optional<SignedRoster> roster, std::uint64_t from_ver = 0) {
    if (!lossy_) {
      in_flight_.push_back(Message{from, to, std::move(roster), from_ver});
      return;
    }
    if (chance(kDropPercent)) return;
    Message m{from, to, std::move(roster), from_ver};
    if (chance(kDuplicatePercent)) in_flight_.push_back(m);
    in_flight_.push_back(std::move(m));
  }

  void deliver(const Message& m) {
    if (m.roster) {
      take(m.to, m.from, *m.roster);
    } else {
      send_line(m.to, m.from, m.from_ver);
    }
  }

  // Our line from `from_ver` on, as the engine answers a request or a lag,
  // and what it remembers of having sent it.
  void send_line(std::size_t at, std::size_t to, std::uint64_t from_ver) {
    Replica& r = replicas_[at];
    for (SignedRoster& s : line_from(r, from_ver)) send(at, to, std::move(s));
    r.sent[to] = roster_of(r.current).ver;
  }

  // Delivers in order until nothing is in flight, without loss: a scripted case's network.
  void run_reliably() {
    lossy_ = false;
    for (int n = 0; !in_flight_.empty() && n < kMaxDeliveries; ++n) {
      Message m = std::move(in_flight_.front());
      in_flight_.pop_front();
      deliver(m);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }

  // Loses, duplicates and reorders, with gossip, until every replica holds one version.
  void settle(bool forging) {
    lossy_ = true;
    for (int delivered = 0; delivered < kMaxDeliveries; ++delivered) {
      if (delivered % kGossipEvery == 0 || in_flight_.empty()) {
        if (in_flight_.empty() && converged()) return;
        gossip(forging);
      }
      if (in_flight_.empty()) continue;
      const std::size_t at = pick(in_flight_.size());
      Message m = std::move(in_flight_[at]);
      in_flight_.erase(in_flight_.begin() + static_cast<std::ptrdiff_t>(at));
      deliver(m);
      if (::testing::Test::HasFatalFailure()) return;
    }
    ADD_FAILURE() << "the replicas did not converge";
  }

  std::size_t pick(std::size_t n) { return static_cast<std::size_t>(rng_() % n); }
  std::uint64_t draw() { return rng_(); }

 private:
  bool chance(int percent) { return static_cast<int>(rng_() % 100) < percent; }

  bool is_owner(const Replica& r) const {
    const Roster roster = roster_of(r.current);
    const Member* m = find_member_by_key(roster.members, r.who->hex);
    return m != nullptr && m->role == Role::Owner;
  }

  static void keep(Replica& r, const SignedRoster& s) {
    const std::string digest = sha256_hex(s.body);
    if (keep_version(r.history, kept_entry(roster_of(s), digest))) r.bodies.emplace(digest, s);
    std::vector<std::string> held{sha256_hex(r.current.body)};
    if (r.previous) held.push_back(sha256_hex(r.previous->body));
    for (const std::string& gone : prune_history(r.history, roster_of(r.current).ver, kRosterForkHorizon, held))
      r.bodies.erase(gone);
  }

  static void adopt(Replica& r, const SignedRoster& s, bool replace) {
    if (!replace) r.previous = r.current;
    r.current = s;
    keep(r, s);
  }

  // True when the choice settled the roster; false leaves it to the older rules.
  bool follow(std::size_t at, std::size_t from, const LineChoice& choice, const SignedRoster& incoming) {
    Replica& r = replicas_[at];
    if (choice.kind == LineChoice::Kind::Ours) {
      const KeptRoster* fork = find_kept(r.history, choice.fork);
      if (r.answered.emplace(people_[from]->hex, sha256_hex(incoming.body)).second) send_line(at, from, fork->ver + 1);
      return true;
    }
    if (choice.kind != LineChoice::Kind::Theirs) return false;
    ++tally_.lines_taken;
    const KeptRoster* tip = find_kept(r.history, choice.tip);
    std::vector<Op> again = ops_to_reissue(r.history, sha256_hex(r.current.body), choice.fork, r.who->hex, r.body_of());
    r.pending.insert(r.pending.begin(), again.begin(), again.end());
    r.last_issued.reset();
    for (auto& [to, ver] : r.sent) ver = std::min(ver, find_kept(r.history, choice.fork)->ver);
    r.current = r.bodies.at(tip->digest);
    r.previous = r.bodies.count(tip->prev) ? std::optional(r.bodies.at(tip->prev)) : std::nullopt;
    EXPECT_TRUE(genuine_.count(r.current.body)) << "took a line whose tip no owner signed";
    issue(at);
    return true;
  }

  void older_rules(std::size_t at, std::size_t from, const SignedRoster& incoming, const RosterVerdict& v) {
    Replica& r = replicas_[at];
    const Roster held = roster_of(r.current);
    if (std::holds_alternative<verdict::Keep>(v)) {
      // A competitor that lost the tie-break, or a replica that lags, learns of ours.
      const auto in = read_roster(incoming.body);
      if (in && in->ver == held.ver && incoming.body != r.current.body) send(at, from, r.current);
      if (in && in->ver < held.ver && r.sent[from] < held.ver) send_line(at, from, in->ver + 1);
    } else if (std::holds_alternative<verdict::Gap>(v)) {
      ++tally_.gaps;
      send(at, from, std::nullopt, held.ver);  // a request carries `have` one below our version
    }
  }

  void issue(std::size_t at, std::vector<Message>* outbox = nullptr) {
    Replica& r = replicas_[at];
    const Roster current = roster_of(r.current);
    std::vector<Op> effective;
    std::size_t i = 0;
    while (auto next = next_effective_op(r.pending, i, current)) effective.push_back(*next);
    r.pending = effective;
    if (r.pending.empty() || !is_owner(r)) return;
    auto built = build_next_roster(r.current.body, r.who->keys, r.pending, 1'700'000'000'000 + current.ver, {});
    ASSERT_TRUE(built.has_value()) << built.error().text();
    if (!built->has_value()) return;
    const SignedRoster next = **built;
    genuine_.insert(next.body);
    adopt(r, next, false);
    r.last_issued = LastIssued{current.ver + 1, r.pending};
    drop_spent_ops(r.pending, roster_of(next));
    for (std::size_t to = 0; to < replicas_.size(); ++to) {
      if (to == at) continue;
      if (outbox) outbox->push_back(Message{at, to, next, 0});
      else send(at, to, next);
    }
  }

  void gossip(bool forging) {
    for (std::size_t i = 0; i < replicas_.size(); ++i) {
      std::size_t to = pick(replicas_.size() - 1);
      if (to >= i) ++to;
      send(i, to, replicas_[i].current);
    }
    if (forging && chance(kForgePercent)) forge();
  }

  // The forger is listed as a member; none of its versions may be taken, on
  // the held line or on any other.
  void forge() {
    const Replica& f = replicas_[kForger];
    Roster next = roster_of(f.current);
    next.members[kForger].role = Role::Owner;
    next.name = "taken over";
    SignedRoster forged;
    switch (pick(4)) {
      case 0:  // signed with its own key, as itself
        next.ver += 1 + pick(3);
        next.prev = sha256_hex(f.current.body);
        next.by = f.who->hex;
        forged = f.who->sign(next);
        break;
      case 1:  // in an owner's name, with its own signature
        next.ver += 1 + pick(3);
        next.prev = sha256_hex(f.current.body);
        next.by = people_[0]->hex;
        forged = f.who->sign(next);
        break;
      case 2: {  // a side line of its own, branching from a version everyone keeps
        if (!f.previous) return;
        next.prev = sha256_hex(f.previous->body);
        next.by = f.who->hex;
        forged = f.who->sign(next);
        break;
      }
      default: {  // an owner's genuine version with a changed body
        forged = replicas_[0].current;
        Roster r = roster_of(forged);
        r.name = "taken over";
        forged.body = people_[0]->sign(r).body;
        break;
      }
    }
    ASSERT_FALSE(genuine_.count(forged.body));
    for (std::size_t to = 0; to < kForger; ++to) send(kForger, to, forged);
  }

  std::mt19937_64 rng_;
  std::vector<std::unique_ptr<Person>> people_;
  std::vector<Replica> replicas_;
  std::deque<Message> in_flight_;
  std::set<std::string> genuine_;
  bool lossy_ = false;
  Tally tally_;
};

// ---- a change an owner may ask for

Op random_op(Net& team, const Replica& r, int n) {
  const Roster roster = roster_of(r.current);
  const std::string tag = std::to_string(n) + "-" + std::to_string(team.draw() % 1000);
  switch (team.pick(5)) {
    case 0: return op::RenameTeam{"Team " + tag};
    case 1: {
      char id[17];
      std::snprintf(id, sizeof id, "%016llx", static_cast<unsigned long long>(team.draw()));
      return op::AddChannel{id, "channel " + tag};
    }
    case 2: return op::RenameChannel{roster.channels[team.pick(roster.channels.size())].id, "renamed " + tag};
    case 3: {
      const Channel& c = roster.channels[team.pick(roster.channels.size())];
      return op::ArchiveChannel{c.id, !c.archived};
    }
    default: {
      // An outsider invited, admitted or removed: members that are not replicas.
      const Person outsider(static_cast<std::uint8_t>(100 + team.pick(6)));
      const Member* m = find_member_by_key(roster.members, outsider.hex);
      if (m == nullptr) return op::Invite{outsider.block};
      if (m->role == Role::Invited) return op::Admit{outsider.hex};
      return op::Remove{outsider.hex};
    }
  }
}

// A channel whose id says which owner asked for it in which round, so that
// the test can tell whether the change landed.
Op tagged_channel(std::size_t owner, int round) {
  char id[17];
  std::snprintf(id, sizeof id, "%08x%08x", static_cast<unsigned>(owner + 1), static_cast<unsigned>(round));
  return op::AddChannel{id, "by " + std::to_string(owner) + " in " + std::to_string(round)};
}

// Each instance runs its own seeds, so that the runs go side by side.
class RosterSimulation : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(RosterSimulation, EveryOwnerChangingAtOnceStillEndsOnOneLineWithEveryChange) {
  constexpr std::uint64_t kSeeds = 3;
  constexpr int kRounds = 8;
  Tally all;
  std::uint64_t final_versions = 0;
  for (std::uint64_t seed = GetParam() * kSeeds + 1; seed <= (GetParam() + 1) * kSeeds; ++seed) {
    Net team(seed, kReplicas, kOwners);
    std::set<std::string> asked;
    for (int n = 0; n < kRounds; ++n) {
      for (std::size_t owner = 0; owner < kOwners; ++owner) {
        // Half of the changes are random; the other half are channels the test can find again.
        if (team.pick(2) == 0) {
          team.change(owner, random_op(team, team.replicas()[owner], n));
        } else {
          const Op change = tagged_channel(owner, n);
          asked.insert(std::get<op::AddChannel>(change).id);
          team.change(owner, change);
        }
        ASSERT_FALSE(::testing::Test::HasFatalFailure()) << "seed " << seed << ", round " << n;
      }
      team.settle(true);
      ASSERT_FALSE(::testing::Test::HasFatalFailure()) << "seed " << seed << ", round " << n;
      ASSERT_TRUE(team.converged()) << "seed " << seed << ", round " << n;
    }
    // Changes issued again after a lost fork may still be on their way: let them land.
    team.settle(false);
    ASSERT_TRUE(team.converged()) << "seed " << seed;
    for (const Replica& r : team.replicas()) EXPECT_TRUE(r.pending.empty()) << "seed " << seed;
    const Roster final_roster = roster_of(team.replicas()[0].current);
    for (const std::string& id : asked)
      EXPECT_TRUE(find_channel(final_roster.channels, id)) << "seed " << seed << ": the change adding " << id << " was lost";
    final_versions += final_roster.ver;
    const Tally& t = team.tally();
    all.replaced += t.replaced;
    all.gaps += t.gaps;
    all.forged_rejections += t.forged_rejections;
    all.lines_taken += t.lines_taken;
    all.deep_requests += t.deep_requests;
    all.deliveries += t.deliveries;
  }
  // The runs went through the paths they are meant to, deep forks among them.
  EXPECT_GT(all.replaced, 0);
  EXPECT_GT(all.gaps, 0);
  EXPECT_GT(all.forged_rejections, 0);
  EXPECT_GT(all.lines_taken, 0);
  std::printf("%d seeds x %d rounds: %d deliveries, %d replaced, %d lines taken, %d gaps, %d deep requests, "
              "%d forgeries refused, mean final version %.1f\n",
              static_cast<int>(kSeeds), kRounds, all.deliveries, all.replaced, all.lines_taken, all.gaps, all.deep_requests,
              all.forged_rejections, static_cast<double>(final_versions) / kSeeds);
}

INSTANTIATE_TEST_SUITE_P(SeedBatches, RosterSimulation, ::testing::Range<std::uint64_t>(0, 4));

// ---- the fork shapes, one scripted case each

// Three owners, nobody else: A, B and C all change the team from version 1.
class RosterForks : public ::testing::Test {
 protected:
  RosterForks() : team_(7, 3, 3) {}

  // Each owner issues from version 1 without hearing the others; the three
  // versions come back ordered by digest: [0] smallest.
  void fork_three_ways() {
    for (std::size_t owner = 0; owner < 3; ++owner) team_.change(owner, tagged_channel(owner, 0), &outbox_);
    std::vector<std::size_t> order{0, 1, 2};
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return digest_of(a) < digest_of(b);
    });
    by_digest_ = order;
  }

  std::string digest_of(std::size_t owner) { return sha256_hex(team_.replicas()[owner].current.body); }
  const SignedRoster& version_of(std::size_t owner) { return team_.replicas()[owner].current; }

  // Delivers the first version `owner` issued to `to`, then runs the network.
  void hand(std::size_t owner, std::size_t to) {
    for (const Message& m : outbox_)
      if (m.from == owner && m.to == to) team_.take(to, owner, *m.roster);
  }

  void expect_one_line_with_every_change() {
    team_.run_reliably();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(team_.converged());
    const Roster final_roster = roster_of(team_.replicas()[0].current);
    for (std::size_t owner = 0; owner < 3; ++owner) {
      const std::string id = std::get<op::AddChannel>(tagged_channel(owner, 0)).id;
      EXPECT_TRUE(find_channel(final_roster.channels, id)) << "owner " << owner << "'s change was lost";
    }
  }

  Net team_;
  std::vector<Message> outbox_;
  std::vector<std::size_t> by_digest_;
};

TEST_F(RosterForks, ThreeOwnersAtOneVersionWhereTheMiddleOneReachesTheLargestFirst) {
  fork_three_ways();
  const std::size_t a = by_digest_[0], b = by_digest_[1], c = by_digest_[2];
  // C takes B's version over its own and issues again on top of it; B takes
  // A's and issues again on top of that: two versions 3 on two lines that
  // parted at version 1.
  hand(b, c);
  hand(a, b);
  ASSERT_EQ(roster_of(version_of(b)).ver, 3u);
  ASSERT_EQ(roster_of(version_of(c)).ver, 3u);
  ASSERT_NE(roster_of(version_of(b)).prev, roster_of(version_of(c)).prev);
  hand(a, c);
  hand(c, a);
  hand(b, a);
  expect_one_line_with_every_change();
}

TEST_F(RosterForks, AShorterLineWithTheSmallerFirstVersionLeavesAReplicaOnTheLongerOne) {
  fork_three_ways();
  const std::size_t a = by_digest_[0], b = by_digest_[1], c = by_digest_[2];
  hand(b, c);  // C: version 3 over B's version 2
  ASSERT_EQ(roster_of(version_of(c)).ver, 3u);
  const std::string c_before = digest_of(c);
  // A's version 2, the smallest, reaches C, whose line is two versions long from the fork.
  team_.take(c, a, version_of(a));
  EXPECT_EQ(digest_of(c), c_before) << "the longer line wins whatever the digest of the other's first version";
  expect_one_line_with_every_change();
}

TEST_F(RosterForks, TheLongerLineWinsWhateverTheDigestOfItsFirstVersion) {
  fork_three_ways();
  const std::size_t a = by_digest_[0], b = by_digest_[1];
  // B's line grows two more versions while it hears nothing of A's.
  team_.change(b, op::RenameTeam{"Longer line"}, &outbox_);
  team_.change(b, op::RenameTeam{"Longest line"}, &outbox_);
  ASSERT_EQ(roster_of(version_of(b)).ver, 4u);
  hand(a, b);
  EXPECT_EQ(roster_of(version_of(b)).ver, 4u) << "B keeps its line over A's smaller version 2";
  EXPECT_EQ(roster_of(version_of(b)).name, "Longest line");
  expect_one_line_with_every_change();
  EXPECT_EQ(roster_of(version_of(a)).name, "Longest line") << "A issues its change again on B's line";
}

TEST_F(RosterForks, AVersionWhosePredecessorsAreMissingIsAskedForFromFurtherBack) {
  fork_three_ways();
  const std::size_t a = by_digest_[0], b = by_digest_[1], c = by_digest_[2];
  hand(b, c);  // C: version 3 over B's version 2
  // A goes on on its own line; C gets A's version 3, whose version 2 it never saw.
  team_.change(a, op::RenameTeam{"A again"}, &outbox_);
  ASSERT_EQ(roster_of(version_of(a)).ver, 3u);
  team_.take(c, a, version_of(a));
  EXPECT_EQ(team_.tally().deep_requests, 1) << "C asks A for its line from before where the lines parted";
  expect_one_line_with_every_change();
  EXPECT_EQ(roster_of(version_of(a)).name, "A again");
}

TEST_F(RosterForks, AForgedVersionBranchingFromAKeptOneIsRefused) {
  fork_three_ways();
  const std::size_t a = by_digest_[0], b = by_digest_[1];
  // Someone who is no owner signs a version 2 of their own over version 1, smaller than everything.
  const Person outsider(99);
  Roster forged = roster_of(version_of(a));
  forged.name = "taken over";
  forged.by = outsider.hex;
  SignedRoster signed_forged = outsider.sign(forged);
  const std::string held = digest_of(b);
  hand(a, b);
  ASSERT_NE(digest_of(b), held);
  const std::string before = digest_of(b);
  team_.take(b, a, signed_forged);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(digest_of(b), before);
  EXPECT_EQ(team_.tally().forged_rejections, 1);
  EXPECT_FALSE(find_kept(team_.replicas()[b].history, sha256_hex(signed_forged.body)));
}

}  // namespace
}  // namespace qen::engine
