/*
 * Carries out the user's team commands: creating, inviting, answering, leaving, posting to
 * channels and setting presence. Most changes run through team_operation, which hands a
 * TeamContext over a working copy of the state to a lambda and saves that copy only if the lambda
 * succeeds. Frames for other members are queued inside the same batch, so a state change and its
 * messages are saved or dropped together. Events are published after the save, from the view the
 * lambda returned. Upkeep and team_frame_result offer the same team functions to callers that
 * bring their own batch.
 */
#include "qen/engine/engine/teams/team_commands.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>

#include "corvane/base64.hpp"
#include "corvane/clock.hpp"
#include "corvane/crypto.hpp"
#include "corvane/log.hpp"
#include "corvane/numbers.hpp"
#include "corvane/random.hpp"
#include "nlohmann/json.hpp"
#include "qen/engine/common/contact_rules.hpp"
#include "qen/engine/common/helpers.hpp"
#include "qen/engine/engine/contacts/add_contact.hpp"
#include "qen/engine/engine/contacts/contact_codes.hpp"
#include "qen/engine/engine/conversation_rows.hpp"
#include "qen/engine/engine/engine.hpp"
#include "qen/engine/engine/identity_guard.hpp"
#include "qen/engine/engine/warmth.hpp"
#include "qen/engine/mailbox/drop.hpp"
#include "qen/engine/teams/member_keys.hpp"
#include "qen/engine/teams/ops.hpp"
#include "common/engine_logs.hpp"
#include "engine/refusal.hpp"

