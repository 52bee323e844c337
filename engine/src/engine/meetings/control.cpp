/*
 * Runs the control side of a meeting: queues control frames to other devices, moves a hosted
 * meeting to a new key, and publishes events to the interface. Outgoing frames pass through
 * send_meeting_control, which seals one copy per recipient into a store batch, saves the batch
 * once and then wakes the outbound sender. Key changes pass through rotate_meeting_key, which
 * advances the epoch first, then mails the key frame, starts the guests' hand-over as a separate
 * task and publishes the change. Both work on state shared through Engine: the locked store and
 * the meetings registry. Identity keys are fetched anew for each operation and wiped once the
 * signing or sealing is done.
 */
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>

#include "corvane/async/runtime.hpp"
#include "corvane/clock.hpp"
#include "meeting_steps.hpp"
#include "qen/engine/engine/calls/calls.hpp"
#include "qen/engine/engine/identity_guard.hpp"
#include "qen/engine/engine/meetings/guest_send.hpp"
#include "qen/engine/engine/meetings/requests.hpp"
#include "qen/engine/engine/outbound/send.hpp"
#include "qen/engine/engine/teams/team_frames.hpp"
#include "qen/engine/frames.hpp"
#include "qen/engine/meetings/rotation.hpp"
#include "qen/engine/meetings/service.hpp"
#include "qen/engine/meetings/slots.hpp"
#include "qen/engine/meetings/tickets.hpp"
#include "qen/engine/teams/roster.hpp"
#include "qen/engine/teams/team_view.hpp"
#include "common/engine_logs.hpp"

