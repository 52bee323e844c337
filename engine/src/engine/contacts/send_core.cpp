/*
 * Stores outgoing messages, restarts the sending of messages held for a contact, and puts a failed
 * message back in line. The three paths have one shape: require an identity, lock the store,
 * change a StoreBatch inside a lambda, save it, unlock, then publish events and raise the outbound
 * wake-up. The lambda can give up early without leaving the coroutine, so the save after it runs
 * either way. Events follow the save, so listeners are not told of a change that failed to reach
 * the store.
 */
#include "qen/engine/engine/contacts/send_core.hpp"

#include <utility>

#include "corvane/clock.hpp"
#include "corvane/log.hpp"
#include "qen/engine/common/contact_rules.hpp"
#include "qen/engine/common/engine_event.hpp"
#include "qen/engine/common/helpers.hpp"
#include "qen/engine/contacts/contact_view.hpp"
#include "qen/engine/engine/contacts/accept.hpp"
#include "qen/engine/engine/engine.hpp"
#include "qen/engine/engine/identity_guard.hpp"
#include "qen/engine/engine/inbound/intake.hpp"
#include "qen/engine/engine/outbound/send.hpp"
#include "qen/engine/engine/v3/session.hpp"
#include "qen/engine/engine/warmth.hpp"
#include "qen/engine/mailbox/bundle_gate.hpp"
#include "qen/proto/session_step.hpp"
#include "common/engine_logs.hpp"

