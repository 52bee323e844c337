#include <set>

#include "corvane/log.hpp"
#include "qen/engine/common/contact_rules.hpp"
#include "qen/engine/common/helpers.hpp"
#include "qen/engine/engine/teams/team_frames.hpp"
#include "qen/engine/frames.hpp"
#include "qen/engine/teams/member_keys.hpp"
#include "qen/engine/teams/ops.hpp"
#include "qen/engine/teams/team_view.hpp"
#include "common/engine_logs.hpp"

namespace qen::engine {

namespace {

std::set<std::string> listed_members(const Roster& roster) {
  std::set<std::string> out;
  for (const Member& m : roster.members) {
    if (m.role != Role::Invited) out.insert(signing_hex_of_key_text(m.id));
  }
  return out;
}

// Every member the roster names, invited ones too: team frames go to all of them.
std::set<std::string> named_members(const Roster& roster) {
  std::set<std::string> out;
  for (const Member& m : roster.members) out.insert(signing_hex_of_key_text(m.id));
  return out;
}

// A member dropped from the team must not later receive an invitation or a
// roster that was held for it while its bits were not there: it would come to
// hold a roster that is out of date, of a team it is no longer in. Only
// members the held roster named and the new one drops are looked at, so the
// roster that told an earlier member it was dropped stays; the one telling
// this roster's dropped members is queued after this by the roster's own send.
void delete_frames_held_for_dropped(StoreBatch& batch, const std::string& team_id, const std::set<std::string>& before,
                                    const Roster& after, const std::string& me_hex) {
  const std::set<std::string> kept = named_members(after);
  std::size_t deleted = 0;
  for (const std::string& hex : before) {
    if (hex.empty() || hex == me_hex || kept.contains(hex)) continue;
    const StoredContact* contact = find_contact_by_key_hex(batch.state, hex);
    if (!contact) continue;
    const StoredConversation* conv = find_conversation_of_contact(batch.state, contact->id);
    if (!conv) continue;
    auto waiting = batch.load_conversation_copies(conv->id);
    if (!waiting) continue;
    for (const StoredMessage& row : *waiting) {
      if (row.copy_of != kTeamCopyLabel) continue;
      auto frame = parse_frame(row.payload);
      if (!frame || frame->header.g != team_id) continue;
      batch.queue_message_delete(row.message_id);
      ++deleted;
    }
  }
  if (deleted > 0) teams_log().info("{} held team frame(s) deleted: their member is no longer in the team", deleted);
}

}  // namespace

void delete_team_copies(StoreBatch& batch, const std::string& team_id,
                        const std::function<bool(const std::string&)>& keep_for) {
  std::set<std::string> posts;
  std::size_t deleted = 0;
  for (auto& [recipient, copy] : make_recipient_copies(batch, team_id)) {
    if (keep_for && keep_for(recipient)) continue;
    batch.queue_message_delete(copy.message_id);
    posts.insert(copy.copy_of);
    ++deleted;
  }
  for (const std::string& post : posts) (void)refresh_copy_status(batch, post);
  if (deleted > 0)
    teams_log().info("{} held team post(s) deleted: they are no longer to go to their member", deleted);
}

void hold_team_frame(StoreBatch& batch, const std::string& team_id, const std::string& from_hex, bool named,
                     Header header, corvane::ByteView body, std::uint64_t now_ms) {
  Team* team = find_team(batch.state, team_id);
  if (!team) return;
  if (!held_frame_fits(team->held, body.size(), !named)) {
    teams_log().info("a team frame waiting for a newer team list was dropped (limit)");
    return;
  }
  HeldFrame frame;
  frame.from = from_hex;
  frame.header = std::move(header);
  frame.at_ms = now_ms;
  frame.blob = "held:" + team_id + ":" + new_uuid();
  frame.size = body.size();
  frame.unnamed = !named;
  batch.queue_blob_put(frame.blob, corvane::Bytes(body.begin(), body.end()));
  team->held.push_back(std::move(frame));
}

namespace {

// Holds `current` (read as `read`) with `previous` before it, keeps it among
// the team's versions, and deletes the queued post copies and held frames that
// the new roster no longer lets go to their member.
void adopt_roster(TeamContext& ctx, Team& team, RosterHistory& history, SignedRoster current,
                 std::optional<SignedRoster> previous, const Roster& read) {
  auto held_before = read_roster(team.current.body);
  const std::set<std::string> named_before = held_before ? named_members(*held_before) : std::set<std::string>{};
  team.previous = std::move(previous);
  team.current = std::move(current);
  keep_roster(ctx.batch, team, history, team.current);
  const std::set<std::string> listed = listed_members(read);
  const bool me_listed = listed.contains(ctx.me_hex);
  const std::string team_id = team.id;
  delete_team_copies(ctx.batch, team_id, [&](const std::string& recipient) { return me_listed && listed.contains(recipient); });
  delete_frames_held_for_dropped(ctx.batch, team_id, named_before, read, ctx.me_hex);
}

}  // namespace

void retarget_team_posts(TeamContext& ctx, const std::string& team_id, const SignedRoster& roster, bool replace) {
  auto read = read_roster(roster.body);
  if (!read) return;
  Team* team = find_team(ctx.batch.state, team_id);
  if (!team) return;
  RosterHistory history = load_roster_history(ctx.batch, *team);
  std::optional<SignedRoster> previous = replace ? team->previous : std::optional(team->current);
  adopt_roster(ctx, *team, history, roster, std::move(previous), *read);
}

TeamOutcome take_winning_line(TeamContext& ctx, const std::string& team_id, RosterHistory& history,
                              const LineChoice& choice, std::uint64_t now_ms) {
  Team* team = find_team(ctx.batch.state, team_id);
  const KeptRoster* tip = find_kept(history, choice.tip);
  const KeptRoster* fork = find_kept(history, choice.fork);
  if (!team || !tip || !fork) return {};
  const KeptBody body_of = kept_body_reader(ctx.batch, team_id);
  auto tip_signed = body_of(*tip);
  auto read = tip_signed ? read_roster(tip_signed->body) : std::unexpected(RosterFault::NotReadable);
  if (!read) return {};
  std::optional<SignedRoster> parent;
  if (const KeptRoster* before = find_kept(history, tip->prev)) parent = body_of(*before);

  std::vector<Op> again = ops_to_reissue(history, sha256_hex(team->current.body), choice.fork, ctx.me_hex, body_of);
  teams_log().info("team lists parted after version {}: the other line wins, now at version {}", fork->ver, tip->ver);
  team->pending_ops.insert(team->pending_ops.begin(), std::make_move_iterator(again.begin()),
                           std::make_move_iterator(again.end()));
  team->last_issued.reset();
  owe_line_from_fork(team->roster_sent, fork->ver);
  // Admitted only on the losing line: back to waiting for an owner, whose
  // admission is issued again on the winner.
  const Member* mine = find_member_by_key(read->members, ctx.me_hex);
  if (mine && mine->role == Role::Invited && team->state == TeamState::Active) {
    team->state = TeamState::Invited;
    team->accepted = true;
  }
  adopt_roster(ctx, *team, history, std::move(*tip_signed), std::move(parent), *read);
  return replay_held_team_frames(ctx, team_id, now_ms);
}

TeamOutcome replay_held_team_frames(TeamContext& ctx, const std::string& team_id, std::uint64_t now_ms) {
  TeamOutcome out;
  Team* team = find_team(ctx.batch.state, team_id);
  if (!team) return out;
  auto roster = read_roster(team->current.body);
  if (!roster) return out;

  const Member* mine = find_member_by_key(roster->members, ctx.me_hex);
  const TeamState was = team->state;
  team->state = membership_after(was, team->accepted, mine ? std::optional(mine->role) : std::nullopt);
  if (was == TeamState::Invited && team->state == TeamState::Active) {
    team->accepted = false;
    out.events.push_back(IntakeEvent::notice("You joined the team " + roster->name + "."));
    ctx.batch.state.presence_dirty = true;
  } else if (team->state == TeamState::Removed && was != TeamState::Removed) {
    // The held frames stay (the engine loop drops them after a day): the line
    // that dropped this identity may yet lose to one that lists it.
    team->unread.clear();
    out.events.push_back(IntakeEvent::notice("You were removed from the team " + roster->name + "."));
  } else if (was == TeamState::Removed && team->state == TeamState::Active) {
    // A line that dropped this identity lost to one that lists it.
    ctx.batch.state.presence_dirty = true;
  }

  out.wake = !team->pending_ops.empty() && team->state == TeamState::Active && mine && mine->role == Role::Owner;

  std::vector<HeldFrame> held;
  if (Team* live = find_team(ctx.batch.state, team_id)) held = std::exchange(live->held, {});
  for (HeldFrame& frame : held) {
    corvane::Bytes body = std::move(frame.body);
    if (!frame.blob.empty()) {
      auto stored = ctx.batch.read_blob(frame.blob);
      body = stored && *stored ? std::move(**stored) : corvane::Bytes{};
      ctx.batch.queue_blob_delete(frame.blob);
    }
    const StoredContact* sender = find_contact_by_key_hex(ctx.batch.state, frame.from);
    if (!sender) continue;
    const std::string sender_id = sender->id;
    out.take(handle_inbound_team_frame(ctx, sender_id, frame.header, body, now_ms));
  }
  out.events.push_back(team_event(team_id));
  return out;
}

bool issue_pending_team_ops(TeamContext& ctx, const std::string& team_id, std::uint64_t now_ms) {
  Team* team = find_team(ctx.batch.state, team_id);
  if (!team || team->state != TeamState::Active) return false;
  auto current = read_roster(team->current.body);
  if (!current) return false;

  std::vector<Op> effective;
  std::size_t at = 0;
  while (auto op = next_effective_op(team->pending_ops, at, *current)) effective.push_back(std::move(*op));
  team->pending_ops = effective;
  if (effective.empty()) return false;
  const Member* mine = find_member_by_key(current->members, ctx.me_hex);
  if (!mine || mine->role != Role::Owner) return false;

  const StatementMap statements =
      collect_member_statements(ctx.batch.state, ctx.own.announced, ctx.batch.state.proofs.statement);
  auto next = build_next_roster(team->current.body, ctx.me, effective, now_ms, statements);
  if (!next) {
    teams_log().warn("a team change could not be made: {}", roster_rejection_text(next.error()));
    clear_pending_ops(team->pending_ops);
    return false;
  }
  if (!*next) return false;

  const SignedRoster issued = std::move(**next);
  const std::vector<Member> before = current->members;
  retarget_team_posts(ctx, team_id, issued, false);
  build_team_frame(ctx, team_id, before, issued, now_ms);
  team = find_team(ctx.batch.state, team_id);
  if (!team) return true;
  team->last_issued = LastIssued{current->ver + 1, effective};
  if (auto adopted = read_roster(issued.body)) drop_spent_ops(team->pending_ops, *adopted);
  return true;
}

}  // namespace qen::engine