namespace qen::engine {

namespace {

using TeamAnswer = std::expected<TeamView, EngineError>;

EngineError roster_refusal(const RosterRejection& rejection) { return EngineError::other(rejection.text()); }

// At most 16 bytes can be asked for, the size of the buffer. The text is twice as long as the
// count: 8 bytes give 16 hex characters, 16 bytes give 32.
std::string random_hex(std::size_t bytes) {
  std::array<std::uint8_t, 16> drawn{};
  if (!corvane::os_random().fill(std::span(drawn.data(), bytes))) {
    // The operating system's source does not fail on a running system; a
    // failure here would give every new team and channel the same id.
    teams_log().error("the random source failed");
    std::terminate();
  }
  return corvane::to_hex_lower(corvane::ByteView(drawn.data(), bytes));
}

// An empty answer means the key is not on the roster at all, which differs from being listed with
// the role Invited.
std::optional<Role> my_role(const Roster& roster, std::string_view me_hex) {
  const Member* m = find_member_by_key(roster.members, me_hex);
  if (!m) return std::nullopt;
  return m->role;
}

// What every changing team command shares: the identity, one time, the
// store lock over a working copy, the save, and the wake-up after the lock is
// released. `change` answers the command's result; a refusal leaves the copy
// unsaved.
template <class Result, class Change>
asio::awaitable<std::expected<Result, EngineError>> team_operation(Engine& engine, Change change) {
  // The identity is settled before the store lock is taken, so a command without one returns
  // without waiting for the lock or copying the state.
  auto me = co_await require_identity(engine);
  if (!me) co_return std::unexpected(std::move(me.error()));
  if (!engine.neighbours.sessions) co_return std::unexpected(EngineError::no_identity());
  const std::uint64_t now = corvane::now_ms();
  auto store = co_await engine.store.lock();
  StoreBatch batch = store->batch();
  // The context refers to the batch, so it lives only inside this lambda and is gone before the
  // batch is moved into save_state.
  std::expected<Result, EngineError> result = [&] {
    TeamContext ctx(batch, *me, *engine.neighbours.sessions);
    return change(ctx, now);
  }();
  if (!result) co_return result;
  if (auto saved = save_state(*store, std::move(batch)); !saved)
    co_return std::unexpected(EngineError::store_failed(std::move(saved.error())));
  store.unlock();
  engine.outbound_wakeup().notify_one();
  co_return result;
}

// The team commands answer the view their event carries; a declined team is
// no longer in the State, so the event is built from the answer itself.
asio::awaitable<std::expected<TeamView, EngineError>> publish_view(Engine& engine,
                                                                  std::expected<TeamView, EngineError> answer) {
  if (answer) {
    corvane::SecretBytes out;
    corvane::json::Writer w(out);
    // A view that cannot be written publishes no event, yet the answer is still returned: the
    // change was saved before this point.
    if (write_team_view(*answer, w)) engine.events.publish(TeamEvent{nlohmann::json::parse(out.begin(), out.end())});
  }
  co_return answer;
}

TeamAnswer team_answer_of(const State& state, std::string_view team_id) {
  const Team* team = find_team(state, team_id);
  if (!team) return std::unexpected(EngineError::not_found("team"));
  return build_team_view(state, *team);
}

// Queues a control frame of `type` to every owner of the held roster.
void tell_owners(TeamContext& ctx, const std::string& team_id, const Roster& roster, std::string_view type,
                 std::uint64_t now_ms) {
  // The result of each send is dropped, so one owner who cannot be reached does not keep the
  // others from being told. The frames carry the version of the roster the caller holds.
  for (const Member& member : roster.members) {
    if (member.role != Role::Owner) continue;
    const std::string hex = signing_hex_of_key_text(member.id);
    Header header = new_control_message(team_id, std::string(type), roster.ver);
    (void)send_team_frame(ctx, roster.members, hex, std::move(header), {}, kTeamCopyLabel, now_ms);
  }
}

// Declining the same team again only refreshes its time. The loop, rather than a single erase,
// also brings a stored list that is longer than kDeclinedTeamsKept back to the limit.
void remember_decline(StoreBatch& batch, const std::string& team_id, std::uint64_t now_ms) {
  std::map<std::string, std::uint64_t> declined = load_declined_teams(batch, now_ms);
  declined[team_id] = now_ms;
  while (declined.size() > kDeclinedTeamsKept) {
    // Oldest time first; the map's order settles equal times by team id.
    auto oldest = std::min_element(declined.begin(), declined.end(),
                                   [](const auto& a, const auto& b) { return a.second < b.second; });
    declined.erase(oldest);
  }
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [id, at] : declined) out[id] = at;
  const std::string text = out.dump();
  batch.queue_blob_put(std::string(kDeclinedTeamsBlob), corvane::Bytes(text.begin(), text.end()));
}

// Upkeep has a method named delete_held_team_posts, and an unqualified call inside it would find
// the method itself. Going through this function reaches the namespace's version instead of
// recursing.
void forget_team(StoreBatch& batch, const std::string& team_id) { delete_held_team_posts(batch, team_id); }

std::string lower_name(std::string_view name) {
  std::string out;
  icu::UnicodeString text =
      icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<std::int32_t>(name.size())));
  text.toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

// Adapts the TeamUpkeep interface to the free functions of this namespace. It shares ownership of
// the session services, and builds a fresh key set and TeamContext for each call that needs them,
// so no batch is held between calls.
class Upkeep final : public TeamUpkeep {
 public:
  explicit Upkeep(std::shared_ptr<SessionServices> sessions) : sessions_(std::move(sessions)) {}

  std::optional<std::vector<RosterMember>> read_roster(const Team& team) override {
    // The qualifier is needed, because a plain read_roster here would name this method. Members
    // keep their roster order, with the key text turned into the signing hex that
    // find_member_by_key compares.
    auto roster = qen::engine::read_roster(team.current.body);
    if (!roster) return std::nullopt;
    std::vector<RosterMember> out;
    for (const Member& m : roster->members) out.push_back(RosterMember{signing_hex_of_key_text(m.id), m.role});
    return out;
  }

  const RosterMember* find_member_by_key(const std::vector<RosterMember>& members,
                                         std::string_view signing_hex) override {
    auto found = std::find_if(members.begin(), members.end(),
                              [&](const RosterMember& m) { return m.key == signing_hex; });
    // The pointer leads into the caller's vector and holds only while that vector lives and is not
    // changed.
    return found == members.end() ? nullptr : &*found;
  }

