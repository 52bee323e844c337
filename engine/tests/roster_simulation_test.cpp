// Replicas of one team exchange roster versions over a network that loses,
// duplicates and reorders messages, while owners change the team at the same
// time and a member forges versions. Each replica holds what a team record
// holds (current, previous, the stored copy of every version, pending changes
// and what it issued last) and follows the judging rules; the exchange around
// them is the test's own: a replica gossips its current version, answers a
// competing version it keeps with its own, asks for the versions it misses
// from the one it holds on, and sends the versions it stores when asked.
//
// In each round two owners change the team from the same version. Every
// replica must end on one roster, and none may ever adopt a version that an
// owner of the version before did not sign.
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "qen/engine/roster/judge.hpp"
#include "qen/engine/roster/member_keys.hpp"
#include "qen/engine/roster/ops.hpp"
#include "roster_fixture.hpp"

namespace qen::engine {
namespace {

using namespace qen::engine::testing;
namespace op = team_op;

constexpr std::size_t kOwners = 3;
constexpr std::size_t kReplicas = 5;  // three owners, a member, and a member who forges
constexpr std::size_t kForger = 4;
constexpr int kRounds = 12;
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
  std::map<std::uint64_t, SignedRoster> copies;
  std::vector<Op> pending;
  std::optional<LastIssued> last_issued;
};

class Simulation {
 public:
  explicit Simulation(std::uint64_t seed) : rng_(seed) {
    for (std::uint8_t i = 0; i < kReplicas; ++i) people_.push_back(std::make_unique<Person>(i + 1));
    Roster first = first_roster(*people_[0]);
    for (std::size_t i = 1; i < kReplicas; ++i)
      first.members.push_back(people_[i]->as(i < kOwners ? Role::Owner : Role::Member));
    const SignedRoster signed_first = people_[0]->sign(first);
    genuine_.insert(signed_first.body);
    for (std::size_t i = 0; i < kReplicas; ++i) {
      Replica r;
      r.who = people_[i].get();
      r.current = signed_first;
      r.copies[1] = signed_first;
      replicas_.push_back(std::move(r));
    }
  }

  // Two owners each ask for one change on the version all of them hold, then
  // the network runs until every replica holds the same version.
  void round(int n) {
    std::vector<std::size_t> owners;
    for (std::size_t i = 0; i < kReplicas; ++i)
      if (is_owner(replicas_[i], replicas_[i].who->hex)) owners.push_back(i);
    ASSERT_GE(owners.size(), 2u);
    const std::size_t first = owners[pick(owners.size())];
    std::size_t second = first;
    while (second == first) second = owners[pick(owners.size())];
    for (std::size_t who : {first, second}) {
      replicas_[who].pending.push_back(random_op(replicas_[who], n));
      issue(who);
    }
    settle();
  }

  void settle() {
    for (int delivered = 0; delivered < kMaxDeliveries; ++delivered) {
      if (delivered % kGossipEvery == 0 || in_flight_.empty()) {
        if (in_flight_.empty() && converged()) return;
        gossip();
      }
      deliver_one();
    }
    ADD_FAILURE() << "the replicas did not converge";
  }

  bool converged() const {
    for (const Replica& r : replicas_)
      if (r.current.body != replicas_[0].current.body) return false;
    return true;
  }

  const std::vector<Replica>& replicas() const { return replicas_; }
  int forged_rejections() const { return forged_rejections_; }
  int replaced() const { return replaced_; }
  int gaps() const { return gaps_; }

 private:
  std::size_t pick(std::size_t n) { return static_cast<std::size_t>(rng_() % n); }
  bool chance(int percent) { return static_cast<int>(rng_() % 100) < percent; }

  static Roster roster_of(const SignedRoster& s) { return read_roster(s.body).value(); }
  static bool is_owner(const Replica& r, std::string_view key) {
    const Roster roster = roster_of(r.current);
    const Member* m = find_member_by_key(roster.members, key);
    return m != nullptr && m->role == Role::Owner;
  }

  Op random_op(const Replica& r, int n) {
    const Roster roster = roster_of(r.current);
    const std::string tag = std::to_string(n) + "-" + std::to_string(rng_() % 1000);
    switch (pick(5)) {
      case 0: return op::RenameTeam{"Team " + tag};
      case 1: {
        char id[17];
        std::snprintf(id, sizeof id, "%016llx", static_cast<unsigned long long>(rng_()));
        return op::AddChannel{id, "channel " + tag};
      }
      case 2: return op::RenameChannel{roster.channels[pick(roster.channels.size())].id, "renamed " + tag};
      case 3: {
        const Channel& c = roster.channels[pick(roster.channels.size())];
        return op::ArchiveChannel{c.id, !c.archived};
      }
      default: {
        // An outsider invited, admitted or removed: members that are not replicas.
        const Person outsider(static_cast<std::uint8_t>(100 + pick(6)));
        const Member* m = find_member_by_key(roster.members, outsider.hex);
        if (m == nullptr) return op::Invite{outsider.block};
        if (m->role == Role::Invited) return op::Admit{outsider.hex};
        return op::Remove{outsider.hex};
      }
    }
  }

  void send(std::size_t from, std::size_t to, std::optional<SignedRoster> roster, std::uint64_t from_ver = 0) {
    if (chance(kDropPercent)) return;
    Message m{from, to, std::move(roster), from_ver};
    if (chance(kDuplicatePercent)) in_flight_.push_back(m);
    in_flight_.push_back(std::move(m));
  }

  void gossip() {
    for (std::size_t i = 0; i < kReplicas; ++i) {
      std::size_t to = pick(kReplicas - 1);
      if (to >= i) ++to;
      send(i, to, replicas_[i].current);
    }
    if (chance(kForgePercent)) forge();
  }

