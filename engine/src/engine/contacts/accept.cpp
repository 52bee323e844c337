/*
 * Accepts contacts and releases what was held back until then: receipts for messages already
 * received, and the start of a session. Changes are made in a batch under the store lock and
 * saved. Views and events are built from the saved state, and after the unlock the events are
 * published and the outbound side is woken. accept_contact_core does all of this, while
 * release_held_messages serves callers that have already set the accepted flag.
 */
#include "qen/engine/engine/contacts/accept.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "corvane/clock.hpp"
#include "corvane/log.hpp"
#include "qen/engine/common/contact_rules.hpp"
#include "qen/engine/engine/engine.hpp"
#include "qen/engine/engine/inbound/intake.hpp"
#include "qen/engine/engine/v3/session.hpp"
#include "common/engine_logs.hpp"

namespace qen::engine {
namespace {

// A missing or unusable identity gives nullopt; the contact can still be accepted then, but no
// receipts are queued.
std::optional<corvane::Identity> keys_in(const State& state) {
  if (!state.identity || !state.identity->usable()) return std::nullopt;
  return key_set_of(*state.identity);
}

struct HeldMessage {
  std::string id;
  std::uint32_t rx_epoch = 0;
};

// The contact's shown received messages in display order, the newest 500.
std::vector<HeldMessage> held_messages(StoreBatch& batch, const std::string& conversation_id) {
  std::vector<HeldMessage> held;
  auto rows = batch.load_conversation_messages(conversation_id);
  // Messages that cannot be loaded mean no receipts, not a failed accept.
  if (!rows) return held;
  for (const StoredMessage& m : *rows) {
    if (!m.outgoing && !is_hidden_message(m)) held.push_back({m.message_id, m.rx_epoch});
  }
  // Drops the oldest from the front: with a limit of 500, 620 messages lose the first 120. The
  // size check is needed because, with fewer than the limit, end() minus the limit would lie
  // before the start.
  if (held.size() > kHeldReceiptsReleased) held.erase(held.begin(), held.end() - kHeldReceiptsReleased);
  return held;
}

// The event as every producer of the engine writes it.
ContactEvent contact_event_of(const Engine& engine, const State& state, const StoredContact& contact) {
  return ContactEvent{engine.neighbours.contact_view ? engine.neighbours.contact_view(state, contact)
                                                     : contact_view_json(build_contact_view(state, contact))};
}

}  // namespace

// Queues the receipts, marks a session start if one is needed and then advances the session. It
// works on the batch alone, so nothing lasts until the caller saves it.
void queue_held_receipts(StoreBatch& batch, const corvane::Identity& me, const OwnStanding& own,
                         SessionServices& services, const std::string& contact_id, std::uint64_t now_ms) {
  const StoredConversation* conversation = find_conversation_of_contact(batch.state, contact_id);
  if (!conversation) return;
  // Copied because the pointer leads into batch.state, which the queueing below works on.
  const std::string conversation_id = conversation->id;
  // A receipt must be sealed under the epoch its message came in: the
  // contact opens it with that epoch's key, which may not be the current one.
  for (const HeldMessage& m : held_messages(batch, conversation_id)) {
    inbound::queue_receipt(batch, me, own, contact_id, m.id, m.rx_epoch, now_ms);
  }

  const State& state = batch.state;
  const StoredContact* contact = find_contact(state, contact_id);
  const std::uint32_t own_caps = state.proofs.own_caps;
  // A start needs v4 switched on, session support on both sides and bundle fetching shared by
  // both.
  if (contact && state.proofs.v4_on && has_caps(own_caps, caps::kSessionV3) &&
      has_caps(contact->caps, caps::kSessionV3) && has_caps(own_caps & contact->caps, caps::kBundleFetch)) {
    const StoredConversation* current = find_conversation_of_contact(state, contact_id);
    // Marked before advance_session runs, so that this call already sees it. A live session is
    // left alone.
    if (!current || !has_live_session(current->v3.state.view(), now_ms)) {
      find_contact_for_change(batch.state, contact_id)->proto.v4.start_on_accept = true;
    }
  }
  advance_session(batch, me, own, services, contact_id, false, true, now_ms);
}

asio::awaitable<std::expected<ContactView, EngineError>> accept_contact_core(Engine& engine, std::string contact_id) {
  const std::uint64_t now = corvane::now_ms();
  auto store = co_await engine.store.lock();
  StoreBatch batch = store->batch();
  const StoredContact* found = find_contact(std::as_const(batch.state), contact_id);
  if (!found) co_return std::unexpected(EngineError::not_found("contact"));
  // Must be worked out before the flags are set, or it would come out false each time. A blocked
  // contact is unblocked and accepted below, but its held receipts are not released.
  const bool release = !found->accepted && !found->blocked;
  StoredContact& contact = *find_contact_for_change(batch.state, contact_id);
  contact.accepted = true;
  contact.blocked = false;
  if (release) {
    if (auto me = keys_in(batch.state)) {
      const OwnStanding own = own_standing(batch.state);
      queue_held_receipts(batch, *me, own, *engine.neighbours.sessions, contact_id, now);
    }
  }
  if (auto saved = save_state(*store, std::move(batch)); !saved) {
    co_return std::unexpected(EngineError::store_failed(saved.error()));
  }
  // Looked up afresh, since the batch that the earlier pointers led into has been moved away.
  const StoredContact* accepted = find_contact(store->state(), contact_id);
  ContactView view = build_contact_view(store->state(), *accepted);
  ContactEvent event = contact_event_of(engine, store->state(), *accepted);
  // View and event are finished copies by now, so listeners are not called with the store locked.
  store.unlock();

  engine.events.publish(std::move(event));
  if (release) engine.outbound_wakeup().notify_one();
  co_return view;
}

// Does not set the accepted flag itself. Without keys or a conversation there is nothing to
// release, which counts as success.
asio::awaitable<std::expected<void, EngineError>> release_held_messages(Engine& engine, std::string contact_id) {
  const std::uint64_t now = corvane::now_ms();
  auto store = co_await engine.store.lock();
  auto me = keys_in(store->state());
  if (!me || !find_conversation_of_contact(store->state(), contact_id)) co_return std::expected<void, EngineError>{};
  StoreBatch batch = store->batch();
  const OwnStanding own = own_standing(batch.state);
  queue_held_receipts(batch, *me, own, *engine.neighbours.sessions, contact_id, now);
  auto saved = save_state(*store, std::move(batch));
  // A failed save is logged here and returned at the very end; the event and the wakeup still go
  // out.
  if (!saved) engine_log().error("receipts after accepting a contact could not be stored: {}", saved.error().text());
  std::optional<ContactEvent> event;
  if (const StoredContact* contact = find_contact(store->state(), contact_id))
    event = contact_event_of(engine, store->state(), *contact);
  store.unlock();

  if (event) engine.events.publish(std::move(*event));
  engine.outbound_wakeup().notify_one();
  if (!saved) co_return std::unexpected(EngineError::store_failed(saved.error()));
  co_return std::expected<void, EngineError>{};
}

asio::awaitable<std::expected<void, EngineError>> ensure_contact_callable(Engine& engine, std::string contact_id) {
  // The flag is carried out of the block because accept_contact_core takes the same store lock,
  // which must be free by then.
  bool accepted = false;
  {
    auto store = co_await engine.store.lock();
    const StoredContact* contact = find_contact(store->state(), contact_id);
    if (!contact) co_return std::unexpected(EngineError::not_found("contact"));
    // Refused here because accept_contact_core would unblock the contact.
    if (contact->blocked) co_return std::unexpected(EngineError::other(std::string(kBlockedCallRefusal)));
    accepted = contact->accepted;
  }
  if (accepted) co_return std::expected<void, EngineError>{};
  auto done = co_await accept_contact_core(engine, std::move(contact_id));
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return std::expected<void, EngineError>{};
}

}  // namespace qen::engine
