/*
 * Changes rosters through small ops and builds the next signed version from them. Each apply
 * overload edits a roster in place and returns whether anything changed, and apply_roster_op picks
 * the overload for the op's type. The pending-op helpers try ops on a copy to find those that
 * would still do something, and ops_between goes the other way, deriving ops from two rosters.
 * build_next_roster ties this together: it checks ownership, applies the ops, links to the current
 * body by digest, validates and signs.
 */
#include "qen/engine/teams/ops.hpp"

#include <algorithm>

#include "corvane/base64.hpp"
#include "corvane/crypto.hpp"
#include "corvane/utf8.hpp"
#include "qen/engine/teams/member_keys.hpp"

namespace qen::engine {

namespace {

// Compares decoded signing keys, not id texts. The pointer leads into roster.members, so adding or
// erasing members can invalidate it.
Member* member_by_key(Roster& roster, std::string_view key) {
  auto it = std::find_if(roster.members.begin(), roster.members.end(),
                         [&](const Member& m) { return signing_hex_of_key_text(m.id) == key; });
  return it == roster.members.end() ? nullptr : &*it;
}

Channel* channel_by_id(Roster& roster, std::string_view id) {
  auto it = std::find_if(roster.channels.begin(), roster.channels.end(), [&](const Channel& c) { return c.id == id; });
  return it == roster.channels.end() ? nullptr : &*it;
}

bool apply(const team_op::Invite& op, Roster& r, std::uint64_t since) {
  auto block = decode_key_block(op.id);
  if (!block) return false;
  // The same signing key under a different id text still counts as already listed, whatever that
  // member's role.
  if (member_by_key(r, corvane::to_hex_lower(block->signing)) != nullptr) return false;
  r.members.push_back(Member{op.id, Role::Invited, since, {}});
  return true;
}

bool apply(const team_op::Admit& op, Roster& r, std::uint64_t since) {
  Member* m = member_by_key(r, op.key);
  // Admitting someone who is already in has no effect, so their since value stays as it was.
  if (m == nullptr || m->role != Role::Invited) return false;
  m->role = Role::Member;
  m->since = since;
  return true;
}

bool apply(const team_op::Remove& op, Roster& r, std::uint64_t) {
  const auto removed = std::erase_if(r.members, [&](const Member& m) { return signing_hex_of_key_text(m.id) == op.key; });
  return removed > 0;
}

bool apply(const team_op::SetRole& op, Roster& r, std::uint64_t since) {
  Member* m = member_by_key(r, op.key);
  // The invited role can be neither given nor taken away here: Invite and Admit handle those
  // steps. Setting the role already held counts as no change, which keeps since untouched.
  if (m == nullptr || op.role == Role::Invited || m->role == Role::Invited || m->role == op.role) return false;
  m->role = op.role;
  m->since = since;
  return true;
}

bool apply(const team_op::RenameTeam& op, Roster& r, std::uint64_t) {
  std::string name = clean_team_name(op.name);
  // Compared after cleaning, so a new name that differs just by outer spaces is no change.
  if (name.empty() || name == r.name) return false;
  r.name = std::move(name);
  return true;
}

bool apply(const team_op::AddChannel& op, Roster& r, std::uint64_t) {
  std::string name = clean_team_name(op.name);
  if (name.empty() || channel_by_id(r, op.id) != nullptr) return false;
  r.channels.push_back(Channel{op.id, std::move(name), false});
  return true;
}

bool apply(const team_op::RenameChannel& op, Roster& r, std::uint64_t) {
  Channel* c = channel_by_id(r, op.id);
  if (c == nullptr) return false;
  std::string name = clean_team_name(op.name);
  if (name.empty() || name == c->name) return false;
  c->name = std::move(name);
  return true;
}

bool apply(const team_op::ArchiveChannel& op, Roster& r, std::uint64_t) {
  Channel* c = channel_by_id(r, op.id);
  if (c == nullptr || c->archived == op.archived) return false;
  c->archived = op.archived;
  return true;
}

}  // namespace

// Drops control characters first, then trims white space at both ends and cuts to the length
// limit. A name with nothing visible left comes back empty, which the ops above treat as having no
// effect.
std::string clean_team_name(std::string_view name) {
  std::vector<char32_t> kept;
  kept.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    char32_t cp = 0;
    const std::size_t n = corvane::next_code_point(name, i, cp);
    // Overlong forms and surrogates decode, but must not pass through as they are.
    if (!corvane::is_valid_utf8(name.substr(i, n))) cp = 0xFFFD;
    if (!corvane::is_control_char(cp)) kept.push_back(cp);
    i += n;
  }
  auto first = std::find_if(kept.begin(), kept.end(), [](char32_t c) { return !corvane::is_white_space(c); });
  // The backward search stops at first. If all is white space, first is the end, the range is
  // empty and last equals first, giving an empty name.
  auto last = std::find_if(kept.rbegin(), std::make_reverse_iterator(first),
                           [](char32_t c) { return !corvane::is_white_space(c); })
                  .base();
  // Counts code points, not bytes, the same measure is_fit_name uses when a roster is checked.
  if (static_cast<std::size_t>(last - first) > kMaxRosterNameChars) last = first + kMaxRosterNameChars;
  std::string out;
  out.reserve(name.size());
  for (auto it = first; it != last; ++it) corvane::append_utf8(out, *it);
  return out;
}

