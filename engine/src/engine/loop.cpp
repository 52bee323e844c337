/*
 * Runs the engine's periodic work: a loop runs one cycle, then waits for a wakeup or a jittered
 * time limit. Upkeep of teams, presence and sessions happens first, in one store batch. Its events
 * and session stamps are collected in Cycle and released only if the batch was saved. Work that
 * needs the transport follows without the store lock, and runs even when the upkeep wasn't saved.
 * The cycle lock is held throughout, so two cycles never overlap.
 */
#include "qen/engine/engine/loop.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include "corvane/async/timeout.hpp"
#include "corvane/clock.hpp"
#include "corvane/crypto.hpp"
#include "corvane/log.hpp"
#include "corvane/numbers.hpp"
#include "corvane/random.hpp"
#include "qen/engine/engine/engine.hpp"
#include "qen/engine/common/helpers.hpp"
#include "qen/engine/engine/identity_guard.hpp"
#include "qen/engine/engine/outbound/pass.hpp"
#include "qen/engine/engine/inbound/intake.hpp"
#include "qen/engine/engine/v3/session.hpp"
#include "qen/engine/mailbox/bundle_gate.hpp"
#include "qen/engine/mailbox/circuits.hpp"
#include "qen/proto/session_step.hpp"
#include "common/engine_logs.hpp"

