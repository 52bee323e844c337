// What members send each other about a team's roster lines, as decisions on
// values: which of the held versions an answer carries, when a roster we keep
// is answered and from which version, what a member owes the others once it
// moves onto another line, and what its own membership becomes. The engine's
// team frames act on these; so does the test that runs many replicas at once.
//
// `roster_sent` is the team record's map of that name: per member key, the
// version up to which we last sent it rosters; entries with a ':' in their key
// are the guards of one answer or request each.
//
// Pure; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qen/engine/records/team.hpp"
#include "qen/engine/teams/history.hpp"

namespace qen::engine {

using RosterSent = std::map<std::string, std::uint64_t>;

// At most this many roster versions answer one request or lag.
inline constexpr std::uint64_t kRosterVersionsSent = 64;

// The versions of the held line an answer from `first` on carries, oldest
// first, at most 64 of them up to the held one (`held_ver`), which is not
// among them: the caller sends the held roster itself. Versions not kept are
// skipped.
[[nodiscard]] std::vector<std::string> line_versions_to_send(const RosterHistory& history, std::string_view held,
                                                             std::uint64_t held_ver, std::uint64_t first);

// The guard of the answer to a roster of our number that we keep or that
// loses to our line: two members that each keep their own would otherwise
// send it to each other for ever. True (and noted) only for a roster whose
// body differs from ours, once per member, version and digest of what it holds.
bool answer_equal_version_once(RosterSent& sent, const std::string& sender_hex, std::uint64_t version,
                               const std::string& held_hash, const std::string& incoming_hash);

// The first version to send a member whose roster, or a post's `rv`, is
// older than ours: what follows it, unless we sent it up to ours already.
[[nodiscard]] std::optional<std::uint64_t> lag_answer_from(const RosterSent& sent, const std::string& member_hex,
                                                           std::uint64_t held_ver, std::uint64_t theirs);

// The first version to send the sender of a roster we keep, by the older
// rules: the lag answer to an older one; our own for one of our number that
// differs, once.
[[nodiscard]] std::optional<std::uint64_t> keep_answer_from(RosterSent& sent, const std::string& sender_hex,
                                                            std::uint64_t held_ver, const std::string& held_hash,
                                                            std::uint64_t incoming_ver,
                                                            const std::string& incoming_hash);

// What a kept roster's place beside our line asks of us.
struct LineStep {
  enum class Kind : std::uint8_t {
    None,        // the older rules decide
    Take,        // move onto the winning line
    AnswerFrom,  // keep ours, and send the sender our line from `from` on
    Nothing,     // keep ours; the sender has had our answer to this already
  };
  Kind kind = Kind::None;
  std::uint64_t from = 0;
};
[[nodiscard]] LineStep line_step(RosterSent& sent, const std::string& sender_hex, const RosterHistory& history,
                                 const LineChoice& choice, const std::string& incoming_hash);

// Once on the winning line: members we told of the losing one are owed ours from the fork on.
void owe_line_from_fork(RosterSent& sent, std::uint64_t fork_ver);

// Requests for rosters: at most one per member and roster version of ours,
// of each kind. True (and noted) when this one is to go.
enum class RosterRequestKind : std::uint8_t {
  Newer,  // the versions above ours
  Line,   // the sender's line from further back
};
bool request_once(RosterSent& sent, RosterRequestKind kind, const std::string& member_hex, std::uint64_t held_ver);

// The `have` of a request for a sender's line from far enough back to find
// where it parted from ours.
[[nodiscard]] std::uint64_t deep_request_have(std::uint64_t incoming_ver, std::uint64_t held_ver);

// This identity's standing in a team after a roster was adopted, given its
// role there (none when not listed) and whether it accepted an invitation:
// admitted after accepting joins; not listed while active is removed; listed
// again, as owner or member, after a losing line dropped it is active again.
[[nodiscard]] TeamState membership_after(TeamState state, bool accepted, std::optional<Role> mine);

}  // namespace qen::engine
