// Team operations and the next roster version an owner builds from them.
//
// An `Op` (records/team.hpp) is one change an owner asked for: invite, admit,
// remove, re-role a member, rename the team, add, rename or archive a channel.
// Each says exactly when it counts as a change; one that does not leaves the
// roster as it was, so a pending list can be thinned to the operations that
// still matter before it is issued. No operation touches the version fields
// or checks the roster's limits: the next version is validated as a whole.
//
// Pure; any thread. Callers run them on the team record under the store lock.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/identity.hpp"
#include "corvane/secret.hpp"
#include "qen/engine/records/state.hpp"
#include "qen/engine/records/team.hpp"
#include "qen/engine/teams/roster.hpp"

namespace qen::engine {

// Signing-key hex -> standard base64 of that key's 68-byte identity statement.
using StatementMap = std::map<std::string, std::string>;

// The capability bit that says this identity announces signed statements.
inline constexpr std::uint32_t kSignedStatementsCap = 2;

// Drops control characters, trims white space at both ends and keeps the
// first 64 characters; the result may be empty.
[[nodiscard]] std::string clean_team_name(std::string_view name);

// Applies one operation, recording `since` as the member's version where it
// sets one; true when the roster changed.
bool apply_roster_op(const Op& op, Roster& roster, std::uint64_t since);
[[nodiscard]] bool is_op_without_effect(const Op& op, const Roster& roster);
// From `at` on, the next operation that alone would change the roster, with
// `at` moved past it; none at the end of the list.
[[nodiscard]] std::optional<Op> next_effective_op(std::span<const Op> pending, std::size_t& at, const Roster& roster);
// The operations that turn `before` into `after`, as far as operations can
// say it (statements and `since` are not operations): what the owner who
// issued `after` over `before` asked for, to be issued again on another line.
[[nodiscard]] std::vector<Op> ops_between(const Roster& before, const Roster& after);
// Keeps, in order, only the operations that would still change the roster.
void drop_spent_ops(std::vector<Op>& pending, const Roster& roster);
void clear_pending_ops(std::vector<Op>& pending);

// The statements this identity can put into a roster: its own (under its key,
// the empty text when the State holds no identity) and those of contacts whose
// signed keys were adopted. Empty unless `own_caps` announces signed
// statements. The capability bits and the own statement are held beside the
// loaded State, not in it.
[[nodiscard]] StatementMap collect_member_statements(const State& state, std::uint32_t own_caps,
                                                     corvane::ByteView own_statement);

// None when no operation changed anything (and nothing is signed); otherwise
// the next version, signed by `me`, who must be an owner of the current one.
// Nothing it is given is changed.
[[nodiscard]] std::expected<std::optional<SignedRoster>, RosterRejection> build_next_roster(
    std::string_view current_body, const corvane::Identity& me, std::span<const Op> ops, std::uint64_t now_ms,
    const StatementMap& statements);
// The same without statements: whether the operations can be issued.
[[nodiscard]] std::expected<std::optional<SignedRoster>, RosterRejection> try_next_roster(
    std::string_view current_body, const corvane::Identity& me, std::span<const Op> ops, std::uint64_t now_ms);

}  // namespace qen::engine