  bool issue_pending_team_ops(StoreBatch& batch, const std::string& team_id, std::uint64_t now_ms) override {
    // Without a usable identity nothing can be signed, so the pending ops are left as they are and
    // the answer is false.
    if (!batch.state.identity || !batch.state.identity->usable()) return false;
    const corvane::Identity me = key_set_of(*batch.state.identity);
    TeamContext ctx(batch, me, *sessions_);
    return qen::engine::issue_pending_team_ops(ctx, team_id, now_ms);
  }

  EngineEvent team_changed_event(const State& state, const std::string& team_id) override {
    return qen::engine::team_changed_event(state, team_id);
  }

  void send_team_presence(StoreBatch& batch, const IdentityRecord& identity, std::uint64_t now_ms) override {
    // Returning here leaves presence_dirty and presence_sent_ms untouched, so the presence still
    // counts as unsent.
    if (!identity.usable()) return;
    const corvane::Identity me = key_set_of(identity);
    TeamContext ctx(batch, me, *sessions_);
    qen::engine::send_team_presence(ctx, now_ms);
  }

  void delete_held_team_posts(StoreBatch& batch, const std::string& team_id) override { forget_team(batch, team_id); }

 private:
  std::shared_ptr<SessionServices> sessions_;
};

}  // namespace

// Works on the caller's batch and neither saves, publishes nor wakes anything. The events and the
// wake flag are returned so that the caller can act on them once its own save is done.
TeamFrameResult team_frame_result(StoreBatch& batch, const corvane::Identity& me, SessionServices& sessions,
                                  const std::string& contact_id, const ParsedFrame& frame, std::uint64_t now_ms) {
  TeamContext ctx(batch, me, sessions);
  TeamOutcome out = handle_inbound_team_frame(ctx, contact_id, frame.header, frame.body, now_ms);
  return TeamFrameResult{std::move(out.events), out.wake};
}

std::shared_ptr<TeamUpkeep> make_team_upkeep(std::shared_ptr<SessionServices> sessions) {
  return std::make_shared<Upkeep>(std::move(sessions));
}

// Sends one presence frame to each person, however many active teams are shared with them.
// Recipients are gathered first and sent to afterwards, so no frame is queued while the state's
// team list is being walked.
void send_team_presence(TeamContext& ctx, std::uint64_t now_ms) {
  State& state = ctx.batch.state;
  const std::string status = own_presence_status(state);
  struct Recipient {
    std::string key;
    // An index into rosters rather than a pointer, because the vector may move its elements as
    // later teams are added.
    std::size_t team = 0;
  };
  std::vector<Roster> rosters;
  std::vector<Recipient> recipients;
  for (const Team& team : std::as_const(state).teams) {
    if (team.state != TeamState::Active) continue;
    auto roster = read_roster(team.current.body);
    if (!roster) continue;
    rosters.push_back(std::move(*roster));
    for (const Member& m : rosters.back().members) {
      if (m.role == Role::Invited) continue;
      std::string hex = signing_hex_of_key_text(m.id);
      if (hex == ctx.me_hex) continue;
      // The first team that lists a person wins. If teams A and B both include the same key, the
      // frame goes out under A's id, version and member list, and B adds no second one.
      if (std::any_of(recipients.begin(), recipients.end(), [&](const Recipient& r) { return r.key == hex; })) continue;
      recipients.push_back(Recipient{std::move(hex), rosters.size() - 1});
    }
  }
  // Only a meeting status carries an end time, so it can lapse if no later frame replaces it;
  // otherwise the field is 0. The addition stops at the largest value instead of wrapping to a
  // time in the past.
  const std::uint64_t expires = state.in_meeting ? corvane::saturating_add(now_ms, kMeetingPresenceLifetimeMs) : 0;
  for (const Recipient& r : recipients) {
    const Roster& roster = rosters[r.team];
    Header header = new_control_message(roster.team, "team.presence", roster.ver);
    header.st = status;
    header.ts = now_ms;
    header.exp = expires;
    (void)send_team_frame(ctx, roster.members, r.key, std::move(header), {}, kPresenceCopyLabel, now_ms);
  }
  // Marked as sent even when there was nobody to send to or a send failed, so the resend interval
  // is counted from this attempt.
  ctx.batch.state.presence_sent_ms = now_ms;
  ctx.batch.state.presence_dirty = false;
}

