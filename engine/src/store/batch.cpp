// The Store handle, the batch and the reads that merge its pending list over
// the stored rows.
#include <algorithm>
#include <utility>

#include "qen/engine/store/sealed.hpp"
#include "qen/engine/store/store.hpp"
#include "store/access.hpp"
#include "store/message_rows.hpp"

namespace qen::engine {

Store::Store(std::unique_ptr<StoreCore> core, State state) : core_(std::move(core)), state_(std::move(state)) {}
// The move members and the destructor are defaulted in this source file because destroying a
// unique_ptr<StoreCore> needs the complete type. A moved-from Store holds a null core_, so
// folder() and part_digests() must not be called on it.
Store::Store(Store&&) noexcept = default;
Store& Store::operator=(Store&&) noexcept = default;
Store::~Store() = default;

const std::filesystem::path& Store::folder() const noexcept { return core_->folder(); }
// Constness does not pass through the unique_ptr, so as_const is what selects the const overload
// here.
const PartDigests& Store::part_digests() const noexcept { return std::as_const(*core_).part_digests(); }

StoreBatch Store::batch() { return StoreBatch(*this); }

SealedFileAccess sealed_file_access(Store& store) {
  return {store.folder(), corvane::SecretBytes(StoreAccess::core(store).key())};
}

void replace_identity_proofs(Store& store, IdentityProofs proofs) { StoreAccess::state(store).proofs = std::move(proofs); }

// An unknown team id changes nothing, and the given counts are dropped without an error.
void replace_team_unread(Store& store, std::string_view team_id, std::map<std::string, std::uint32_t> unread) {
  if (Team* team = find_team(StoreAccess::state(store), team_id)) team->unread = std::move(unread);
}

bool is_hidden_message(const StoredMessage& m) {
  return !m.copy_of.empty() || (m.wire && m.wire->kind == "qen_session");
}

// ---- reads on the store itself

std::expected<std::optional<StoredMessage>, StoreError> load_message_row(Store& store, std::string_view id) {
  // Three outcomes: an error when the read or the decoding fails, an empty optional when no row
  // has the id, or the message. Changes queued in a batch are not seen here;
  // StoreBatch::find_message looks at those first.
  StoreCore& core = StoreAccess::core(store);
  auto body = core.read_message_body(id);
  if (!body) return std::unexpected(body.error());
  if (!*body) return std::optional<StoredMessage>();
  auto m = decode_message_row(core.key(), id, **body);
  if (!m) return std::unexpected(m.error());
  return std::optional<StoredMessage>(std::move(*m));
}

std::expected<std::vector<StoredMessage>, StoreError> load_pending_messages(Store& store) {
  StoreCore& core = StoreAccess::core(store);
  auto rows = core.select_messages(MessageQuery::Pending);
  if (!rows) return std::unexpected(rows.error());
  return decode_readable_rows(core.key(), *rows);
}

std::expected<MessagePage, StoreError> load_message_page(Store& store, std::string_view conv,
                                                        const std::optional<PageCursor>& before, std::size_t limit) {
  StoreCore& core = StoreAccess::core(store);
  auto rows = core.select_page(conv, before, limit);
  if (!rows) return std::unexpected(rows.error());
  MessagePage page;
  page.messages.reserve(rows->size());
  for (const auto& r : *rows) {
    auto m = decode_message_row(core.key(), r.row.id, r.row.body);
    if (!m) {
      // One unreadable row is logged and left out, so it cannot block the rest of the
      // conversation.
      log_store_warning("a stored message could not be read: ", m.error());
      continue;
    }
    page.messages.push_back(std::move(*m));
  }
  // Fullness is judged by the rows read, not the messages decoded. With limit 50, 50 rows and 2
  // unreadable ones, the page carries 48 messages and still gets a cursor, taken from the last
  // row. An exactly full last page also gets one, and the call after it returns an empty page. The
  // limit test keeps back() off an empty vector when limit is 0.
  if (limit > 0 && rows->size() == limit) page.next = rows->back().at;
  return page;
}

std::expected<std::optional<PageCursor>, StoreError> load_page_cursor(Store& store, std::string_view id) {
  return StoreAccess::core(store).select_cursor(id);
}

// A failed read, a value that does not open and a missing row all come back as nullopt.
std::optional<corvane::Bytes> read_my_bundle_blob(Store& store) {
  auto value = StoreAccess::core(store).read_blob_row(kMyBundleBlobKey);
  if (!value || !*value) return std::nullopt;
  return corvane::Bytes((*value)->begin(), (*value)->end());
}

// ---- the batch

namespace {

const StoredMessage* queued_upsert(const PendingChange& change) {
  const auto* up = std::get_if<MessageUpsert>(&change);
  return up ? &up->message : nullptr;
}

// Queued upserts of the conversation, oldest first: in place when the id is
// already listed, else appended.
void merge_conversation(std::vector<StoredMessage>& out, const std::vector<PendingChange>& pending,
                        std::string_view conv) {
  // Walking front to back lets the last queued version of an id win. Deletes are not applied here,
  // so callers filter with has_pending_delete afterwards.
  for (const auto& c : pending) {
    const StoredMessage* queued = queued_upsert(c);
    if (!queued || queued->conversation_id != conv) continue;
    auto same = std::find_if(out.begin(), out.end(),
                             [&](const StoredMessage& m) { return m.message_id == queued->message_id; });
    if (same != out.end()) {
      *same = *queued;
    } else {
      out.push_back(*queued);
    }
  }
}

}  // namespace

// The batch edits its own state from copy_state and keeps a bare pointer to the store, so the
// store must outlive the batch and stay at the same address.
StoreBatch::StoreBatch(Store& store) : state(copy_state(store.state(), false)), store_(&store) {}

// The queue functions only append. Order carries the meaning: for one id or key, the later entry
// overrides the earlier ones.
void StoreBatch::queue_message(StoredMessage m) { pending.push_back(MessageUpsert{std::move(m)}); }
void StoreBatch::queue_message_delete(std::string id) { pending.push_back(MessageDelete{std::move(id)}); }
void StoreBatch::queue_blob_put(std::string key, corvane::Bytes value) {
  pending.push_back(BlobPut{std::move(key), std::move(value)});
}
void StoreBatch::queue_blob_delete(std::string key) { pending.push_back(BlobDelete{std::move(key)}); }

// Takes the newest version of the message, edits that copy and queues it whole as another upsert.
// Nothing is queued when the id is unknown, deleted in this batch or unreadable.
void StoreBatch::queue_resealed_message(std::string_view id, WireCopy wire, std::uint64_t chain_index) {
  if (auto m = find_message(id)) {
    m->wire = std::move(wire);
    m->chain_index = static_cast<std::uint32_t>(chain_index);
    m->status = MessageStatus::Sending;
    queue_message(std::move(*m));
  }
}

// Differs from queue_resealed_message in leaving the status as it was.
void StoreBatch::queue_resealed_waiting_message(std::string_view id, WireCopy wire, std::uint64_t chain_index) {
  if (auto m = find_message(id)) {
    m->wire = std::move(wire);
    m->chain_index = static_cast<std::uint32_t>(chain_index);
    queue_message(std::move(*m));
  }
}

// False means that nothing was queued; find_message does not tell a missing message from an
// unreadable one.
bool StoreBatch::queue_message_mark(std::string_view id) {
  auto m = find_message(id);
  if (!m) return false;
  m->older_format = true;
  queue_message(std::move(*m));
  return true;
}

void StoreBatch::queue_delivered_mark(std::string_view id) {
  if (auto m = find_message(id)) {
    m->status = MessageStatus::Delivered;
    m->wire.reset();
    // Wiped before clear(), which only resets the size and would leave the bytes in memory.
    corvane::secure_wipe(m->payload.data(), m->payload.size());
    m->payload.clear();
    queue_message(std::move(*m));
  }
}

// The newest entry naming the id decides, hence the backward walk. Upsert A, delete A gives true;
// upsert A, delete A, upsert A gives false.
bool StoreBatch::has_pending_delete(std::string_view id) const {
  for (auto it = pending.rbegin(); it != pending.rend(); ++it) {
    if (const auto* del = std::get_if<MessageDelete>(&*it); del && del->id == id) return true;
    if (const auto* queued = queued_upsert(*it); queued && queued->message_id == id) return false;
  }
  return false;
}

// Uses the same newest-first walk, then falls back to the stored row. The result is a copy, so
// callers can edit it and queue it again even though push_back may move the queued entries.
std::optional<StoredMessage> StoreBatch::find_message(std::string_view id) {
  for (auto it = pending.rbegin(); it != pending.rend(); ++it) {
    if (const auto* del = std::get_if<MessageDelete>(&*it); del && del->id == id) return std::nullopt;
    if (const auto* queued = queued_upsert(*it); queued && queued->message_id == id) return *queued;
  }
  auto stored = load_message_row(*store_, id);
  if (!stored) {
    // A read failure is logged and then treated like a missing message.
    log_store_warning("a stored message could not be read: ", stored.error());
    return std::nullopt;
  }
  return std::move(*stored);
}

namespace {

std::expected<std::vector<StoredMessage>, StoreError> stored_rows(Store& store, MessageQuery query,
                                                                  std::string_view arg) {
  StoreCore& core = StoreAccess::core(store);
  auto rows = core.select_messages(query, arg);
  if (!rows) return std::unexpected(rows.error());
  return decode_readable_rows(core.key(), *rows);
}

}  // namespace

std::expected<std::vector<StoredMessage>, StoreError> StoreBatch::load_conversation_messages(std::string_view conv) {
  auto out = stored_rows(*store_, MessageQuery::Conversation, conv);
  if (!out) return out;
  merge_conversation(*out, pending, conv);
  // Deletes are filtered after the merge because their place in the queue counts. With A and B
  // stored and delete A, upsert C, upsert A queued, the result is the new A, B, C: the last entry
  // for A is an upsert.
  std::erase_if(*out, [&](const StoredMessage& m) { return has_pending_delete(m.message_id); });
  return out;
}

std::expected<bool, StoreError> StoreBatch::conversation_has_messages(std::string_view conv) {
  // A queued delete carries just an id, not its conversation, so any delete forces the slower
  // path. Without one, and without an upsert for this conversation, a single probe of the table
  // answers.
  const bool touched = std::any_of(pending.begin(), pending.end(), [&](const PendingChange& c) {
    const StoredMessage* queued = queued_upsert(c);
    return (queued && queued->conversation_id == conv) || std::holds_alternative<MessageDelete>(c);
  });
  if (!touched) return StoreAccess::core(*store_).conversation_has_rows(conv);
  // Counted by id, whether the row opens or not.
  auto rows = StoreAccess::core(*store_).select_messages(MessageQuery::Conversation, conv);
  if (!rows) return std::unexpected(rows.error());
  for (const auto& row : *rows) {
    if (!has_pending_delete(row.id)) return true;
  }
  // Messages that exist only in the queue count too, unless a later entry deletes them.
  for (const auto& c : pending) {
    const StoredMessage* queued = queued_upsert(c);
    if (queued && queued->conversation_id == conv && !has_pending_delete(queued->message_id)) return true;
  }
  return false;
}

std::expected<std::vector<StoredMessage>, StoreError> StoreBatch::load_conversation_copies(std::string_view conv) {
  auto out = stored_rows(*store_, MessageQuery::WaitingCopies, conv);
  if (!out) return out;
  merge_conversation(*out, pending, conv);
  std::erase_if(*out, [&](const StoredMessage& m) {
    // The query narrows by columns as last stored, and the merge adds every queued upsert of the
    // conversation, so each message is tested again on its fields. A copy resealed earlier in this
    // batch now has a wire and drops out.
    const bool waiting = m.outgoing && !m.copy_of.empty() && !m.wire && m.status == MessageStatus::Sending &&
                         !m.payload.empty();
    return has_pending_delete(m.message_id) || !waiting;
  });
  return out;
}

std::expected<std::vector<StoredMessage>, StoreError> StoreBatch::load_copies_of(std::string_view id) {
  auto out = stored_rows(*store_, MessageQuery::CopiesOf, id);
  if (!out) return out;
  for (const auto& c : pending) {
    const StoredMessage* queued = queued_upsert(c);
    if (!queued || queued->copy_of != id) continue;
    // The older version is removed and the queued one appended, so the last upsert wins. Its
    // position may change, which is harmless because the query promises no order.
    std::erase_if(*out, [&](const StoredMessage& m) { return m.message_id == queued->message_id; });
    out->push_back(*queued);
  }
  std::erase_if(*out, [&](const StoredMessage& m) { return has_pending_delete(m.message_id); });
  return out;
}

std::expected<std::optional<corvane::Bytes>, StoreError> StoreBatch::read_blob(std::string_view key) {
  for (auto it = pending.rbegin(); it != pending.rend(); ++it) {
    // The newest put or delete of the key settles the answer before the database is asked.
    if (const auto* put = std::get_if<BlobPut>(&*it); put && put->key == key) return put->value;
    if (const auto* del = std::get_if<BlobDelete>(&*it); del && del->key == key) return std::nullopt;
  }
  StoreCore& core = StoreAccess::core(*store_);
  auto body = core.read_blob_body(key);
  if (!body) return std::unexpected(body.error());
  if (!*body) return std::nullopt;
  auto plain = open_stored_value(core.key(), blob_row_label(key), **body);
  // A value that does not open reads as absent, while a database failure above is returned as an
  // error.
  if (!plain) return std::nullopt;
  return corvane::Bytes(plain->begin(), plain->end());
}

std::expected<std::vector<ParkedEnvelope>, StoreError> StoreBatch::load_parked_envelopes(std::string_view conv) {
  auto value = read_blob(parked_blob_key(conv));
  if (!value) return std::unexpected(value.error());
  // An absent value gives an empty list, so callers need no separate case for a conversation with
  // nothing parked.
  if (!*value) return std::vector<ParkedEnvelope>();
  return parse_parked_envelopes(**value);
}

}  // namespace qen::engine
