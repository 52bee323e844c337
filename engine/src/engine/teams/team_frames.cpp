/*
 * Turns a team's signed rosters, and requests for them, into frames queued for single contacts
 * through the batch held in TeamContext. send_team_frame is the shared path for rosters: it finds
 * the member's keys in a member list, maps them to a contact, and queues the frame there.
 * build_team_frame spreads one new roster to those it concerns, while send_roster gives one member
 * a run of versions. Requests go to a contact that already exists, once per member and version.
 * Both directions keep their notes in the team's roster_sent map.
 */
#include "qen/engine/engine/teams/team_frames.hpp"

#include <algorithm>

#include "corvane/base64.hpp"
#include "corvane/crypto.hpp"
#include "corvane/log.hpp"
#include "qen/engine/common/contact_rules.hpp"
#include "qen/engine/engine/contacts/add_contact.hpp"
#include "qen/engine/engine/contacts/statements.hpp"
#include "qen/engine/engine/engine.hpp"
#include "qen/engine/engine/outbound/send.hpp"
#include "qen/engine/teams/member_keys.hpp"
#include "qen/engine/teams/ops.hpp"
#include "qen/engine/teams/team_view.hpp"
#include "qen/proto/identity.hpp"
#include "common/engine_logs.hpp"

namespace qen::engine {

namespace {

// The match is on the whole PublicIdentity, not on the signing key alone. The pointer leads into
// state.contacts, so use it before that list changes.
const StoredContact* find_contact_by_keys(const State& state, const PublicIdentity& keys) {
  for (const StoredContact& c : state.contacts) {
    if (c.identity == keys) return &c;
  }
  return nullptr;
}

// The contact that holds exactly the member's keys, added as one coming from
// a team when no contact has its signing key.
std::optional<std::string> contact_for_member(TeamContext& ctx, const PublicIdentity& keys, std::uint64_t now_ms) {
  // A result from check_key_conflict is taken as it is. Without one, a contact with identical keys
  // will still do, and nullopt tells send_team_frame not to send.
  auto found = check_key_conflict(ctx.batch.state, ctx.me, ctx.sessions, keys, "", true, now_ms);
  if (found) return *found;
  if (const StoredContact* exact = find_contact_by_keys(ctx.batch.state, keys)) return exact->id;
  return std::nullopt;
}

// The frame is used up even when the result is false, so a caller that wants another try has to
// build it again.
bool queue_for_contact(TeamContext& ctx, const std::string& contact_id, corvane::Bytes frame,
                       std::string_view copy_label, std::uint64_t now_ms) {
  return check_send_allowed(ctx.batch, ctx.me, ctx.own, ctx.sessions, contact_id, std::move(frame), 0,
                            std::string(copy_label), now_ms)
      .has_value();
}

std::optional<std::uint64_t> current_version(const Team& team) {
  auto roster = read_roster(team.current.body);
  if (!roster) return std::nullopt;
  return roster->ver;
}

// This is a view, not a copy: the text must stay alive until write_frame has put it into a frame.
corvane::ByteView text_bytes(std::string_view text) {
  return corvane::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

}  // namespace

// me_hex is computed once because build_team_frame compares it with each member's key to leave
// ourselves out. That comparison is plain text equality, so both sides need the same letter case.
TeamContext::TeamContext(StoreBatch& b, const corvane::Identity& identity, SessionServices& services)
    : batch(b),
      me(identity),
      sessions(services),
      own(own_standing(b.state)),
      me_hex(corvane::to_hex_lower(identity.signing_public.view())) {}

// Events keep their order and go behind those already here. wake stays set once one of the merged
// outcomes has asked for it.
void TeamOutcome::take(TeamOutcome other) {
  for (IntakeEvent& e : other.events) events.push_back(std::move(e));
  wake = wake || other.wake;
}

IntakeEvent team_event(std::string team_id) {
  IntakeEvent e;
  e.kind = EventKind::Team;
  e.team_id = std::move(team_id);
  return e;
}

// A key that is merely invited does not count as a member, and a roster that cannot be read lists
// nobody.
bool team_lists_member(const Team& team, std::string_view key_hex) {
  auto roster = read_roster(team.current.body);
  if (!roster) return false;
  const Member* m = find_member_by_key(roster->members, key_hex);
  return m && m->role != Role::Invited;
}

bool accept_if_team_member(State& state, const std::string& contact_id) {
  return accept_if_team_member(state, std::string_view(contact_id), TeamListsMember(team_lists_member));
}

// True means the frame was queued. On false the batch may still have changed, since the contact
// lookup and the statement step come before the last checks. The recipient must be in the given
// members, because its keys are read from there.
bool send_team_frame(TeamContext& ctx, std::span<const Member> members, std::string_view recipient_hex,
                     Header header, corvane::ByteView body, std::string_view copy_label, std::uint64_t now_ms) {
  const Member* member = find_member_by_key(members, recipient_hex);
  if (!member) return false;
  auto block = decode_key_block(member->id);
  if (!block) return false;
  const PublicIdentity keys = public_identity_of(*block);
  const corvane::Bytes block_bytes = join_key_block(keys);

  std::optional<corvane::Bytes> statement;
  // The member's statement matters only if our own announced caps include kSignedStatementsCap;
  // otherwise it is passed over, even when malformed.
  if (!member->s.empty() && has_caps(ctx.own.announced, kSignedStatementsCap)) {
    auto decoded = corvane::decode_base64(member->s);
    const bool verifies = decoded && qen::proto::verify_identity_statement(block_bytes, *decoded).has_value();
    if (verifies) {
      statement = std::move(*decoded);
    } else if (!find_contact_by_keys(ctx.batch.state, keys)) {
      teams_log().warn("a team list gives a member keys with a statement that does not verify; not used");
      return false;
    }
  }

  header.nm = ctx.batch.state.profile_name;
  corvane::Bytes frame = write_frame(header, body);
  auto contact_id = contact_for_member(ctx, keys, now_ms);
  if (!contact_id) return false;
  (void)accept_if_team_member(ctx.batch.state, *contact_id);
  if (statement) (void)adopt_signed_statement(ctx.batch, ctx.own, ctx.me, *contact_id, block_bytes, *statement);
  // Fetched by id at this point because the steps above work on the same state and may have
  // changed the contact. A blocked one gets nothing.
  const StoredContact* contact = find_contact(std::as_const(ctx.batch.state), *contact_id);
  if (!contact || contact->blocked) return false;
  return queue_for_contact(ctx, *contact_id, std::move(frame), copy_label, now_ms);
}

// Example: we are A, the old list is A, B, C, and version 5 lists A, B and an invited D. B gets
// team.roster, D gets team.invite, and C gets team.roster from the second loop. roster_sent then
// holds 5 for B and D, with no new entry for C.
void build_team_frame(TeamContext& ctx, const std::string& team_id, std::span<const Member> previous_members,
                      const SignedRoster& roster, std::uint64_t now_ms) {
  auto next = read_roster(roster.body);
  if (!next) return;
  const std::string body = signed_roster_json(roster);
  for (const Member& member : next->members) {
    const std::string hex = signing_hex_of_key_text(member.id);
    if (hex.empty() || hex == ctx.me_hex) continue;
    // Someone already on the previous list, even as invited, gets a plain roster, so an invitation
    // goes out when the key first appears.
    const bool invite = member.role == Role::Invited && !find_member_by_key(previous_members, hex);
    Header header = new_control_message(team_id, invite ? "team.invite" : "team.roster", next->ver);
    (void)send_team_frame(ctx, next->members, hex, std::move(header), text_bytes(body), kTeamCopyLabel, now_ms);
    // The version is noted whatever send_team_frame returned, so an entry means it was tried, not
    // that it arrived. The team is looked up after each send, since sending works on the same
    // state.
    if (Team* team = find_team(ctx.batch.state, team_id)) {
      if (invite) team->invites_sent_ms[hex] = now_ms;
      team->roster_sent[hex] = next->ver;
    }
  }
  // A dropped member learns of its removal from the roster that removes it.
  for (const Member& member : previous_members) {
    const std::string hex = signing_hex_of_key_text(member.id);
    if (hex.empty() || hex == ctx.me_hex || find_member_by_key(next->members, hex)) continue;
    // The previous list is passed on because the new one no longer has this member's keys.
    Header header = new_control_message(team_id, "team.roster", next->ver);
    (void)send_team_frame(ctx, previous_members, hex, std::move(header), text_bytes(body), kTeamCopyLabel, now_ms);
  }
}

bool send_roster(TeamContext& ctx, const std::string& team_id, const std::string& member_hex, std::uint64_t first,
                 std::uint64_t now_ms) {
  const Team* team = find_team(std::as_const(ctx.batch.state), team_id);
  if (!team) return false;
  auto current = read_roster(team->current.body);
  if (!current) return false;
  // A copy, so that the sends below do not lean on the team pointer.
  const SignedRoster current_signed = team->current;
  const std::uint64_t top = current->ver;
  std::vector<std::optional<SignedRoster>> versions;
  // With top 3, a first of 0 is raised to 1 and the line is sent; a first of 4 lies past the top,
  // so nothing is collected and the result is false.
  if (std::max(first, std::uint64_t{1}) <= top) {
    const RosterHistory history = load_roster_history(ctx.batch, *team);
    for (const std::string& digest : line_versions_to_send(history, sha256_hex(current_signed.body), top, first))
      versions.push_back(kept_roster(ctx.batch, team_id, digest));
    versions.push_back(current_signed);
  }
  bool queued = false;
  for (const std::optional<SignedRoster>& version : versions) {
    // A version that is no longer kept is skipped, and the rest still go.
    if (!version) continue;
    const std::string body = signed_roster_json(*version);
    // The header carries the current version even when the body is an older roster.
    Header header = new_control_message(team_id, "team.roster", top);
    // The call stands to the left of ||, so it runs for each version. The other way round, the
    // first queued frame would stop the later ones.
    queued = send_team_frame(ctx, current->members, member_hex, std::move(header), text_bytes(body), kTeamCopyLabel,
                             now_ms) ||
             queued;
  }
  if (Team* live = find_team(ctx.batch.state, team_id)) live->roster_sent[member_hex] = top;
  return queued;
}

namespace {

// `guard` names the entry of `roster_sent` that keeps one request per member
// and roster version; `have` is what the member is to answer from, or one
// below our own version when none is given.
bool request_rosters(TeamContext& ctx, const std::string& team_id, const std::string& member_hex,
                     RosterRequestKind kind, std::optional<std::uint64_t> have, std::uint64_t now_ms) {
  Team* team = find_team(ctx.batch.state, team_id);
  if (!team) return false;
  auto current = current_version(*team);
  if (!current) return false;
  // Noted before it is queued: a request that cannot go is not tried again at this version.
  if (!request_once(team->roster_sent, kind, member_hex, *current)) return false;
  Header header = new_control_message(team_id, "team.roster_req", *current);
  // At version 7 without a given value this says 6. Version 0 stays 0, as the unsigned subtraction
  // would wrap.
  header.have = have.value_or(*current > 0 ? *current - 1 : 0);
  header.nm = ctx.batch.state.profile_name;
  corvane::Bytes frame = write_frame(header, {});
  // No contact is added here, so a member without one is not asked, although the guard for this
  // version is already used.
  const StoredContact* contact = find_contact_by_key_hex(ctx.batch.state, member_hex);
  if (!contact) return false;
  const std::string contact_id = contact->id;
  return queue_for_contact(ctx, contact_id, std::move(frame), kTeamCopyLabel, now_ms);
}

}  // namespace

bool send_roster_request(TeamContext& ctx, const std::string& team_id, const std::string& member_hex,
                         std::uint64_t now_ms) {
  return request_rosters(ctx, team_id, member_hex, RosterRequestKind::Newer, std::nullopt, now_ms);
}

// The caller chooses `have`, so the request can reach further back than one version. It also hands
// the guard another kind than send_roster_request does.
bool send_deep_roster_request(TeamContext& ctx, const std::string& team_id, const std::string& member_hex,
                              std::uint64_t have, std::uint64_t now_ms) {
  return request_rosters(ctx, team_id, member_hex, RosterRequestKind::Line, have, now_ms);
}

std::vector<std::pair<std::string, StoredMessage>> make_recipient_copies(StoreBatch& batch, std::string_view team_id) {
  // The closing colon keeps ids apart: "ch:t1:" does not match a conversation of team t12.
  const std::string prefix = "ch:" + std::string(team_id) + ":";
  std::vector<std::pair<std::string, std::string>> recipients;
  for (const StoredContact& contact : std::as_const(batch.state).contacts) {
    if (!contact.proto.v4.held) continue;
    if (auto found = contact_key_hex(batch.state, contact)) recipients.push_back(std::move(*found));
  }
  std::vector<std::pair<std::string, StoredMessage>> out;
  for (const auto& [key_hex, conversation_id] : recipients) {
    auto copies = batch.load_conversation_copies(conversation_id);
    // A conversation whose copies cannot be loaded is left out without failing the others.
    if (!copies) continue;
    for (StoredMessage& copy : *copies) {
      // Besides messages that are no copies, this drops those labelled "ctl:". What remains names
      // its post by id, and the post's conversation tells whether it belongs to this team.
      if (copy.copy_of.empty() || copy.copy_of.starts_with("ctl:")) continue;
      auto post = batch.find_message(copy.copy_of);
      if (post && post->conversation_id.starts_with(prefix)) out.emplace_back(key_hex, std::move(copy));
    }
  }
  return out;
}

}  // namespace qen::engine