namespace qen::engine {

namespace {

// One cycle's working values; the identity's keys are wiped when it ends.
struct Cycle {
  // Both clocks are read once per cycle. Engine time is compared with stored timestamps, uptime
  // with the in-memory session stamps.
  std::uint64_t now = 0;     // engine time
  std::uint64_t uptime = 0;  // engine uptime
  // A copy of the engine's stamps, so the store step doesn't need their lock as well.
  std::map<std::string, std::uint64_t> stepped_before;
  std::vector<EngineEvent> events;
  // Conversations advanced in this cycle, to be stamped once the save has succeeded.
  std::vector<std::string> stepped;
};

struct DueStep {
  std::string conversation_id;
  std::string contact_id;
  bool tie = false;
};

// An event with the empty tag stands for nothing to report and is dropped, so callers can pass on
// what they get unchecked.
void add_event(Cycle& cycle, EngineEvent event) {
  if (event_tag(event) != kNoEventTag) cycle.events.push_back(std::move(event));
}

// A team no longer wanted is announced and removed with what it held, so it
// is handled in the one store step whose save removes it.
void drop_unwanted_team(TeamUpkeep& teams, StoreBatch& batch, Cycle& cycle, const std::string& team_id) {
  // The event is built first, while the team can still be found in the state.
  add_event(cycle, teams.team_changed_event(batch.state, team_id));
  teams.delete_held_team_posts(batch, team_id);
}

void expire_held_posts(StoreBatch& batch, Team& team, std::uint64_t now) {
  auto expired = [now](const HeldFrame& post) {
    // A post stamped later than now, as after the clock was set back, has age 0 and is kept. One
    // exactly at the lifetime is expired.
    return corvane::saturating_sub(now, post.at_ms) >= kHeldPostLifetimeMs;
  };
  // Leaves the list untouched when there is nothing to drop.
  if (std::none_of(team.held.begin(), team.held.end(), expired)) return;
  std::vector<HeldFrame> kept;
  for (HeldFrame& post : team.held) {
    if (!expired(post)) {
      kept.push_back(std::move(post));
    } else if (!post.blob.empty()) {
      // The stored blob is deleted through the batch, along with the post that refers to it.
      batch.queue_blob_delete(post.blob);
    }
  }
  team.held = std::move(kept);
}

// Invitations nobody took up in 14 days are withdrawn by the team's owner.
void withdraw_stale_invitations(Team& team, const std::vector<RosterMember>& members, std::uint64_t now) {
  for (const auto& [key, sent_ms] : team.invites_sent_ms) {
    auto member = std::find_if(members.begin(), members.end(), [&](const RosterMember& m) { return m.key == key; });
    // The time of an invitation can outlast it: whoever has since joined or left the roster is
    // passed over.
    if (member == members.end() || member->role != Role::Invited) continue;
    // This only queues the removal; team_upkeep issues the queued operations afterwards.
    if (corvane::saturating_sub(now, sent_ms) > kInvitationLifetimeMs) team.pending_ops.push_back(team_op::Remove{key});
  }
}

void team_upkeep(TeamUpkeep& teams, StoreBatch& batch, Cycle& cycle, std::string_view signing_hex) {
  // Taken before the walk: dropping a team changes the list under it.
  std::vector<std::string> ids;
  for (const Team& team : std::as_const(batch.state).teams) ids.push_back(team.id);

  for (const std::string& id : ids) {
    // Looked up again for each id, since dropping an earlier team may have moved this one.
    Team* team = find_team(batch.state, id);
    if (!team) continue;
    if (team->state == TeamState::Declined) {
      drop_unwanted_team(teams, batch, cycle, id);
      continue;
    }
    if (team->state == TeamState::Invited && !team->accepted) {
      const std::uint64_t invited = std::max(team->invited_at_ms, team->created_at_ms);
      // An invitation without any time starts its lifetime now. Measured from 0 it would be
      // dropped at once.
      if (invited == 0) {
        team->invited_at_ms = cycle.now;
      } else if (corvane::saturating_sub(cycle.now, invited) > kInvitationLifetimeMs) {
        drop_unwanted_team(teams, batch, cycle, id);
        continue;
      }
    }
    // Done before the roster is read, so old posts also go from a team whose roster can't be read.
    expire_held_posts(batch, *team, cycle.now);

    auto members = teams.read_roster(*team);
    if (!members) continue;
    if (team->state != TeamState::Active) continue;
    const RosterMember* me = teams.find_member_by_key(*members, signing_hex);
    // Only the owner withdraws invitations and issues the pending operations.
    if (!me || me->role != Role::Owner) continue;
    withdraw_stale_invitations(*team, *members, cycle.now);
    if (teams.issue_pending_team_ops(batch, id, cycle.now)) add_event(cycle, teams.team_changed_event(batch.state, id));
  }
}

void refresh_presence(TeamUpkeep& teams, StoreBatch& batch, std::uint64_t now) {
  State& s = batch.state;
  // This only marks the presence as due. The next test sends it, and a mark set too soon after the
  // last sending waits for a later cycle.
  if (s.in_meeting && corvane::saturating_sub(now, s.presence_sent_ms) > kMeetingPresenceRefreshMs)
    s.presence_dirty = true;
  if (s.presence_dirty && corvane::saturating_sub(now, s.presence_sent_ms) >= kPresenceResendMs && s.identity)
    teams.send_team_presence(batch, *s.identity, now);
}

std::vector<DueStep> due_session_steps(const State& state, std::uint64_t now) {
  // Collected before stepping, because advancing a session changes the conversations walked here.
  std::vector<DueStep> due;
  for (const StoredConversation& conversation : state.conversations) {
    if (!session_step_due(conversation, now)) continue;
    bool tie = false;
    if (!conversation.v3.state.empty()) {
      auto at = qen::proto::tie_resend_due(conversation.v3.state);
      // There are two layers to unwrap: the state may be unreadable, and it may hold no resend
      // time. Both mean that no tie step is due.
      tie = at && *at && **at <= now;
    }
    due.push_back(DueStep{conversation.id, conversation.contact_id, tie});
  }
  return due;
}

// The tie-resend ladder: a step a tie-break owes goes every cycle, any other
// due step at most once in 45 to 75 minutes of uptime.
void step_sessions(const Engine& engine, SessionServices& sessions, StoreBatch& batch, const corvane::Identity& me,
                   Cycle& cycle) {
  const auto& contact_view = engine.neighbours.contact_view;
  const OwnStanding own = own_standing(batch.state);
  for (const DueStep& due : due_session_steps(batch.state, cycle.now)) {
    const StoredContact* contact = find_contact(std::as_const(batch.state), due.contact_id);
    // Both sides must have the session capability, or there is no session to advance.
    if (!contact || (batch.state.proofs.own_caps & caps::kSessionV3) == 0 || (contact->caps & caps::kSessionV3) == 0)
      continue;
    if (due.tie) {
      engine_log().info("a contact's session has a step due (tie-resend ladder): advancing it");
    } else {
      auto stamp = cycle.stepped_before.find(due.conversation_id);
      // A conversation without a stamp hasn't been stepped yet in this run and goes ahead at once.
      if (stamp != cycle.stepped_before.end() &&
          corvane::saturating_sub(cycle.uptime, stamp->second) < kQuietStepSpacingMs)
        continue;
    }
    // The status is compared before and after, so a step that changes nothing in it causes no
    // contact event.
    const inbound::ProtocolStatus before = inbound::contact_protocol_status(batch.state, own, due.contact_id, cycle.now);
    (void)advance_session(batch, me, own, sessions, due.contact_id, false, false, cycle.now);
    const inbound::ProtocolStatus after = inbound::contact_protocol_status(batch.state, own, due.contact_id, cycle.now);
    // Found anew, because the step may have changed the contact list.
    const StoredContact* stepped = find_contact(std::as_const(batch.state), due.contact_id);
    if (before != after && stepped && contact_view)
      cycle.events.push_back(ContactEvent{contact_view(batch.state, *stepped)});
    // Noted whatever the step returned, so one that achieves nothing is held back by the spacing
    // too.
    cycle.stepped.push_back(due.conversation_id);
  }
}

// Answers whether the upkeep was saved.
asio::awaitable<bool> store_step(Engine& engine, const LoopParts& parts, const corvane::Identity& me, Cycle& cycle) {
  auto store = co_await engine.store.lock();
  // A retired identity gets no upkeep. The answer false also keeps stamps and events back, while
  // the cycle goes on to its transport work.
  if ((*store).state().retired) co_return false;
  StoreBatch batch = (*store).batch();
  if (parts.teams) {
    team_upkeep(*parts.teams, batch, cycle, corvane::to_hex_lower(me.signing_public.view()));
    refresh_presence(*parts.teams, batch, cycle.now);
  }
  if (engine.neighbours.sessions) step_sessions(engine, *engine.neighbours.sessions, batch, me, cycle);
  if (auto saved = save_state(*store, std::move(batch)); !saved) {
    engine_log().error("upkeep could not be stored: {}", saved.error().text());
    co_return false;
  }
  co_return true;
}

void stamp_stepped_sessions(Engine& engine, const Cycle& cycle) {
  if (cycle.stepped.empty()) return;
  auto stamps = engine.stepped_sessions.lock();
  for (const std::string& id : cycle.stepped) {
    // The stamp is moved by up to half the spread either way. With a spread of 30 minutes, a step
    // at minute 100 and a draw of 10 is stamped 95, a draw of 25 gives 110. Near the start of
    // uptime it stops at 0 instead of wrapping.
    const std::uint64_t later = corvane::saturating_add(cycle.uptime, corvane::uniform_draw(0, kQuietStepSpreadMs));
    (*stamps)[id] = later > kQuietStepSpreadMs / 2 ? later - kQuietStepSpreadMs / 2 : 0;
  }
}

}  // namespace

asio::awaitable<void> run_engine_cycle(std::shared_ptr<Engine> engine, const LoopParts& parts) {
  corvane::AsyncMutex::Guard held = co_await engine->cycle_lock.lock();
  std::optional<corvane::Identity> me = co_await load_identity(*engine);
  if (!me) co_return;

  Cycle cycle;
  cycle.now = corvane::now_ms();
  cycle.uptime = engine->uptime_ms();
  // The lock on the stamps ends with this line, so it isn't held across the awaits below.
  cycle.stepped_before = *engine->stepped_sessions.lock();

  // Stamping an unsaved step would hold back its repetition although its result was lost.
  if (co_await store_step(*engine, parts, *me, cycle)) {
    stamp_stepped_sessions(*engine, cycle);
    engine->events.publish(std::move(cycle.events));
  }

  // Without a transport client the upkeep above is all that can be done.
  if (!engine->transport->has_client()) co_return;
  // Each step's task is named before it is awaited: g++ 12 may destroy a
  // temporary of a co_await expression twice.
  if (parts.v4_step) {
    asio::awaitable<void> v4 = parts.v4_step(engine, *me);
    co_await std::move(v4);
  }
  prepare_circuits_if_due(engine->mailbox);
  remove_run_out(engine->warmth.lock()->warm, cycle.uptime);
  (void)co_await run_outbound_pass(*engine, cycle.now);
  if (parts.retirement_report) {
    asio::awaitable<void> report = parts.retirement_report(engine, *me);
    co_await std::move(report);
  }
}

std::chrono::milliseconds cycle_wait() {
  return std::chrono::milliseconds(jitter(kCycleSeconds));
}

asio::awaitable<bool> wait_for_next_cycle(corvane::Notify& wakeup, std::chrono::milliseconds limit) {
  // An empty result means the limit passed without a wakeup. The loop ignores the difference and
  // runs a cycle either way.
  auto woken = co_await corvane::with_timeout(wakeup.notified(), limit);
  co_return woken.has_value();
}

// The shared pointer and the parts are taken by value, so they live as long as this coroutine,
// which has no exit of its own.
asio::awaitable<void> run_engine_loop(std::shared_ptr<Engine> engine, LoopParts parts) {
  for (;;) {
    co_await run_engine_cycle(engine, parts);
    (void)co_await wait_for_next_cycle(engine->outbound_wakeup(), cycle_wait());
  }
}

}  // namespace qen::engine
