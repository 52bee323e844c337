/*
 * Sends call frames to a contact and offers the relay functions in a form that takes the Engine. A
 * frame is written out, then checked and sealed under the store lock, and dropped into the
 * contact's mailbox once the lock is free. An Offer also asks the server to wake the callee, with
 * a tickle as the fallback. The relay functions pass on the engine's shared relay state and the
 * current time.
 */
#include "qen/engine/engine/calls/calls.hpp"

#include <utility>

#include "corvane/base64.hpp"
#include "corvane/clock.hpp"
#include "corvane/log.hpp"
#include "corvane/mlkem.hpp"
#include "qen/engine/calls/registry.hpp"
#include "qen/engine/common/contact_rules.hpp"
#include "qen/engine/engine/calls/relay.hpp"
#include "qen/engine/engine/calls/seal.hpp"
#include "qen/engine/engine/contacts/accept.hpp"
#include "qen/engine/engine/engine.hpp"
#include "qen/engine/engine/identity_guard.hpp"
#include "qen/engine/engine/outbound/send.hpp"
#include "qen/engine/engine/teams/team_commands.hpp"
#include "qen/engine/engine/warmth.hpp"
#include "qen/engine/mailbox/bundle_gate.hpp"
#include "qen/engine/mailbox/drop.hpp"
#include "qen/engine/records/contact.hpp"
#include "call_steps.hpp"
#include "common/engine_logs.hpp"

