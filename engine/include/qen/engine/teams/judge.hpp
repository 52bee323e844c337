// What a member makes of a signed roster that a peer sends for a team it
// holds: the next version, a competing version of the same number that wins
// the tie-break, one to ignore, a sign that versions are missing in between,
// or one to refuse with its reason.
//
// A version is taken only when it follows the held body by digest and is
// signed by an owner of the version it follows; an owner only in the incoming
// version does not count. Of two valid versions with one number, the one
// whose body digest text is smaller wins, so every member that sees both ends
// up holding the same one. The `issued` time plays no part.
//
// Pure; any thread. The caller holds the store lock while it judges a roster
// and stores the result.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "qen/engine/teams/roster.hpp"

namespace qen::engine {

namespace verdict {
struct Successor {
  Roster roster;
};
struct Replace {
  Roster roster;
};
struct Keep {};
struct Gap {};
struct Rejected {
  RosterRejection rejection;
};
}  // namespace verdict

// Alternatives in the order of their kinds.
using RosterVerdict = std::variant<verdict::Successor, verdict::Replace, verdict::Keep, verdict::Gap, verdict::Rejected>;

struct RosterWithHash {
  Roster roster;
  std::string hash;  // sha256_hex of the body text
};

// The incoming roster as read when it is a valid successor of `base`, whose
// body text has the digest `base_hash`.
[[nodiscard]] std::expected<Roster, RosterRejection> check_roster_successor(const Roster& base,
                                                                             std::string_view base_hash,
                                                                             const SignedRoster& incoming);
// None when absent or when the body does not read.
[[nodiscard]] std::optional<RosterWithHash> read_roster_with_hash(const std::optional<SignedRoster>& roster);

[[nodiscard]] RosterVerdict judge_incoming_roster(std::string_view held_body,
                                                  const std::optional<SignedRoster>& previous,
                                                  const SignedRoster& incoming);

}  // namespace qen::engine
