/*
 * Turns the successor named in a retired contact's record into an accepted contact. The stored key
 * block and statement are verified before the contact is found or made, and the changes are saved
 * in one batch under the store lock. The event goes out only after that save, with the lock
 * released.
 */
#include <utility>

#include "corvane/clock.hpp"
#include "qen/engine/common/contact_rules.hpp"
#include "qen/engine/common/engine_event.hpp"
#include "qen/engine/contacts/contact_view.hpp"
#include "qen/engine/engine/contacts/add_contact.hpp"
#include "qen/engine/engine/contacts/statements.hpp"
#include "qen/engine/engine/engine.hpp"
#include "qen/engine/engine/identity_guard.hpp"
#include "qen/engine/engine/lifecycle/retire.hpp"
#include "qen/engine/frames.hpp"
#include "qen/engine/mailbox/bundle_gate.hpp"
#include "qen/engine/teams/member_keys.hpp"
#include "qen/proto/identity.hpp"
#include "engine/refusal.hpp"

namespace qen::engine {
asio::awaitable<std::expected<ContactView, EngineError>> add_successor(Engine& engine, std::string contact_id,
                                                                      std::string name) {
  auto me = co_await require_identity(engine);
  if (!me) co_return std::unexpected(std::move(me.error()));
  const std::uint64_t now = corvane::now_ms();
  const std::string cleaned = clean_display_text(name);
  SessionServices& services = *engine.neighbours.sessions;

  auto store = co_await engine.store.lock();
  StoreBatch batch = store->batch();
  const StoredContact* retired = find_contact(std::as_const(batch.state), contact_id);
  if (!retired) co_return std::unexpected(EngineError::not_found("contact"));
  // A retirement may name no successor; its key block is then empty and there is nothing to add.
  if (!retired->proto.retired || retired->proto.retired->successor_blob.empty())
    co_return std::unexpected(refusal(retire_text::kNoSuccessorNamed));
  // These are copies because adding a contact may move the list that the retired pointer leads
  // into.
  const corvane::Bytes block = retired->proto.retired->successor_blob;
  const corvane::Bytes statement = retired->proto.retired->successor_statement;
  const std::string retired_name = retired->name;
  const std::string retired_display_id = retired->display_id;

  auto parts = parse_key_block(block);
  if (!parts) co_return std::unexpected(EngineError::other(std::string(key_block_fault_text(parts.error()))));
  if (!proto::verify_identity_statement(block, statement))
    co_return std::unexpected(refusal(add_text::kBadSignature));
  const PublicIdentity keys = public_identity_of(*parts);
  // Asked before check_key_conflict, because after it the successor is found in either case and a
  // new contact couldn't be told from an old one.
  const bool known_before = find_contact_by_signing_key(batch.state, keys.signing_public) != nullptr;

  auto successor_id = check_key_conflict(batch.state, *me, services, keys, cleaned, false, now);
  if (!successor_id) co_return std::unexpected(std::move(successor_id.error()));
  const OwnStanding own = own_standing(batch.state);
  (void)adopt_signed_statement(batch, own, *me, *successor_id, block, statement);

  StoredContact& successor = *find_contact_for_change(batch.state, *successor_id);
  if (!known_before) {
    // Without a usable name the old one is reused: "Office" gives "Office (new)". A contact that
    // was known before skips this block and isn't linked to the retired one.
    if (cleaned.empty()) successor.name = retired_name + " (new)";
    successor.added_by_user = false;
    successor.proto.successor_of = retired_display_id;
  }
  // Set for a known contact as well, since asking to add the successor accepts it.
  successor.accepted = true;
  // Built before the batch is moved into the save, which leaves nothing here to read from.
  ContactView view = build_contact_view(batch.state, *find_contact(std::as_const(batch.state), *successor_id));
  if (auto saved = save_state(*store, std::move(batch)); !saved) co_return std::unexpected(EngineError(saved.error()));
  // Released first so that whoever reacts to the event doesn't have to wait for the store.
  store.unlock();

  engine.events.publish(ContactEvent{contact_view_json(view)});
  co_return view;
}

}  // namespace qen::engine
