/*
 * Opens the engine over a store. Clean-up runs first on the plain Store, while nothing else can
 * reach it; then the Engine takes ownership, and the parts that need a pointer to the finished
 * engine are attached: the signal handlers and the mailbox services. The clean-up steps that can
 * fail do not stop the start, they give up quietly or log a warning.
 */
#include "qen/engine/engine/engine.hpp"

#include <algorithm>
#include <utility>

#include "corvane/clock.hpp"
#include "corvane/log.hpp"
#include "corvane/release_settings.hpp"
#include "qen/engine/contacts/contact_view.hpp"
#include "qen/engine/engine/calls/calls.hpp"
#include "qen/engine/engine/meetings/meetings.hpp"
#include "qen/engine/contacts/proofs.hpp"
#include "qen/engine/engine/engine_services.hpp"
#include "qen/engine/engine/attachments/download.hpp"
#include "common/engine_logs.hpp"

namespace qen::engine {

namespace {

// The proofs live only in memory, so every start makes them again.
void build_startup_proofs(Store& store) {
  const State& state = store.state();
  const IdentityRecord* identity = state.identity ? &*state.identity : nullptr;
  // A store without an identity passes null here. next_identity_proofs then combines the fresh
  // proofs with the ones in the state before they are put in place.
  IdentityProofs built = build_identity_proofs(identity, kAnnouncedCaps, state.v4.published);
  replace_identity_proofs(store, next_identity_proofs(state.proofs, std::move(built), corvane::now_ms()));
}

// A crash during a meeting must not leave this identity shown as in one.
void clear_meeting_status(Store& store) {
  // Leaves before a batch is made, so an ordinary start writes nothing here.
  if (!store.state().in_meeting) return;
  auto batch = store.batch();
  batch.state.in_meeting = false;
  // Set together with in_meeting, so that the presence is marked as changed in the same save.
  batch.state.presence_dirty = true;
  if (auto saved = save_state(store, std::move(batch)); !saved)
    engine_log().warn("could not clear the meeting status: {}", saved.error().text());
}

// Rows queued for a conversation that was removed would be sent to nobody forever.
void remove_orphaned_rows(Store& store) {
  auto pending = load_pending_messages(store);
  // If the rows cannot be read, nothing is deleted and the next start tries again.
  if (!pending) return;
  const auto& conversations = store.state().conversations;
  auto batch = store.batch();
  std::size_t orphans = 0;
  for (auto& row : *pending) {
    // A row is an orphan when no stored conversation carries its conversation id. Each pending row
    // is checked against the whole list.
    bool known = std::any_of(conversations.begin(), conversations.end(),
                             [&](const StoredConversation& c) { return c.id == row.conversation_id; });
    if (known) continue;
    batch.queue_message_delete(row.message_id);
    ++orphans;
  }
  // Without orphans the batch is dropped unsaved, which spares a needless write.
  if (orphans == 0) return;
  if (auto saved = save_state(store, std::move(batch)); !saved) {
    engine_log().warn("could not remove orphaned queued rows: {}", saved.error().text());
    return;
  }
  engine_log().info("removed {} queued row(s) of conversations that no longer exist", orphans);
}

// Passes on the engine's own start time, so that the mailbox and the engine count from the same
// moment.
std::shared_ptr<MailboxContext> new_mailbox_context(std::shared_ptr<Transport> transport, bool server_configured,
                                                    asio::any_io_executor executor, std::uint64_t started) {
  auto ctx = std::make_shared<MailboxContext>();
  ctx->transport = std::move(transport);
  ctx->server_configured = server_configured;
  ctx->executor = std::move(executor);
  ctx->created_steady_ms = started;
  ctx->engine_caps = kAnnouncedCaps;
  return ctx;
}

}  // namespace

// Members are initialised in the order they are declared, not in the order of this list.
// started_steady_ms and transport must therefore come before mailbox, which is built from them,
// and mailbox before events and relay_requests. file_host has to precede neighbours, because
// neighbours_in is moved from there; when no file host is supplied, one is opened.
Engine::Engine(Store opened, std::shared_ptr<Transport> transport_in, bool server_configured_in,
               asio::any_io_executor executor, EngineNeighbours neighbours_in)
    : started_steady_ms(corvane::steady_ms()),
      transport(std::move(transport_in)),
      mailbox(new_mailbox_context(transport, server_configured_in, executor, started_steady_ms)),
      events(executor, mailbox->outbound_wakeup, started_steady_ms),
      file_host(neighbours_in.file_host ? neighbours_in.file_host : open_pinning_service()),
      store("store", std::move(opened)),
      meeting_hosts{std::string(corvane::release::kGroupLinkHost), std::string(corvane::release::kMediaHost)},
      relay_requests(std::make_shared<calls::MailboxRelayRequests>(*mailbox)),
      neighbours(std::move(neighbours_in)),
      server_configured(server_configured_in),
      tickle_enabled(server_configured_in) {}

// Falls back to 0 when the clock is not past the start, so the unsigned subtraction cannot wrap.
std::uint64_t Engine::uptime_ms() const noexcept {
  std::uint64_t now = corvane::steady_ms();
  return now > started_steady_ms ? now - started_steady_ms : 0;
}

// Needs the Store before it is moved into the Engine, because no lock is taken. Each step that
// changes the state saves on its own, so a failure in one does not undo another.
void run_startup_maintenance(Store& store) {
  build_startup_proofs(store);
  clear_meeting_status(store);
  fill_unset_contact_flags(store);
  remove_orphaned_rows(store);
  // A transfer cut short by the end of the last run left its temporary file.
  (void)sweep_partial_downloads(store.folder());
}

std::shared_ptr<Engine> open_engine(Store opened, std::shared_ptr<Transport> transport, bool server_configured,
                                    asio::any_io_executor executor, EngineNeighbours neighbours) {
  // Must come before the store is moved into the Engine below.
  run_startup_maintenance(opened);
  // A `contact` event carries the view the user interface shows, unless the
  // setup step brings its own.
  if (!neighbours.contact_view) {
    neighbours.contact_view = [](const State& state, const StoredContact& contact) {
      return contact_view_json(build_contact_view(state, contact));
    };
  }
  auto engine = std::make_shared<Engine>(std::move(opened), std::move(transport), server_configured,
                                         std::move(executor), std::move(neighbours));
  // A supplied handler set takes the place of the meeting one. Either way it is wrapped by the
  // call handlers, and both need the engine to exist already, which is why this is not done in the
  // constructor.
  std::shared_ptr<SignalHandlers> meeting_code =
      engine->neighbours.signals ? engine->neighbours.signals : meetings::meeting_signal_handlers(engine);
  engine->signal_handlers = calls::engine_signal_handlers(engine, std::move(meeting_code));
  // Comes last, so the mailbox gets its services once the signal handlers that routed events are
  // passed to are in place.
  attach_engine_services(engine);
  return engine;
}

}  // namespace qen::engine