Op invite_op(const StoredContact& contact) {
  // The identity is copied into the op as text, so the op stays usable after the contact record or
  // the store lock is gone.
  return team_op::Invite{corvane::encode_base64(join_key_block(contact.identity))};
}

// Each call draws a new id of 16 hex characters, so two channels of the same name remain distinct.
Op add_channel_op(std::string name) { return team_op::AddChannel{random_hex(8), std::move(name)}; }

// Queues an owner's changes on the team and tries to issue them at once. Ops that are not issued
// now stay in pending_ops, where issue_pending_team_ops can take them up later. Only an owner of
// an active team gets that far.
asio::awaitable<TeamAnswer> apply_team_change(Engine& engine, std::string team_id, std::vector<Op> ops) {
  TeamAnswer answer = co_await team_operation<TeamView>(
      engine,
      [&](TeamContext& ctx, std::uint64_t now) -> TeamAnswer {
        Team* team = find_team(ctx.batch.state, team_id);
        if (!team) return std::unexpected(EngineError::not_found("team"));
        auto roster = read_roster(team->current.body);
        if (!roster) return std::unexpected(roster_refusal(RosterRejection::invalid(roster.error())));
        if (team->state != TeamState::Active || my_role(*roster, ctx.me_hex) != Role::Owner)
          return std::unexpected(refusal(team_refusal::kNotOwner));
        // Tries all the ops together against the current roster before any is queued. A refusal
        // thus reaches the caller straight away, and no op that cannot apply is left in
        // pending_ops. The trial's roster is discarded.
        if (auto trial = try_next_roster(team->current.body, ctx.me, ops, now); !trial)
          return std::unexpected(roster_refusal(trial.error()));
        for (Op& op : ops) team->pending_ops.push_back(std::move(op));
        (void)issue_pending_team_ops(ctx, team_id, now);
        // Built after the attempt to issue, so the view shows the new roster if one was made. A
        // failed attempt is not an error for the caller, as the ops are already queued.
        return team_answer_of(ctx.batch.state, team_id);
      });
  co_return co_await publish_view(engine, std::move(answer));
}

asio::awaitable<TeamAnswer> invite_to_team(Engine& engine, std::string team_id, std::string contact_id) {
  std::optional<Op> op;
  {
    // The lock ends with this block. apply_team_change takes the same lock through team_operation,
    // so holding it across that call would leave the command waiting for itself.
    auto store = co_await engine.store.lock();
    if (const StoredContact* contact = find_contact(store->state(), contact_id)) op = invite_op(*contact);
  }
  if (!op) co_return std::unexpected(EngineError::not_found("contact"));
  std::vector<Op> ops;
  ops.push_back(std::move(*op));
  TeamAnswer answer = co_await apply_team_change(engine, std::move(team_id), std::move(ops));
  co_return answer;
}