// An op type added to Op needs an apply overload, or this visit does not compile.
bool apply_roster_op(const Op& op, Roster& roster, std::uint64_t since) {
  return std::visit([&](const auto& o) { return apply(o, roster, since); }, op);
}

// Tries the op on a copy with the version that build_next_roster would use, leaving the given
// roster alone. An op that cannot apply, such as admitting an unknown key, also counts as without
// effect.
bool is_op_without_effect(const Op& op, const Roster& roster) {
  Roster copy = roster;
  return !apply_roster_op(op, copy, roster.ver + 1);
}

// Moves at past the op it returns as well as the ones it skips, so the next call carries on from
// there. The roster is not changed between ops.
std::optional<Op> next_effective_op(std::span<const Op> pending, std::size_t& at, const Roster& roster) {
  while (at < pending.size()) {
    const Op& op = pending[at++];
    if (!is_op_without_effect(op, roster)) return op;
  }
  return std::nullopt;
}

void drop_spent_ops(std::vector<Op>& pending, const Roster& roster) {
  // Each op is judged alone against the roster, not on top of the ones before it.
  std::erase_if(pending, [&](const Op& op) { return is_op_without_effect(op, roster); });
}

void clear_pending_ops(std::vector<Op>& pending) { pending.clear(); }

// The ops come out in an order that can be applied as it stands: an invitation precedes the
// admission that depends on it, and a channel is added before it is archived. A new member who is
// an owner in after yields Invite, Admit and SetRole, because from goes from Invited to Member and
// still differs from Owner. Channels absent from after yield nothing.
std::vector<Op> ops_between(const Roster& before, const Roster& after) {
  std::vector<Op> ops;
  if (after.name != before.name) ops.push_back(team_op::RenameTeam{after.name});
  for (const Member& m : after.members) {
    const std::string key = signing_hex_of_key_text(m.id);
    const Member* was = find_member_by_key(before.members, key);
    Role from = was ? was->role : Role::Invited;
    if (!was) ops.push_back(team_op::Invite{m.id});
    if (from == m.role) continue;
    // Only an admission takes a member out of the invited role.
    if (from == Role::Invited) {
      ops.push_back(team_op::Admit{key});
      from = Role::Member;
    }
    if (m.role != from && m.role != Role::Invited) ops.push_back(team_op::SetRole{key, m.role});
  }
  for (const Member& m : before.members) {
    const std::string key = signing_hex_of_key_text(m.id);
    if (!find_member_by_key(after.members, key)) ops.push_back(team_op::Remove{key});
  }
  for (const Channel& c : after.channels) {
    const Channel* was = find_channel(before.channels, c.id);
    if (!was) {
      ops.push_back(team_op::AddChannel{c.id, c.name});
      if (c.archived) ops.push_back(team_op::ArchiveChannel{c.id, true});
      continue;
    }
    if (c.name != was->name) ops.push_back(team_op::RenameChannel{c.id, c.name});
    if (c.archived != was->archived) ops.push_back(team_op::ArchiveChannel{c.id, c.archived});
  }
  return ops;
}