namespace qen::engine::meetings {

namespace detail {

// Suspends only the calling coroutine, on its own executor, so other work there goes on. Zero
// returns at once without creating a timer.
asio::awaitable<void> sleep_ms(std::uint64_t ms) {
  if (ms == 0) co_return;
  corvane::SteadyTimer timer(co_await asio::this_coro::executor);
  timer.expires_after(std::chrono::milliseconds(ms));
  co_await timer.async_wait(asio::use_awaitable);
}

void publish_call(Engine& engine, nlohmann::json payload) { engine.events.publish(CallEvent{std::move(payload)}); }
void publish_notice(Engine& engine, std::string text) { engine.events.publish(NoticeEvent{std::move(text)}); }

void publish_token_event(Engine& engine, std::string_view kind, std::string_view token) {
  publish_call(engine, {{"kind", std::string(kind)}, {"token", std::string(token)}});
}

void publish_participant(Engine& engine, std::string_view token, std::string_view name, std::uint8_t slot,
                         bool joined) {
  publish_call(engine, {{"kind", "meeting_participant"},
                        {"token", std::string(token)},
                        {"name", std::string(name)},
                        {"idx", slot},
                        {"joined", joined}});
}

// Best effort: a missing identity, a failed signature or a refused request all end quietly,
// because callers use this while already handling another failure.
asio::awaitable<void> hang_up_at_service(Engine& engine, std::string token) {
  auto me = co_await require_identity(engine);
  if (!me) co_return;
  auto auth = sign_group_request(engine.mailbox->request_clock, me->signing_private.view(),
                                 me->signing_public.view(), kSignalSendLabel, token);
  // The signature is complete at this point, so the private keys are gone before the network wait
  // begins.
  corvane::wipe_key_set(*me);
  if (!auth) co_return;
  const SignalSendRequest body{std::move(*auth), HangupEnvelope{}};
  (void)co_await meeting_service_request(*engine.transport, std::string(kSignalSendPath), body);
}

corvane::SecretBytes frame_bytes(std::string_view text) {
  return corvane::SecretBytes(corvane::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Gives a meeting a fresh key after somebody left. A meeting without an admission part is rotated
// at once; one with it keeps a minimum spacing between rotations, so several departures close
// together can share one new key.
asio::awaitable<void> rotate_after_leave(const std::shared_ptr<Engine>& engine, const std::string& token) {
  auto meeting = engine->meetings.rotation_state(token);
  if (!meeting) co_return;
  if (!meeting->has_admission) {
    (void)co_await rotate_meeting_key(engine, token, std::nullopt, std::nullopt);
    co_return;
  }
  // The rotation count seen at the departure. If it differs later, another task has already
  // changed the key and this departure needs no rotation of its own.
  const std::uint64_t noted = meeting->rotations;
  for (;;) {
    // State is read again on each pass, since the meeting may have ended or been rotated during
    // the sleep.
    auto state = engine->meetings.rotation_state(token);
    if (!state || !state->has_admission || state->rotations != noted) co_return;
    const std::uint64_t gate = state->last_rotation_ms + kRotationSpacingMs;
    const std::uint64_t now = corvane::now_ms();
    // With a gate of 10000 and a clock of 9400 this sleeps 600 ms, then checks everything again
    // instead of rotating straight away. The comparison also keeps the unsigned subtraction from
    // wrapping.
    if (now < gate) {
      co_await sleep_ms(gate - now);
      continue;
    }
    // The noted count goes along so that the rotation can be declined if the meeting moved on in
    // between; a false result leads back to the checks above, which decide whether to stop.
    if (co_await rotate_meeting_key(engine, token, noted, std::nullopt)) co_return;
  }
}

}  // namespace detail

using namespace detail;

// Returns how many copies were queued, not how many were delivered. Recipients that cannot be
// resolved or may not be sent to are passed over, so five keys with two unknown ones give at most
// 3.
asio::awaitable<std::expected<std::size_t, EngineError>> send_meeting_control(Engine& engine, const MeetingScope& scope,
                                                                             std::vector<std::string> recipients,
                                                                             corvane::SecretBytes frame) {
  auto me = co_await require_identity(engine);
  if (!me) co_return std::unexpected(std::move(me.error()));
  // The session code is needed only where a copy is sealed.
  SessionServices* sessions = engine.neighbours.sessions.get();
  const std::uint64_t now = corvane::now_ms();
  auto store = co_await engine.store.lock();
  // All copies gather in one batch and reach the store with a single save, so an error on the way
  // leaves none of them queued.
  StoreBatch batch = store->batch();
  std::expected<std::size_t, EngineError> queued = std::size_t{0};
  if (const auto* call = std::get_if<GroupCallScope>(&scope)) {
    const OwnStanding own = own_standing(batch.state);
    const corvane::Bytes bytes = write_frame(new_control_message(call->group, "call.meet", 0), frame.view());
    for (const std::string& key : recipients) {
      const StoredContact* contact = find_contact_by_key_hex(std::as_const(batch.state), key);
      if (contact == nullptr) continue;
      if (sessions == nullptr) {
        queued = std::unexpected(EngineError::no_identity());
        break;
      }
      // Copied out because the contact pointer looks into the batch's state, and the same batch is
      // handed over for writing in the next call.
      const std::string contact_id = contact->id;
      if (check_send_allowed(batch, *me, own, *sessions, contact_id, bytes, 0, std::string(kMeetCopyLabel), now))
        ++*queued;
    }
  } else {
    const auto& team_scope = std::get<TeamMeetingScope>(scope);
    const Team* team = find_team(std::as_const(batch.state), team_scope.team);
    // With no team this holds a default Roster, which counts as a value. The null check on team
    // therefore has to come before the roster is looked at.
    auto roster = team ? read_roster(team->current.body) : std::expected<Roster, RosterFault>{};
    if (team == nullptr) {
      queued = std::unexpected(EngineError::not_found("team"));
    } else if (!roster) {
      queued = std::unexpected(EngineError::other(roster_rejection_text(RosterRejection::invalid(roster.error()))));
    } else if (sessions == nullptr) {
      queued = std::unexpected(EngineError::no_identity());
    } else {
      TeamContext ctx(batch, *me, *sessions);
      const Header header = new_control_message(team_scope.team, "team.meet", roster->ver);
      for (const std::string& key : recipients) {
        const Member* member = find_member_by_key(roster->members, key);
        // Somebody invited who has not yet joined the team gets no meeting frames, even when their
        // key is in the recipient list.
        if (member == nullptr || member->role == Role::Invited) continue;
        if (send_team_frame(ctx, roster->members, key, header, frame.view(), kMeetCopyLabel, now)) ++*queued;
      }
    }
  }
  // Placed before the error return below, so the keys are wiped whether or not the queueing
  // worked.
  corvane::wipe_key_set(*me);
  if (!queued) co_return queued;
  if (auto saved = save_state(*store, std::move(batch)); !saved)
    co_return std::unexpected(EngineError::store_failed(std::move(saved.error())));
  // The lock is released before the wake-up, so the sender does not wake only to wait for this
  // coroutine, and it finds the copies already saved.
  store.unlock();
  engine.outbound_wakeup().notify_one();
  co_return queued;
}

void publish_meeting_notice(Engine& engine, std::string_view token, std::string_view text) {
  publish_call(engine, {{"kind", "meeting_notice"}, {"token", std::string(token)}, {"text", std::string(text)}});
}

// Takes the servers cached at this moment, so the caller does not wait for the network.
void add_ice_servers(Engine& engine, nlohmann::json& object) { object["ice"] = calls::get_cached_ice_servers(engine); }

namespace {

asio::awaitable<void> relay_warm_up(std::shared_ptr<Engine> engine) {
  auto pass = co_await calls::get_relay_pass(*engine);
  if (!pass) meeting_flows_log().debug("meeting: no relay pass ({}); the direct route only", pass.error().text());
}

// Holds the engine for as long as the guests' hand-over waits.
asio::awaitable<void> guest_rekey(std::shared_ptr<Engine> engine, corvane::Identity me, RotationPlan plan) {
  // Copied first, because plan.meeting is moved away in the call below while the token is still
  // needed as an argument.
  const std::string token = plan.meeting.token;
  co_await send_rotated_guest_keys(engine->meetings, *engine->transport, engine->mailbox->request_clock,
                                   std::move(me), token, plan.guest_delay_ms, std::move(plan.guests),
                                   std::move(plan.active), std::move(plan.meeting));
}

}  // namespace

// Returns immediately; the pass is fetched in the background and a failure is only logged, so it
// does not hold up or stop a meeting.
void warm_meeting_relay(const std::shared_ptr<Engine>& engine) {
  corvane::spawn(engine->mailbox->executor, relay_warm_up(engine));
}

// True means the epoch was advanced, even if mailing the new key failed afterwards. False means
// advance_meeting_epoch declined, for instance because expected_rotations no longer fits.
asio::awaitable<bool> rotate_meeting_key(std::shared_ptr<Engine> engine, std::string token,
                                         std::optional<std::uint64_t> expected_rotations,
                                         std::optional<std::string> left_out) {
  const std::uint64_t now = corvane::now_ms();
  const std::optional<std::string_view> leaving =
      left_out ? std::optional<std::string_view>(*left_out) : std::nullopt;
  auto plan = advance_meeting_epoch(engine->meetings, token, expected_rotations, leaving, now);
  if (!plan) {
    // No further epoch can be counted, so the meeting is ended rather than continued under a key
    // that can no longer be replaced.
    if (plan.error() == RotationSkip::EpochsUsedUp) {
      meeting_flows_log().warn(
          "meeting: the key has been rotated as often as its epoch can count; the meeting is ended");
      (void)co_await end_hosted_meeting(*engine, token);
    }
    co_return false;
  }
  if (!plan->mail.empty()) {
    std::vector<std::string> keys;
    for (const MailRecipient& m : plan->mail) keys.push_back(m.key);
    auto frame = build_key_frame(plan->meeting, plan->meeting.emk, plan->meeting.epoch,
                                 RotateForm{plan->switch_at_ms, plan->active});
    if (frame) (void)co_await send_meeting_control(*engine, plan->meeting.scope, std::move(keys), std::move(*frame));
  }
  // Built before the guest task is spawned, because that step moves the plan away and leaves
  // nothing to read.
  auto payload = meeting_rotate_payload(*plan);
  if (!plan->guests.empty()) {
    if (auto me = co_await require_identity(*engine))
      corvane::spawn(engine->mailbox->executor, guest_rekey(engine, std::move(*me), std::move(*plan)));
  }
  if (payload) publish_call(*engine, nlohmann::json::parse(payload->begin(), payload->end()));
  co_return true;
}

asio::awaitable<std::expected<std::string, EngineError>> meeting_sfu_ticket(Engine& engine, std::string token) {
  if (!engine.meetings.hosted_meeting_copy(token)) co_return std::unexpected(EngineError::not_found("meeting"));
  auto me = co_await require_identity(engine);
  if (!me) co_return std::unexpected(std::move(me.error()));
  // Qualified in full to reach the function in qen::engine; the bare name would find this one in
  // the meetings namespace.
  auto ticket = co_await qen::engine::meeting_sfu_ticket(engine.meetings, *engine.transport,
                                                         engine.mailbox->request_clock, *me, std::move(token));
  corvane::wipe_key_set(*me);
  co_return ticket;
}

std::expected<GuestAccess, EngineError> meeting_guest_access(Engine& engine, std::string_view token) {
  return qen::engine::meeting_guest_access(engine.meetings, token, corvane::now_ms());
}

namespace {

// Holds the engine weakly, so a running poll does not keep it alive. A frame that arrives after
// the engine is gone is dropped, and one in progress holds it through the locked pointer.
class MeetingSignalHandlers final : public SignalHandlers {
 public:
  explicit MeetingSignalHandlers(std::weak_ptr<Engine> engine) : engine_(std::move(engine)) {}

  asio::awaitable<void> handle_meeting_frame(nlohmann::json payload) override {
    if (auto engine = engine_.lock()) co_await meetings::handle_meeting_frame(std::move(engine), std::move(payload));
  }
  asio::awaitable<void> handle_call_frame(nlohmann::json) override { co_return; }

 private:
  std::weak_ptr<Engine> engine_;
};

}  // namespace

std::shared_ptr<SignalHandlers> meeting_signal_handlers(std::weak_ptr<Engine> engine) {
  return std::make_shared<MeetingSignalHandlers>(std::move(engine));
}

}  // namespace qen::engine::meetings
