#include "qen/engine/teams/history.hpp"

#include <algorithm>
#include <set>

#include "qen/engine/teams/judge.hpp"
#include "qen/engine/teams/member_keys.hpp"
#include "qen/engine/teams/ops.hpp"

namespace qen::engine {

namespace {

bool before(const KeptRoster& a, const KeptRoster& b) {
  return a.ver != b.ver ? a.ver < b.ver : a.digest < b.digest;
}

// None when the version's body is not at hand.
std::optional<std::set<std::string>> owners_of(const KeptRoster& k, const KeptBody& body_of) {
  auto body = body_of ? body_of(k) : std::nullopt;
  auto read = body ? read_roster(body->body) : std::unexpected(RosterFault::NotReadable);
  if (!read) return std::nullopt;
  std::set<std::string> owners;
  for (const Member& m : read->members)
    if (m.role == Role::Owner) owners.insert(signing_hex_of_key_text(m.id));
  return owners;
}

// Whether the line ending at `tip` took the owner's role, after the fork,
// from someone who signs a version of the other line there. Without the
// bodies to tell, it took no one's.
bool ousts(const std::optional<std::set<std::string>>& owners_at_fork, const KeptRoster& tip,
           std::span<const KeptRoster> other, const KeptBody& body_of) {
  const std::optional<std::set<std::string>> owners_at_tip = owners_of(tip, body_of);
  if (!owners_at_fork || !owners_at_tip) return false;
  return std::any_of(other.begin(), other.end(), [&](const KeptRoster& k) {
    return owners_at_fork->contains(k.by) && !owners_at_tip->contains(k.by);
  });
}

// Whether the line ending at `a` wins over the one ending at `b`, which part
// at `fork`. A verdict of the two lines alone, so every replica that holds
// them reaches it whatever else it holds:
// - one version each: the smaller digest, as between two versions of one number;
// - a line never wins over one that removed or demoted its signer (when each
//   did so to the other, neither counts);
// - the longer line, so a signer cannot undo a long run of others' work with a
//   digest it chose, and a version of an owner long away does not take the team
//   back from what others kept on doing;
// - of equal length, the smaller first version.
bool wins_over(const RosterHistory& history, const KeptRoster& fork, const KeptRoster& a, const KeptRoster& b,
               const KeptBody& body_of) {
  const std::vector<KeptRoster> after_a = versions_after(history, a.digest, fork.digest);
  const std::vector<KeptRoster> after_b = versions_after(history, b.digest, fork.digest);
  if (after_a.empty() || after_b.empty()) return after_b.empty() && !after_a.empty();
  const bool first_smaller = after_a.front().digest < after_b.front().digest;
  if (after_a.size() == 1 && after_b.size() == 1) return first_smaller;
  const std::optional<std::set<std::string>> owners_at_fork = owners_of(fork, body_of);
  const bool a_ousts = ousts(owners_at_fork, a, after_b, body_of);
  const bool b_ousts = ousts(owners_at_fork, b, after_a, body_of);
  if (a_ousts != b_ousts) return a_ousts;
  if (after_a.size() != after_b.size()) return after_a.size() > after_b.size();
  return first_smaller;
}

}  // namespace

KeptRoster kept_entry(const Roster& roster, std::string_view digest) {
  return KeptRoster{roster.ver, std::string(digest), roster.prev.value_or(""), roster.by};
}

const KeptRoster* find_kept(const RosterHistory& history, std::string_view digest) {
  auto it = std::find_if(history.kept.begin(), history.kept.end(),
                         [&](const KeptRoster& k) { return k.digest == digest; });
  return it == history.kept.end() ? nullptr : &*it;
}

bool keep_version(RosterHistory& history, KeptRoster entry) {
  if (find_kept(history, entry.digest)) return false;
  auto at = std::upper_bound(history.kept.begin(), history.kept.end(), entry, before);
  history.kept.insert(at, std::move(entry));
  return true;
}

std::vector<const KeptRoster*> kept_line(const RosterHistory& history, std::string_view tip) {
  std::vector<const KeptRoster*> line;
  const KeptRoster* at = find_kept(history, tip);
  // Each step goes one version down, so a damaged history cannot loop.
  while (at != nullptr && (line.empty() || at->ver < line.back()->ver)) {
    line.push_back(at);
    if (at->prev.empty()) break;
    at = find_kept(history, at->prev);
  }
  return line;
}

std::string winning_tip(const RosterHistory& history, std::string_view from, const KeptBody& body_of) {
  const KeptRoster* at = find_kept(history, from);
  if (at == nullptr) return std::string(from);
  // Children in digest order, so that even a circle of lines that each beat
  // the next ends the same at every replica.
  std::vector<const KeptRoster*> children;
  for (const KeptRoster& k : history.kept)
    if (k.prev == at->digest && k.ver > at->ver) children.push_back(&k);
  std::sort(children.begin(), children.end(), [](const KeptRoster* x, const KeptRoster* y) { return x->digest < y->digest; });
  std::string best;
  for (const KeptRoster* child : children) {
    std::string tip = winning_tip(history, child->digest, body_of);
    const KeptRoster* candidate = find_kept(history, tip);
    const KeptRoster* leader = best.empty() ? nullptr : find_kept(history, best);
    if (leader == nullptr || (candidate != nullptr && wins_over(history, *at, *candidate, *leader, body_of)))
      best = std::move(tip);
  }
  return best.empty() ? at->digest : best;
}

LineChoice choose_line(const RosterHistory& history, std::string_view held, std::string_view incoming,
                       const KeptBody& body_of) {
  const std::vector<const KeptRoster*> ours = kept_line(history, held);
  std::set<std::string_view> on_ours;
  for (const KeptRoster* k : ours) on_ours.insert(k->digest);
  // The newest version of `tip`'s line that is also on ours.
  auto shared_with_ours = [&](std::string_view tip) -> const KeptRoster* {
    for (const KeptRoster* k : kept_line(history, tip))
      if (on_ours.contains(k->digest)) return k;
    return nullptr;
  };

  LineChoice choice;
  choice.tip = std::string(held);
  const KeptRoster* fork = shared_with_ours(incoming);
  if (fork == nullptr) return choice;
  choice.fork = fork->digest;
  if (fork->digest == incoming) {
    choice.kind = LineChoice::Kind::OnOurLine;
    return choice;
  }
  // From where the lines part, the winner among everything kept there, which
  // may be a third line that both lost to.
  const std::string best = winning_tip(history, fork->digest, body_of);
  if (best == held) {
    choice.kind = LineChoice::Kind::Ours;
    return choice;
  }
  choice.kind = LineChoice::Kind::Theirs;
  choice.tip = best;
  if (const KeptRoster* parted = shared_with_ours(best)) choice.fork = parted->digest;
  return choice;
}

std::vector<KeptRoster> versions_after(const RosterHistory& history, std::string_view tip, std::string_view fork) {
  std::vector<KeptRoster> out;
  for (const KeptRoster* k : kept_line(history, tip)) {
    if (k->digest == fork) {
      std::reverse(out.begin(), out.end());
      return out;
    }
    out.push_back(*k);
  }
  return {};
}

ForkStep judge_fork(const RosterHistory& history, std::string_view held, const SignedRoster& incoming,
                    const KeptBody& body_of) {
  auto in = read_roster(incoming.body);
  const KeptRoster* ours = find_kept(history, held);
  if (!in || ours == nullptr) return fork_step::NotForThisRule{};
  const std::string digest = sha256_hex(incoming.body);
  if (find_kept(history, digest)) return fork_step::Known{choose_line(history, held, digest, body_of)};

  const KeptRoster* parent = in->prev ? find_kept(history, *in->prev) : nullptr;
  if (parent == nullptr) {
    // Ahead of the held version a missing predecessor is an ordinary gap. A
    // version 64 or more below ours parted from our line where no member that
    // holds our line keeps anything to check it against; ours stands, as it
    // does at every such member, and the older rules send the sender ours.
    if (in->ver > ours->ver || !in->prev || ours->ver - in->ver >= kRosterForkHorizon)
      return fork_step::NotForThisRule{};
    return fork_step::Missing{};
  }
  auto parent_body = body_of(*parent);
  auto base = parent_body ? read_roster(parent_body->body) : std::unexpected(RosterFault::NotReadable);
  if (!base) return fork_step::NotForThisRule{};
  auto next = check_roster_successor(*base, parent->digest, incoming);
  if (!next) return fork_step::Refused{next.error()};

  RosterHistory with = history;
  KeptRoster entry = kept_entry(*next, digest);
  keep_version(with, entry);
  // Judged as if kept already, body and all.
  const KeptBody with_incoming = [&](const KeptRoster& k) -> std::optional<SignedRoster> {
    if (k.digest == digest) return incoming;
    return body_of(k);
  };
  return fork_step::Verified{std::move(entry), choose_line(with, held, digest, with_incoming)};
}

std::vector<Op> ops_to_reissue(const RosterHistory& history, std::string_view held, std::string_view fork,
                               std::string_view me_hex, const KeptBody& body_of) {
  std::vector<Op> ops;
  std::optional<Roster> before;
  if (const KeptRoster* f = find_kept(history, fork))
    if (auto body = body_of(*f))
      if (auto read = read_roster(body->body)) before = std::move(*read);
  for (const KeptRoster& k : versions_after(history, held, fork)) {
    auto body = body_of(k);
    auto read = body ? read_roster(body->body) : std::unexpected(RosterFault::NotReadable);
    if (!read) {
      before.reset();
      continue;
    }
    if (before && k.by == me_hex) {
      std::vector<Op> step = ops_between(*before, *read);
      ops.insert(ops.end(), std::make_move_iterator(step.begin()), std::make_move_iterator(step.end()));
    }
    before = std::move(*read);
  }
  return ops;
}

std::vector<std::string> prune_history(RosterHistory& history, std::uint64_t held_ver, std::uint64_t horizon,
                                       std::span<const std::string> keep) {
  auto kept_always = [&](const KeptRoster& k) { return std::find(keep.begin(), keep.end(), k.digest) != keep.end(); };
  const std::uint64_t floor = held_ver >= horizon ? held_ver - horizon + 1 : 0;
  std::vector<std::string> dropped;
  std::erase_if(history.kept, [&](const KeptRoster& k) {
    if (k.ver >= floor || kept_always(k)) return false;
    dropped.push_back(k.digest);
    return true;
  });
  // Oldest first: the list is in version order.
  for (auto it = history.kept.begin(); history.kept.size() > kMaxKeptRosters && it != history.kept.end();) {
    if (kept_always(*it)) {
      ++it;
      continue;
    }
    dropped.push_back(it->digest);
    it = history.kept.erase(it);
  }
  return dropped;
}

}  // namespace qen::engine
