/*
 * Takes the call frames that contacts send, changes the call registry to match and publishes
 * events for the rest of the app. handle_call_frame loads the identity, parses the frame and hands
 * it to one take_ function by kind. An offer must pass a fixed row of checks before it gets a
 * record and is announced, while the other kinds act on a call already held with the same contact.
 * Registry locks last for short blocks and are dropped before events are published or signals
 * sent. Ended and declined ids are remembered, so a late copy of their offer does not ring.
 */
#include "qen/engine/engine/calls/calls.hpp"

#include <utility>

#include "corvane/async/runtime.hpp"
#include "corvane/base64.hpp"
#include "corvane/clock.hpp"
#include "corvane/log.hpp"
#include "corvane/mlkem.hpp"
#include "qen/engine/calls/inbound_rules.hpp"
#include "qen/engine/calls/registry.hpp"
#include "qen/engine/common/contact_rules.hpp"
#include "qen/engine/contacts/contact_view.hpp"
#include "qen/engine/engine/calls/relay.hpp"
#include "qen/engine/engine/calls/waits.hpp"
#include "qen/engine/engine/contacts/accept.hpp"
#include "qen/engine/engine/engine.hpp"
#include "qen/engine/engine/identity_guard.hpp"
#include "qen/engine/engine/teams/team_commands.hpp"
#include "qen/engine/engine/warmth.hpp"
#include "qen/engine/records/contact.hpp"
#include "call_steps.hpp"
#include "common/engine_logs.hpp"

