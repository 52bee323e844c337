/*
 * Decides what to do with a signed roster that arrives while another one is held.
 * judge_incoming_roster parses both bodies and compares version numbers: one step ahead goes
 * through check_roster_successor, further ahead is a Gap, behind is a Keep, and an equal number
 * with another body ends in a tie break on the digests. Nothing is stored here; the caller acts on
 * the returned verdict.
 */
#include "qen/engine/teams/judge.hpp"

#include "qen/engine/teams/member_keys.hpp"

namespace qen::engine {

namespace {

bool is_owner_of(const Roster& roster, std::string_view key_hex) {
  const Member* m = find_member_by_key(roster.members, key_hex);
  return m != nullptr && m->role == Role::Owner;
}

RosterVerdict rejected(RosterRejection r) { return verdict::Rejected{r}; }

// Two versions of one number: the smaller body digest text wins.
RosterVerdict tie_break(Roster incoming, std::string_view incoming_hash, std::string_view held_hash) {
  // Both sides of a tie settle on the same body whatever the order of arrival. An incoming "3a..."
  // replaces a held "b1...", while a holder of "3a..." keeps it when "b1..." comes in.
  if (incoming_hash < held_hash) return verdict::Replace{std::move(incoming)};
  return verdict::Keep{};
}

}  // namespace

std::expected<Roster, RosterRejection> check_roster_successor(const Roster& base, std::string_view base_hash,
                                                             const SignedRoster& incoming) {
  auto next = read_roster(incoming.body);
  if (!next) return std::unexpected(RosterRejection::invalid(next.error()));
  if (auto valid = check_roster(*next); !valid) return std::unexpected(valid.error());
  if (next->team != base.team || next->nonce != base.nonce) return std::unexpected(RosterRejection::other_team());
  // The number alone does not prove descent: prev must also be the digest of the very body held as
  // base.
  if (next->ver != base.ver + 1 || !next->prev || *next->prev != base_hash)
    return std::unexpected(RosterRejection::does_not_follow());
  // Ownership is read from base, so a roster cannot make its own signer an owner.
  if (!is_owner_of(base, next->by)) return std::unexpected(RosterRejection::not_owner());
  if (!verify_roster_signature(incoming, next->by)) return std::unexpected(RosterRejection::bad_signature());
  return std::move(*next);
}

std::optional<RosterWithHash> read_roster_with_hash(const std::optional<SignedRoster>& roster) {
  if (!roster) return std::nullopt;
  auto read = read_roster(roster->body);
  if (!read) return std::nullopt;
  return RosterWithHash{std::move(*read), sha256_hex(roster->body)};
}

RosterVerdict judge_incoming_roster(std::string_view held_body, const std::optional<SignedRoster>& previous,
                                    const SignedRoster& incoming) {
  auto held = read_roster(held_body);
  if (!held) return rejected(RosterRejection::invalid(held.error()));
  auto in = read_roster(incoming.body);
  if (!in) return rejected(RosterRejection::invalid(in.error()));
  if (in->team != held->team) return rejected(RosterRejection::other_team());

  const std::uint64_t h = held->ver;
  const std::uint64_t i = in->ver;
  // Compared without adding to h, which an unchecked held body may leave at the top of its range.
  if (i > h && i - h == 1) {
    auto next = check_roster_successor(*held, sha256_hex(held_body), incoming);
    if (next) return verdict::Successor{std::move(*next)};
    // Here the number is h + 1 but prev names another body, so the sender is on a different line,
    // which counts as a gap and not as a rejection.
    if (next.error().kind() == RosterRejection::Kind::DoesNotFollow) return verdict::Gap{};
    return rejected(next.error());
  }
  if (i > h) return verdict::Gap{};
  if (i < h) return verdict::Keep{};

  const std::string held_hash = sha256_hex(held_body);
  const std::string incoming_hash = sha256_hex(incoming.body);
  if (incoming_hash == held_hash) return verdict::Keep{};

  // With the preceding version at hand, the competitor must pass the same checks as any successor
  // of it before digests are compared.
  if (auto base = read_roster_with_hash(previous)) {
    auto next = check_roster_successor(base->roster, base->hash, incoming);
    if (!next) return rejected(next.error());
    return tie_break(std::move(*next), incoming_hash, held_hash);
  }

  // Without the version both follow, a competitor is judged beside the held one.
  if (!in->prev || in->prev != held->prev || in->nonce != held->nonce) return verdict::Keep{};
  if (auto valid = check_roster(*in); !valid) return rejected(valid.error());
  // The held roster serves as the list of owners here, since no earlier one could be read.
  if (!is_owner_of(*held, in->by)) return rejected(RosterRejection::not_owner());
  if (!verify_roster_signature(incoming, in->by)) return rejected(RosterRejection::bad_signature());
  return tie_break(std::move(*in), incoming_hash, held_hash);
}

}  // namespace qen::engine
