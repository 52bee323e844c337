/*
 * Routes a team frame from a contact to a handler by its type text and gathers the result in one
 * outcome of events and a wake flag. A roster is judged against the held one: it is adopted,
 * followed along a fork, answered, or met with a request for what is missing. Adopting one replays
 * the held frames through the same entry point, so posts that came ahead of their roster get a
 * second chance. Handlers copy the team id and look the team up again after calls that may change
 * the state.
 */
#include <algorithm>

#include "corvane/crypto.hpp"
#include "corvane/log.hpp"
#include "nlohmann/json.hpp"
#include "corvane/numbers.hpp"
#include "qen/engine/common/contact_rules.hpp"
#include "qen/engine/engine/teams/team_frames.hpp"
#include "qen/engine/teams/judge.hpp"
#include "qen/engine/teams/member_keys.hpp"
#include "qen/engine/teams/team_view.hpp"
#include "common/engine_logs.hpp"

namespace qen::engine {

namespace {

// What one frame is handled with: the sender, both key texts and the
// outcome the branches add to.
struct FrameArrival {
  // The references and the body view are borrowed from the caller, so an arrival must not outlive
  // the handling of its one frame.
  TeamContext& ctx;
  const std::string& contact_id;
  std::string sender_hex;
  std::string sender_name;
  const Header& header;
  corvane::ByteView body;
  std::uint64_t now_ms;
  TeamOutcome out;
};

// An empty answer means not listed at all, which callers keep apart from being listed as Invited.
std::optional<Role> role_in(const Roster& roster, std::string_view hex) {
  const Member* m = find_member_by_key(roster.members, hex);
  if (!m) return std::nullopt;
  return m->role;
}

bool is_owner_or_member(const Roster& roster, std::string_view hex) {
  auto role = role_in(roster, hex);
  return role && *role != Role::Invited;
}

// Listed in the current roster in any role or, failing that, in the previous one.
bool listed_in_roster(const Team& team, const Roster& current, std::string_view hex) {
  if (role_in(current, hex)) return true;
  if (!team.previous) return false;
  // A previous roster that cannot be read counts as not listing the key.
  auto previous = read_roster(team.previous->body);
  return previous && role_in(*previous, hex);
}

// Where a kept version stands beside the held line: one that wins at the
// fork is taken with its line; the holder of a line that loses gets ours from
// the fork on, once per version and digest it holds. True when handled.
bool follow_line(FrameArrival& a, const std::string& team_id, RosterHistory& history, const LineChoice& choice,
                 const SignedRoster& incoming) {
  Team* team = find_team(a.ctx.batch.state, team_id);
  // A team that is gone counts as handled, so the caller does not go on with a stale reference.
  if (!team) return true;
  const LineStep step = line_step(team->roster_sent, a.sender_hex, history, choice, sha256_hex(incoming.body));
  // None hands the roster back to the caller's own rules. A step with nothing to take or send
  // still counts as handled.
  if (step.kind == LineStep::Kind::None) return false;
  if (step.kind == LineStep::Kind::Take) {
    a.out.take(take_winning_line(a.ctx, team_id, history, choice, a.now_ms));
  } else if (step.kind == LineStep::Kind::AnswerFrom) {
    // The send stands before the `||` on purpose: with the flag first, a wake that is already set
    // would skip the send. The other wake lines here keep the same order.
    a.out.wake = send_roster(a.ctx, team_id, a.sender_hex, step.from, a.now_ms) || a.out.wake;
  }
  return true;
}

// Owners who change the team at once make the versions fork, and a fork can
// run deeper than one version; the older rules then refuse every later
// version of the other line. Such a roster is checked against its kept
// predecessor instead and, when it verifies, kept; the line that wins at the
// fork is the one every member holds in the end. True when handled.
bool follow_fork_rule(FrameArrival& a, Team& team, const SignedRoster& incoming, const RosterVerdict& verdict) {
  // A roster rejected for another reason than not following ours is no fork; judge_roster then
  // logs the rejection.
  if (const auto* r = std::get_if<verdict::Rejected>(&verdict);
      r && r->rejection.kind() != RosterRejection::Kind::DoesNotFollow)
    return false;
  // Copied because the calls below may adopt another roster into the team or change the state that
  // holds it.
  const std::string team_id = team.id;
  RosterHistory history = load_roster_history(a.ctx.batch, team);
  const std::string held = sha256_hex(team.current.body);
  const ForkStep step = judge_fork(history, held, incoming, kept_body_reader(a.ctx.batch, team_id));
  if (const auto* refused = std::get_if<fork_step::Refused>(&step)) {
    teams_log().warn("ignoring a team list: {}", roster_rejection_text(refused->rejection));
    return true;
  }
  // This version is already in the history, but its sender may still need our line, or its line
  // may be the one to take. If neither applies, the older rules decide.
  if (const auto* known = std::get_if<fork_step::Known>(&step)) return follow_line(a, team_id, history, known->choice, incoming);
  if (const auto* verified = std::get_if<fork_step::Verified>(&step)) {
    // Kept before the line is followed, since take_winning_line looks the tip up in this history
    // and gives up when it is not there.
    if (Team* live = find_team(a.ctx.batch.state, team_id)) keep_roster(a.ctx.batch, *live, history, incoming);
    (void)follow_line(a, team_id, history, verified->choice, incoming);
    return true;
  }
  if (std::holds_alternative<fork_step::Missing>(step)) {
    // Ask for the sender's line from far enough back to find where it parted from ours.
    auto in = read_roster(incoming.body);
    // An unreadable roster on either side goes into the request as version 0.
    auto ours = read_roster(team.current.body);
    const std::uint64_t have = deep_request_have(in ? in->ver : 0, ours ? ours->ver : 0);
    a.out.wake = send_deep_roster_request(a.ctx, team_id, a.sender_hex, have, a.now_ms) || a.out.wake;
    // An older version still gets the answer the older rules give it.
    return !std::holds_alternative<verdict::Keep>(verdict);
  }
  return false;
}

// Tries the verdict of the direct comparison first, because a successor or a replacement needs no
// look at the history. The fork rule comes next, and only what it leaves open gets the plain
// answers for an older version, a gap or a rejection.
void judge_roster(FrameArrival& a, Team& team, const SignedRoster& incoming) {
  const std::string team_id = team.id;
  RosterVerdict verdict = judge_incoming_roster(team.current.body, team.previous, incoming);
  if (std::holds_alternative<verdict::Successor>(verdict) || std::holds_alternative<verdict::Replace>(verdict)) {
    const bool replace = std::holds_alternative<verdict::Replace>(verdict);
    if (replace) {
      auto held = read_roster(team.current.body);
      // Our own latest version is being replaced, so the changes it carried go back to the pending
      // ones to be issued again on top of the winner. For example, if version 8 was issued here
      // and another version 8 replaces it, the changes of ours would be lost without this. It must
      // happen before the roster is swapped, since the test reads the held one, and the reset
      // keeps the same changes from being put back twice.
      if (held && held->by == a.ctx.me_hex && team.last_issued && team.last_issued->version == held->ver) {
        for (Op& op : team.last_issued->ops) team.pending_ops.push_back(std::move(op));
        team.last_issued.reset();
      }
    }
    retarget_team_posts(a.ctx, team_id, incoming, replace);
    // Has to follow the adoption, because the replay works out our membership and judges the held
    // frames by the team's current roster. A post that is still ahead of it is held again.
    a.out.take(replay_held_team_frames(a.ctx, team_id, a.now_ms));
    return;
  }
  if (follow_fork_rule(a, team, incoming, verdict)) return;
  if (std::holds_alternative<verdict::Keep>(verdict)) {
    auto held = read_roster_with_hash(team.current);
    auto theirs = read_roster(incoming.body);
    const std::uint64_t h = held ? held->roster.ver : 0;
    const std::uint64_t i = theirs ? theirs->ver : 0;
    // An unreadable held roster answers nothing of our number.
    const std::string held_hash = held ? held->hash : sha256_hex(incoming.body);
    // The record of what was already sent to this member decides whether an answer is due and from
    // which version; without one nothing is sent.
    if (auto from = keep_answer_from(team.roster_sent, a.sender_hex, h, held_hash, i, sha256_hex(incoming.body)))
      a.out.wake = send_roster(a.ctx, team_id, a.sender_hex, *from, a.now_ms) || a.out.wake;
    return;
  }
  if (std::holds_alternative<verdict::Gap>(verdict)) {
    a.out.wake = send_roster_request(a.ctx, team_id, a.sender_hex, a.now_ms) || a.out.wake;
    return;
  }
  // std::get throws for anything but Rejected, so a further kind of verdict needs its own branch
  // above this line.
  teams_log().warn("ignoring a team list: {}", roster_rejection_text(std::get<verdict::Rejected>(verdict).rejection));
}

// A team left, declined or removed is taken up again only by an owner of the
// roster held for it and only for the same team (its nonce): anyone else who
// knows the id would otherwise take over the record and its kept history.
void renewed_invitation(FrameArrival& a, Team& team, const SignedRoster& incoming) {
  if (a.header.t != "team.invite") return;
  // Shows that the sender issued and signed this roster as an owner listed in it. The checks below
  // tie it to the roster held from before.
  auto roster = check_invitation(incoming, a.ctx.me_hex, a.sender_hex);
  if (!roster) return;
  auto held = read_roster(team.current.body);
  if (!held || roster->nonce != held->nonce || role_in(*held, roster->by) != Role::Owner) return;
  // With version 7 held, only 8 or later renews the invitation, so an old invitation delivered
  // again does not reopen the team.
  if (roster->ver <= held->ver) return;
  if (role_in(*roster, a.ctx.me_hex) != Role::Invited) return;
  if (!may_take_invitation(a.ctx.batch.state, a.contact_id)) return;
  const std::string team_id = team.id;
  retarget_team_posts(a.ctx, team_id, incoming, false);
  Team* live = find_team(a.ctx.batch.state, team_id);
  if (!live) return;
  // An earlier acceptance must not answer this new invitation: replay_held_team_frames feeds the
  // flag into the membership it works out.
  live->accepted = false;
  live->state = TeamState::Invited;
  live->invited_by = a.contact_id;
  live->invited_at_ms = a.now_ms;
  a.out.events.push_back(
      IntakeEvent::notice(a.sender_name + " invited you to the team " + roster->name + " again."));
  a.out.events.push_back(team_event(team_id));
}

void new_invitation(FrameArrival& a, const SignedRoster& incoming) {
  auto roster = check_invitation(incoming, a.ctx.me_hex, a.sender_hex);
  if (!roster) return;
  // An identity that is only invited gets its record from a team.invite, not from a roster sent to
  // the whole team.
  if (a.header.t == "team.roster" && role_in(*roster, a.ctx.me_hex) == Role::Invited) return;
  const std::string team_id = a.header.g;
  // Refused without an event, so a recent decline keeps the same team from asking the user again.
  if (load_declined_teams(a.ctx.batch, a.now_ms).contains(team_id)) {
    teams_log().info("a team invitation was dropped: the user declined that team lately");
    return;
  }
  if (!may_take_invitation(a.ctx.batch.state, a.contact_id)) {
    teams_log().info("a team invitation was dropped: too many are waiting for an answer");
    return;
  }
  Team team;
  team.id = team_id;
  team.current = incoming;
  // Holds even when the roster already lists this identity as a member: a team not known here
  // starts as an invitation.
  team.state = TeamState::Invited;
  team.invited_by = a.contact_id;
  team.invited_at_ms = a.now_ms;
  team.created_at_ms = a.now_ms;
  start_roster_history(a.ctx.batch, team);
  a.ctx.batch.state.teams.push_back(std::move(team));
  a.out.events.push_back(IntakeEvent::notice(a.sender_name + " invited you to the team " + roster->name + "."));
  a.out.events.push_back(team_event(team_id));
}

// Removed by a line that may yet lose: a roster that lists this identity as
// owner or member is judged as an active member judges it, so that a line
// that wins and lists it makes it active again.
bool rejoins_winning_line(FrameArrival& a, Team& team, const SignedRoster& incoming) {
  if (team.state != TeamState::Removed || a.header.t != "team.roster") return false;
  auto roster = read_roster(incoming.body);
  if (!roster || !is_owner_or_member(*roster, a.ctx.me_hex)) return false;
  // The state is not set here. If the roster is adopted, the replay that follows the adoption
  // turns Removed into Active.
  judge_roster(a, team, incoming);
  return true;
}

// The record's state picks the path: no record means a first invitation, Invited and Active judge
// the roster against the held one, and for the other states a winning line is tried before a
// renewed invitation.
void on_roster(FrameArrival& a) {
  auto incoming = read_signed_roster(a.body);
  if (!incoming) return;
  Team* team = find_team(a.ctx.batch.state, a.header.g);
  if (!team) {
    new_invitation(a, *incoming);
  } else if (team->state == TeamState::Invited || team->state == TeamState::Active) {
    judge_roster(a, *team, *incoming);
  } else if (!rejoins_winning_line(a, *team, *incoming)) {
    renewed_invitation(a, *team, *incoming);
  }
}

void on_roster_request(FrameArrival& a) {
  const Team* team = find_team(std::as_const(a.ctx.batch.state), a.header.g);
  if (!team) return;
  auto current = read_roster(team->current.body);
  // The previous roster counts too, so a member just dropped can still fetch the version that
  // dropped it.
  if (!current || !listed_in_roster(*team, *current, a.sender_hex)) return;
  // With ours at 8, a sender that has 5 is sent the versions from 6 on; one that has 8 or more
  // gets nothing.
  if (a.header.have < current->ver)
    a.out.wake = send_roster(a.ctx, team->id, a.sender_hex, a.header.have + 1, a.now_ms) || a.out.wake;
}

void on_answer(FrameArrival& a) {
  Team* team = find_team(a.ctx.batch.state, a.header.g);
  if (!team) return;
  auto current = read_roster(team->current.body);
  // Only an active owner can turn an answer into a new roster version, so other members ignore it.
  if (!current || team->state != TeamState::Active || role_in(*current, a.ctx.me_hex) != Role::Owner) return;
  auto role = role_in(*current, a.sender_hex);
  std::optional<Op> op;
  // An accept or decline counts only while the sender is still Invited, so one that is repeated
  // after the admission adds no change. A leave works from any listed role.
  if (a.header.t == "team.accept" && role == Role::Invited) op = team_op::Admit{a.sender_hex};
  if (a.header.t == "team.decline" && role == Role::Invited) op = team_op::Remove{a.sender_hex};
  if (a.header.t == "team.leave" && role) op = team_op::Remove{a.sender_hex};
  if (!op) return;
  // Put with the changes already waiting, so that issue_pending_team_ops can carry them together
  // in one new version.
  team->pending_ops.push_back(std::move(*op));
  const std::string team_id = team->id;
  if (issue_pending_team_ops(a.ctx, team_id, a.now_ms)) {
    a.out.wake = true;
    a.out.events.push_back(team_event(team_id));
  }
}

// Compares the roster version named in a post with ours. With ours at 8, a 6 may bring the sender
// our newer versions, a 9 makes us ask for theirs, and an 8 does nothing. True means that a frame
// was made to go out.
bool sync_roster_with_member(FrameArrival& a, const std::string& team_id, std::uint64_t ours, std::uint64_t theirs) {
  // Zero stands for a header that names no version, so there is nothing to compare.
  if (theirs == 0) return false;
  if (theirs < ours) {
    const Team* team = find_team(std::as_const(a.ctx.batch.state), team_id);
    if (!team) return false;
    auto from = lag_answer_from(team->roster_sent, a.sender_hex, ours, theirs);
    return from && send_roster(a.ctx, team_id, a.sender_hex, *from, a.now_ms);
  }
  if (theirs > ours) return send_roster_request(a.ctx, team_id, a.sender_hex, a.now_ms);
  return false;
}

void on_post(FrameArrival& a) {
  const Team* team = find_team(std::as_const(a.ctx.batch.state), a.header.g);
  if (!team || team->state != TeamState::Active) return;
  auto current = read_roster(team->current.body);
  if (!current) return;
  const std::string team_id = team->id;
  if (is_owner_or_member(*current, a.sender_hex) && find_channel(current->channels, a.header.ch)) {
    a.out.wake = sync_roster_with_member(a, team_id, current->ver, a.header.rv) || a.out.wake;
    if (auto event = take_channel_post(a.ctx, team_id, a.sender_hex, a.header, a.body, a.now_ms))
      a.out.events.push_back(std::move(*event));
    // Sent even when the post itself was refused, for example as a duplicate.
    a.out.events.push_back(team_event(team_id));
    return;
  }
  // The sender or the channel is unknown to us and the post claims no newer roster that could
  // explain it, so it is dropped. This also keeps the unsigned subtraction below from wrapping.
  if (a.header.rv <= current->ver) return;
  // A post a few versions ahead waits for the roster it was written under. One further ahead is
  // not held, but the newer roster is still asked for.
  if (a.header.rv - current->ver <= kHeldRosterLead) {
    // Senders that neither roster lists are marked, because hold_team_frame applies its limits to
    // them separately.
    const bool named = listed_in_roster(*team, *current, a.sender_hex);
    hold_team_frame(a.ctx.batch, team_id, a.sender_hex, named, a.header, a.body, a.now_ms);
  }
  a.out.wake = send_roster_request(a.ctx, team_id, a.sender_hex, a.now_ms) || a.out.wake;
}

// An invitation does not count on either side: our team must be Active and the key listed as owner
// or member. A team whose roster cannot be read is passed over.
bool member_of_any_active_team(const State& state, std::string_view hex) {
  return std::any_of(state.teams.begin(), state.teams.end(), [&](const Team& team) {
    if (team.state != TeamState::Active) return false;
    auto roster = read_roster(team.current.body);
    return roster && is_owner_or_member(*roster, hex);
  });
}

void on_presence(FrameArrival& a) {
  State& state = a.ctx.batch.state;
  if (!member_of_any_active_team(state, a.sender_hex)) return;
  const std::string& st = a.header.st;
  // Other words are dropped, so the stored state is one of these four.
  if (st != "available" && st != "busy" && st != "away" && st != "meeting") return;
  // An equal time is dropped as well, so a frame delivered twice gives one event: after 1000,
  // another 1000 is ignored and 1001 is taken.
  if (auto held = state.presence.find(a.sender_hex); held != state.presence.end() && held->second.since_ms >= a.header.ts)
    return;
  state.presence[a.sender_hex] = Presence{st, a.header.ts, a.header.exp};
  IntakeEvent e;
  e.kind = EventKind::Presence;
  e.key = a.sender_hex;
  e.text = st;
  e.since_ms = a.header.ts;
  a.out.events.push_back(std::move(e));
}

void on_meet(FrameArrival& a) {
  const Team* team = find_team(std::as_const(a.ctx.batch.state), a.header.g);
  if (!team || team->state != TeamState::Active || a.body.size() > kMaxMeetBodyBytes) return;
  auto roster = read_roster(team->current.body);
  if (!roster || !is_owner_or_member(*roster, a.sender_hex)) return;
  // The body is raw bytes from the peer and dump() throws on invalid UTF-8, hence the lossy
  // conversion. Nothing is stored; the call lives only in this event.
  nlohmann::json payload = {{"source", "team"},          {"team", team->id},         {"contact_id", a.contact_id},
                            {"from", a.sender_hex},      {"name", a.sender_name},    {"text", a.header.text},
                            {"body", utf8_lossy(a.body)}};
  IntakeEvent e;
  e.kind = EventKind::Call;
  e.contact_id = a.contact_id;
  e.payload = payload.dump();
  a.out.events.push_back(std::move(e));
}

TeamOutcome handle_team_frame(TeamContext& ctx, const std::string& contact_id, const Header& header,
                              corvane::ByteView body, std::uint64_t now_ms) {
  StoredContact* contact = find_contact_for_change(ctx.batch.state, contact_id);
  if (!contact) return {};
  // Filled by position, so the order must match the fields of FrameArrival. The sender's name
  // stays empty until the rename below is settled.
  FrameArrival a{ctx,    contact_id, corvane::to_hex_lower(contact->identity.signing_public), {}, header, body,
                 now_ms, {}};

  const std::string name = clean_display_text(header.nm);
  // The name in the frame replaces ours only for contacts that were created automatically or came
  // from a team; another contact keeps the name it has.
  if (!name.empty() && (contact->auto_created || contact->from_team) && name != contact->name) {
    contact->name = name;
    a.out.events.push_back(IntakeEvent::contact(contact_id));
  }
  a.sender_name = contact->name;

  const std::string& t = header.t;
  if (t == "team.invite" || t == "team.roster") on_roster(a);
  else if (t == "team.roster_req") on_roster_request(a);
  else if (t == "team.accept" || t == "team.decline" || t == "team.leave") on_answer(a);
  else if (t == "team.msg") on_post(a);
  else if (t == "team.presence") on_presence(a);
  else if (t == "team.meet") on_meet(a);
  else teams_log().info("ignoring an unknown team frame type '{}'", t);
  return std::move(a.out);
}

}  // namespace

// Entry point for fresh frames and for held ones being replayed. The acceptance check runs after
// the frame, because the frame may be the roster that makes the sender a fellow member.
TeamOutcome handle_inbound_team_frame(TeamContext& ctx, const std::string& contact_id, const Header& header,
                                      corvane::ByteView body, std::uint64_t now_ms) {
  TeamOutcome out = handle_team_frame(ctx, contact_id, header, body, now_ms);
  if (accept_if_team_member(ctx.batch.state, contact_id)) out.events.push_back(IntakeEvent::contact(contact_id));
  return out;
}

// Checks a roster that has no held one to be compared with. It must be readable and well formed,
// be issued by the sender as one of its owners, list this identity, and carry the sender's valid
// signature; the first check that fails gives the error.
std::expected<Roster, RosterRejection> check_invitation(const SignedRoster& roster, std::string_view me_hex,
                                                        std::string_view sender_hex) {
  auto read = read_roster(roster.body);
  if (!read) return std::unexpected(RosterRejection::invalid(read.error()));
  if (auto checked = check_roster(*read); !checked) return std::unexpected(checked.error());
  if (read->by != sender_hex || role_in(*read, sender_hex) != Role::Owner)
    return std::unexpected(RosterRejection::not_owner());
  if (!role_in(*read, me_hex)) return std::unexpected(RosterRejection::invalid(RosterFault::NotListed));
  if (!verify_roster_signature(roster, sender_hex)) return std::unexpected(RosterRejection::bad_signature());
  return std::move(*read);
}

// Returns the declines that are recent enough to still block an invitation. A missing or
// unreadable record gives an empty map, so then no invitation is held back.
std::map<std::string, std::uint64_t> load_declined_teams(StoreBatch& batch, std::uint64_t now_ms) {
  std::map<std::string, std::uint64_t> out;
  auto stored = batch.read_blob(kDeclinedTeamsBlob);
  if (!stored || !*stored) return out;
  // The last argument turns exceptions off: broken text yields a discarded value, which the object
  // test below rejects.
  nlohmann::json parsed = nlohmann::json::parse((*stored)->begin(), (*stored)->end(), nullptr, false);
  if (!parsed.is_object()) return out;
  for (const auto& [team_id, at] : parsed.items()) {
    if (!at.is_number_unsigned()) continue;
    const std::uint64_t when = at.get<std::uint64_t>();
    // A time later than now counts as age zero because the subtraction stops at 0, so such a
    // decline is still remembered.
    if (corvane::saturating_sub(now_ms, when) <= kDeclineMemoryMs) out[team_id] = when;
  }
  return out;
}

// Limits the invitations that wait for an answer, per sender and per kind of sender. Accepted
// contacts and others are counted apart, so invitations from strangers cannot use up the places
// meant for accepted contacts.
bool may_take_invitation(const State& state, const std::string& sender_contact_id) {
  const StoredContact* sender = find_contact(state, sender_contact_id);
  const bool sender_accepted = sender && sender->accepted;
  std::size_t from_sender = 0;
  std::size_t same_kind = 0;
  for (const Team& team : state.teams) {
    if (team.state != TeamState::Invited) continue;
    if (team.invited_by == sender_contact_id) ++from_sender;
    const StoredContact* inviter = find_contact(state, team.invited_by);
    // An inviter whose contact no longer exists counts as not accepted.
    if ((inviter && inviter->accepted) == sender_accepted) ++same_kind;
  }
  const std::size_t kind_limit = sender_accepted ? kInvitationsFromAccepted : kInvitationsFromOthers;
  return from_sender < kInvitationsPerSender && same_kind < kind_limit;
}

}  // namespace qen::engine
