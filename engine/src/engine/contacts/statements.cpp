/*
 * Checks a contact's signed statement against the keys on record and writes the result to that
 * contact in the batch. Changed keys mark a conflict and drop the wire form of rows still being
 * sent; known signed keys store the statement and clear the conflict. Saving the batch is left to
 * the caller.
 */
#include "qen/engine/engine/contacts/statements.hpp"

#include "qen/engine/common/contact_rules.hpp"
#include "qen/proto/identity.hpp"

namespace qen::engine {

AdoptResult adopt_signed_statement(StoreBatch& batch, const OwnStanding& own, const corvane::Identity& me,
                                   const std::string& contact_id, const std::optional<corvane::Bytes>& offered_block,
                                   corvane::ByteView statement) {
  if (statement.empty() || !has_caps(own.announced, 0x2)) return {};
  const StoredContact* found = find_contact(std::as_const(batch.state), contact_id);
  if (!found) return {};
  const corvane::Bytes known = join_key_block(found->identity);
  // Without an offered block the keys on record stand in for it, so a statement can arrive alone.
  const corvane::Bytes offered = offered_block ? *offered_block : known;
  const corvane::Bytes ours = qen::proto::key_block_of(me);
  const auto verdict =
      qen::proto::classify_offered_keys(offered, statement, ours, known, found->proto.signed_, /*strict=*/false);
  StoredContact& contact = *find_contact_for_change(batch.state, contact_id);
  if (verdict.verdict == qen::proto::OfferedKeys::ChangedNowSigned) {
    // A conflict already marked counts as no change, so the rows are not worked through twice.
    if (contact.proto.signed_conflict) return {};
    contact.proto.signed_conflict = true;
    if (const StoredConversation* conv = find_conversation_of_contact(batch.state, contact_id)) {
      auto rows = batch.load_conversation_messages(conv->id);
      if (rows) {
        for (auto& m : *rows) {
          if (!m.outgoing || m.status != MessageStatus::Sending || !m.wire || m.payload.empty()) continue;
          // These rows are deleted. The others lose wire but keep their payload, which is why rows
          // with an empty payload were passed over.
          if (m.copy_of.starts_with("ctl:")) {
            batch.queue_message_delete(m.message_id);
          } else {
            m.wire.reset();
            batch.queue_message(std::move(m));
          }
        }
      }
    }
    return {2, 0};
  }
  if (verdict.verdict == qen::proto::OfferedKeys::Known && verdict.is_signed) {
    // Taken before the merge, which would hide it: 0b110 offered against 0b010 held gives 0b100.
    const std::uint32_t gained = verdict.caps & ~contact.caps;
    contact.caps |= verdict.caps;
    // Read before the flag is cleared, since the end of a conflict is what sets reseal_all.
    const bool had_conflict = contact.proto.signed_conflict;
    contact.proto.signed_ = true;
    contact.proto.signed_conflict = false;
    contact.proto.statement.assign(statement.begin(), statement.end());
    if (had_conflict) {
      if (StoredConversation* conv = conversation_of_contact_for_change(batch.state, contact_id)) {
        conv->v3.reseal_all = true;
      }
    }
    return {1, gained};
  }
  return {};
}

}  // namespace qen::engine