  // The forger is listed as a member; none of its versions may be taken.
  void forge() {
    const Replica& f = replicas_[kForger];
    Roster next = roster_of(f.current);
    next.ver += 1 + pick(3);
    next.prev = sha256_hex(f.current.body);
    next.members[kForger].role = Role::Owner;
    next.name = "taken over";
    SignedRoster forged;
    switch (pick(3)) {
      case 0:  // signed with its own key, as itself
        next.by = f.who->hex;
        forged = f.who->sign(next);
        break;
      case 1:  // in an owner's name, with its own signature
        next.by = people_[0]->hex;
        forged = f.who->sign(next);
        break;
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

  void deliver_one() {
    if (in_flight_.empty()) return;
    const std::size_t at = pick(in_flight_.size());
    Message m = std::move(in_flight_[at]);
    in_flight_.erase(in_flight_.begin() + static_cast<std::ptrdiff_t>(at));
    if (m.roster) {
      take(m.to, m.from, *m.roster);
    } else {
      const Replica& r = replicas_[m.to];
      for (auto it = r.copies.lower_bound(m.from_ver); it != r.copies.end(); ++it) send(m.to, m.from, it->second);
    }
  }

  void take(std::size_t at, std::size_t from, const SignedRoster& incoming) {
    Replica& r = replicas_[at];
    const RosterVerdict v = judge_incoming_roster(r.current.body, r.previous, incoming);
    if (std::holds_alternative<verdict::Successor>(v) || std::holds_alternative<verdict::Replace>(v)) {
      ASSERT_TRUE(genuine_.count(incoming.body)) << "adopted a version no owner signed: " << incoming.body;
    }
    if (auto* s = std::get_if<verdict::Successor>(&v)) {
      adopt(r, incoming, s->roster.ver, false);
      issue(at);
    } else if (auto* s = std::get_if<verdict::Replace>(&v)) {
      ++replaced_;
      const Roster held = roster_of(r.current);
      if (held.by == r.who->hex && r.last_issued && r.last_issued->version == held.ver) {
        r.pending.insert(r.pending.end(), r.last_issued->ops.begin(), r.last_issued->ops.end());
        r.last_issued.reset();
      }
      adopt(r, incoming, s->roster.ver, true);
      issue(at);
    } else if (std::holds_alternative<verdict::Keep>(v)) {
      // A competitor that lost the tie-break learns of the winner.
      const Roster held = roster_of(r.current);
      const auto in = read_roster(incoming.body);
      if (in && in->ver == held.ver && incoming.body != r.current.body) send(at, from, r.current);
    } else if (std::holds_alternative<verdict::Gap>(v)) {
      ++gaps_;
      // From the held version on, so that a competitor of it comes too.
      send(at, from, std::nullopt, roster_of(r.current).ver);
    } else {
      const auto& rejection = std::get<verdict::Rejected>(v).rejection;
      ASSERT_FALSE(genuine_.count(incoming.body)) << "refused a genuine version: " << rejection.text();
      ++forged_rejections_;
    }
  }

  static void adopt(Replica& r, const SignedRoster& s, std::uint64_t ver, bool replace) {
    if (!replace) r.previous = r.current;
    r.current = s;
    r.copies[ver] = s;
  }

  // What issuing the pending changes does: thin them, build, adopt, tell everyone.
  void issue(std::size_t at) {
    Replica& r = replicas_[at];
    const Roster current = roster_of(r.current);
    std::vector<Op> effective;
    std::size_t i = 0;
    while (auto next = next_effective_op(r.pending, i, current)) effective.push_back(*next);
    r.pending = effective;
    if (r.pending.empty() || !is_owner(r, r.who->hex)) return;
    auto built = build_next_roster(r.current.body, r.who->keys, r.pending, 1'700'000'000'000 + current.ver, {});
    ASSERT_TRUE(built.has_value()) << built.error().text();
    if (!built->has_value()) return;
    const SignedRoster next = **built;
    genuine_.insert(next.body);
    adopt(r, next, current.ver + 1, false);
    r.last_issued = LastIssued{current.ver + 1, r.pending};
    drop_spent_ops(r.pending, roster_of(next));
    for (std::size_t to = 0; to < kReplicas; ++to)
      if (to != at) send(at, to, next);
  }

  std::mt19937_64 rng_;
  std::vector<std::unique_ptr<Person>> people_;
  std::vector<Replica> replicas_;
  std::deque<Message> in_flight_;
  std::set<std::string> genuine_;
  int forged_rejections_ = 0;
  int replaced_ = 0;
  int gaps_ = 0;
};

TEST(RosterSimulation, ReplicasConvergeAndTakeOnlyOwnersVersions) {
  int replaced = 0, gaps = 0, forged = 0;
  for (std::uint64_t seed = 1; seed <= 8; ++seed) {
    Simulation sim(seed);
    for (int n = 0; n < kRounds; ++n) {
      sim.round(n);
      ASSERT_FALSE(::testing::Test::HasFatalFailure()) << "seed " << seed << ", round " << n;
      ASSERT_TRUE(sim.converged()) << "seed " << seed << ", round " << n;
    }
    // Every change asked for landed in some version: the final roster moved on.
    EXPECT_GT(read_roster(sim.replicas()[0].current.body).value().ver, static_cast<std::uint64_t>(kRounds));
    replaced += sim.replaced();
    gaps += sim.gaps();
    forged += sim.forged_rejections();
  }
  // The runs went through the paths they are meant to.
  EXPECT_GT(replaced, 0);
  EXPECT_GT(gaps, 0);
  EXPECT_GT(forged, 0);
}

}  // namespace
}  // namespace qen::engine