namespace qen::engine::calls {

using namespace detail;

namespace {

// A missing member and one that is not a string both come back as an empty string, so callers need
// no error path.
std::string text_member(const nlohmann::json& payload, std::string_view key) {
  auto it = payload.find(key);
  return it != payload.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Puts the name in place of each "{}": "A call from {}." with Ann gives "A call from Ann.". Just
// the pattern is scanned, so a name that itself contains "{}" is inserted unchanged.
std::string name_in(std::string_view pattern, std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern.substr(i, 2) == "{}") {
      out += name;
      // Steps over the closing brace, which would otherwise be copied after the name.
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

void publish_call(Engine& engine, nlohmann::json payload) { engine.events.publish(CallEvent{std::move(payload)}); }
void publish_missed(Engine& engine, const std::string& contact_id, const std::string& name) {
  engine.events.publish(MissedCallEvent{contact_id, name});
}
void publish_notice(Engine& engine, std::string text) { engine.events.publish(NoticeEvent{std::move(text)}); }

// Runs detached from the frame that started it, so its arguments are held by value. The shared
// pointer in the coroutine keeps the engine alive for the raw pointer that the publishing lambda
// captures.
asio::awaitable<void> ring_timeout(std::shared_ptr<Engine> engine, std::string call_id, std::string contact_id,
                                   std::string name) {
  Engine* e = engine.get();
  co_await call_timeout_task(
      e->calls, std::move(call_id), std::move(contact_id), std::move(name),
      [e](EngineEvent event) { e->events.publish(std::move(event)); }, [] { return corvane::now_ms(); });
}

// ---- inbound frames of a known call ---------------------------------------

struct Sender {
  std::string contact_id;
  std::string name;
};

// Ends our own call when the contact's answer falls short of what the call requires. The record
// goes first, so a second answer finds no call, and the contact is told with a Hangup last.
asio::awaitable<void> end_for_answer(std::shared_ptr<Engine> engine, const Sender& from, const std::string& call_id,
                                     AnswerVerdict verdict) {
  {
    auto s = engine->calls.lock();
    (void)remove_call(*s, call_id);
    remember_recent_call(*s, call_id, corvane::now_ms());
  }
  (void)co_await set_in_call_presence(*engine, false);
  // Any verdict other than EndForBinding is reported as a frame format failure, so a new verdict
  // would need its own branch here.
  const bool bind = verdict == AnswerVerdict::EndForBinding;
  publish_call(*engine, call_ended_event(call_id, bind ? "bind" : "frame_format"));
  publish_notice(*engine, name_in(bind ? "The call with {} was ended: their app answered without tying the call's "
                                         "keys to your chat session."
                                       : "The call with {} was ended: their app answered without replay protection, "
                                         "which both apps had announced.",
                                  from.name));
  (void)co_await send_call_signal(*engine, from.contact_id, end_frame(call_id, CallFrameKind::Hangup));
}

asio::awaitable<void> take_answer(std::shared_ptr<Engine> engine, const Sender& from, const ReceivedCallFrame& frame) {
  std::optional<CallRecord> record;
  {
    auto s = engine->calls.lock();
    // The contact id is part of the lookup, so an answer has to come from the contact who was
    // called. The copy lets the verdict be reached after the lock is released.
    record = clone_call_record(find_own_call(*s, frame.call_id, from.contact_id));
  }
  if (!record) co_return;
  const AnswerVerdict verdict = judge_answer(*record, frame);
  if (verdict != AnswerVerdict::Accept) {
    co_await end_for_answer(engine, from, frame.call_id, verdict);
    co_return;
  }
  publish_call(*engine, call_answer_event(frame.call_id, frame.sdp.value_or(std::string())));
}

// Serves both Decline and Hangup; the event carries the kind as its reason.
asio::awaitable<void> take_ending(std::shared_ptr<Engine> engine, const Sender& from, const ReceivedCallFrame& frame,
                                  std::uint64_t now) {
  std::optional<CallRecord> removed;
  {
    auto s = engine->calls.lock();
    const CallRecord* found = find_call(*s, frame.call_id);
    if (!found) {
      // A late copy of this call's offer then only makes a missed call.
      remember_recent_call(*s, frame.call_id, now);
      co_return;
    }
    // Another contact naming this call id changes nothing: the call stays and the id is not
    // remembered.
    if (found->contact_id != from.contact_id) co_return;
    removed = remove_call(*s, frame.call_id);
    remember_recent_call(*s, frame.call_id, now);
  }
  (void)co_await set_in_call_presence(*engine, false);
  publish_call(*engine, call_ended_event(frame.call_id, call_frame_kind_text(frame.kind)));
  // Judged from the removed copy, since the registry no longer holds the role and answered flag
  // that tell a missed call from a finished one.
  if (removed && ending_is_missed_call(*removed)) publish_missed(*engine, from.contact_id, from.name);
}

// Candidates pass through without changing the record. One for an unknown call, or from a contact
// other than the call's own, is dropped without a log line.
void take_candidate(Engine& engine, const Sender& from, const ReceivedCallFrame& frame) {
  {
    auto s = engine.calls.lock();
    const CallRecord* found = find_call(*s, frame.call_id);
    if (!found || found->contact_id != from.contact_id) return;
  }
  publish_call(engine, call_ice_event(frame.call_id, frame));
}

void take_restart(Engine& engine, const Sender& from, const ReceivedCallFrame& frame, std::uint64_t now) {
  std::optional<CallRecord> record;
  {
    auto s = engine.calls.lock();
    const CallRecord* found = find_call(*s, frame.call_id);
    if (!found || found->contact_id != from.contact_id) return;
    record = clone_call_record(found);
  }
  const std::string_view kind = call_frame_kind_text(frame.kind);
  // Must come first: the time and nonce are optional fields, and the lines below read them without
  // testing.
  if (!restart_frame_acceptable(frame, record->is_caller)) {
    calls_log().info("ignored {}: wrong side or malformed", kind);
    return;
  }
  // Compares the sender's time with the moment this side stored the call, so a restart frame left
  // from before this call is not applied to it.
  if (restart_older_than_call(*frame.anti_replay_timestamp_ms, record->created_ms)) {
    calls_log().info("ignored {}: older than the call", kind);
    return;
  }
  {
    auto s = engine.calls.lock();
    // A true result means the nonce was seen before. It is noted last, so frames turned down above
    // take no place among the remembered nonces.
    if (note_replay_nonce(*s, *frame.anti_replay_nonce, now)) return;
  }
  publish_call(engine, call_restart_event(frame.call_id, frame));
}

// ---- inbound offers -------------------------------------------------------

struct OfferContact {
  corvane::Bytes signing_public;
  std::optional<std::string> own_call;  // our own outgoing call to this contact
};

asio::awaitable<void> decline_offer(std::shared_ptr<Engine> engine, const Sender& from, const std::string& call_id,
                                    std::string notice, std::uint64_t now) {
  // Remembered before the signal is sent, so another offer under this id stops at the recent check
  // and becomes a missed call. No record exists yet at this point, so there is none to remove.
  remember_recent_call(*engine->calls.lock(), call_id, now);
  publish_notice(*engine, std::move(notice));
  publish_missed(*engine, from.contact_id, from.name);
  (void)co_await send_call_signal(*engine, from.contact_id, end_frame(call_id, CallFrameKind::Decline));
}

struct Binding {
  corvane::SecretArray<32> key;
  std::uint32_t epoch = 0;
};

// The callee's side of the binding: the caller's signing key goes first.
asio::awaitable<std::expected<Binding, std::string>> bind_incoming(Engine& engine, const Sender& from,
                                                                   const ReceivedCallFrame& frame,
                                                                   const corvane::SecretArray<32>& frame_key) {
  // The epoch is the caller's choice and is taken from the offer, since picking one here could
  // differ from the caller's and give another key.
  if (!frame.call_bind_epoch) co_return std::unexpected(std::string("the offer names no session epoch"));
  auto me = co_await load_identity(engine);
  if (!me) co_return std::unexpected(std::string("no identity"));
  auto store = co_await engine.store.lock();
  const State& state = store->state();
  const StoredContact* contact = find_contact(state, from.contact_id);
  const StoredConversation* conversation = contact ? find_conversation_of_contact(state, contact->id) : nullptr;
  if (!contact || !conversation) co_return std::unexpected(std::string("unknown contact"));
  // Our own capability alone is tested; the contact has shown its side by asking for the binding
  // in the offer.
  if ((own_caps_of(state) & kCapBindsCalls) == 0) co_return std::unexpected(std::string("this app does not bind calls"));
  BindingInputs in;
  // A view into the stored conversation, so the store lock has to stay held until bind_frame_key
  // has returned.
  in.session_state = conversation->v3.state.view();
  in.epoch = *frame.call_bind_epoch;
  in.now_ms = corvane::now_ms();
  in.call_id = frame.call_id;
  in.caller_signing_public = contact->identity.signing_public;
  in.callee_signing_public = me->signing_public.view();
  auto bound = bind_frame_key(in, frame_key.view());
  corvane::wipe_key_set(*me);
  if (!bound) co_return std::unexpected(std::string(corvane::describe_proto_error(bound.error())));
  co_return Binding{std::move(*bound), *frame.call_bind_epoch};
}

// The checks run in order and the first that fails ends the offer. Depending on the step, it is
// dropped silently, noted as a missed call, or declined with a notice. The record and the ringing
// come after the last check, so a refused offer leaves no call behind.
asio::awaitable<void> take_offer(std::shared_ptr<Engine> engine, const Sender& from, const ReceivedCallFrame& frame,
                                 bool request, const corvane::Identity& me, std::uint64_t now) {
  // O1
  if (!offer_has_required_fields(frame)) {
    calls_log().warn("a call offer without the required fields was ignored");
    co_return;
  }
  // O2
  OfferContact contact;
  {
    auto store = co_await engine->store.lock();
    const StoredContact* found = find_contact(store->state(), from.contact_id);
    // Both locks are held here, the store first and then the registry. Code that needs the two
    // together must keep this order, or two tasks could wait on each other.
    auto s = engine->calls.lock();
    if (!found) co_return;
    contact.signing_public = found->identity.signing_public;
    for (const auto& [id, record] : s->calls) {
      // Looks for a call we are placing to the same contact, which step O11 has to settle against
      // this offer. The first match is enough.
      if (record.is_caller && record.contact_id == from.contact_id) {
        contact.own_call = id;
        break;
      }
    }
  }
  // O3, O4
  const std::uint64_t stamp = *frame.anti_replay_timestamp_ms;
  bool replayed = false;
  {
    auto s = engine->calls.lock();
    // The nonce is noted before the time and fingerprint are looked at, so an offer that fails
    // those is also dropped as a repeat if it comes again.
    replayed = note_replay_nonce(*s, *frame.anti_replay_nonce, now);
  }
  if (replayed || offer_outside_window(stamp, now) || !sender_fingerprint_matches(frame, contact.signing_public)) {
    calls_log().warn("a call offer failed its replay or identity check and was ignored");
    co_return;
  }
  // O5
  const bool recent = is_recent_call(*engine->calls.lock(), frame.call_id, now);
  // O6
  if (request) {
    RingNote note = RingNote::Full;
    {
      auto s = engine->calls.lock();
      note = note_request_ring(*s, from.contact_id, now);
    }
    if (note == RingNote::New) publish_missed(*engine, from.contact_id, from.name);
    co_return;
  }
  // O7
  if (offer_too_old_to_ring(stamp, now) || recent) {
    publish_missed(*engine, from.contact_id, from.name);
    co_return;
  }
  // O8
  std::uint32_t own_caps = 0;
  {
    auto store = co_await engine->store.lock();
    own_caps = own_caps_of(store->state());
    const StoredContact* found = find_contact(store->state(), from.contact_id);
    // A contact removed since step O2 counts as having no capabilities.
    const std::uint32_t theirs = found ? found->caps : 0;
    if (offer_format_refused(frame.fv2, own_caps, theirs)) {
      // Released by hand because decline_offer waits for a signal to be sent, and the lock would
      // otherwise be held all that time.
      store.unlock();
      calls_log().warn("a call offer in frame format 1 from an app that shows bit 9 was declined");
      co_await decline_offer(engine, from, frame.call_id,
                             name_in("A call from {} was refused: it did not use the current call format.", from.name),
                             now);
      co_return;
    }
  }
  // O9
  auto ciphertext = corvane::decode_base64(*frame.pq_encapsulated_key_b64);
  if (!ciphertext) co_return;
  // O10
  if (auto committed = check_pqdtls_commitment(*frame.sdp, *ciphertext); !committed) {
    const std::string why = committed.error().text();
    calls_log().warn("refused a call offer: {}", why);
    publish_notice(*engine, "A call from " + from.name + " was refused: " + why + ".");
    co_return;
  }
  // O11
  if (contact.own_call) {
    // Both sides called each other at once, and the two call ids alone decide. Either this offer
    // is dropped and our call goes on, or our call is removed with the reason "glare" and the
    // offer continues.
    if (settle_glare(*contact.own_call, frame.call_id) == Glare::DropOffer) co_return;
    (void)remove_call(*engine->calls.lock(), *contact.own_call);
    publish_call(*engine, call_ended_event(*contact.own_call, "glare"));
  }
  // O12, O13
  auto shared = corvane::mlkem_decapsulate(*ciphertext, me.pq_private.clone());
  // An error here does not cover a wrong key: ML-KEM answers a well-formed ciphertext made for
  // another key with an unrelated secret, and such a call would fail later when frames are opened.
  // The private key is cloned because me is borrowed and wiped by handle_call_frame.
  if (!shared) {
    publish_notice(*engine, name_in("A call from {} could not be set up (key exchange failed).", from.name));
    co_return;
  }
  corvane::SecretArray<32> frame_key = derive_frame_key(shared->view());
  // O14, O15
  bool bound = false;
  std::uint32_t bind_epoch = 0;
  // An offer that asks for binding is either bound or declined, never continued with the plain
  // derived key. The precise cause goes to the log while the user gets a general notice.
  if (frame.call_bind) {
    auto binding = co_await bind_incoming(*engine, from, frame, frame_key);
    if (!binding) {
      calls_log().warn("refused a call offer: its key could not be bound to the session ({})", binding.error());
      co_await decline_offer(engine, from, frame.call_id,
                             name_in("A call from {} could not be set up: its keys could not be tied to your chat "
                                     "session with them. Ask them to call again in a moment.",
                                     from.name),
                             now);
      co_return;
    }
    frame_key = std::move(binding->key);
    bound = true;
    bind_epoch = binding->epoch;
  }
  // O16 to O18
  const std::uint8_t format = call_frame_format(frame.fv2, own_caps);
  CallRecord record;
  record.contact_id = from.contact_id;
  record.bound = bound ? 1 : 0;
  record.bind_epoch = bind_epoch;
  // The time this side began handling the frame, not the caller's stamp, so later restart frames
  // are measured against our own clock.
  record.created_ms = now;
  record.is_caller = false;
  record.video = frame.video_enabled;
  // Stays false until answer_call sets it.
  record.answered = false;
  record.frame_format = format;
  (void)insert_call(*engine->calls.lock(), frame.call_id, std::move(record));
  // O19
  std::optional<RouteKey> route;
  {
    auto store = co_await engine->store.lock();
    route = call_route(store->state(), find_contact(store->state(), from.contact_id));
  }
  if (route) warm_route(engine, *route, engine->uptime_ms());
  // O20
  std::string relay_error;
  // Unlike in start_call, a missing relay pass does not stop the call. The text travels in
  // relay_error beside the offer, and stays empty when the pass arrived.
  auto pass = co_await relay_pass_deadline(get_relay_pass(*engine));
  if (!pass) relay_error = call_text::kRelayTimedOutIncoming;
  else if (!*pass) relay_error = pass->error().text();
  // O21, O22
  publish_call(*engine, {{"kind", "call_incoming"},
                         {"call_id", frame.call_id},
                         {"contact_id", from.contact_id},
                         {"name", from.name},
                         {"video", frame.video_enabled},
                         {"sdp", strip_private_sdp_lines(*frame.sdp)},
                         {"frame_key", frame_key_text(frame_key.view())},
                         {"ice", get_cached_ice_servers(*engine)},
                         {"relay_error", relay_error},
                         {"bound", bound},
                         {"fv", format}});
  // Started after the event is out, so the wait for the relay pass does not use up ringing time.
  // The strings are copied into the task, as from and frame end with this call.
  corvane::spawn(engine->mailbox->executor, ring_timeout(engine, frame.call_id, from.contact_id, from.name));
}

// Passes signals on to the call and meeting code. The engine is held weakly, so this object does
// not keep it alive, and call frames that arrive after it is gone are dropped. Meeting frames are
// dropped if no meeting handler was given.
class EngineSignalHandlers final : public SignalHandlers {
 public:
  EngineSignalHandlers(std::weak_ptr<Engine> engine, std::shared_ptr<SignalHandlers> meetings)
      : engine_(std::move(engine)), meetings_(std::move(meetings)) {}

  asio::awaitable<void> handle_meeting_frame(nlohmann::json payload) override {
    if (meetings_) co_await meetings_->handle_meeting_frame(std::move(payload));
  }
  asio::awaitable<void> handle_call_frame(nlohmann::json payload) override {
    // The calls:: prefix is needed: without it the name would find this member function instead of
    // the free one. The locked pointer is moved on, so the engine lives until the frame is
    // handled.
    if (auto engine = engine_.lock()) co_await calls::handle_call_frame(std::move(engine), std::move(payload));
  }

 private:
  std::weak_ptr<Engine> engine_;
  std::shared_ptr<SignalHandlers> meetings_;
};

}  // namespace

// Entry point for one inbound call frame. A missing identity or an unreadable frame ends it
// without an event or a reply.
asio::awaitable<void> handle_call_frame(std::shared_ptr<Engine> engine, nlohmann::json payload) {
  auto me = co_await load_identity(*engine);
  if (!me) co_return;
  Sender from{text_member(payload, "contact_id"), text_member(payload, "name")};
  auto request_it = payload.find("request");
  // Just a JSON true counts; a missing member, a number or the text "true" leaves the frame an
  // ordinary one.
  const bool request = request_it != payload.end() && request_it->is_boolean() && request_it->get<bool>();
  static const nlohmann::json kNone;
  auto signal_it = payload.find("signal");
  auto frame = read_call_frame(signal_it != payload.end() ? *signal_it : kNone);
  if (!frame) co_return;
  // Under the request mark offers alone are let through, so such a sender cannot answer, end or
  // restart a call.
  if (request && frame->kind != CallFrameKind::Offer) co_return;
  // Read once and passed down, so the nonce, the age checks and the new record of one frame agree
  // on the time.
  const std::uint64_t now = corvane::now_ms();
  switch (frame->kind) {
    case CallFrameKind::Offer: co_await take_offer(engine, from, *frame, request, *me, now); break;
    case CallFrameKind::Answer: co_await take_answer(engine, from, *frame); break;
    case CallFrameKind::Decline:
    case CallFrameKind::Hangup: co_await take_ending(engine, from, *frame, now); break;
    case CallFrameKind::IceCandidate: take_candidate(*engine, from, *frame); break;
    case CallFrameKind::IceRestartOffer:
    case CallFrameKind::IceRestartAnswer:
    case CallFrameKind::IceRestartRequest: take_restart(*engine, from, *frame, now); break;
  }
  // Comes after the awaited handler, since take_offer borrows me and needs its private key until
  // the decapsulation is done.
  corvane::wipe_key_set(*me);
}

std::shared_ptr<SignalHandlers> engine_signal_handlers(std::weak_ptr<Engine> engine,
                                                       std::shared_ptr<SignalHandlers> meetings) {
  return std::make_shared<EngineSignalHandlers>(std::move(engine), std::move(meetings));
}

}  // namespace qen::engine::calls