// Builds version 1 of a roster with this user as sole owner, signs it and adds the team as active.
// The checks come before the state is touched, and a refusal drops the whole batch.
asio::awaitable<TeamAnswer> create_team(Engine& engine, std::string name) {
  std::string team_id;
  TeamAnswer made = co_await team_operation<TeamView>(engine, [&](TeamContext& ctx, std::uint64_t now) -> TeamAnswer {
    const StatementMap statements =
        collect_member_statements(ctx.batch.state, ctx.own.announced, ctx.batch.state.proofs.statement);
    auto mine = statements.find(ctx.me_hex);
    // The name is checked after cleaning, so one that cleans down to nothing is refused as
    // missing.
    const std::string cleaned = clean_team_name(name);
    if (cleaned.empty()) return std::unexpected(refusal("invalid team list: " + std::string(team_refusal::kNoTeamName)));

    // The team id is derived from the creator and a nonce: SHA-256 over the label, the signing
    // public key and the nonce, cut to the first 16 bytes and written as 32 hex characters. The
    // nonce goes in as its 32 characters of hex text, not as 16 raw bytes. It is stored in the
    // roster, so the id can be computed again from there; changing any input or their order
    // changes the id.
    const std::string nonce = random_hex(16);
    corvane::Sha256 hasher;
    constexpr std::string_view kLabel = "qen-team-id-v1";
    hasher.update(corvane::ByteView(reinterpret_cast<const std::uint8_t*>(kLabel.data()), kLabel.size()));
    hasher.update(ctx.me.signing_public.view());
    hasher.update(corvane::ByteView(reinterpret_cast<const std::uint8_t*>(nonce.data()), nonce.size()));
    const corvane::Digest32 digest = hasher.digest();
    team_id = corvane::to_hex_lower(corvane::ByteView(digest.data(), 16));

    Roster roster;
    roster.team = team_id;
    roster.nonce = nonce;
    roster.ver = 1;
    roster.name = cleaned;
    // With no member statement found for this user's own key, the field is left empty rather than
    // the team being refused.
    roster.members.push_back(Member{corvane::encode_base64(join_key_block(my_public_identity(ctx.me))), Role::Owner,
                                    1, mine == statements.end() ? std::string() : mine->second});
    // A new team starts with one channel, so there is somewhere to post before any channel op is
    // issued.
    roster.channels.push_back(Channel{random_hex(8), "General", false});
    roster.issued = now;
    roster.by = ctx.me_hex;
    if (auto checked = check_roster(roster); !checked) return std::unexpected(roster_refusal(checked.error()));
    SignedRoster signed_roster = write_roster(ctx.me.signing_private.view(), roster);
    // Reads the signed body back with the reader the other commands use, so a roster that could be
    // written but not read never becomes a team's current one.
    if (auto read = read_roster(signed_roster.body); !read)
      return std::unexpected(roster_refusal(RosterRejection::invalid(read.error())));

    Team team;
    team.id = team_id;
    team.current = std::move(signed_roster);
    team.state = TeamState::Active;
    team.created_at_ms = now;
    // Must come before the push_back, which moves the team and its signed roster away.
    start_roster_history(ctx.batch, team);
    ctx.batch.state.teams.push_back(std::move(team));
    return team_answer_of(ctx.batch.state, team_id);
  });
  co_return co_await publish_view(engine, std::move(made));
}

// Answers an invitation that is still open. Accepting needs a place on the held roster, while
// declining works even when the invitation has been withdrawn from it.
asio::awaitable<TeamAnswer> respond_to_invitation(Engine& engine, std::string team_id, bool accept) {
  TeamAnswer answer = co_await team_operation<TeamView>(
      engine,
      [&](TeamContext& ctx, std::uint64_t now) -> TeamAnswer {
        Team* team = find_team(ctx.batch.state, team_id);
        if (!team) return std::unexpected(EngineError::not_found("team"));
        if (team->state != TeamState::Invited) return std::unexpected(refusal(team_refusal::kNoInvitation));
        auto roster = read_roster(team->current.body);
        if (!roster) return std::unexpected(roster_refusal(RosterRejection::invalid(roster.error())));
        const std::optional<Role> role = my_role(*roster, ctx.me_hex);
        if (accept) {
          if (!role) return std::unexpected(refusal(team_refusal::kWithdrawn));
          (void)accept_contact_quietly(ctx.batch.state, team->invited_by);
          // An owner's roster may already list this user with a full role. Then the team becomes
          // active at once, no frame is sent, and presence is marked dirty so the members hear of
          // it.
          if (*role != Role::Invited) {
            team->state = TeamState::Active;
            team->accepted = false;
            ctx.batch.state.presence_dirty = true;
            return team_answer_of(ctx.batch.state, team_id);
          }
          tell_owners(ctx, team_id, *roster, "team.accept", now);
          // The state stays Invited here and only the accepted flag is set, since the held roster
          // still lists the user as invited. The team is looked up again after the sends instead
          // of relying on the earlier pointer.
          find_team(ctx.batch.state, team_id)->accepted = true;
          return team_answer_of(ctx.batch.state, team_id);
        }
        tell_owners(ctx, team_id, *roster, "team.decline", now);
        find_team(ctx.batch.state, team_id)->state = TeamState::Declined;
        // The view is taken before forget_team runs, so the answer and its event describe the team
        // as it stood when declined.
        TeamAnswer view = team_answer_of(ctx.batch.state, team_id);
        remember_decline(ctx.batch, team_id, now);
        forget_team(ctx.batch, team_id);
        return view;
      });
  co_return co_await publish_view(engine, std::move(answer));
}