namespace qen::engine::calls {

using namespace detail;

namespace {

// These kinds may be left unsent and still report success, so a call can end locally when the
// contact cannot be told.
bool is_ending(CallFrameKind kind) noexcept { return kind == CallFrameKind::Decline || kind == CallFrameKind::Hangup; }

// ICE candidates are many and carry nothing worth a line each.
bool is_logged_signal_kind(CallFrameKind kind) noexcept { return kind != CallFrameKind::IceCandidate; }

// Comparing with the full mask demands each of its bits, on both sides; a plain nonzero test would
// let a contact through that has just some of them.
bool takes_format_four(const OwnStanding& own, const StoredContact& contact) noexcept {
  return own.v4 && (own.announced & caps::kV4Full) == caps::kV4Full &&
         (contact.caps & caps::kV4Full) == caps::kV4Full;
}

}  // namespace

asio::awaitable<std::expected<void, EngineError>> send_call_signal(Engine& engine, std::string contact_id,
                                                                 CallFrame frame) {
  // Durations use the steady clock, which does not jump; the stamp in the signal needs the wall
  // clock.
  const std::uint64_t started = corvane::steady_ms();
  auto me = co_await require_identity(engine);
  if (!me) co_return std::unexpected(std::move(me.error()));
  const std::uint64_t stamp = corvane::now_ms();
  auto written = write_call_frame(frame);
  if (!written) co_return std::unexpected(EngineError::other("the call signal could not be written"));

  corvane::Bytes envelope;
  corvane::Bytes recipient;
  std::uint64_t sealing_ms = 0;
  {
    // The contact and conversation pointers lead into the store's state, so they are used only
    // inside this block. The envelope and the recipient key leave it as values, and the network
    // wait runs without the lock.
    auto store = co_await engine.store.lock();
    const State& state = store->state();
    // A retired identity, ours or the contact's, refuses ending frames as well; the exception for
    // them starts with the checks further down.
    if (state.retired) co_return std::unexpected(EngineError::refused(std::string(refusal_text::kOwnRetired)));
    const StoredContact* contact = find_contact(state, contact_id);
    if (!contact) co_return std::unexpected(EngineError::not_found("contact"));
    if (contact->proto.retired)
      co_return std::unexpected(EngineError::refused(std::string(refusal_text::kContactRetired)));
    if (contact->proto.signed_conflict) {
      if (is_ending(frame.kind)) {
        calls_log().info("call ended without telling a contact whose keys are in doubt");
        co_return Done{};
      }
      co_return std::unexpected(EngineError::refused(std::string(refusal_text::kSignedKeys)));
    }
    const OwnStanding own = own_standing(state);
    if (!takes_format_four(own, *contact)) {
      if (is_ending(frame.kind)) co_return Done{};
      co_return std::unexpected(EngineError::refused(update_needed_text(*contact)));
    }
    const StoredConversation* conversation = find_conversation_of_contact(state, contact->id);
    if (!conversation) co_return std::unexpected(EngineError::not_found("conversation"));
    auto sealed = seal_call_signal(state, *me, own, *contact, *conversation, written->view(), stamp);
    if (!sealed) co_return std::unexpected(EngineError::other(seal_error_text(sealed.error())));
    envelope = std::move(*sealed);
    recipient = contact->identity.signing_public;
    // Counted from the start of the function, so it includes the waits for the identity and the
    // store lock.
    sealing_ms = corvane::steady_ms() - started;
  }
  // Sealing was the last step that needs the keys, so they are wiped before the network wait.
  corvane::wipe_key_set(*me);

  const bool offer = frame.kind == CallFrameKind::Offer;
  std::optional<std::string> wake;
  if (offer) wake = "call";
  // The DROP reports no circuit state of its own; a route already warm means
  // the circuits to the contact's mailbox were built before this signal.
  const RouteKey route = drop_key(recipient);
  // Read before the send; afterwards it could not show that the circuits were there beforehand.
  const bool warm_before = engine.warmth.lock()->warm.contains(route);
  auto dropped = co_await drop_send(*engine.mailbox, recipient, std::move(envelope), wake, true);
  if (is_logged_signal_kind(frame.kind)) {
    // A failed send is logged as not warm, whatever the route was.
    calls_log().info("call signal {}: {} after {} ms ({} ms sealing; destination circuits warm: {})",
                     call_frame_kind_text(frame.kind), dropped ? "sent" : "not sent", corvane::steady_ms() - started,
                     sealing_ms, dropped && warm_before);
  }
  if (!dropped) co_return std::unexpected(EngineError::other("the call signal could not be sent: " + dropped.error().text()));
  if (offer) {
    // The tickle goes out only if the server did not take over the wake, so the callee is not
    // woken twice.
    if (dropped->wake_handled) {
      calls_log().info("call offer: the server wakes the callee (wake_handled) — no TICKLE");
    } else {
      send_tickle(engine.mailbox, dropped->domain, recipient, "call");
    }
  }
  co_return Done{};
}

// ---- relay passes ---------------------------------------------------------

asio::awaitable<std::expected<void, EngineError>> get_relay_pass(Engine& engine) {
  // Read ahead because the fetch asks for the keys synchronously; their
  // refusal counts only when a fetch is due, as a reused pass needs no keys.
  auto keys = co_await require_identity(engine);
  // The key callback refers to the local keys, so the fetch must be finished before they are
  // wiped. It hands out a clone because the fetch wipes its own copy; the original is wiped here.
  RelayPassFetch fetch{engine.relay, engine.relay_fetch_lock, *engine.relay_requests,
                       [&keys]() -> std::expected<corvane::Identity, EngineError> {
                         if (!keys) return std::unexpected(keys.error());
                         return keys->clone();
                       },
                       [] { return corvane::now_ms(); }};
  auto got = co_await calls::get_relay_pass(std::move(fetch));
  if (keys) corvane::wipe_key_set(*keys);
  co_return got;
}

// Needs wall clock time, as the expiry in the pass is compared with it.
nlohmann::json get_cached_ice_servers(Engine& engine) { return calls::get_cached_ice_servers(engine.relay, corvane::now_ms()); }

// True means that no recent refusal is remembered, not that a pass is at hand.
bool calls_available(Engine& engine) { return calls::calls_available(engine.relay, corvane::now_ms()); }

}  // namespace qen::engine::calls