StatementMap collect_member_statements(const State& state, std::uint32_t own_caps, corvane::ByteView own_statement) {
  StatementMap map;
  // Without this capability bit the map stays empty, and build_next_roster then fills in no
  // statements.
  if ((own_caps & kSignedStatementsCap) == 0) return map;
  if (!own_statement.empty()) {
    const std::string own_key = state.identity ? corvane::to_hex_lower(state.identity->signing_public.view()) : "";
    map.insert_or_assign(own_key, corvane::encode_base64(own_statement));
  }
  for (const StoredContact& c : state.contacts) {
    if (!c.proto.signed_ || c.proto.statement.empty()) continue;
    // Keys are signing keys in lower-case hex, the form in which build_next_roster looks members
    // up. A later contact with the same key replaces the earlier entry.
    map.insert_or_assign(corvane::to_hex_lower(c.identity.signing_public), corvane::encode_base64(c.proto.statement));
  }
  return map;
}

// Has three outcomes: an error, an empty optional when no op changed anything, or the signed next
// version.
std::expected<std::optional<SignedRoster>, RosterRejection> build_next_roster(std::string_view current_body,
                                                                              const corvane::Identity& me,
                                                                              std::span<const Op> ops,
                                                                              std::uint64_t now_ms,
                                                                              const StatementMap& statements) {
  auto current = read_roster(current_body);
  if (!current) return std::unexpected(RosterRejection::invalid(current.error()));
  const std::string my_key = corvane::to_hex_lower(me.signing_public.view());
  const Member* mine = find_member_by_key(current->members, my_key);
  // Judged on the current roster, before the ops run, so an owner may step down in the version
  // they sign, provided another owner remains.
  if (mine == nullptr || mine->role != Role::Owner) return std::unexpected(RosterRejection::not_owner());

  Roster next = std::move(*current);
  // Raised before the ops so that since records the new version: from version 4, a member invited
  // now gets since 5.
  next.ver += 1;
  bool changed = false;
  // The op must stand left of the ||. With changed first, short-circuiting would skip the
  // remaining ops after the first success.
  for (const Op& op : ops) changed = apply_roster_op(op, next, next.ver) || changed;
  if (!changed) return std::optional<SignedRoster>();

  if (!statements.empty()) {
    for (Member& m : next.members) {
      // A statement already in the roster is kept. Filling one in does not count as a change, so
      // it never causes a new version by itself.
      if (!m.s.empty()) continue;
      if (auto it = statements.find(signing_hex_of_key_text(m.id)); it != statements.end()) m.s = it->second;
    }
  }
  // Hashes the body text as given, not a rewritten form, because check_roster_successor compares
  // prev with the digest of the body held.
  next.prev = sha256_hex(current_body);
  next.issued = now_ms;
  next.by = my_key;
  // Runs on the finished roster, so a set of ops that leaves no owner or too many members fails
  // here, before signing.
  if (auto valid = check_roster(next); !valid) return std::unexpected(valid.error());
  return std::optional<SignedRoster>(write_roster(me.signing_private.view(), next));
}

std::expected<std::optional<SignedRoster>, RosterRejection> try_next_roster(std::string_view current_body,
                                                                            const corvane::Identity& me,
                                                                            std::span<const Op> ops,
                                                                            std::uint64_t now_ms) {
  return build_next_roster(current_body, me, ops, now_ms, StatementMap{});
}

}  // namespace qen::engine
