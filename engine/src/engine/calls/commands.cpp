/*
 * Carries out this side's call commands and keeps the call registry in step with what is sent.
 * start_call settles whether the contact can be called, makes the frame key and stores a record
 * under a new call id; nothing goes to the contact until send_call_offer is given that id with the
 * SDP. The later commands find the record by id, copy it under the registry lock and send to the
 * contact it names after the lock is gone. The registry is shared with the inbound handlers, so a
 * call may have ended between two commands.
 */
#include "qen/engine/engine/calls/calls.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include "corvane/base64.hpp"
#include "corvane/clock.hpp"
#include "corvane/log.hpp"
#include "corvane/mlkem.hpp"
#include "qen/engine/calls/inbound_rules.hpp"
#include "qen/engine/calls/offer.hpp"
#include "qen/engine/calls/registry.hpp"
#include "qen/engine/common/contact_rules.hpp"
#include "qen/engine/contacts/contact_view.hpp"
#include "qen/engine/engine/calls/relay.hpp"
#include "qen/engine/engine/calls/seal.hpp"
#include "qen/engine/engine/calls/waits.hpp"
#include "qen/engine/engine/contacts/accept.hpp"
#include "qen/engine/engine/engine.hpp"
#include "qen/engine/engine/identity_guard.hpp"
#include "qen/engine/engine/outbound/send.hpp"
#include "qen/engine/engine/teams/team_commands.hpp"
#include "qen/engine/engine/warmth.hpp"
#include "qen/engine/records/contact.hpp"
#include "qen/proto/session_state.hpp"
#include "call_steps.hpp"
#include "common/engine_logs.hpp"

