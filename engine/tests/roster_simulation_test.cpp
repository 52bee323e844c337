// Replicas of one team exchange roster versions over a network that
// duplicates and reorders messages and loses gossip, while owners change the
// team at the same time, promote, demote and remove one another and a member,
// a member forges versions and a demoted owner forges behind its demotion.
// Each replica holds what a team record holds (current, previous, pending
// changes, what it issued last, `roster_sent`, its state) and the kept history
// of verified versions, and follows the judging rules and the fork rule as the
// engine does; what it sends, to whom and how often are the engine's own
// exchange decisions (`roster_exchange.hpp`): it gossips its current version
// to the members its roster names, answers a roster of a line that loses with
// its own line from the fork on, once per sender and version, asks for the
// versions it misses, once per version, and sends the versions of its line
// when asked. One thing it does sooner than the engine: an owner issues its
// pending changes as soon as it adopts a version whose sender holds nothing
// newer, where the engine waits for its loop's next cycle, so forks here come
// thicker than the engine makes them.
//
// In each round every owner changes the team from the version it holds, so
// versions fork, and forks run deeper as owners issue again on top of the
// versions that beat theirs; then the team splits in two for a while, and an
// owner is cut off while the others go on beyond what they keep of where it
// left. Everyone the final roster lists must end on it, active, every change
// of an owner that still is one must land, the team must not end on a line
// forged behind a demotion, and none may ever keep or adopt a version that an
// owner of the version before did not sign. The fork shapes that once left a
// team split for ever each have a scripted case of their own.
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
#include <unordered_map>
#include <vector>

#include "qen/engine/teams/history.hpp"
#include "qen/engine/teams/judge.hpp"
#include "qen/engine/teams/member_keys.hpp"
#include "qen/engine/teams/ops.hpp"
#include "qen/engine/teams/roster_exchange.hpp"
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
constexpr int kForgePercent = 20;
// Deliveries between two gossip ticks: gossip stands for the posts that carry
// a member's version, few beside the roster traffic itself; forgeries come at
// gossip ticks.
constexpr int kGossipEvery = 32;
constexpr int kMaxDeliveries = 200'000;
// How far a message may overtake the ones sent before it. A mailbox that
// handed out a long answer in any order would have the receiver ask again
// at every version it climbs to, each answer as long as the last.
constexpr std::size_t kReorderWindow = 8;

struct Message {
  std::size_t from = 0, to = 0;
  std::optional<SignedRoster> roster;  // a push; otherwise a request for the versions from `from_ver`
  std::uint64_t from_ver = 0;
  std::uint64_t rv = 0;  // the sender's version when it sent this
};

struct Replica {
  const Person* who = nullptr;
  SignedRoster current;
  std::optional<SignedRoster> previous;
  RosterHistory history;
  std::map<std::string, SignedRoster> bodies;  // kept versions by digest
  std::vector<Op> pending;
  std::optional<LastIssued> last_issued;
  RosterSent roster_sent;  // as the team record keeps it, by member key
  TeamState state = TeamState::Active;
  bool accepted = false;  // a replica invited again accepts at once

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
  int behind_removal_refused = 0;  // versions of a demoted owner behind its demotion that lost
  int replaced = 0;
  int gaps = 0;
  int lines_taken = 0;
  int deep_requests = 0;
  int deliveries = 0;
};

// Reading a body is most of what a run costs, and the same few bodies are read
// at every delivery: each is read once, and what is read stays where it is
// until the next team starts the cache afresh, so a member found in it may be
// held past the call that found it.
std::unordered_map<std::string, Roster>& read_bodies() {
  static std::unordered_map<std::string, Roster> read;
  return read;
}

const Roster& roster_of(const SignedRoster& s) {
  auto it = read_bodies().find(s.body);
  if (it == read_bodies().end()) it = read_bodies().emplace(s.body, read_roster(s.body).value()).first;
  return it->second;
}