// Leaves an active team in one of two ways: an owner signs the roster that removes them, and any
// other member asks the owners to do it. Either way the team stays in the state, marked Left.
asio::awaitable<TeamAnswer> leave_team(Engine& engine, std::string team_id) {
  TeamAnswer answer = co_await team_operation<TeamView>(
      engine,
      [&](TeamContext& ctx, std::uint64_t now) -> TeamAnswer {
        Team* team = find_team(ctx.batch.state, team_id);
        if (!team) return std::unexpected(EngineError::not_found("team"));
        if (team->state != TeamState::Active) return std::unexpected(refusal(team_refusal::kNotMember));
        auto roster = read_roster(team->current.body);
        if (!roster) return std::unexpected(roster_refusal(RosterRejection::invalid(roster.error())));
        if (my_role(*roster, ctx.me_hex) == Role::Owner) {
          const auto owners = std::count_if(roster->members.begin(), roster->members.end(),
                                            [](const Member& m) { return m.role == Role::Owner; });
          // At least one owner must remain to sign later rosters. With one owner the command is
          // refused; with two, the other one carries on.
          if (owners < 2) return std::unexpected(refusal(team_refusal::kOnlyOwner));
          const std::vector<Op> ops{team_op::Remove{ctx.me_hex}};
          auto next = try_next_roster(team->current.body, ctx.me, ops, now);
          if (!next) return std::unexpected(roster_refusal(next.error()));
          // try_next_roster can fail in two ways: an error, or success with an empty result when
          // the ops change nothing. Both must be ruled out before the double dereference below.
          if (!*next) return std::unexpected(refusal(team_refusal::kNothingToChange));
          const SignedRoster issued = std::move(**next);
          retarget_team_posts(ctx, team_id, issued, false);
          // Uses the member list from before the removal, while the signed roster passed beside it
          // is the new one without this user.
          build_team_frame(ctx, team_id, roster->members, issued, now);
        } else {
          tell_owners(ctx, team_id, *roster, "team.leave", now);
        }
        team = find_team(ctx.batch.state, team_id);
        team->state = TeamState::Left;
        team->unread.clear();
        delete_team_copies(ctx.batch, team_id, {});
        return team_answer_of(ctx.batch.state, team_id);
      });
  co_return co_await publish_view(engine, std::move(answer));
}

// Lists the teams by name without regard to case. Everything is built under one lock, so the views
// belong to the same state.
asio::awaitable<std::vector<TeamView>> list_teams(Engine& engine) {
  std::vector<TeamView> views;
  {
    auto store = co_await engine.store.lock();
    const State& state = store->state();
    for (const Team& team : state.teams) views.push_back(build_team_view(state, team));
    std::vector<std::string> keys;
    std::vector<std::size_t> order(views.size());
    for (std::size_t i = 0; i < views.size(); ++i) {
      keys.push_back(lower_name(views[i].name));
      order[i] = i;
    }
    // Sorts indexes rather than views, so that keys[i] keeps matching views[i]. For "beta" and
    // "Alpha" the keys are "beta" and "alpha", and order goes from 0, 1 to 1, 0. Teams whose
    // lowered names are equal keep their order from the state.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
    std::vector<TeamView> sorted;
    for (std::size_t i : order) sorted.push_back(std::move(views[i]));
    views = std::move(sorted);
  }
  co_return views;
}

