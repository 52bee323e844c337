// Turning a contact request into an accepted contact: the acceptance itself,
// the release of the delivery receipts held back while the contact was a
// request (with the session step the acceptance makes due), and the check the
// call commands run on a contact before calling it.
//
// The acceptance and the release are one save: a contact is never left
// accepted while its held receipts are lost, since a later acceptance would
// not release them again.
//
// Concurrency: the asynchronous operations take the store lock themselves and
// must not be called with it held; they publish and wake the outbound pass
// with no lock held. `queue_held_receipts` runs under the lock its caller
// holds, on the caller's batch.
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

#include "corvane/identity.hpp"
#include "qen/engine/common/error.hpp"
#include "qen/engine/contacts/contact_view.hpp"
#include "qen/engine/engine/session_services.hpp"
#include "qen/engine/mailbox/bundle_gate.hpp"
#include "qen/engine/store/store.hpp"

namespace qen::engine {

struct Engine;

// Only the newest this many received messages get their receipt on acceptance.
inline constexpr std::size_t kHeldReceiptsReleased = 500;
inline constexpr std::string_view kBlockedCallRefusal = "You blocked this contact. Unblock them to call them.";

// Into `batch`: the receipts of the contact's shown received messages (the
// newest 500, in display order), each sealed under the epoch its message came
// in; the note that a session start is owed when no live session runs; and the
// contact's session step. Nothing when the contact has no conversation.
void queue_held_receipts(StoreBatch& batch, const corvane::Identity& me, const OwnStanding& own,
                         SessionServices& services, const std::string& contact_id, std::uint64_t now_ms);

// Accepts (and unblocks) the contact; a request also gets its held receipts
// and session step, in the same save. Publishes the contact's view and
// answers it. NotFound "contact"; StoreFailed when the save failed, and then
// nothing changed.
[[nodiscard]] asio::awaitable<std::expected<ContactView, EngineError>> accept_contact_core(Engine& engine,
                                                                                           std::string contact_id);

// For a contact already accepted in an earlier save: queues its held receipts
// and session step and saves, publishes its view and wakes the outbound pass.
// Nothing without an identity or a conversation. A failed save is logged and
// answered as StoreFailed, so the caller can tell the user.
[[nodiscard]] asio::awaitable<std::expected<void, EngineError>> release_held_messages(Engine& engine,
                                                                                     std::string contact_id);

// The contact exists and is not blocked; a request is accepted first.
[[nodiscard]] asio::awaitable<std::expected<void, EngineError>> ensure_contact_callable(Engine& engine,
                                                                                       std::string contact_id);

}  // namespace qen::engine