namespace qen::engine {
namespace {

constexpr std::string_view kChannelPrefix = "ch:";

// Takes the store lock itself, so callers release theirs first. The view is built as JSON under
// the lock and published after it is released; a contact that has gone in the meantime yields no
// event.
asio::awaitable<void> publish_contact_view(Engine& engine, const std::string& contact_id) {
  auto store = co_await engine.store.lock();
  const StoredContact* contact = find_contact(store->state(), contact_id);
  if (!contact) co_return;
  nlohmann::json view = contact_view_json(build_contact_view(store->state(), *contact));
  store.unlock();
  engine.events.publish(ContactEvent{std::move(view)});
}

bool runs_sessions(std::uint32_t caps) { return has_caps(caps, caps::kSessionV3); }

}  // namespace

// An empty result means the send may go on. An id such as "ch:7" is answered with not_found
// without a lookup, because channels are not written to through this path. A conversation whose
// contact record is missing is not refused here.
std::optional<EngineError> conversation_send_refusal(const State& state, std::string_view conversation_id) {
  const StoredConversation* conv =
      conversation_id.starts_with(kChannelPrefix) ? nullptr : find_conversation(state, conversation_id);
  if (!conv) return EngineError::not_found("conversation");
  const StoredContact* contact = find_contact(state, conv->contact_id);
  if (contact && contact->blocked) return EngineError::refused(std::string(kWriteToBlockedRefusal));
  return std::nullopt;
}

asio::awaitable<std::expected<MessageView, EngineError>> send_conversation_message(Engine& engine,
                                                                                   SendRequest request) {
  auto me = co_await require_identity(engine);
  if (!me) co_return std::unexpected(std::move(me.error()));
  // One timestamp serves the whole send, so the two protection readings further down differ
  // because of the send and not because time passed between them.
  const std::uint64_t now = corvane::now_ms();
  SessionServices& services = *engine.neighbours.sessions;

  auto store = co_await engine.store.lock();
  // Even a refused send counts as activity on the route.
  if (auto key = find_conversation_warm_key(store->state(), request.conversation_id)) note_activity(engine, *key);
  StoreBatch batch = store->batch();
  const OwnStanding own = own_standing(batch.state);
  // Both are filled in by the lambda and acted on after the save and the unlock, since the
  // follow-up work takes the store lock again.
  std::optional<std::string> accepted_now;
  std::optional<std::string> protection_changed;

  // Returns the view of the stored message or the refusal. Changes made to the batch before a
  // refusal are still in it when it is saved.
  std::expected<MessageView, EngineError> outcome = [&]() -> std::expected<MessageView, EngineError> {
    if (auto refused = conversation_send_refusal(batch.state, request.conversation_id))
      return std::unexpected(std::move(*refused));
    // The refusal check has just proved that the conversation exists, so the pointer needs no
    // test. The id is copied because the state is changed below.
    const std::string contact_id = find_conversation(batch.state, request.conversation_id)->contact_id;
    if (const StoredContact* seen = find_contact(std::as_const(batch.state), contact_id)) {
      if (!seen->accepted) {
        // Writing to a contact that was not yet accepted accepts it. This happens before
        // check_send_allowed, so that the check already sees an accepted contact.
        accepted_now = contact_id;
        find_contact_for_change(batch.state, contact_id)->accepted = true;
      }
    }
    // Read before the message is prepared, because that step works on the same batch and can alter
    // what this status is computed from.
    const inbound::ProtocolStatus before = inbound::contact_protocol_status(batch.state, own, contact_id, now);
    auto row = check_send_allowed(batch, *me, own, services, contact_id, std::move(request.payload),
                                  request.msg_type, "", now);
    if (!row) return std::unexpected(std::move(row.error()));
    // check_send_allowed was handed the payload but neither the text nor the attachment, so both
    // are added to the row it returned.
    row->text = std::move(request.text);
    row->attachment = std::move(request.attachment);
    batch.queue_message(*row);  // later in the list, so the stored row carries the text
    if (StoredConversation* c = find_conversation_for_change(batch.state, request.conversation_id)) c->listed = true;
    // A contact accepted by this send gets its view published anyway, so the protection change is
    // left unmarked to avoid a second event for it.
    if (inbound::contact_protocol_status(batch.state, own, contact_id, now) != before && !accepted_now)
      protection_changed = contact_id;
    return build_message_view(batch.state, *row);
  }();

  // A failed save ends the call here: no event goes out and the outbound side is not woken for a
  // row that was not stored.
  if (auto saved = save_state(*store, std::move(batch)); !saved) co_return std::unexpected(EngineError(saved.error()));
  store.unlock();
  if (!outcome) co_return outcome;

  if (protection_changed) co_await publish_contact_view(engine, *protection_changed);
  if (accepted_now) {
    // Its failure is logged there and is not the sender's concern.
    (void)co_await release_held_messages(engine, *accepted_now);
    co_await publish_contact_view(engine, *accepted_now);
  }
  engine.events.publish(MessageEvent{*outcome});
  // Comes after the save and the unlock, so that whoever wakes up can take the lock and find the
  // new row.
  engine.outbound_wakeup().notify_one();
  co_return outcome;
}

asio::awaitable<std::expected<MessageView, EngineError>> send_text(Engine& engine, std::string conversation_id,
                                                                   std::string text) {
  if (auto refused = check_outgoing_text(text)) co_return std::unexpected(std::move(*refused));
  SendRequest request;
  request.conversation_id = std::move(conversation_id);
  // The payload is a byte copy of the text and has to be made before the text is moved into the
  // request.
  request.payload.assign(text.begin(), text.end());
  request.text = std::move(text);
  co_return co_await send_conversation_message(engine, std::move(request));
}

// Works on the session of the conversation, not on single messages. Both sides must have the
// session capability, the contact must not be retired and a session state must exist; otherwise
// the answer is not_found.
asio::awaitable<std::expected<void, EngineError>> send_again(Engine& engine, std::string conversation_id) {
  auto me = co_await require_identity(engine);
  if (!me) co_return std::unexpected(std::move(me.error()));
  const std::uint64_t now = corvane::now_ms();
  SessionServices& services = *engine.neighbours.sessions;

  auto store = co_await engine.store.lock();
  StoreBatch batch = store->batch();
  const OwnStanding own = own_standing(batch.state);
  // An empty view means there was nothing to send again. Every such exit comes before the first
  // change, so the save below then writes the state as it was.
  std::optional<nlohmann::json> view = [&]() -> std::optional<nlohmann::json> {
    const StoredConversation* conv = find_conversation(batch.state, conversation_id);
    if (!conv) return std::nullopt;
    const std::string contact_id = conv->contact_id;
    const StoredContact* contact = find_contact(std::as_const(batch.state), contact_id);
    if (!contact || !runs_sessions(batch.state.proofs.own_caps) || !runs_sessions(contact->caps) ||
        contact->proto.retired || conv->v3.state.empty())
      return std::nullopt;
    auto marked = qen::proto::mark_session_for_resend(conv->v3.state.view(), now);
    if (!marked || marked->empty()) return std::nullopt;
    // The marked session goes into the batch first, because advance_session gets the batch and no
    // session state of its own.
    find_conversation_for_change(batch.state, conversation_id)->v3.state = std::move(*marked);
    (void)advance_session(batch, *me, own, services, contact_id, false, true, now);
    v3_log().info("the user asked for the held messages to a contact to be sent again");
    return contact_view_json(build_contact_view(batch.state, *find_contact(std::as_const(batch.state), contact_id)));
  }();

  if (auto saved = save_state(*store, std::move(batch)); !saved) co_return std::unexpected(EngineError(saved.error()));
  store.unlock();
  if (!view) co_return std::unexpected(EngineError::not_found(kNothingHeldNoun));
  engine.events.publish(ContactEvent{std::move(*view)});
  engine.outbound_wakeup().notify_one();
  co_return std::expected<void, EngineError>{};
}

// Accepts an outgoing message with status Failed that is not a copy of another row. A message that
// does not qualify and one that cannot be sealed again both end in the same not_found answer.
asio::awaitable<std::expected<void, EngineError>> retry_message(Engine& engine, std::string message_id) {
  auto me = co_await require_identity(engine);
  if (!me) co_return std::unexpected(std::move(me.error()));
  const std::uint64_t now = corvane::now_ms();
  SessionServices& services = *engine.neighbours.sessions;

  auto store = co_await engine.store.lock();
  StoreBatch batch = store->batch();
  const OwnStanding own = own_standing(batch.state);
  std::optional<MessageStatusEvent> event = [&]() -> std::optional<MessageStatusEvent> {
    auto message = batch.find_message(message_id);
    if (!message || !message->outgoing || message->status != MessageStatus::Failed || !message->copy_of.empty())
      return std::nullopt;
    if (batch.state.retired) return std::nullopt;
    const StoredConversation* conv = find_conversation(batch.state, message->conversation_id);
    const StoredContact* contact = conv ? find_contact(std::as_const(batch.state), conv->contact_id) : nullptr;
    if (!contact || contact->proto.retired) return std::nullopt;
    if (!runs_sessions(batch.state.proofs.own_caps) || !runs_sessions(contact->caps)) return std::nullopt;
    if (!reseal_message_for_retry(batch, *me, own, services, *message, now)) return std::nullopt;
    // Resealing may have queued a new version of the row, so it is looked up again. If it is not
    // found, the conversation id of the row read earlier is used.
    auto queued = batch.find_message(message_id);
    return MessageStatusEvent{message_id, queued ? queued->conversation_id : message->conversation_id,
                              MessageStatus::Sending};
  }();

  if (auto saved = save_state(*store, std::move(batch)); !saved) co_return std::unexpected(EngineError(saved.error()));
  store.unlock();
  if (!event) co_return std::unexpected(EngineError::not_found(kNoFailedMessageNoun));
  engine.events.publish(std::move(*event));
  engine.outbound_wakeup().notify_one();
  co_return std::expected<void, EngineError>{};
}

}  // namespace qen::engine