class Net {
 public:
  // `owners` of the first `replicas` people are owners, the others members.
  Net(std::uint64_t seed, std::size_t replicas, std::size_t owners) : rng_(seed) {
    read_bodies().clear();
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

  // Within each side of a partition, everyone the roster of the side's first
  // owner lists as owner or member is active and holds it. A replica dropped
  // from the team is told only by the version that drops it; it may hold what
  // it likes.
  bool converged() const {
    std::set<int> seen;
    for (std::size_t lead = 0; lead < replicas_.size(); ++lead) {
      if (!owner(lead) || replicas_[lead].state != TeamState::Active || !seen.insert(side(lead)).second) continue;
      const SignedRoster& reference = replicas_[lead].current;
      for (std::size_t i = 0; i < replicas_.size(); ++i)
        if (side(i) == side(lead) && lists(reference, i) &&
            (replicas_[i].state != TeamState::Active || replicas_[i].current.body != reference.body))
          return false;
    }
    return !seen.empty();
  }

  bool lists(const SignedRoster& s, std::size_t i) const {
    const Member* m = find_member_by_key(roster_of(s).members, people_[i]->hex);
    return m && m->role != Role::Invited;
  }
  bool named(const SignedRoster& s, std::size_t i) const {
    return find_member_by_key(roster_of(s).members, people_[i]->hex) != nullptr;
  }
  bool owner(std::size_t i) const {
    const Member* m = find_member_by_key(roster_of(replicas_[i].current).members, people_[i]->hex);
    return m && m->role == Role::Owner;
  }

  // Replicas on different sides reach each other no more, until `heal`.
  void part(std::vector<int> sides) { sides_ = std::move(sides); }
  void heal() { sides_.clear(); }
  int side(std::size_t i) const { return sides_.empty() ? 0 : sides_[i]; }
  const std::set<std::string>& behind_removal() const { return behind_removal_; }

  // Owner `by` takes the owner's role from replica `of`; from then on `of`
  // forges behind it.
  void demote_forger(std::size_t by, std::size_t of) {
    const SignedRoster before = replicas_[by].current;
    change(by, op::SetRole{people_[of]->hex, Role::Member});
    demoted_before_ = before;
    demotion_ = replicas_[by].current;
    former_owner_ = of;
  }

  // Owner `at` asks for one change and issues it from the version it holds;
  // its new version goes into `outbox` instead of to everyone when given.
  void change(std::size_t at, Op change, std::vector<Message>* outbox = nullptr) {
    replicas_[at].pending.push_back(std::move(change));
    issue(at, outbox);
  }

  // What a replica does with one roster: the rules of the engine's intake.
  void take(std::size_t at, std::size_t from, const SignedRoster& incoming, std::uint64_t rv = 0) {
    ++tally_.deliveries;
    Replica& r = replicas_[at];
    // Removed: an invitation again, which it accepts, or a roster that lists
    // it as owner or member; nothing else.
    if (r.state == TeamState::Removed && named(incoming, at) && !lists(incoming, at)) {
      // As a renewed invitation is checked: signed by its sender, an owner of
      // the roster held for the team, not merely one in the invitation itself.
      const Roster invitation = roster_of(incoming);
      const Roster& held = roster_of(r.current);
      const Member* by = find_member_by_key(held.members, invitation.by);
      if (invitation.ver <= held.ver || invitation.nonce != held.nonce || invitation.by != people_[from]->hex ||
          !by || by->role != Role::Owner || !verify_roster_signature(incoming, invitation.by))
        return;
      adopt(r, incoming, false);
      r.state = TeamState::Invited;
      r.accepted = true;
      return;
    }
    if (r.state == TeamState::Removed && !lists(incoming, at)) return;
    const RosterVerdict v = judge_incoming_roster(r.current.body, r.previous, incoming);
    const std::uint64_t incoming_ver = roster_of(incoming).ver;
    if (std::holds_alternative<verdict::Successor>(v) || std::holds_alternative<verdict::Replace>(v)) {
      ASSERT_TRUE(genuine_.count(incoming.body)) << "adopted a version no owner signed: " << incoming.body;
    }
    if (std::holds_alternative<verdict::Successor>(v)) {
      adopt(r, incoming, false);
      settle_membership(at);
      if (rv <= incoming_ver) issue(at);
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
      settle_membership(at);
      if (rv <= incoming_ver) issue(at);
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
    if (behind_removal_.count(incoming.body) && !std::holds_alternative<fork_step::Missing>(step)) {
      const LineChoice* choice = nullptr;
      if (const auto* known = std::get_if<fork_step::Known>(&step)) choice = &known->choice;
      if (const auto* verified = std::get_if<fork_step::Verified>(&step)) choice = &verified->choice;
      if (choice && choice->kind != LineChoice::Kind::Theirs) ++tally_.behind_removal_refused;
    }
    if (const auto* known = std::get_if<fork_step::Known>(&step)) {
      if (follow(at, from, known->choice, incoming, rv)) return;
    } else if (const auto* verified = std::get_if<fork_step::Verified>(&step)) {
      ASSERT_TRUE(genuine_.count(incoming.body)) << "kept a version no owner signed: " << incoming.body;
      keep(r, incoming);
      if (follow(at, from, verified->choice, incoming, rv)) return;
    } else if (std::holds_alternative<fork_step::Missing>(step)) {
      const std::uint64_t held_ver = roster_of(r.current).ver;
      if (request_once(r.roster_sent, RosterRequestKind::Line, people_[from]->hex, held_ver)) {
        ++tally_.deep_requests;
        send(at, from, std::nullopt, deep_request_have(incoming_ver, held_ver) + 1);
      }
      if (!std::holds_alternative<verdict::Keep>(v)) return;
    }
    older_rules(at, from, incoming, v);
  }

  // The versions of a replica's line from `from_ver` on, oldest first, as a roster answer carries them.
  std::vector<SignedRoster> line_from(const Replica& r, std::uint64_t from_ver) const {
    std::vector<SignedRoster> out;
    const std::uint64_t top = roster_of(r.current).ver;
    if (std::max<std::uint64_t>(from_ver, 1) > top) return out;
    for (const std::string& digest : line_versions_to_send(r.history, sha256_hex(r.current.body), top, from_ver))
      if (auto it = r.bodies.find(digest); it != r.bodies.end()) out.push_back(it->second);
    out.push_back(r.current);
    return out;
  }

  // ---- the network

  // The mailbox loses nothing it took, which is what the once-per-version
  // guards of requests and answers rely on; only the gossip that stands for a
  // post's `rv` may be lost.
  void send(std::size_t from, std::size_t to, std::optional<SignedRoster> roster, std::uint64_t from_ver = 0,
            bool gossip = false) {
    if (side(from) != side(to)) return;
    const std::uint64_t rv = roster_of(replicas_[from].current).ver;
    if (!lossy_) {
      in_flight_.push_back(Message{from, to, std::move(roster), from_ver, rv});
      return;
    }
    if (gossip && chance(kDropPercent)) return;
    Message m{from, to, std::move(roster), from_ver, rv};
    if (chance(kDuplicatePercent)) in_flight_.push_back(m);
    in_flight_.push_back(std::move(m));
  }

  void deliver(const Message& m) {
    if (m.roster) {
      take(m.to, m.from, *m.roster, m.rv);
    } else {
      // A request is answered only for a member of our current or previous roster.
      const Replica& asked = replicas_[m.to];
      if (named(asked.current, m.from) || (asked.previous && named(*asked.previous, m.from)))
        send_line(m.to, m.from, m.from_ver);
    }
  }

  // Our line from `from_ver` on, as the engine answers a request or a lag,
  // and what it remembers of having sent it.
  void send_line(std::size_t at, std::size_t to, std::uint64_t from_ver) {
    Replica& r = replicas_[at];
    // Copies go only to members our roster names.
    if (!named(r.current, to)) return;
    for (SignedRoster& s : line_from(r, from_ver)) send(at, to, std::move(s));
    r.roster_sent[people_[to]->hex] = roster_of(r.current).ver;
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
      const std::size_t at = pick(std::min(in_flight_.size(), kReorderWindow));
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
  bool follow(std::size_t at, std::size_t from, const LineChoice& choice, const SignedRoster& incoming,
              std::uint64_t rv) {
    Replica& r = replicas_[at];
    const LineStep step = line_step(r.roster_sent, people_[from]->hex, r.history, choice, sha256_hex(incoming.body));
    if (step.kind == LineStep::Kind::None) return false;
    if (step.kind == LineStep::Kind::AnswerFrom) send_line(at, from, step.from);
    if (step.kind != LineStep::Kind::Take) return true;
    ++tally_.lines_taken;
    const KeptRoster* tip = find_kept(r.history, choice.tip);
    std::vector<Op> again = ops_to_reissue(r.history, sha256_hex(r.current.body), choice.fork, r.who->hex, r.body_of());
    r.pending.insert(r.pending.begin(), again.begin(), again.end());
    r.last_issued.reset();
    owe_line_from_fork(r.roster_sent, find_kept(r.history, choice.fork)->ver);
    r.current = r.bodies.at(tip->digest);
    r.previous = r.bodies.count(tip->prev) ? std::optional(r.bodies.at(tip->prev)) : std::nullopt;
    EXPECT_TRUE(genuine_.count(r.current.body)) << "took a line whose tip no owner signed";
    settle_membership(at);
    if (rv <= tip->ver) issue(at);
    return true;
  }

  void settle_membership(std::size_t at) {
    Replica& r = replicas_[at];
    const Member* mine = find_member_by_key(roster_of(r.current).members, r.who->hex);
    const TeamState was = r.state;
    r.state = membership_after(r.state, r.accepted, mine ? std::optional(mine->role) : std::nullopt);
    if (was == TeamState::Invited && r.state == TeamState::Active) r.accepted = false;
  }

  void older_rules(std::size_t at, std::size_t from, const SignedRoster& incoming, const RosterVerdict& v) {
    Replica& r = replicas_[at];
    const Roster held = roster_of(r.current);
    if (std::holds_alternative<verdict::Keep>(v)) {
      // A competitor that lost the tie-break, or a replica that lags, learns of ours.
      if (auto first = keep_answer_from(r.roster_sent, people_[from]->hex, held.ver, sha256_hex(r.current.body),
                                        roster_of(incoming).ver, sha256_hex(incoming.body)))
        send_line(at, from, *first);
    } else if (std::holds_alternative<verdict::Gap>(v)) {
      ++tally_.gaps;
      // A request carries `have` one below our version.
      if (request_once(r.roster_sent, RosterRequestKind::Newer, people_[from]->hex, held.ver))
        send(at, from, std::nullopt, held.ver);
    }
  }

  void issue(std::size_t at, std::vector<Message>* outbox = nullptr) {
    Replica& r = replicas_[at];
    const Roster current = roster_of(r.current);
    std::vector<Op> effective;
    std::size_t i = 0;
    while (auto next = next_effective_op(r.pending, i, current)) effective.push_back(*next);
    r.pending = effective;
    if (r.pending.empty() || r.state != TeamState::Active || !is_owner(r)) return;
    auto built = build_next_roster(r.current.body, r.who->keys, r.pending, 1'700'000'000'000 + current.ver, {});
    ASSERT_TRUE(built.has_value()) << built.error().text();
    if (!built->has_value()) return;
    const SignedRoster next = **built;
    genuine_.insert(next.body);
    const SignedRoster before = r.current;
    adopt(r, next, false);
    r.last_issued = LastIssued{current.ver + 1, r.pending};
    drop_spent_ops(r.pending, roster_of(next));
    // Everyone the new roster names, and those it drops.
    settle_membership(at);
    for (std::size_t to = 0; to < replicas_.size(); ++to) {
      if (to == at || !(named(next, to) || named(before, to))) continue;
      if (outbox) outbox->push_back(Message{at, to, next, 0, current.ver + 1});
      else send(at, to, next);
    }
  }

  // Each active replica tells a member its roster names of what it holds, as a post's `rv` would.
  void gossip(bool forging) {
    for (std::size_t i = 0; i < replicas_.size(); ++i) {
      std::size_t to = pick(replicas_.size() - 1);
      if (to >= i) ++to;
      if (replicas_[i].state == TeamState::Active && named(replicas_[i].current, to))
        send(i, to, replicas_[i].current, 0, true);
    }
    if (forging && chance(kForgePercent)) forge();
    if (forging && former_owner_ && chance(kForgePercent)) forge_behind_removal();
  }

  // The demoted owner signs, on the version before its demotion, one that
  // demotes the owner who demoted it, trying issue times until its digest is
  // below the demotion's: what the digest tie-break alone would take.
  void forge_behind_removal() {
    const std::size_t f = *former_owner_;
    // Only once the demotion is no longer the newest version of the line that
    // made it: before that, the digest decides between the two as between any
    // two versions of one number.
    if (roster_of(replicas_[0].current).ver < roster_of(*demotion_).ver + 1) return;
    Roster next = successor_of(roster_of(*demoted_before_), *demoted_before_, *people_[f]);
    (void)apply_roster_op(op::SetRole{people_[0]->hex, Role::Member}, next, next.ver);
    const std::string target = sha256_hex(demotion_->body);
    SignedRoster forged;
    do {
      ++next.issued;
      forged = people_[f]->sign(next);
    } while (sha256_hex(forged.body) >= target);
    genuine_.insert(forged.body);  // signed by an owner of its predecessor, as a version must be
    behind_removal_.insert(forged.body);
    for (std::size_t to = 0; to < replicas_.size(); ++to)
      if (to != f) send(f, to, forged);
  }

  // The forger is listed as a member; none of its versions may be taken, on
  // the held line or on any other.
  void forge() {
    const Replica& f = replicas_[kForger];
    Roster next = roster_of(f.current);
    // Its place in the list moves as members come and go.
    auto self = std::find_if(next.members.begin(), next.members.end(), [&](const Member& m) {
      return signing_hex_of_key_text(m.id) == f.who->hex;
    });
    if (self == next.members.end()) return;
    self->role = Role::Owner;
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
        // (from one after its demotion: before it, the former owner's side line is a genuine one)
        if (!f.previous || (demotion_ && roster_of(*f.previous).ver <= roster_of(*demotion_).ver)) return;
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
  std::set<std::string> behind_removal_;
  std::optional<SignedRoster> demoted_before_, demotion_;
  std::optional<std::size_t> former_owner_;
  std::vector<int> sides_;
  bool lossy_ = false;
  Tally tally_;
};

// ---- a change an owner may ask for

Op random_op(Net& team, std::size_t at, int n) {
  const Roster roster = roster_of(team.replicas()[at].current);
  const std::string tag = std::to_string(n) + "-" + std::to_string(team.draw() % 1000);
  switch (team.pick(7)) {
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
    case 5: {
      // Owners make one another owners and members again; owner 0 stays one.
      const std::size_t of = 1 + team.pick(kOwners);  // replicas 1 .. 3
      const Member* m = find_member_by_key(roster.members, team.person(of).hex);
      if (of == at || m == nullptr || m->role == Role::Invited) return op::RenameTeam{"Team " + tag};
      return op::SetRole{team.person(of).hex, m->role == Role::Owner ? Role::Member : Role::Owner};
    }
    case 6: {
      // The member replica removed, invited again, admitted again.
      const Person& member = team.person(kOwners);
      const Member* m = find_member_by_key(roster.members, member.hex);
      if (m == nullptr) return op::Invite{member.block};
      if (m->role == Role::Invited) return op::Admit{member.hex};
      if (m->role == Role::Member) return op::Remove{member.hex};
      return op::RenameTeam{"Team " + tag};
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

// Owners issue at once, demote, promote and remove one another and the member
// replica, which is removed, invited and admitted again; a member forges, and
// a demoted owner forges behind its demotion. Then the team splits in two for
// a while and heals, and an owner is cut off while the others go on until
// none of them keeps the version it last shared with them.
TEST_P(RosterSimulation, EveryOwnerChangingAtOnceStillEndsOnOneLineWithEveryChange) {
  constexpr std::uint64_t kSeeds = 2;
  constexpr int kRounds = 8;
  constexpr int kPartedRounds = 3;
  Tally all;
  std::uint64_t final_versions = 0;
  int rounds = 0;
  for (std::uint64_t seed = GetParam() * kSeeds + 1; seed <= (GetParam() + 1) * kSeeds; ++seed) {
    Net team(seed, kReplicas, kOwners);
    std::vector<std::pair<std::size_t, std::string>> asked;  // (owner, channel id)
    auto ask = [&](std::size_t owner, int n) {
      if (!team.owner(owner) || team.replicas()[owner].state != TeamState::Active) return;
      if (team.pick(2) == 0) {
        team.change(owner, random_op(team, owner, n));
      } else {
        const Op change = tagged_channel(owner, n);
        asked.emplace_back(owner, std::get<op::AddChannel>(change).id);
        team.change(owner, change);
      }
    };
    // The forger was an owner once.
    team.change(0, op::SetRole{team.person(kForger).hex, Role::Owner});
    team.settle(false);
    team.demote_forger(0, kForger);
    team.settle(false);
    ASSERT_TRUE(team.converged()) << "seed " << seed;

    int n = 0;
    for (; n < kRounds; ++n, ++rounds) {
      for (std::size_t owner = 0; owner < kOwners; ++owner) {
        ask(owner, n);
        ASSERT_FALSE(::testing::Test::HasFatalFailure()) << "seed " << seed << ", round " << n;
      }
      team.settle(true);
      ASSERT_FALSE(::testing::Test::HasFatalFailure()) << "seed " << seed << ", round " << n;
      ASSERT_TRUE(team.converged()) << "seed " << seed << ", round " << n;
    }

    // Owner 0 with the members against the other owners; then the two sides meet again.
    team.part({0, 1, 1, 0, 0});
    for (int k = 0; k < kPartedRounds; ++k, ++n, ++rounds) {
      for (std::size_t owner = 0; owner < kOwners; ++owner) ask(owner, n);
      team.settle(true);
      ASSERT_FALSE(::testing::Test::HasFatalFailure()) << "seed " << seed << ", parted round " << k;
    }
    team.heal();
    team.settle(false);
    ASSERT_TRUE(team.converged()) << "seed " << seed << ", healed";

    // An owner other than 0 cut off: it changes the team once, while owner 0
    // goes on to the edge of what the others keep of where they parted.
    std::optional<std::size_t> away;
    for (std::size_t owner = 1; owner < kOwners && !away; ++owner)
      if (team.owner(owner)) away = owner;
    if (away) {
      team.part({0, *away == 1 ? 1 : 0, *away == 2 ? 1 : 0, 0, 0});
      const std::uint64_t parted = roster_of(team.replicas()[*away].current).ver;
      ask(*away, n++);
      for (int k = 0; roster_of(team.replicas()[0].current).ver < parted + kRosterForkHorizon - 1; ++k) {
        team.change(0, op::RenameTeam{"Team " + std::to_string(k)});
        if (k % 8 == 7) team.settle(false);
        ASSERT_FALSE(::testing::Test::HasFatalFailure()) << "seed " << seed << ", cut off";
      }
      team.settle(false);
      team.heal();
    }
    // Changes issued again after a lost fork may still be on their way: let them land.
    team.settle(false);
    ASSERT_FALSE(::testing::Test::HasFatalFailure()) << "seed " << seed;
    ASSERT_TRUE(team.converged()) << "seed " << seed;
    const SignedRoster& final_signed = team.replicas()[0].current;
    const Roster final_roster = roster_of(final_signed);
    for (std::size_t i = 0; i < kReplicas; ++i)
      if (team.owner(i)) {
        EXPECT_TRUE(team.replicas()[i].pending.empty()) << "seed " << seed << ", owner " << i;
      }
    // Every change of an owner that still is one landed.
    for (const auto& [owner, id] : asked)
      if (team.owner(owner)) {
        EXPECT_TRUE(find_channel(final_roster.channels, id)) << "seed " << seed << ": the change adding " << id << " was lost";
      }
    for (const KeptRoster* k : kept_line(team.replicas()[0].history, sha256_hex(final_signed.body)))
      EXPECT_FALSE(team.behind_removal().count(team.replicas()[0].bodies.at(k->digest).body))
          << "seed " << seed << ": the team ended on the line of a demoted owner";
    final_versions += final_roster.ver;
    const Tally& t = team.tally();
    all.replaced += t.replaced;
    all.gaps += t.gaps;
    all.forged_rejections += t.forged_rejections;
    all.behind_removal_refused += t.behind_removal_refused;
    all.lines_taken += t.lines_taken;
    all.deep_requests += t.deep_requests;
    all.deliveries += t.deliveries;
  }
  // The runs went through the paths they are meant to, deep forks among them.
  EXPECT_GT(all.replaced, 0);
  EXPECT_GT(all.gaps, 0);
  EXPECT_GT(all.forged_rejections, 0);
  EXPECT_GT(all.behind_removal_refused, 0);
  EXPECT_GT(all.lines_taken, 0);
  std::printf("%d seeds, %d rounds: %d deliveries, %d replaced, %d lines taken, %d gaps, %d deep requests, "
              "%d forgeries refused, %d refused behind a demotion, mean final version %.1f\n",
              static_cast<int>(kSeeds), rounds, all.deliveries, all.replaced, all.lines_taken, all.gaps,
              all.deep_requests, all.forged_rejections, all.behind_removal_refused,
              static_cast<double>(final_versions) / kSeeds);
}

INSTANTIATE_TEST_SUITE_P(SeedBatches, RosterSimulation, ::testing::Range<std::uint64_t>(0, 6));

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