// Decides whether a post may go to a channel and returns the roster it was checked against, so the
// sender uses the same version and members. It changes nothing in the batch.
std::expected<Roster, EngineError> channel_post_roster(StoreBatch& batch, std::string_view team_id,
                                                      std::string_view channel_id,
                                                      const std::optional<std::string>& thread) {
  const Team* team = find_team(std::as_const(batch.state), team_id);
  if (!team) return std::unexpected(EngineError::not_found("team"));
  if (team->state != TeamState::Active) return std::unexpected(refusal(team_refusal::kNotMember));
  auto roster = read_roster(team->current.body);
  if (!roster) return std::unexpected(roster_refusal(RosterRejection::invalid(roster.error())));
  const Channel* channel = find_channel(roster->channels, channel_id);
  if (!channel) return std::unexpected(EngineError::not_found("channel"));
  if (channel->archived) return std::unexpected(refusal(team_refusal::kArchived));
  if (thread && !thread->empty()) {
    auto answered = batch.find_message(*thread);
    if (!answered) return std::unexpected(EngineError::not_found("thread"));
    // A thread must hang from a top-level post of this very channel. An answered message that is
    // itself a reply is refused, which keeps threads one level deep.
    if (answered->conversation_id != channel_conversation_id(team_id, channel_id) || !answered->thread.empty())
      return std::unexpected(refusal(team_refusal::kOtherThread));
  }
  return std::move(*roster);
}

// Stores an outgoing channel post and queues a copy for each other member in the same batch. The
// stored row and the frames share message id, time, order and thread, so all sides can refer to
// the same post.
asio::awaitable<std::expected<MessageView, EngineError>> send_channel_message(
    Engine& engine, std::string team_id, std::string channel_id, std::optional<std::string> thread,
    corvane::Bytes body, std::string text, std::optional<StoredAttachment> attachment, std::uint32_t kind) {
  // An empty thread id means no thread; clearing it here gives the checks and the header one form
  // to deal with.
  if (thread && thread->empty()) thread.reset();
  auto sent = co_await team_operation<MessageView>(
      engine, [&](TeamContext& ctx, std::uint64_t now) -> std::expected<MessageView, EngineError> {
        auto roster = channel_post_roster(ctx.batch, team_id, channel_id, thread);
        if (!roster) return std::unexpected(std::move(roster.error()));
        Team* team = find_team(ctx.batch.state, team_id);
        const std::string conversation_id = channel_conversation_id(team_id, channel_id);
        std::uint64_t& clock = team->lamport[channel_id];
        // The clock runs per channel and my_seq per team. Starting from zero with nothing
        // received, posts to channels A, B and A get clocks 1, 1 and 2 but sequence numbers 1, 2
        // and 3. Saturating keeps a clock at its maximum from wrapping back to 0 and ordering new
        // posts before old ones.
        clock = corvane::saturating_add(clock, std::uint64_t{1});
        team->my_seq += 1;

        Header header = new_control_message(team_id, "team.msg", roster->ver);
        header.ch = channel_id;
        header.mid = new_uuid();
        header.ts = now;
        header.lc = clock;
        header.sq = team->my_seq;
        header.mt = static_cast<std::int32_t>(kind);
        header.re = thread.value_or("");

        const std::vector<std::string> recipients = list_other_member_keys(roster->members, ctx.me_hex);
        StoredMessage row;
        row.message_id = header.mid;
        row.conversation_id = conversation_id;
        row.outgoing = true;
        row.timestamp_ms = now;
        // With nobody else on the team no delivery will follow to advance the status, so the row
        // starts as Sent.
        row.status = recipients.empty() ? MessageStatus::Sent : MessageStatus::Sending;
        row.msg_type = kind;
        row.text = std::move(text);
        row.order = header.lc;
        row.thread = header.re;
        row.attachment = std::move(attachment);
        // The view must be built before the row is moved into the batch.
        MessageView view = build_message_view(ctx.batch.state, row);
        ctx.batch.queue_message(std::move(row));
        for (const std::string& key : recipients)
          (void)send_team_frame(ctx, roster->members, key, header, body, header.mid, now);
        return view;
      });
  if (!sent) co_return sent;
  // Reached only after the save has succeeded, so a post that was refused or not stored leaves no
  // activity and no event.
  note_activity(engine, drop_pool_key(team_id));
  engine.events.publish(MessageEvent{*sent});
  co_return sent;
}

