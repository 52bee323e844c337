#include "store/message_rows.hpp"

#include <string>

#include "qen/engine/store/sealed.hpp"
#include "qen/engine/store/store.hpp"

namespace qen::engine {

MessageColumns message_columns(const StoredMessage& m) {
  MessageColumns c;
  c.id = m.message_id;
  c.conv = m.conversation_id;
  if (c.conv.starts_with("ch:")) {
    // Channel order is the same on every member's computer: the message's order
    // number, then its time, then its id.
    c.o1 = static_cast<std::int64_t>(m.order);
    c.o2 = static_cast<std::int64_t>(m.timestamp_ms);
    c.o3 = c.id;
  }
  c.copy_of = m.copy_of;
  c.hidden = is_hidden_message(m);
  c.pending = m.outgoing && m.status == MessageStatus::Sending && m.wire.has_value();
  return c;
}

std::expected<SealedMessageUpsert, StoreError> seal_message_row(corvane::ByteView key, const StoredMessage& m) {
  auto body = serialize_stored_message_json(m);
  if (!body) return std::unexpected(StoreError::damaged(body.error().text()));
  auto sealed = seal_stored_value(key, message_row_label(m.message_id), body->view());
  if (!sealed) return std::unexpected(sealed.error());
  return SealedMessageUpsert{message_columns(m), std::move(*sealed)};
}

std::expected<StoredMessage, StoreError> decode_message_row(corvane::ByteView key, std::string_view id,
                                                            corvane::ByteView sealed) {
  auto plain = open_stored_value(key, message_row_label(id), sealed);
  if (!plain) return std::unexpected(plain.error());
  auto m = deserialize_stored_message(plain->view());
  if (!m) return std::unexpected(StoreError::damaged(m.error().text()));
  return std::move(*m);
}

std::vector<StoredMessage> decode_readable_rows(corvane::ByteView key, const std::vector<SealedRow>& rows) {
  std::vector<StoredMessage> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    auto m = decode_message_row(key, row.id, row.body);
    if (!m) {
      log_store_warning("a stored message could not be read: ", m.error());
      continue;
    }
    out.push_back(std::move(*m));
  }
  return out;
}

std::expected<bool, StoreError> externalize_attachment(const std::filesystem::path& profile, corvane::ByteView key,
                                                       StoredMessage& m, FileJournal& journal) {
  if (!m.attachment || m.attachment->data.size() < kAttachmentFileThreshold) return false;
  const std::string_view id = m.message_id;
  if (!is_sealed_file_name(id)) return false;
  if (auto kept = journal.set_aside(id); !kept) return std::unexpected(kept.error());
  auto& data = m.attachment->data;
  if (auto written = write_sealed_file(profile, key, id, data); !written) return std::unexpected(written.error());
  corvane::secure_wipe(data.data(), data.size());
  data.clear();
  m.attachment->downloaded = true;
  return true;
}

}  // namespace qen::engine
