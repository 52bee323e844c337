/*
 * Adds a contact from a link and decides whether the offered keys may be trusted against those
 * already known. add_contact_from_code parses the link, lets judge_signed_keys look at a signed
 * statement and then has check_key_conflict name the contact to update. All changes gather in one
 * batch, so a refusal before the save leaves the store as it was. Events, held receipts and the
 * outbound wakeup follow once the save has worked and the lock is free. Two further functions
 * accept known contacts without a link, one of them for members of active teams.
 */
#include "qen/engine/engine/contacts/add_contact.hpp"

#include <fmt/format.h>
#include <optional>
#include <utility>

#include "corvane/clock.hpp"
#include "corvane/crypto.hpp"
#include "qen/engine/common/contact_rules.hpp"
#include "qen/engine/contacts/contact_link_reader.hpp"
#include "qen/engine/contacts/key_blocks.hpp"
#include "qen/engine/engine/contacts/accept.hpp"
#include "qen/engine/engine/contacts/contact_codes.hpp"
#include "qen/engine/engine/contacts/statements.hpp"
#include "qen/engine/engine/engine.hpp"
#include "qen/engine/engine/identity_guard.hpp"
#include "qen/engine/engine/inbound/intake.hpp"
#include "qen/engine/engine/outbound/send.hpp"
#include "qen/engine/engine/v3/session.hpp"
#include "qen/engine/frames.hpp"
#include "qen/engine/mailbox/bundle_gate.hpp"
#include "qen/proto/identity.hpp"
#include "engine/refusal.hpp"

