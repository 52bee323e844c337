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

// The kept successor of `digest` with the smallest digest, if any.
const KeptRoster* smallest_child(const RosterHistory& history, std::string_view digest) {
  const KeptRoster* best = nullptr;
  for (const KeptRoster& k : history.kept) {
    if (k.prev == digest && (best == nullptr || k.digest < best->digest)) best = &k;
  }
  return best;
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

std::string winning_tip(const RosterHistory& history, std::string_view from) {
  std::string tip(from);
  while (const KeptRoster* next = smallest_child(history, tip)) tip = next->digest;
  return tip;
}

LineChoice choose_line(const RosterHistory& history, std::string_view held, std::string_view incoming) {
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
  const std::string best = winning_tip(history, fork->digest);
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
  if (find_kept(history, digest)) return fork_step::Known{choose_line(history, held, digest)};

  const KeptRoster* parent = in->prev ? find_kept(history, *in->prev) : nullptr;
  if (parent == nullptr) {
    // Ahead of the held version a missing predecessor is an ordinary gap, and
    // beyond the horizon no fork can be healed.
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
  return fork_step::Verified{std::move(entry), choose_line(with, held, digest)};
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
