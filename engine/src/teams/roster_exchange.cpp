/*
 * Decides which roster versions to send to other members, when to answer them and when to ask for
 * more, without repeating itself. RosterSent is the shared memory: a bare member key maps to a
 * version sent, while the "tie:", "req:" and "fork:" prefixes mark answers and requests already
 * made. Functions taking it by non-const reference may update it.
 */
#include "qen/engine/teams/roster_exchange.hpp"

#include <algorithm>

namespace qen::engine {

std::vector<std::string> line_versions_to_send(const RosterHistory& history, std::string_view held,
                                               std::uint64_t held_ver, std::uint64_t first) {
  // The guard prevents unsigned wrap-around at low versions. If kRosterVersionsSent were 5,
  // holding 12 would give a floor of 8, so 8 to 11 are listed and the held version makes five.
  const std::uint64_t floor = held_ver >= kRosterVersionsSent - 1 ? held_ver - (kRosterVersionsSent - 1) : 0;
  const std::uint64_t from = std::max({first, floor, std::uint64_t{1}});
  // The versions of the line we hold, not others of the same numbers we keep.
  std::vector<std::string> out;
  for (const KeptRoster* k : kept_line(history, held))
    if (k->ver >= from && k->ver < held_ver) out.push_back(k->digest);
  std::reverse(out.begin(), out.end());
  return out;
}

// A true result also records the answer, so asking again with the same arguments gives false.
bool answer_equal_version_once(RosterSent& sent, const std::string& sender_hex, std::uint64_t version,
                               const std::string& held_hash, const std::string& incoming_hash) {
  if (incoming_hash == held_hash) return false;
  const std::string prefix = "tie:" + sender_hex + ":";
  const std::string key = prefix + incoming_hash;
  if (auto seen = sent.find(key); seen != sent.end() && seen->second == version) return false;
  // Leaves one tie entry per sender, so the map does not grow with each competing body.
  std::erase_if(sent, [&](const auto& entry) { return entry.first.starts_with(prefix); });
  sent[key] = version;
  return true;
}

// With 7 held, a member at 3 gets an answer from 4, unless 7 was already sent to them. The sent
// map is const here, so recording the sending is up to the caller.
std::optional<std::uint64_t> lag_answer_from(const RosterSent& sent, const std::string& member_hex,
                                             std::uint64_t held_ver, std::uint64_t theirs) {
  auto at = sent.find(member_hex);
  const std::uint64_t sent_ver = at == sent.end() ? 0 : at->second;
  if (theirs < held_ver && sent_ver < held_ver) return theirs + 1;
  return std::nullopt;
}

std::optional<std::uint64_t> keep_answer_from(RosterSent& sent, const std::string& sender_hex, std::uint64_t held_ver,
                                              const std::string& held_hash, std::uint64_t incoming_ver,
                                              const std::string& incoming_hash) {
  if (incoming_ver < held_ver) return lag_answer_from(sent, sender_hex, held_ver, incoming_ver);
  if (incoming_ver == held_ver && answer_equal_version_once(sent, sender_hex, held_ver, held_hash, incoming_hash))
    return held_ver;
  return std::nullopt;
}

LineStep line_step(RosterSent& sent, const std::string& sender_hex, const RosterHistory& history,
                   const LineChoice& choice, const std::string& incoming_hash) {
  if (choice.kind == LineChoice::Kind::Theirs) return {LineStep::Kind::Take, 0};
  if (choice.kind != LineChoice::Kind::Ours) return {};
  const KeptRoster* held = find_kept(history, choice.tip);
  const KeptRoster* fork = find_kept(history, choice.fork);
  // The null tests come first, so a failed lookup does not mark the tie as answered.
  if (!held || !fork || !answer_equal_version_once(sent, sender_hex, held->ver, held->digest, incoming_hash))
    return {LineStep::Kind::Nothing, 0};
  return {LineStep::Kind::AnswerFrom, fork->ver + 1};
}

// Lowers what members count as having been sent, so that lag_answer_from can answer them again.
// With a fork at 5, an entry of 9 becomes 5 and one of 3 stays. Keys with a colon are not member
// entries and keep their value.
void owe_line_from_fork(RosterSent& sent, std::uint64_t fork_ver) {
  for (auto& [key, ver] : sent)
    if (key.find(':') == std::string::npos && ver > fork_ver) ver = fork_ver;
}

bool request_once(RosterSent& sent, RosterRequestKind kind, const std::string& member_hex, std::uint64_t held_ver) {
  const std::string key = (kind == RosterRequestKind::Newer ? "req:" : "fork:") + member_hex;
  // A request is repeated once held_ver has changed; the two kinds are tracked apart.
  if (auto at = sent.find(key); at != sent.end() && at->second == held_ver) return false;
  sent[key] = held_ver;
  return true;
}

std::uint64_t deep_request_have(std::uint64_t incoming_ver, std::uint64_t held_ver) {
  const std::uint64_t below = std::min(incoming_ver, held_ver);
  // With a horizon of 10, versions 40 and 30 give 20; at or below the horizon the result is 0
  // instead of wrapping round.
  return below > kRosterForkHorizon ? below - kRosterForkHorizon : 0;
}

// Leaving Invited takes both acceptance and a full role, whereas a removed member who is listed
// again with a full role becomes active without accepting anew. Being absent from the list removes
// an active member but leaves an invited one as is.
TeamState membership_after(TeamState state, bool accepted, std::optional<Role> mine) {
  const bool admitted = mine && *mine != Role::Invited;
  if (admitted && state == TeamState::Invited && accepted) return TeamState::Active;
  if (!mine && state == TeamState::Active) return TeamState::Removed;
  if (admitted && state == TeamState::Removed) return TeamState::Active;
  return state;
}

}  // namespace qen::engine