asio::awaitable<std::expected<MessageView, EngineError>> send_channel_text(Engine& engine, std::string team_id,
                                                                           std::string channel_id, std::string text,
                                                                           std::optional<std::string> thread) {
  if (auto refused = check_outgoing_text(text)) co_return std::unexpected(std::move(*refused));
  // The body is copied out first, because the call below moves the text away.
  corvane::Bytes body(text.begin(), text.end());
  co_return co_await send_channel_message(engine, std::move(team_id), std::move(channel_id), std::move(thread),
                                          std::move(body), std::move(text), std::nullopt, 0);
}

asio::awaitable<std::vector<MessageView>> channel_messages(Engine& engine, std::string team_id,
                                                           std::string channel_id, std::optional<std::string> before,
                                                           std::optional<std::uint32_t> limit) {
  // An empty cursor is treated as none given.
  if (before && before->empty()) before.reset();
  co_return co_await conversation_page(engine, channel_conversation_id(team_id, channel_id), std::move(before),
                                       limit.value_or(kDefaultChannelPage));
}

// Clears one channel's unread count. An unknown team or a count of zero is a success that writes
// nothing, so the call can be repeated freely. It sends no frames, and therefore needs neither
// identity nor wake-up.
asio::awaitable<std::expected<void, EngineError>> mark_channel_read(Engine& engine, std::string team_id,
                                                                    std::string channel_id, bool read_only) {
  auto store = co_await engine.store.lock();
  const Team* team = find_team(store->state(), team_id);
  if (!team) co_return std::expected<void, EngineError>{};
  auto entry = team->unread.find(channel_id);
  if (entry == team->unread.end() || entry->second == 0) co_return std::expected<void, EngineError>{};
  if (read_only) {
    // Works on a copy of the counts, since the team found here is const, and hands the whole map
    // over without going through a batch or save_state.
    std::map<std::string, std::uint32_t> unread = team->unread;
    unread.erase(channel_id);
    replace_team_unread(*store, team_id, std::move(unread));
    co_return std::expected<void, EngineError>{};
  }
  StoreBatch batch = store->batch();
  // The lookup cannot come back empty: the batch was copied from the state checked above, under
  // the same lock.
  find_team(batch.state, team_id)->unread.erase(channel_id);
  if (auto saved = save_state(*store, std::move(batch)); !saved)
    co_return std::unexpected(EngineError::store_failed(std::move(saved.error())));
  co_return std::expected<void, EngineError>{};
}

asio::awaitable<std::expected<void, EngineError>> set_status(Engine& engine, std::string status) {
  // Refused before the identity or the lock is asked for. The text goes out to other members, so
  // only these three exact spellings are let through.
  if (status != "available" && status != "busy" && status != "away")
    co_return std::unexpected(refusal(team_refusal::kUnknownStatus));
  auto done = co_await team_operation<std::monostate>(
      engine, [&](TeamContext& ctx, std::uint64_t now) -> std::expected<std::monostate, EngineError> {
        State& state = ctx.batch.state;
        state.my_status = status;
        state.presence_dirty = true;
        // Sends now only if the last presence is old enough; otherwise the change waits with
        // presence_dirty set. If the interval were 30000 ms, a change 20000 ms after the last send
        // would wait and one after 30000 ms would go out. A clock that has moved back gives a
        // difference of 0 instead of a huge one.
        if (corvane::saturating_sub(now, state.presence_sent_ms) >= kPresenceResendMs) send_team_presence(ctx, now);
        return std::monostate{};
      });
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return std::expected<void, EngineError>{};
}

asio::awaitable<std::expected<void, EngineError>> set_in_call_presence(Engine& engine, bool in_meeting) {
  auto done = co_await team_operation<std::monostate>(
      engine, [&](TeamContext& ctx, std::uint64_t now) -> std::expected<std::monostate, EngineError> {
        State& state = ctx.batch.state;
        // Repeating the current value does not mark presence dirty or send frames, though
        // team_operation still saves and wakes as for any success.
        if (state.in_meeting == in_meeting) return std::monostate{};
        state.in_meeting = in_meeting;
        state.presence_dirty = true;
        if (corvane::saturating_sub(now, state.presence_sent_ms) >= kPresenceResendMs) send_team_presence(ctx, now);
        return std::monostate{};
      });
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return std::expected<void, EngineError>{};
}

}  // namespace qen::engine