namespace qen::engine::calls {

using namespace detail;

namespace {

corvane::Bytes copy_of(corvane::ByteView view) { return corvane::Bytes(view.begin(), view.end()); }

// ---- command helpers ------------------------------------------------------

// Frames name the sender by its signing key alone, so the rest of the keys
// are wiped at once.
asio::awaitable<std::expected<corvane::Bytes, EngineError>> read_own_signing_key(Engine& engine) {
  // The key is copied out before the wipe, because a view into me would then show wiped bytes.
  auto me = co_await require_identity(engine);
  if (!me) co_return std::unexpected(std::move(me.error()));
  corvane::Bytes key = copy_of(me->signing_public.view());
  corvane::wipe_key_set(*me);
  co_return key;
}

// Gives the caller its own copy, so the registry lock ends here and is not held while a signal is
// sent. The result is empty for an unknown id, which callers must test before using it.
std::optional<CallRecord> copy_record(Engine& engine, std::string_view call_id) {
  auto s = engine.calls.lock();
  return clone_call_record(find_call(*s, call_id));
}

Done call_not_found() { return std::unexpected(EngineError::not_found("call")); }

// The epoch whose key the caller binds the call with; none leaves it unbound.
std::optional<std::uint32_t> caller_bind_epoch(const StoredConversation& conversation, std::uint64_t now) {
  // Without session state there is nothing to bind to. The current epoch is taken if it is ready
  // for sending. Otherwise the previous one serves if it is still usable and is not the
  // conversation's own epoch: with current epoch 5 not ready and previous epoch 4 usable, a
  // conversation at 5 gives 4, but a conversation at 4 gives none.
  if (conversation.v3.state.empty()) return std::nullopt;
  auto summary = qen::proto::summarize_session_state(conversation.v3.state.view(), now);
  if (!summary || summary->session_key.empty()) return std::nullopt;
  if (session_ready_for_sending(*summary)) return summary->epoch;
  if (summary->prev_usable && summary->prev_epoch != conversation.epoch) return summary->prev_epoch;
  return std::nullopt;
}

}  // namespace

// Each stage takes the store lock anew and looks the contact up again, since the waits between
// stages let the state change and a contact pointer holds only under its lock. Failures before the
// record is inserted leave no call behind.
asio::awaitable<std::expected<nlohmann::json, EngineError>> start_call(std::shared_ptr<Engine> engine,
                                                                       std::string contact_id, bool video) {
  // 2
  {
    auto store = co_await engine->store.lock();
    const State& state = store->state();
    const StoredContact* contact = find_contact(state, contact_id);
    if (!contact) co_return std::unexpected(EngineError::not_found("contact"));
    // A held contact is turned away before ensure_contact_callable does its work.
    if (auto notice = contact_hold_notice(state.proofs.own_caps, state.proofs.v4_on, *contact))
      co_return std::unexpected(EngineError::other(std::move(*notice)));
  }
  // 3
  if (auto callable = co_await ensure_contact_callable(*engine, contact_id); !callable)
    co_return std::unexpected(std::move(callable.error()));
  // 4
  {
    const std::uint64_t now = corvane::now_ms();
    auto store = co_await engine->store.lock();
    const State& state = store->state();
    const StoredContact* contact = find_contact(state, contact_id);
    // The hold is tested again because the state may have changed during the wait above. A contact
    // that has vanished by now skips this block and is reported as not found in step 7.
    if (contact && !contact_hold_notice(state.proofs.own_caps, state.proofs.v4_on, *contact) &&
        check_contact_bundle(*contact, now) == 0) {
      // Copied before the save, as contact points into the state that the batch is about to update
      // and the message still needs the name.
      const std::string name = contact->name;
      StoreBatch batch = store->batch();
      StoredContact& wanted = *find_contact_for_change(batch.state, contact_id);
      wanted.proto.v4.wanted = true;
      // Set on the first failed attempt alone, so calling again does not restart the time the key
      // has been missing.
      if (wanted.proto.v4.missing_since_ms == 0) wanted.proto.v4.missing_since_ms = now;
      if (auto saved = save_state(*store, std::move(batch)); !saved)
        co_return std::unexpected(EngineError(std::move(saved.error())));
      // Released before the wakeups, so the loops they rouse do not run into a store lock still
      // held here. The call itself is given up and the user has to start it again.
      store.unlock();
      engine->poll_wakeup().notify_one();
      engine->outbound_wakeup().notify_one();
      co_return std::unexpected(
          EngineError::other("Can't call " + name + " yet: waiting for " + name + "'s post-quantum key"));
    }
  }
  // 5
  std::optional<RouteKey> route;
  {
    auto store = co_await engine->store.lock();
    route = call_route(store->state(), find_contact(store->state(), contact_id));
  }
  if (route) warm_route(engine, *route, engine->uptime_ms());
  // 6
  auto pass = co_await relay_pass_deadline(get_relay_pass(*engine));
  // There are two layers of result: an empty outer one means the deadline passed, while an inner
  // error means the pass was fetched and refused or failed. Either one ends an outgoing call,
  // whereas an incoming call still rings without a pass.
  if (!pass) {
    calls_log().warn("call: no relay pass within {} s", kRelayPassDeadline.count());
    co_return std::unexpected(EngineError::other(std::string(call_text::kRelayTimedOut)));
  }
  if (!*pass) co_return std::unexpected(std::move(pass->error()));
  // 7
  std::string name;
  // Name, key and format are copied out so that the encapsulation below runs without the store
  // lock.
  corvane::Bytes pq_public;
  std::uint8_t format = 1;
  {
    auto store = co_await engine->store.lock();
    const State& state = store->state();
    const StoredContact* contact = find_contact(state, contact_id);
    if (!contact) co_return std::unexpected(EngineError::not_found("contact"));
    if (contact->proto.signed_conflict)
      co_return std::unexpected(EngineError::refused(std::string(refusal_text::kSignedKeys)));
    name = contact->name;
    pq_public = contact->identity.pq_public;
    // Format 2 needs the bit on both sides. If we show it and the contact does not, both is false
    // and the call uses format 1.
    const bool both = (own_caps_of(state) & kCapCallFormat2) != 0 && (contact->caps & kCapCallFormat2) != 0;
    format = both ? 2 : 1;
  }
  // 8, 9
  auto encapsulated = corvane::mlkem_encapsulate(pq_public);
  if (!encapsulated) co_return std::unexpected(EngineError::other(encapsulated.error().text()));
  // The shared secret becomes the frame key, and the ciphertext is kept in the record so that the
  // contact can derive the same key from it.
  corvane::SecretArray<32> frame_key = derive_frame_key(encapsulated->shared_secret.view());
  const std::string call_id = new_uuid();
  // 10
  auto me = co_await require_identity(*engine);
  if (!me) co_return std::unexpected(std::move(me.error()));
  // 11
  bool bound = false;
  std::uint32_t bind_epoch = 0;
  {
    const std::uint64_t now = corvane::now_ms();
    auto store = co_await engine->store.lock();
    const State& state = store->state();
    const StoredContact* contact = find_contact(state, contact_id);
    const StoredConversation* conversation = contact ? find_conversation_of_contact(state, contact_id) : nullptr;
    constexpr std::uint32_t kBindCaps = kCapBindsCalls | caps::kSessionV3;
    // Comparing with the whole mask demands both bits from each side; a plain non-zero test would
    // let a contact with just one of them through.
    const bool both_bind = contact && (own_caps_of(state) & kBindCaps) == kBindCaps &&
                           (contact->caps & kBindCaps) == kBindCaps;
    // No epoch is not an error: the call goes on unbound with the key derived above.
    const auto epoch = both_bind && conversation ? caller_bind_epoch(*conversation, now) : std::nullopt;
    if (epoch) {
      BindingInputs in;
      in.session_state = conversation->v3.state.view();
      in.epoch = *epoch;
      in.now_ms = now;
      in.call_id = call_id;
      // Caller first, callee second. bind_incoming fills in the same two roles from the other end,
      // and swapping them on one side would give the two apps different keys.
      in.caller_signing_public = me->signing_public.view();
      in.callee_signing_public = contact->identity.signing_public;
      auto bound_key = bind_frame_key(in, frame_key.view());
      // Once an epoch was chosen, a failed binding ends the call instead of falling back to the
      // unbound key. The identity is wiped here because this return skips the wipe in step 12.
      if (!bound_key) {
        corvane::wipe_key_set(*me);
        co_return std::unexpected(EngineError::other("the call could not be tied to your chat session (" +
                                                     std::string(corvane::describe_proto_error(bound_key.error())) +
                                                     ")"));
      }
      // The bound key replaces the derived one. The record notes just the fact and the epoch; the
      // key itself leaves through the returned JSON.
      frame_key = std::move(*bound_key);
      bound = true;
      bind_epoch = *epoch;
    }
  }
  // 12
  corvane::wipe_key_set(*me);
  // 13
  CallRecord record;
  record.contact_id = contact_id;
  record.mlkem_ciphertext.assign(encapsulated->ciphertext.begin(), encapsulated->ciphertext.end());
  record.bound = bound ? 1 : 0;
  record.bind_epoch = bind_epoch;
  // Also the mark against which take_restart judges whether a restart frame is older than the
  // call.
  record.created_ms = corvane::now_ms();
  record.is_caller = true;
  record.video = video;
  // An outgoing call does not wait for a local answer, so it starts out answered; take_offer
  // stores false for an incoming one.
  record.answered = true;
  record.frame_format = format;
  (void)insert_call(*engine->calls.lock(), call_id, std::move(record));
  // 14
  co_return nlohmann::json{{"kind", "call_outgoing"},
                           {"call_id", call_id},
                           {"contact_id", contact_id},
                           {"name", name},
                           {"video", video},
                           {"frame_key", frame_key_text(frame_key.view())},
                           {"ice", get_cached_ice_servers(*engine)},
                           {"bound", bound},
                           {"fv", format}};
}

asio::awaitable<std::expected<void, EngineError>> send_call_offer(Engine& engine, std::string call_id,
                                                                std::string sdp) {
  auto own_key = co_await read_own_signing_key(engine);
  if (!own_key) co_return std::unexpected(std::move(own_key.error()));
  const std::optional<CallRecord> record = copy_record(engine, call_id);
  // The record may be empty here, and the uses of record below rely on this check turning that
  // case down.
  if (auto checked = check_offer_record(record); !checked) co_return checked;
  auto nonce = new_anti_replay_nonce();
  if (!nonce) co_return std::unexpected(EngineError::other(std::move(nonce.error())));
  auto offer = build_call_offer(call_id, std::move(sdp), record, std::move(*nonce), corvane::now_ms(), *own_key);
  if (!offer) co_return std::unexpected(std::move(offer.error()));
  co_return co_await send_call_signal(engine, record->contact_id, std::move(*offer));
}

asio::awaitable<std::expected<void, EngineError>> answer_call(Engine& engine, std::string call_id, std::string sdp) {
  std::optional<CallRecord> record;
  {
    auto s = engine.calls.lock();
    auto it = s->calls.find(call_id);
    if (it == s->calls.end()) co_return call_not_found();
    // Marked under the same lock as the lookup, and before the send, so the call counts as
    // answered even if the signal then fails. The copy taken next is what the answer frame is
    // built from.
    it->second.answered = true;
    record = it->second;
  }
  co_return co_await send_call_signal(engine, record->contact_id,
                                      answer_frame(call_id, std::move(sdp), record->bound == 1, record->frame_format));
}

asio::awaitable<std::expected<void, EngineError>> end_call(Engine& engine, std::string call_id, bool decline,
                                                         std::optional<bool> notify) {
  const bool tell = notify.value_or(true);
  std::optional<CallRecord> record;
  {
    auto s = engine.calls.lock();
    // With notify false the id is remembered even if no such call is known, so an offer that
    // arrives later under it makes a missed call instead of ringing. With notify true an unknown
    // id returns not found and leaves no trace.
    if (!tell) remember_recent_call(*s, call_id, corvane::now_ms());
    record = remove_call(*s, call_id);
    if (!record) co_return call_not_found();
    if (tell) remember_recent_call(*s, call_id, corvane::now_ms());
  }
  (void)co_await set_in_call_presence(engine, false);
  if (!tell) co_return Done{};
  // Declining belongs to the callee. A caller who passes decline still sends Hangup.
  const CallFrameKind kind = decline && !record->is_caller ? CallFrameKind::Decline : CallFrameKind::Hangup;
  co_return co_await send_call_signal(engine, record->contact_id, end_frame(call_id, kind));
}

// Raises the in-call presence that end_call and the inbound endings lower again. It needs no call
// id and does not touch the registry.
asio::awaitable<std::expected<void, EngineError>> call_connected(Engine& engine) {
  co_return co_await set_in_call_presence(engine, true);
}

asio::awaitable<std::expected<void, EngineError>> send_call_restart(Engine& engine, std::string call_id,
                                                                  std::string kind, std::string sdp,
                                                                  std::string restart_id) {
  auto own_key = co_await read_own_signing_key(engine);
  if (!own_key) co_return std::unexpected(std::move(own_key.error()));
  const std::optional<CallRecord> record = copy_record(engine, call_id);
  if (!record) co_return call_not_found();
  const auto parsed = call_frame_kind_from(kind);
  // The kind comes in as text, so both an unknown word and a kind that this side's role may not
  // send are refused before anything is built.
  if (!parsed || !restart_kind_allowed(kind, record->is_caller, true))
    co_return std::unexpected(EngineError::refused(kind + " is not sent by this side"));
  // A restart request may go without an id; an offer or answer needs one of 1 to
  // kRestartIdMaxBytes bytes.
  if (*parsed != CallFrameKind::IceRestartRequest && (restart_id.empty() || restart_id.size() > kRestartIdMaxBytes))
    co_return std::unexpected(EngineError::refused(std::string(call_text::kRestartNeedsId)));
  // Each restart gets a fresh nonce and time, since the receiving side drops a nonce it has seen
  // and a time older than the call.
  auto nonce = new_anti_replay_nonce();
  if (!nonce) co_return std::unexpected(EngineError::other(std::move(nonce.error())));
  CallFrame frame = restart_frame(call_id, *parsed, std::move(sdp), std::move(restart_id), std::move(*nonce),
                                  corvane::now_ms(), *own_key);
  co_return co_await send_call_signal(engine, record->contact_id, std::move(frame));
}

// Turns the marks into one log line of name=value pairs: {"b":2,"a":"ok"} gives "a=ok b=2".
// Anything but an object gives an empty string.
std::string call_timing_line(const nlohmann::json& marks) {
  constexpr std::size_t kMarkMax = 24;
  constexpr std::size_t kMarksKept = 32;
  // Names and text values must both pass this, so no space, equals sign or line break from the
  // input can split or forge a pair. An entry that fails is skipped and the rest are kept.
  auto word = [](const std::string& s) {
    return !s.empty() && s.size() <= kMarkMax && std::all_of(s.begin(), s.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
  };
  if (!marks.is_object()) return {};
  // Name order is the byte order of the names, whatever order the object kept.
  std::map<std::string, std::string> kept;
  for (const auto& [name, value] : marks.items()) {
    if (!word(name)) continue;
    if (value.is_number()) kept.emplace(name, value.dump());
    else if (value.is_string() && word(value.get<std::string>())) kept.emplace(name, value.get<std::string>());
  }
  std::string line;
  std::size_t taken = 0;
  for (const auto& [name, value] : kept) {
    // The limit applies after sorting, so with 40 valid marks the first 32 by name are written.
    if (taken++ == kMarksKept) break;
    if (!line.empty()) line += ' ';
    line += name + "=" + value;
  }
  return line;
}

}  // namespace qen::engine::calls
