/*
 * Builds contact codes and safety numbers from identity keys, and swaps a contact's stored keys
 * and session for new ones. The code writers form a ladder: the identity variant builds proofs and
 * hands their statement to the signed variant, which falls back to the plain one when the
 * statement has the wrong length. The safety number is hybrid or classic depending on the
 * capability bits of both sides, or is reported as waiting when a needed hash is not there. The
 * rekey edits a batch owned by its caller and does not call save_state itself, so the caller
 * decides when the change reaches the store.
 */
#include "qen/engine/engine/contacts/contact_codes.hpp"

#include <algorithm>
#include <set>
#include <vector>

#include "corvane/crypto.hpp"
#include "qen/engine/common/contact_rules.hpp"
#include "qen/engine/contacts/contact_links.hpp"
#include "qen/engine/contacts/key_blocks.hpp"
#include "qen/engine/contacts/proofs.hpp"
#include "qen/engine/engine/engine.hpp"
#include "qen/engine/engine/inbound/intake.hpp"
#include "qen/engine/engine/v3/session.hpp"
#include "qen/engine/store/folders.hpp"
#include "qen/proto/identity.hpp"

namespace qen::engine {
namespace {

// A stored hash of another length, zero included, counts as not there and makes the safety number
// Waiting.
constexpr std::size_t kDsaHashBytes = 32;

// A post-quantum key with the ML-DSA hash that binds it, as the hybrid number hashes it.
corvane::Bytes pq_with_hash(corvane::ByteView pq_public, corvane::ByteView dsa_hash) {
  // Key first, hash second, with no length between them. The caller has already checked that the
  // hash is 32 bytes, so the boundary is fixed from the end: a key of 1184 bytes gives 1216 bytes.
  // Changing the order would change every hybrid number.
  corvane::Bytes out(pq_public.begin(), pq_public.end());
  out.insert(out.end(), dsa_hash.begin(), dsa_hash.end());
  return out;
}

// Bridges the fixed 32-byte arrays of the key derivation to the SecretBytes values that the
// conversation's key fields are assigned from.
corvane::SecretBytes secret_of(const corvane::SecretArray<32>& key) { return corvane::SecretBytes(key.view()); }

}  // namespace

// The two empty arguments stand where the statement and the binding go, so the link is given
// nothing but the keys.
std::string format_contact_code(const PublicIdentity& keys) { return write_contact_link(keys, {}, {}); }

std::string format_signed_contact_code(const PublicIdentity& keys, corvane::ByteView statement) {
  // A statement of the wrong length, an empty one included, is dropped without an error: the
  // caller still gets a code, but one with no statement in it.
  if (statement.size() != kLinkStatementBytes) return format_contact_code(keys);
  return write_contact_link(keys, statement, {});
}

// The proofs are built afresh from the key set and not read from a store's state, so this also
// works for an identity the running engine does not use.
std::string format_identity_contact_code(const corvane::Identity& identity, std::uint32_t bits) {
  const IdentityRecord record = identity_record_of(identity);
  // Not yet published: a waiting identity's code must not promise protocol v4 to anyone.
  const IdentityProofs proofs = build_identity_proofs(&record, bits, false);
  const PublicIdentity keys = my_public_identity(identity);
  if (!proofs.statement.empty()) return format_signed_contact_code(keys, proofs.statement);
  return format_contact_code(keys);
}

// There are three outcomes: an error if the store cannot be opened, an empty optional if the
// folder is no identity folder or its store has no identity, and otherwise the display id paired
// with the contact code.
std::expected<std::optional<std::pair<std::string, std::string>>, StoreError> read_waiting_identity(
    const Engine& engine, const std::filesystem::path& folder, KeyProtector& protector) {
  using Found = std::optional<std::pair<std::string, std::string>>;
  if (!is_identity_folder(folder)) return Found();
  auto store = open_store(folder, protector);
  if (!store) return std::unexpected(store.error());
  const auto& identity = store->state().identity;
  if (!identity) return Found();
  const corvane::Identity keys = key_set_of(*identity);
  // The capability bits come from the running engine, while the keys and the display id come from
  // the store just opened in the other folder.
  return Found(std::pair(identity->display_id, format_identity_contact_code(keys, engine.announced_caps)));
}

// The result depends on the stored state as well as the keys, so it can change for the same
// contact when capability bits, v4_on or a hash change. Callers must look at the kind before they
// use the number, which is empty for Waiting.
SafetyNumber compute_contact_safety_number(const State& state, const corvane::Identity& me,
                                           const StoredContact& contact) {
  const std::uint32_t own = state.proofs.own_caps;
  const std::uint32_t theirs = contact.caps;
  const PublicIdentity& c = contact.identity;
  // Hybrid needs both capabilities on both sides and v4_on here. The AND keeps only shared bits: 6
  // & 3 is 2, so a bit set on one side alone does not pass. runs_v4_with in contact_standing.cpp
  // repeats this condition, and the two must change together.
  const bool hybrid = has_caps(own, caps::kSessionV3) && has_caps(theirs, caps::kSessionV3) && state.proofs.v4_on &&
                      has_caps(own & theirs, caps::kBundleFetch);
  if (hybrid) {
    const corvane::ByteView own_hash = state.proofs.dsa_hash;
    const corvane::ByteView their_hash = contact.proto.v4.dsa_hash;
    // A missing hash does not fall back to the classic number, because that would leave the hash
    // out without the caller knowing.
    if (own_hash.size() != kDsaHashBytes || their_hash.size() != kDsaHashBytes) {
      return SafetyNumber{SafetyNumberKind::Waiting, std::nullopt};
    }
    const corvane::Bytes own_pq = pq_with_hash(me.pq_public.view(), own_hash);
    const corvane::Bytes their_pq = pq_with_hash(c.pq_public, their_hash);
    return SafetyNumber{SafetyNumberKind::Hybrid,
                        qen::proto::compute_safety_number(me.signing_public.view(), me.exchange_public.view(), own_pq,
                                                          c.signing_public, c.exchange_public, their_pq)};
  }
  // The post-quantum keys go in bare here, without the hashes, so a contact that moves from
  // classic to hybrid gets a different number to compare.
  return SafetyNumber{SafetyNumberKind::Classic,
                      qen::proto::compute_safety_number(me.signing_public.view(), me.exchange_public.view(),
                                                        me.pq_public.view(), c.signing_public, c.exchange_public,
                                                        c.pq_public)};
}

// Everything that can be refused is tested before the first write to batch.state, so an error
// leaves the contact and its conversation as they were. Keep new checks above the first write. The
// statement is stored as given and marks the contact as signed, so checking it is up to the
// caller.
std::expected<void, EngineError> rekey_contact(StoreBatch& batch, const corvane::Identity& me, const OwnStanding& own,
                                               SessionServices& services, const std::string& contact_id,
                                               const PublicIdentity& keys, corvane::ByteView statement,
                                               std::uint32_t caps, std::uint64_t now_ms) {
  const State& state = batch.state;
  if (services.has_id_clash(state, me, keys)) return std::unexpected(EngineError::other(std::string(kIdClashRefusal)));
  const corvane::ByteView offered_exchange = keys.exchange_public;
  // The session keys are derived from our exchange pair and the offered key alone, so two contacts
  // with one exchange key would feed the same inputs to two conversations. The contact being
  // rekeyed is left out of the search, which lets it keep its exchange key while its other keys
  // change.
  const bool reused = corvane::bytes_equal_ct(offered_exchange, me.exchange_public.view()) ||
                      std::any_of(state.contacts.begin(), state.contacts.end(), [&](const StoredContact& other) {
                        return other.id != contact_id &&
                               corvane::bytes_equal_ct(offered_exchange, other.identity.exchange_public);
                      });
  if (reused) return std::unexpected(EngineError::other(std::string(kReusedKeyRefusal)));
  auto session_keys = derive_session_keys_v3(me.exchange_private.view(), me.exchange_public.view(), offered_exchange);
  if (!session_keys) return std::unexpected(std::move(session_keys.error()));
  // The lookups for change further down are dereferenced without a test and rely on these two
  // checks.
  if (!find_conversation_of_contact(state, contact_id)) return std::unexpected(EngineError::not_found("conversation"));
  if (!find_contact(state, contact_id)) return std::unexpected(EngineError::not_found("contact"));

  StoredContact& contact = *find_contact_for_change(batch.state, contact_id);
  const std::string display_id = compute_display_id(keys);
  // A name that equals the old display id is only a default and follows the new id; any other name
  // stays. The comparison has to come before display_id is overwritten.
  if (contact.name == contact.display_id) contact.name = display_id;
  contact.display_id = display_id;
  contact.identity = keys;
  contact.caps = caps;
  contact.proto.signed_ = true;
  contact.proto.signed_conflict = false;
  contact.proto.statement.assign(statement.begin(), statement.end());
  contact.proto.sends_sealed = false;
  contact.supports_reset = false;
  // The mark was given to the old keys, so the user has to confirm the new ones again.
  contact.verified = false;

  StoredConversation& conv = *conversation_of_contact_for_change(batch.state, contact_id);
  const std::string conversation_id = conv.id;
  inbound::clear_parked(batch, conversation_id);
  // Keys, counters and epoch are replaced as one set. A counter left over from the old chains
  // would not fit the new ones, which start at zero.
  conv.root_key = secret_of(session_keys->root_key);
  conv.sending_chain = secret_of(session_keys->sending_chain);
  conv.receiving_chain = secret_of(session_keys->receiving_chain);
  conv.broken_since_ms = 0;
  conv.last_reset_sent_ms = 0;
  conv.send_counter = 0;
  conv.recv_counter = 0;
  conv.epoch = 0;
  conv.bad_since_good = 0;
  conv.epoch_mine = false;
  conv.recent_opened.clear();
  conv.prev.reset();
  // The v3 fields must be reset before advance_session runs below, since it works on this same
  // batch.
  conv.v3.state = corvane::SecretBytes();
  conv.v3.parked = 0;
  conv.v3.failed = 0;
  conv.v3.ever_opened = false;
  conv.v3.sent_any = false;
  conv.v3.lost = false;
  conv.v3.confirmed_once = false;
  conv.v3.reseal_all = true;

  // Control rows sealed for the old keys would never open at the contact.
  if (auto rows = batch.load_conversation_messages(conversation_id)) {
    for (const StoredMessage& m : *rows) {
      // All conditions must hold: an outgoing row, still being sent, already sealed, with no
      // payload kept and a control mark. A row that still has its payload is left in place. If the
      // rows cannot be read, this clean-up is skipped and the rekey still succeeds.
      if (m.outgoing && m.status == MessageStatus::Sending && m.wire && m.payload.empty() &&
          m.copy_of.starts_with("ctl:")) {
        batch.queue_message_delete(m.message_id);
      }
    }
  }
  // Tests the capabilities passed in with the new keys, not the contact's former ones. Without
  // kSessionV3 on both sides the conversation stays with the chains set above.
  if (has_caps(batch.state.proofs.own_caps, caps::kSessionV3) && has_caps(caps, caps::kSessionV3)) {
    advance_session(batch, me, own, services, contact_id, true, false, now_ms);
  }
  return {};
}

}  // namespace qen::engine