namespace qen::engine {
namespace {

using qen::proto::OfferedKeys;

// The binding of a code is recorded as coming from a code, not the server.
constexpr std::uint8_t kBindingFromCode = 0;
// The result of record_pq_binding that leads to a notice for the user; the contact is added all
// the same.
constexpr int kBindingConflicts = 3;

bool same_bytes(corvane::ByteView a, corvane::ByteView b) {
  // Sizes are compared first, so the constant-time comparison gets inputs of equal length.
  return a.size() == b.size() && corvane::bytes_equal_ct(a, b);
}

// Another contact (not the one with the offered signing key) holds the offered exchange key.
bool exchange_key_taken(const State& state, const PublicIdentity& offered) {
  for (const StoredContact& c : state.contacts) {
    // A contact with the offered signing key is the same contact, so sharing its exchange key is
    // no clash.
    if (same_bytes(c.identity.signing_public, offered.signing_public)) continue;
    if (same_bytes(c.identity.exchange_public, offered.exchange_public)) return true;
  }
  return false;
}

// Set when an existing contact was given new keys; the caller then wakes the outbound side.
struct SignedOutcome {
  bool rekeyed = false;
};

// The offered statement against what this PC knows; a refusal ends the add.
std::expected<SignedOutcome, EngineError> judge_signed_keys(StoreBatch& batch, const corvane::Identity& me,
                                                            const OwnStanding& own, SessionServices& services,
                                                            const PublicIdentity& offered,
                                                            const corvane::Bytes& statement, bool replacing,
                                                            std::uint64_t now_ms) {
  if (statement.empty()) return std::unexpected(refusal(add_text::kBadSignature));
  const StoredContact* found = find_contact_by_signing_key(batch.state, offered.signing_public);
  // An empty block stands for a signing key that no contact has.
  const corvane::Bytes known_block = found ? join_key_block(found->identity) : corvane::Bytes{};
  const auto verdict =
      qen::proto::classify_offered_keys(join_key_block(offered), statement, qen::proto::key_block_of(me), known_block,
                                        found && found->proto.signed_, exchange_key_taken(batch.state, offered));
  switch (verdict.verdict) {
    // These verdicts change nothing here; check_key_conflict finds or creates the contact
    // afterwards.
    case OfferedKeys::NewSigned:
    case OfferedKeys::NewUnsigned:
    case OfferedKeys::Known:
      return SignedOutcome{};
    case OfferedKeys::Unusable:
    case OfferedKeys::BadStatement:
      return std::unexpected(refusal(add_text::kBadSignature));
    case OfferedKeys::OurSigningKey:
      return std::unexpected(refusal(add_text::kOwnLink));
    case OfferedKeys::Refused:
      return std::unexpected(refusal(refusal_text::kKeyReused));
    case OfferedKeys::Changed:
      return std::unexpected(refusal(add_text::kMismatch));
    // Changed keys with a statement may replace the old ones, but only if the caller asked for it.
    // The first try ends in kReplaceable; a second call with replacing set gets through to the
    // rekeying.
    case OfferedKeys::ChangedNowSigned: {
      if (!replacing) return std::unexpected(refusal(add_text::kReplaceable));
      // Copied because found leads into the batch that rekey_contact changes.
      const std::string contact_id = found->id;
      auto rekeyed =
          rekey_contact(batch, me, own, services, contact_id, offered, statement, verdict.caps, now_ms);
      if (!rekeyed) return std::unexpected(std::move(rekeyed.error()));
      return SignedOutcome{true};
    }
  }
  // Each case above returns, so this is reached only by a value outside them, which is refused.
  return std::unexpected(refusal(add_text::kBadSignature));
}

}  // namespace

// Looks for a different signing key that leads to the same display id, ours or a contact's. For
// contacts both the stored id and one computed afresh from the keys are compared, so a clash shows
// even where the two differ.
bool find_id_clash(const State& state, const corvane::Identity& me, const PublicIdentity& offered) {
  const std::string offered_id = compute_display_id(offered);
  if (offered_id == me.display_id && !same_bytes(offered.signing_public, me.signing_public.view())) return true;
  for (const StoredContact& c : state.contacts) {
    if (same_bytes(c.identity.signing_public, offered.signing_public)) continue;
    if (c.display_id == offered_id || compute_display_id(c.identity) == offered_id) return true;
  }
  return false;
}

// Returns the id of the contact to use. Our own signing key is refused. A known one must come with
// the same exchange and pq keys, and then its contact is returned unchanged; a single differing
// key is a mismatch. An unknown one goes on to check_new_contact_keys.
std::expected<std::string, EngineError> check_key_conflict(State& state, const corvane::Identity& me,
                                                           SessionServices& services, const PublicIdentity& offered,
                                                           std::string name, bool from_team, std::uint64_t now_ms) {
  if (same_bytes(offered.signing_public, me.signing_public.view())) return std::unexpected(refusal(add_text::kOwnId));
  if (const StoredContact* known = find_contact_by_signing_key(state, offered.signing_public)) {
    if (same_bytes(known->identity.exchange_public, offered.exchange_public) &&
        same_bytes(known->identity.pq_public, offered.pq_public))
      return known->id;
    return std::unexpected(refusal(add_text::kMismatch));
  }
  return check_new_contact_keys(state, me, services, offered, std::move(name), false, from_team, now_ms);
}

// True only if the flag was changed. Unlike adding by code, this leaves a blocked contact blocked.
// The caller has to save the state.
bool accept_contact_quietly(State& state, std::string_view contact_id) {
  const StoredContact* seen = find_contact(std::as_const(state), contact_id);
  if (!seen || seen->accepted || seen->blocked) return false;
  StoredContact& c = *find_contact_for_change(state, contact_id);
  c.accepted = true;
  // A contact that was created automatically counts as coming from a team from now on.
  if (c.auto_created) {
    c.auto_created = false;
    c.from_team = true;
  }
  return true;
}

// Accepts the contact if at least one active team lists its signing key, given as lowercase hex.
// An unset lists_member callback means no.
bool accept_if_team_member(State& state, std::string_view contact_id, const TeamListsMember& lists_member) {
  const StoredContact* c = find_contact(std::as_const(state), contact_id);
  if (!c || c->accepted || c->blocked || !lists_member) return false;
  const std::string hex = corvane::to_hex_lower(c->identity.signing_public);
  for (const Team& team : state.teams) {
    if (team.state != TeamState::Active) continue;
    if (lists_member(team, hex)) return accept_contact_quietly(state, contact_id);
  }
  return false;
}

asio::awaitable<std::expected<ContactView, EngineError>> add_contact_from_code(Engine& engine, std::string link_text,
                                                                               std::string name, bool replacing) {
  auto me = co_await require_identity(engine);
  if (!me) co_return std::unexpected(std::move(me.error()));
  auto link = parse_contact_link(link_text);
  if (!link) co_return std::unexpected(EngineError(std::move(link.error())));
  const PublicIdentity& offered = link->identity;
  // Checked before the store is locked, and with the link wording; check_key_conflict would answer
  // the same case with kOwnId.
  if (same_bytes(offered.signing_public, me->signing_public.view()))
    co_return std::unexpected(refusal(add_text::kOwnLink));
  const std::string cleaned = clean_display_text(name);
  const std::uint64_t now = corvane::now_ms();
  SessionServices& services = *engine.neighbours.sessions;

  auto store = co_await engine.store.lock();
  StoreBatch batch = store->batch();
  const OwnStanding own = own_standing(batch.state);
  bool wake = false;
  // Without the bit, a statement of the code is not looked at at all.
  const bool use_statement = link->statement && has_caps(batch.state.proofs.own_caps, caps::kSignedStatements);
  // Must come before check_key_conflict, which refuses changed keys of a known contact. A rekey
  // puts the new keys into the batch first, so that check then finds them equal and returns the
  // existing contact.
  if (use_statement) {
    auto judged = judge_signed_keys(batch, *me, own, services, offered, *link->statement, replacing, now);
    if (!judged) co_return std::unexpected(std::move(judged.error()));
    wake = judged->rekeyed;
  }
  auto contact_id = check_key_conflict(batch.state, *me, services, offered, cleaned, false, now);
  if (!contact_id) co_return std::unexpected(std::move(contact_id.error()));

  // The result is dropped on purpose: a statement that is not adopted does not stop the add.
  if (use_statement) (void)adopt_signed_statement(batch, own, *me, *contact_id, join_key_block(offered), *link->statement);
  std::optional<std::string_view> notice;
  if (link->binding && !link->binding->empty() &&
      inbound::record_pq_binding(batch.state, own, *contact_id, *link->binding, kBindingFromCode) == kBindingConflicts)
    notice = add_text::kBindingConflict;
  StoredContact& contact = *find_contact_for_change(batch.state, *contact_id);
  // Read before the flags change; it decides whether held receipts are released after the save.
  const bool was_request = !contact.accepted && !contact.blocked;
  // An empty name keeps the one the contact already has.
  if (!cleaned.empty()) contact.name = cleaned;
  contact.auto_created = false;
  contact.from_team = false;
  contact.accepted = true;
  contact.blocked = false;  // adding a blocked contact's code again unblocks it
  contact.added_by_user = true;
  if (StoredConversation* conv = conversation_of_contact_for_change(batch.state, *contact_id)) conv->listed = true;
  if (advance_session(batch, *me, own, services, *contact_id, false, false, now)) wake = true;
  // Built from the batch, which is moved away by the save in the next step.
  ContactView view = build_contact_view(batch.state, *find_contact(std::as_const(batch.state), *contact_id));
  if (auto saved = save_state(*store, std::move(batch)); !saved) co_return std::unexpected(EngineError(saved.error()));
  // release_held_messages takes this lock itself, so it must be free before that call.
  store.unlock();

  if (notice) engine.events.publish(NoticeEvent{fmt::format("{}: {}.", view.name, *notice)});
  // The contact is already saved, so a failure to store its receipts does not fail the add.
  if (was_request) (void)co_await release_held_messages(engine, *contact_id);
  if (wake) engine.outbound_wakeup().notify_one();
  engine.events.publish(ContactEvent{contact_view_json(view)});
  co_return view;
}

}  // namespace qen::engine
