/*
 * Makes the user's own contact code, answers with a contact's safety number, and records that the
 * note about the words was seen. Before a code is written, the prekey publisher gets a limited
 * time to finish, and the code then carries whatever proofs the store holds. If a safety number
 * has to wait for a key, the contact is marked as wanted, the poller is woken and a waiting text
 * is returned in its place.
 */
#include "qen/engine/engine/contacts/own_code.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "corvane/async/notify.hpp"
#include "corvane/async/runtime.hpp"
#include "corvane/async/timeout.hpp"
#include "corvane/clock.hpp"
#include "corvane/log.hpp"
#include "qen/engine/common/contact_rules.hpp"
#include "qen/engine/common/engine_event.hpp"
#include "qen/engine/contacts/contact_links.hpp"
#include "qen/engine/contacts/contact_view.hpp"
#include "qen/engine/engine/contacts/contact_codes.hpp"
#include "qen/engine/engine/engine.hpp"
#include "qen/engine/engine/identity_guard.hpp"
#include "qen/engine/mailbox/prekeys.hpp"
#include "common/engine_logs.hpp"

namespace qen::engine {
namespace {

// Runs to its end whether or not anyone still waits for it.
asio::awaitable<void> publish_then_tell(std::shared_ptr<MailboxContext> mailbox,
                                        std::shared_ptr<const corvane::Identity> identity,
                                        std::shared_ptr<corvane::Notify> done) {
  // The signal says only that the attempt has ended, not that it succeeded, which is why the
  // waiting side reads the store again.
  co_await publish_prekey_bundle(std::move(mailbox), *identity);
  done->notify_one();
}

asio::awaitable<void> give_publisher_a_chance(std::shared_ptr<Engine> engine, const corvane::Identity& me) {
  {
    auto store = co_await engine->store.lock();
    // There is nothing to wait for if v4 is off or a bundle is already published. The scope ends
    // before the wait, because a lock held across it would shut out every other user of the store.
    if (!store->state().proofs.v4_on || store->state().v4.published) co_return;
  }
  auto done = std::make_shared<corvane::Notify>();
  // The task can outlive this coroutine after a timeout, so it gets its own clone and not a
  // reference to the caller's identity.
  auto identity = std::make_shared<const corvane::Identity>(me.clone());
  const auto executor = co_await asio::this_coro::executor;
  // Spawned and not awaited, so the timeout ends only the waiting and the publishing goes on.
  corvane::spawn(executor, publish_then_tell(engine->mailbox, std::move(identity), done));
  (void)co_await corvane::with_timeout(done->notified(), kFirstBundleWait);
  auto store = co_await engine->store.lock();
  if (!store->state().v4.published)
    engine_log().info(
        "a contact code was taken before this app's first prekey was stored: it does not show bits 7 and 8 yet");
}

}  // namespace

asio::awaitable<std::expected<std::string, EngineError>> make_own_contact_code(std::shared_ptr<Engine> engine) {
  auto me = co_await require_identity(*engine);
  if (!me) co_return std::unexpected(std::move(me.error()));
  co_await give_publisher_a_chance(engine, *me);
  corvane::Bytes statement;
  corvane::Bytes binding;
  {
    // Both proofs are copied under one lock, so they belong to the same state, and only after the
    // wait, so a bundle published in time is reflected.
    auto store = co_await engine->store.lock();
    statement = store->state().proofs.statement;
    binding = store->state().proofs.binding;
  }
  co_return write_contact_link(my_public_identity(*me), statement, binding);
}

// The waiting text comes back as an ordinary value, not as an error; errors are kept for a missing
// identity, an unknown contact and a failed save.
asio::awaitable<std::expected<std::string, EngineError>> safety_number(Engine& engine, std::string contact_id) {
  auto me = co_await require_identity(engine);
  if (!me) co_return std::unexpected(std::move(me.error()));
  auto store = co_await engine.store.lock();
  const StoredContact* contact = find_contact(store->state(), contact_id);
  if (!contact) co_return std::unexpected(EngineError::not_found("contact"));
  SafetyNumber number = compute_contact_safety_number(store->state(), *me, *contact);
  if (number.kind != SafetyNumberKind::Waiting && number.number) co_return std::move(*number.number);

  const std::uint64_t now = corvane::now_ms();
  StoreBatch batch = store->batch();
  // The dereference relies on the lookup above: the lock has been held since then, so the contact
  // is still there.
  StoredContact& wanted = *find_contact_for_change(batch.state, contact_id);
  wanted.proto.v4.wanted = true;
  // Zero means not yet missing. Only the first request sets the time: asked at 1000 and again at
  // 5000, it stays 1000.
  if (wanted.proto.v4.missing_since_ms == 0) wanted.proto.v4.missing_since_ms = now;
  const std::string name = wanted.name;
  if (auto saved = save_state(*store, std::move(batch)); !saved) co_return std::unexpected(EngineError(saved.error()));
  store.unlock();
  engine.poll_wakeup().notify_one();
  co_return fmt::format("Waiting for {}'s post-quantum key", name);
}

// An unknown contact is no error here: the save still runs, no event is published and the call
// succeeds.
asio::awaitable<std::expected<void, EngineError>> words_note_seen(Engine& engine, std::string contact_id) {
  auto store = co_await engine.store.lock();
  StoreBatch batch = store->batch();
  std::optional<nlohmann::json> view;
  if (StoredContact* contact = find_contact_for_change(batch.state, contact_id)) {
    contact->proto.v4.words_note = true;
    // The JSON is built now, because the batch it reads from is moved into the save.
    view = contact_view_json(build_contact_view(batch.state, *find_contact(std::as_const(batch.state), contact_id)));
  }
  if (auto saved = save_state(*store, std::move(batch)); !saved) co_return std::unexpected(EngineError(saved.error()));
  store.unlock();
  if (view) engine.events.publish(ContactEvent{std::move(*view)});
  co_return std::expected<void, EngineError>{};
}

}  // namespace qen::engine
