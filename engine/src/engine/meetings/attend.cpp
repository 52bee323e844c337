/*
 * Lets a participant join and leave a meeting, lets the host end it, and runs the host's poll for
 * guests coming and going. The shared state is the engine's meeting registry, looked up by token.
 * The poll task turns service answers into presence signals: a guest who joins is sent the key,
 * after a handover if needed, and one who leaves causes a key rotation. A meeting can end during
 * any awaited call, so the code works on copies and looks the meeting up again. Removing the
 * hosted entry is what stops the poll.
 */
#include <limits>

#include "corvane/clock.hpp"
#include "meeting_steps.hpp"
#include "qen/engine/engine/conversation_rows.hpp"
#include "qen/engine/engine/identity_guard.hpp"
#include "qen/engine/engine/meetings/guest_send.hpp"
#include "qen/engine/engine/meetings/requests.hpp"
#include "qen/engine/engine/teams/team_commands.hpp"
#include "qen/engine/meetings/frames.hpp"
#include "qen/engine/meetings/service.hpp"
#include "qen/engine/meetings/slots.hpp"
#include "qen/engine/teams/roster.hpp"
#include "common/engine_logs.hpp"

namespace qen::engine::meetings {

using namespace detail;

namespace {

using Done = std::expected<void, EngineError>;

// Who a host's "end" goes to: the invited of a group call, or the team's
// current owners and members but this identity.
asio::awaitable<std::vector<std::string>> members_to_tell(Engine& engine, const MeetingScope& scope) {
  // A group call carries its own list, so the store isn't locked for it.
  if (const auto* call = std::get_if<GroupCallScope>(&scope)) co_return call->invited;
  auto store = co_await engine.store.lock();
  const State& state = store->state();
  const Team* team = find_team(state, std::get<TeamMeetingScope>(scope).team);
  // A missing team or an unreadable roster leaves nobody to tell, and the meeting still ends.
  if (team == nullptr) co_return std::vector<std::string>{};
  auto roster = read_roster(team->current.body);
  if (!roster) co_return std::vector<std::string>{};
  const std::string own = state.identity ? corvane::to_hex_lower(state.identity->signing_public.view()) : std::string();
  co_return list_other_member_keys(roster->members, own);
}

}  // namespace

// Success means only that the request went to the host; the pending entry stays behind for the
// answer.
asio::awaitable<Done> join_meeting(std::shared_ptr<Engine> engine, std::string token) {
  auto announced = engine->meetings.find_announcement(token);
  if (!announced) co_return std::unexpected(EngineError::not_found("meeting"));
  warm_meeting_relay(engine);
  // Recorded before sending, so that a quick answer finds it. If sending fails it is taken back at
  // once, otherwise it carries its own time limit.
  engine->meetings.insert_pending_join(token, PendingJoin{announced->host, corvane::now_ms() + kPendingJoinMs});
  const std::string frame = write_plain_meeting_frame(MeetingFrameKind::Join, token);
  auto sent = co_await send_meeting_control(*engine, announced->scope, std::vector<std::string>(1, announced->host), frame_bytes(frame));
  if (!sent) {
    (void)engine->meetings.remove_pending_join(token);
    co_return std::unexpected(std::move(sent.error()));
  }
  co_return Done{};
}

asio::awaitable<Done> leave_meeting(std::shared_ptr<Engine> engine, std::string token) {
  // A host can't leave a meeting running without them: leaving ends it for everybody.
  if (engine->meetings.hosted_meeting_copy(token)) co_return co_await end_hosted_meeting(*engine, std::move(token));
  (void)engine->meetings.remove_pending_join(token);
  const auto holder = engine->meetings.remove_key_holder(token);
  const auto scope = engine->meetings.forget_joined_video(token);
  // The notice needs both the scope to send in and the key holder to send to. Without either,
  // leaving is a local matter, as for a join still waiting for its answer.
  if (scope && holder) {
    const std::string frame = write_plain_meeting_frame(MeetingFrameKind::Leave, token);
    (void)co_await send_meeting_control(*engine, *scope, std::vector<std::string>(1, *holder), frame_bytes(frame));
  }
  // If the presence can't be changed, the error is returned and no ended event goes out.
  if (auto absent = co_await set_in_call_presence(*engine, false); !absent) co_return absent;
  publish_token_event(*engine, "meeting_ended", token);
  co_return Done{};
}

asio::awaitable<Done> end_hosted_meeting(Engine& engine, std::string token) {
  // The removal comes first and settles who ends the meeting: a second call finds nothing and gets
  // an error, and the poll task stops at its next look.
  auto meeting = engine.meetings.remove_hosted(token);
  if (!meeting) co_return std::unexpected(EngineError::not_found("meeting"));
  co_await hang_up_at_service(engine, token);
  // Collected from the removed copy's scope, since the registry no longer knows the meeting.
  std::vector<std::string> recipients = co_await members_to_tell(engine, meeting->scope);
  const std::string frame = write_plain_meeting_frame(MeetingFrameKind::End, token);
  (void)co_await send_meeting_control(engine, meeting->scope, std::move(recipients), frame_bytes(frame));
  if (auto absent = co_await set_in_call_presence(engine, false); !absent) co_return absent;
  publish_token_event(engine, "meeting_ended", token);
  co_return Done{};
}

// ---- the host's signal poll ------------------------------------------------

namespace {

struct Presence {
  std::uint8_t slot = 0;
  std::string event;
};

struct PollAnswer {
  std::vector<Presence> signals;  // after the ones already taken
  // False when the service answered at once with nothing, which makes the poll task pause before
  // it asks again.
  bool moved = false;
  bool session_ended = false;
};

// What a poll answer says, and the queue position it moves to; an answer of
// another shape counts as empty.
PollAnswer read_poll_answer(Engine& engine, const std::string& token, const std::optional<std::uint64_t>& ack,
                            const nlohmann::json& answer) {
  PollAnswer out;
  if (!answer.is_object()) return out;
  auto ended = answer.find("session_ended");
  // Anything but a real boolean true, such as a string or a number, leaves the session running.
  out.session_ended = ended != answer.end() && ended->is_boolean() && ended->get<bool>();
  auto messages = answer.find("messages");
  if (messages == answer.end() || !messages->is_array()) {
    auto waited = answer.find("waited_ms");
    // An answer without messages can still have been held open by the service, and that wait
    // already spaced the polls.
    out.moved = waited != answer.end() && waited->is_number_integer() && waited->get<std::int64_t>() > 0;
    return out;
  }
  auto waited = answer.find("waited_ms");
  out.moved = !messages->empty() ||
              (waited != answer.end() && waited->is_number_integer() && waited->get<std::int64_t>() > 0);
  auto first = answer.find("first_seq");
  // Without a usable first number, every message is taken and the stored position stays where it
  // was.
  const bool numbered = first != answer.end() && first->is_number_unsigned();
  const std::uint64_t first_seq = numbered ? first->get<std::uint64_t>() : 0;
  // A queue never numbers past 2^64 - 1: an answer that would is not read,
  // so the position kept can never wrap back to the start.
  if (numbered && !messages->empty() &&
      messages->size() - 1 > std::numeric_limits<std::uint64_t>::max() - first_seq)
    return PollAnswer{};
  std::size_t skip = 0;
  // Drops what was already taken. With first_seq 10, four messages and an acknowledged 11, two are
  // skipped, 12 and 13 are read, and the position becomes 13.
  if (ack && numbered)
    while (skip < messages->size() && first_seq + skip <= *ack) ++skip;
  if (skip < messages->size() && numbered) {
    // The position covers all messages, including those of other types skipped below, and moves
    // before the signals are acted on.
    const std::uint64_t last = first_seq + messages->size() - 1;
    engine.meetings.with_hosted(token, [&](HostedMeeting* m) {
      // The meeting may have ended during the poll, and there is then no position to keep.
      if (m != nullptr) m->signal_ack = last;
    });
  }
  for (std::size_t i = skip; i < messages->size(); ++i) {
    const auto& m = (*messages)[i];
    if (!m.is_object()) continue;
    auto type = m.find("type");
    auto idx = m.find("idx");
    auto event = m.find("event");
    // Slots are a single byte, so a larger index is skipped here and can't be cut down to another
    // guest's slot.
    if (type == m.end() || *type != "presence" || idx == m.end() || !idx->is_number_unsigned() ||
        idx->get<std::uint64_t>() > 255)
      continue;
    out.signals.push_back(Presence{static_cast<std::uint8_t>(idx->get<std::uint64_t>()),
                                   event != m.end() && event->is_string() ? event->get<std::string>() : ""});
  }
  return out;
}

asio::awaitable<void> hand_key_to_guest(const std::shared_ptr<Engine>& engine, const std::string& token,
                                        std::uint8_t slot) {
  // Wrapped in a lambda so that each way of failing ends in the one warning below.
  auto handed = [&]() -> asio::awaitable<std::expected<void, EngineError>> {
    auto me = co_await require_identity(*engine);
    if (!me) co_return std::unexpected(std::move(me.error()));
    // Marking the slot and copying the meeting happen in one step, so the key sent belongs to the
    // epoch recorded, even if a rotation comes in while it is being sent.
    auto copy = engine->meetings.with_hosted(token, [&](HostedMeeting* m) -> std::optional<HostedMeeting> {
      if (m == nullptr) return std::nullopt;
      if (MemberSlot* s = m->slot(slot)) {
        s->delivered = true;
        s->delivered_epoch = m->epoch;
        s->waiting = false;
      }
      return m->clone();
    });
    if (!copy) {
      // The identity's keys are wiped on every path that has loaded them.
      corvane::wipe_key_set(*me);
      co_return std::unexpected(EngineError::not_found("meeting"));
    }
    const MemberSlot* s = copy->slot(slot);
    if (s == nullptr) {
      corvane::wipe_key_set(*me);
      co_return std::unexpected(EngineError::not_found("slot"));
    }
    auto sent = co_await send_guest_key(*engine->transport, engine->mailbox->request_clock, *me, *copy, *s,
                                        GuestKeyKind::Emk, copy->emk, copy->epoch, std::nullopt);
    corvane::wipe_key_set(*me);
    co_return sent;
  };
  if (auto done = co_await handed(); !done)
    meeting_flows_log().warn("a guest could not be sent the key: {}", done.error().text());
  // The guest is shown as present even if the key couldn't be sent, since they have joined either
  // way.
  publish_participant(*engine, token, kGuestName, slot, true);
}

// A guest may take the current key only once it is fresh enough for them.
asio::awaitable<void> admit_guest(const std::shared_ptr<Engine>& engine, const std::string& token, std::uint8_t slot,
                                  bool rejoined) {
  const auto [presence, rotations] = engine->meetings.mark_guest_present(token, slot, rejoined);
  // Only a guest who has to go through the handover waits; others get the current key at once.
  if (presence != GuestPresence::ThroughHandover) {
    co_await hand_key_to_guest(engine, token, slot);
    co_return;
  }
  for (;;) {
    // Asked again after each wait or failed rotation, because the meeting, the slot or the key may
    // have changed meanwhile.
    const KeyHandoverStep step = key_handover_step(engine->meetings, token, slot, corvane::now_ms(), rotations);
    if (std::holds_alternative<HandoverGoOn>(step)) break;
    if (const auto* wait = std::get_if<HandoverWait>(&step)) {
      co_await sleep_ms(wait->ms);
      continue;
    }
    if (const auto* now = std::get_if<HandoverRotateNow>(&step)) {
      // A successful rotation gives a key fit for this guest. After a failed one, the loop ends if
      // the meeting is gone and otherwise asks for the next step.
      if (co_await rotate_meeting_key(engine, token, now->rotations, std::nullopt)) break;
      if (!engine->meetings.hosted_meeting_copy(token)) co_return;
      continue;
    }
    co_return;  // no meeting, or no admission part
  }
  co_await hand_key_to_guest(engine, token, slot);
}

asio::awaitable<void> take_presence(const std::shared_ptr<Engine>& engine, const std::string& token,
                                    const Presence& signal) {
  auto meeting = engine->meetings.hosted_meeting_copy(token);
  // The slot points into the local copy, so it stays valid across the awaits below but doesn't
  // show later changes.
  const MemberSlot* slot = meeting ? meeting->slot(signal.slot) : nullptr;
  if (slot == nullptr || slot->occupant.kind != SlotOccupant::Kind::Guest) co_return;
  if (signal.event == "member_left") {
    // Marked gone before the rotation, which is given only the token and has to go by the
    // registry.
    engine->meetings.mark_guest_gone(token, signal.slot);
    publish_participant(*engine, token, kGuestName, signal.slot, false);
    co_await rotate_after_leave(engine, token);
  } else if (signal.event == "member_joined" || signal.event == "member_rejoined") {
    co_await admit_guest(engine, token, signal.slot, signal.event == "member_rejoined");
  }
}

}  // namespace

asio::awaitable<void> meeting_signal_poll_task(std::shared_ptr<Engine> engine, std::string token) {
  std::uint32_t failures = 0;
  for (;;) {
    // A fresh copy each round shows both that the meeting still exists and the position the last
    // round moved to.
    auto meeting = engine->meetings.hosted_meeting_copy(token);
    if (!meeting) co_return;
    auto me = co_await require_identity(*engine);
    if (!me) co_return;
    // Each request is signed anew, and the private keys are wiped before the long network call
    // starts.
    auto auth = sign_group_request(engine->mailbox->request_clock, me->signing_private.view(),
                                   me->signing_public.view(), kSignalPollLabel, token);
    corvane::wipe_key_set(*me);
    if (!auth) co_return;
    SignalPollRequest body;
    // Before anything has been taken, 0 is sent as the position.
    body.ack = meeting->signal_ack.value_or(0);
    body.auth = std::move(*auth);
    auto answer = co_await call_meeting_service(*engine->transport, std::string(kSignalPollPath), body);
    if (!answer) {
      ++failures;
      // Logs the first failure of a row and then every kPollFailureLogEvery-th, so a long outage
      // doesn't flood the log. A good answer starts the count again.
      if (failures == 1 || failures % kPollFailureLogEvery == 0)
        meeting_flows_log().warn("meeting poll failed: {}", answer.error().text());
      co_await sleep_ms(kPollPauseMs);
      continue;
    }
    failures = 0;
    const PollAnswer read = read_poll_answer(*engine, token, meeting->signal_ack, *answer);
    // Signals are handled one at a time and in order, so a join followed by a leave ends with the
    // guest gone. The next poll waits for them, including for a handover.
    for (const Presence& signal : read.signals) co_await take_presence(engine, token, signal);
    // Looked at after the signals, so those in the last answer are still handled. Ending here also
    // tells the members.
    if (read.session_ended) {
      (void)co_await end_hosted_meeting(*engine, token);
      co_return;
    }
    if (!read.moved) co_await sleep_ms(kPollPauseMs);
  }
}

}  // namespace qen::engine::meetings
