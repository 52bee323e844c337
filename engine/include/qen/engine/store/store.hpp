// The open profile store over the persisted records: opening, the batch that
// carries one change, the reads that see a batch's own queued rows, and the
// save path that commits a batch in one transaction.
//
// The store is written once for any record set `R` (see `StoreRecords`): R
// names the `State` and message types and says how they become meta rows,
// message rows and their clear columns. The row mechanics, sealing, SQL and
// files live in StoreCore; what lives here is the order of things and the
// merge of pending changes over stored rows.
//
// A change follows one pattern: hold the engine's store mutex; open a batch
// (a working copy of the `State` and an empty pending list); change the copy
// and queue rows; `save_state`. The store's `State` and part digests change
// only once the database holds what they describe, so a failed save leaves
// the database, the files and the in-memory `State` as they were.
//
// Concurrency: every call with the engine's store mutex held; a batch belongs
// to the one operation that opened it.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "corvane/secret.hpp"
#include "qen/engine/store/core.hpp"
#include "qen/engine/store/error.hpp"
#include "qen/engine/store/folders.hpp"
#include "qen/engine/store/key_protector.hpp"
#include "qen/engine/store/parked.hpp"
#include "qen/engine/store/sealed.hpp"

namespace qen::engine {

// Attachment data of this many bytes or more is kept in a sealed file.
inline constexpr std::size_t kAttachmentFileThreshold = 1025;
// Rows whose sealed body is at least this long may carry attachment data.
inline constexpr std::int64_t kMigrationRowBytes = 1400;
inline constexpr std::size_t kMigrationChunk = 32;
inline constexpr std::string_view kMyBundleBlobKey = "v4/my-bundle";

// What the store needs of the records it keeps. All static.
//   kStateVersion: the format version the records write; a stored state of a
//     higher version is refused at opening, a lower one is raised to it.
//   State: default-constructible (the empty state); copy_state makes a batch's copy.
//   read_state: one State JSON value (Damaged with the reader's text).
//   split_state: the state as its parts (contacts, conversations, teams,
//     "presence", "core"), naming them in its parts list.
//   split_changed: the parts of the state for a save over the stored state,
//     whose rows the digests describe: either whole (as split_state, where a
//     part equal to the stored one of the same row may come as its digest
//     without a body), or only the parts that may differ, when every row keeps
//     its name.
//   load_state_parts: fills the collections from the rows its parts list names.
//   take_messages: the messages a legacy state held inside itself.
//   Message: the columns come from message_id, conversation_id, copy_of, order,
//     timestamp_ms, has_session_wire (a wire copy of kind "qen_session") and
//     is_pending (outgoing, "sending", with a wire copy); is_waiting_copy is the
//     filter of copies still to be sealed; attachment_data and
//     mark_attachment_moved move large attachment data into sealed files.
template <class R>
concept StoreRecords =
    std::default_initializable<typename R::State> && std::copy_constructible<typename R::Message> &&
    requires(typename R::State& s, const typename R::State& cs, typename R::Message& m, const typename R::Message& cm,
             corvane::ByteView bytes, StoreCore& core) {
      { R::copy_state(cs) } -> std::same_as<typename R::State>;
      { R::read_state(bytes) } -> std::same_as<std::expected<typename R::State, StoreError>>;
      { R::split_state(s) } -> std::same_as<std::expected<std::vector<StatePart>, StoreError>>;
      {
        R::split_changed(cs, s, std::declval<const PartDigests&>())
      } -> std::same_as<std::expected<ChangedParts, StoreError>>;
      { R::state_version(cs) } -> std::convertible_to<std::uint64_t>;
      { R::kStateVersion } -> std::convertible_to<std::uint32_t>;
      R::set_state_version(s, R::kStateVersion);
      { R::has_parts(cs) } -> std::same_as<bool>;
      { R::load_state_parts(core, s) } -> std::same_as<std::expected<void, StoreError>>;
      { R::take_messages(s) } -> std::same_as<std::vector<typename R::Message>>;

      { R::message_id(cm) } -> std::convertible_to<std::string_view>;
      { R::conversation_id(cm) } -> std::convertible_to<std::string_view>;
      { R::copy_of(cm) } -> std::convertible_to<std::string_view>;
      { R::order(cm) } -> std::convertible_to<std::uint64_t>;
      { R::timestamp_ms(cm) } -> std::convertible_to<std::uint64_t>;
      { R::has_session_wire(cm) } -> std::same_as<bool>;
      { R::is_pending(cm) } -> std::same_as<bool>;
      { R::is_waiting_copy(cm) } -> std::same_as<bool>;
      { R::write_message(cm) } -> std::same_as<std::expected<corvane::SecretBytes, StoreError>>;
      { R::read_message(bytes) } -> std::same_as<std::expected<typename R::Message, StoreError>>;
      { R::attachment_data(cm) } -> std::same_as<std::optional<corvane::ByteView>>;
      R::mark_attachment_moved(m);
    };

// ---- pending changes

template <class Message>
struct MessageUpsert {
  Message message;
};
struct MessageDelete {
  std::string id;
};
struct BlobPut {
  std::string key;
  corvane::Bytes value;
};
struct BlobDelete {
  std::string key;
};

template <class Message>
using PendingChange = std::variant<MessageUpsert<Message>, MessageDelete, BlobPut, BlobDelete>;

template <StoreRecords R>
class BasicStoreBatch;

// ---- the open store

template <StoreRecords R>
class BasicStore {
 public:
  using State = typename R::State;
  using Message = typename R::Message;

  BasicStore(StoreCore core, State state) : core_(std::move(core)), state_(std::move(state)) {}
  BasicStore(BasicStore&&) noexcept = default;
  BasicStore& operator=(BasicStore&&) noexcept = default;

  const State& state() const noexcept { return state_; }
  StoreCore& core() noexcept { return core_; }
  const std::filesystem::path& folder() const noexcept { return core_.folder(); }
  const PartDigests& part_digests() const noexcept { return core_.part_digests(); }

  // A working copy of the State with an empty pending list.
  BasicStoreBatch<R> batch() { return BasicStoreBatch<R>(*this); }

 private:
  template <StoreRecords>
  friend class StoreAccess;

  StoreCore core_;
  State state_;
};

// The messages row columns of a message.
template <StoreRecords R>
MessageColumns message_columns(const typename R::Message& m) {
  MessageColumns c;
  c.id = std::string(R::message_id(m));
  c.conv = std::string(R::conversation_id(m));
  if (c.conv.starts_with("ch:")) {
    // Channel order is the same on every member's computer: the message's order
    // number, then its time, then its id.
    c.o1 = static_cast<std::int64_t>(static_cast<std::uint64_t>(R::order(m)));
    c.o2 = static_cast<std::int64_t>(static_cast<std::uint64_t>(R::timestamp_ms(m)));
    c.o3 = c.id;
  }
  c.copy_of = std::string(R::copy_of(m));
  c.hidden = !c.copy_of.empty() || R::has_session_wire(m);
  c.pending = R::is_pending(m);
  return c;
}

template <StoreRecords R>
std::expected<typename R::Message, StoreError> decode_message_row(corvane::ByteView key, std::string_view id,
                                                                  corvane::ByteView sealed) {
  auto plain = open_stored_value(key, message_row_label(id), sealed);
  if (!plain) return std::unexpected(plain.error());
  return R::read_message(plain->view());
}

// The rows of one query that open: a row that does not is logged and left
// out, so one damaged row hides only itself and never the rows beside it.
template <StoreRecords R>
std::vector<typename R::Message> decode_readable_rows(corvane::ByteView key, const std::vector<SealedRow>& rows) {
  std::vector<typename R::Message> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    auto m = decode_message_row<R>(key, row.id, row.body);
    if (!m) {
      log_store_warning("a stored message could not be read: ", m.error());
      continue;
    }
    out.push_back(std::move(*m));
  }
  return out;
}

template <StoreRecords R>
std::expected<std::optional<typename R::Message>, StoreError> load_message_row(BasicStore<R>& store,
                                                                               std::string_view id) {
  auto body = store.core().read_message_body(id);
  if (!body) return std::unexpected(body.error());
  if (!*body) return std::optional<typename R::Message>();
  auto m = decode_message_row<R>(store.core().key(), id, **body);
  if (!m) return std::unexpected(m.error());
  return std::optional<typename R::Message>(std::move(*m));
}

// Every pending row that opens, in seq order. A damaged row is skipped (and
// logged) rather than holding back everything queued behind it; a failing
// query is the error.
template <StoreRecords R>
std::expected<std::vector<typename R::Message>, StoreError> load_pending_messages(BasicStore<R>& store) {
  auto rows = store.core().select_messages(MessageQuery::Pending);
  if (!rows) return std::unexpected(rows.error());
  return decode_readable_rows<R>(store.core().key(), *rows);
}

// One page of a conversation as it is shown: up to `limit` rows that are not
// hidden, newest first in display order, before `before` when given. `next`
// is where the following page starts; none once the conversation is used up.
// A damaged row is skipped (and logged), so a page may hold fewer rows than
// the limit while `next` still points on.
template <StoreRecords R>
struct MessagePage {
  std::vector<typename R::Message> messages;
  std::optional<PageCursor> next;
};

template <StoreRecords R>
std::expected<MessagePage<R>, StoreError> load_message_page(BasicStore<R>& store, std::string_view conv,
                                                           const std::optional<PageCursor>& before,
                                                           std::size_t limit) {
  auto rows = store.core().select_page(conv, before, limit);
  if (!rows) return std::unexpected(rows.error());
  MessagePage<R> page;
  page.messages.reserve(rows->size());
  for (const auto& r : *rows) {
    auto m = decode_message_row<R>(store.core().key(), r.row.id, r.row.body);
    if (!m) {
      log_store_warning("a stored message could not be read: ", m.error());
      continue;
    }
    page.messages.push_back(std::move(*m));
  }
  if (limit > 0 && rows->size() == limit) page.next = rows->back().at;
  return page;
}

// The own published bundle as stored, ignoring any batch.
template <StoreRecords R>
std::optional<corvane::Bytes> read_my_bundle_blob(BasicStore<R>& store) {
  auto value = store.core().read_blob_row(kMyBundleBlobKey);
  if (!value || !*value) return std::nullopt;
  return corvane::Bytes((*value)->begin(), (*value)->end());
}

// ---- the batch

template <StoreRecords R>
class BasicStoreBatch {
 public:
  using State = typename R::State;
  using Message = typename R::Message;
  using Change = PendingChange<Message>;

  explicit BasicStoreBatch(BasicStore<R>& store) : state(R::copy_state(store.state())), store_(&store) {}

  State state;
  std::vector<Change> pending;

  BasicStore<R>& store() noexcept { return *store_; }

  // ---- queue operations
  void queue_message(Message m) { pending.push_back(MessageUpsert<Message>{std::move(m)}); }
  void queue_message_delete(std::string id) { pending.push_back(MessageDelete{std::move(id)}); }
  void queue_blob_put(std::string key, corvane::Bytes value) {
    pending.push_back(BlobPut{std::move(key), std::move(value)});
  }
  void queue_blob_delete(std::string key) { pending.push_back(BlobDelete{std::move(key)}); }

  // Re-seals a failed message: new wire copy and chain index, back to "sending".
  // Nothing when the message is neither queued nor stored.
  template <class Wire>
  void queue_resealed_message(std::string_view id, Wire wire, std::uint64_t chain_index) {
    if (auto m = find_message(id)) {
      R::reseal(*m, std::move(wire), chain_index, /*set_sending=*/true);
      queue_message(std::move(*m));
    }
  }
  // The same, keeping the message's status.
  template <class Wire>
  void queue_resealed_waiting_message(std::string_view id, Wire wire, std::uint64_t chain_index) {
    if (auto m = find_message(id)) {
      R::reseal(*m, std::move(wire), chain_index, /*set_sending=*/false);
      queue_message(std::move(*m));
    }
  }
  bool queue_message_mark(std::string_view id) {
    auto m = find_message(id);
    if (!m) return false;
    R::mark_older_format(*m);
    queue_message(std::move(*m));
    return true;
  }
  void queue_delivered_mark(std::string_view id) {
    if (auto m = find_message(id)) {
      R::mark_delivered(*m);
      queue_message(std::move(*m));
    }
  }

  // True when the newest entry naming this message id is a delete.
  bool has_pending_delete(std::string_view id) const {
    for (auto it = pending.rbegin(); it != pending.rend(); ++it) {
      if (const auto* del = std::get_if<MessageDelete>(&*it); del && del->id == id) return true;
      if (const auto* up = std::get_if<MessageUpsert<Message>>(&*it); up && id_of(up->message) == id) return false;
    }
    return false;
  }

  // ---- reads through the pending list
  //
  // A damaged stored row is left out of a list (and logged); the readable rows
  // around it stay. A query that fails as a whole is answered as the error, not
  // as an empty list: callers delete or overwrite on what these return, and an
  // emptiness that is really a failure would cost stored data.

  // The message as this batch sees it; nothing when absent, deleted or unreadable.
  std::optional<Message> find_message(std::string_view id) {
    for (auto it = pending.rbegin(); it != pending.rend(); ++it) {
      if (const auto* del = std::get_if<MessageDelete>(&*it); del && del->id == id) return std::nullopt;
      if (const auto* up = std::get_if<MessageUpsert<Message>>(&*it); up && id_of(up->message) == id) {
        return up->message;
      }
    }
    auto stored = load_message_row(*store_, id);
    if (!stored) {
      log_store_warning("a stored message could not be read: ", stored.error());
      return std::nullopt;
    }
    return std::move(*stored);
  }

  // Every message of the conversation, hidden ones included, in seq order with
  // queued new ones after the stored rows.
  std::expected<std::vector<Message>, StoreError> load_conversation_messages(std::string_view conv) {
    auto out = stored_rows(MessageQuery::Conversation, conv);
    if (!out) return out;
    merge_conversation(*out, conv);
    drop_pending_deletes(*out);
    return out;
  }

  // Whether the conversation holds a row. A stored row counts whether or not
  // it opens: a damaged message is still a message, and an answer of "none"
  // leads callers to remove the conversation.
  std::expected<bool, StoreError> conversation_has_messages(std::string_view conv) {
    const bool touched = std::any_of(pending.begin(), pending.end(), [&](const Change& c) {
      if (std::holds_alternative<MessageDelete>(c)) return true;
      const auto* up = std::get_if<MessageUpsert<Message>>(&c);
      return up && std::string_view(R::conversation_id(up->message)) == conv;
    });
    if (!touched) return store_->core().conversation_has_rows(conv);
    auto rows = store_->core().select_messages(MessageQuery::Conversation, conv);
    if (!rows) return std::unexpected(rows.error());
    for (const auto& row : *rows) {
      if (!has_pending_delete(row.id)) return true;
    }
    for (const auto& c : pending) {
      const auto* up = std::get_if<MessageUpsert<Message>>(&c);
      if (up && std::string_view(R::conversation_id(up->message)) == conv && !has_pending_delete(id_of(up->message))) {
        return true;
      }
    }
    return false;
  }

  // Per-recipient copies of this conversation that still wait to be sealed.
  std::expected<std::vector<Message>, StoreError> load_conversation_copies(std::string_view conv) {
    auto out = stored_rows(MessageQuery::WaitingCopies, conv);
    if (!out) return out;
    merge_conversation(*out, conv);
    std::erase_if(*out, [&](const Message& m) { return has_pending_delete(id_of(m)) || !R::is_waiting_copy(m); });
    return out;
  }

  // Every message that is a per-recipient copy of this one.
  std::expected<std::vector<Message>, StoreError> load_copies_of(std::string_view id) {
    auto out = stored_rows(MessageQuery::CopiesOf, id);
    if (!out) return out;
    for (const auto& c : pending) {
      const auto* up = std::get_if<MessageUpsert<Message>>(&c);
      if (!up || std::string_view(R::copy_of(up->message)) != id) continue;
      std::erase_if(*out, [&](const Message& m) { return id_of(m) == id_of(up->message); });
      out->push_back(up->message);
    }
    drop_pending_deletes(*out);
    return out;
  }

  // A blob as this batch sees it. A stored value that does not open reads as
  // absent; a failing query is the error, since a caller that took it for
  // absent would write its own value over the stored one.
  std::expected<std::optional<corvane::Bytes>, StoreError> read_blob(std::string_view key) {
    for (auto it = pending.rbegin(); it != pending.rend(); ++it) {
      if (const auto* put = std::get_if<BlobPut>(&*it); put && put->key == key) return put->value;
      if (const auto* del = std::get_if<BlobDelete>(&*it); del && del->key == key) return std::nullopt;
    }
    auto body = store_->core().read_blob_body(key);
    if (!body) return std::unexpected(body.error());
    if (!*body) return std::nullopt;
    auto plain = open_stored_value(store_->core().key(), blob_row_label(key), **body);
    if (!plain) return std::nullopt;
    return corvane::Bytes(plain->begin(), plain->end());
  }

  // The envelopes parked for this conversation; a missing or damaged list is empty.
  std::expected<std::vector<ParkedEnvelope>, StoreError> load_parked_envelopes(std::string_view conv) {
    auto value = read_blob(parked_blob_key(conv));
    if (!value) return std::unexpected(value.error());
    if (!*value) return std::vector<ParkedEnvelope>();
    return parse_parked_envelopes(**value);
  }

 private:
  static std::string_view id_of(const Message& m) { return R::message_id(m); }

  std::expected<std::vector<Message>, StoreError> stored_rows(MessageQuery query, std::string_view arg) {
    auto rows = store_->core().select_messages(query, arg);
    if (!rows) return std::unexpected(rows.error());
    return decode_readable_rows<R>(store_->core().key(), *rows);
  }

  // Queued upserts of the conversation, oldest first: in place when the id is
  // already listed, else appended.
  void merge_conversation(std::vector<Message>& out, std::string_view conv) const {
    for (const auto& c : pending) {
      const auto* up = std::get_if<MessageUpsert<Message>>(&c);
      if (!up || std::string_view(R::conversation_id(up->message)) != conv) continue;
      auto same = std::find_if(out.begin(), out.end(), [&](const Message& m) { return id_of(m) == id_of(up->message); });
      if (same != out.end()) {
        *same = up->message;
      } else {
        out.push_back(up->message);
      }
    }
  }

  void drop_pending_deletes(std::vector<Message>& out) const {
    std::erase_if(out, [&](const Message& m) { return has_pending_delete(id_of(m)); });
  }

  BasicStore<R>* store_;
};

// ---- attachments kept in sealed files

// The sealed files one save or migration chunk has written, so that a rolled
// back transaction can take them back: new files are removed, replaced ones get
// their old bytes again (a failed save must not lose a committed attachment).
struct FileUndo {
  std::vector<std::filesystem::path> created;
  std::vector<std::pair<std::filesystem::path, corvane::Bytes>> replaced;

  void undo() noexcept {
    for (const auto& path : created) {
      std::error_code ec;
      std::filesystem::remove(path, ec);
    }
    for (auto it = replaced.rbegin(); it != replaced.rend(); ++it) (void)write_file_replacing(it->first, it->second);
  }
};

// Moves attachment data of 1025 bytes or more into the sealed file named after
// the message id, noting in `undo` how to take the write back.
template <StoreRecords R>
std::expected<bool, StoreError> externalize_attachment(const std::filesystem::path& profile, corvane::ByteView key,
                                                       typename R::Message& m, FileUndo& undo) {
  const auto data = R::attachment_data(m);
  if (!data || data->size() < kAttachmentFileThreshold) return false;
  const std::string_view id = R::message_id(m);
  if (!is_sealed_file_name(id)) return false;
  const auto path = sealed_file_path(profile, id);
  auto existed = profile_file_exists(path);
  if (!existed) return std::unexpected(existed.error());
  std::optional<corvane::Bytes> old;
  if (*existed) {
    auto bytes = read_profile_file(path);
    if (!bytes) return std::unexpected(bytes.error());
    old = std::move(*bytes);
  }
  if (auto written = write_sealed_file(profile, key, id, *data); !written) return std::unexpected(written.error());
  if (old) {
    undo.replaced.emplace_back(path, std::move(*old));
  } else {
    undo.created.push_back(path);
  }
  R::mark_attachment_moved(m);
  return true;
}

// The one door through which the store's State and digests are replaced.
template <StoreRecords R>
class StoreAccess {
 public:
  static typename R::State& state(BasicStore<R>& store) { return store.state_; }
};

// ---- the save path

template <StoreRecords R>
std::expected<void, StoreError> save_state(BasicStore<R>& store, BasicStoreBatch<R> batch) {
  using Message = typename R::Message;
  StoreCore& core = store.core();

  const PartDigests& old = core.part_digests();
  auto split = R::split_changed(store.state(), batch.state, old);
  if (!split) return std::unexpected(split.error());
  const bool whole = split->whole;

  SaveWrites writes;
  // Whole: the digests of every part. Otherwise only those that change, so
  // that the rows nobody touched cost nothing here either.
  PartDigests digests;
  std::optional<StoreError> seal_failure;
  for (auto& part : split->parts) {
    const PartDigest digest = part.known ? *part.known : digest_body(part.body.view());
    const auto known = old.find(part.key);
    const bool unchanged = !old.empty() && known != old.end() && same_digest(known->second, digest);
    if (!unchanged && !seal_failure) {
      auto sealed = seal_stored_value(core.key(), meta_row_label(part.key), part.body.view());
      if (sealed) {
        writes.changed_parts.emplace_back(part.key, std::move(*sealed));
      } else {
        seal_failure = sealed.error();
      }
    }
    part.body.wipe();
    if (whole || !unchanged) digests.insert_or_assign(part.key, digest);
  }
  if (seal_failure) return std::unexpected(*seal_failure);

  if (whole) {
    for (const auto& [key, digest] : old) {
      if (!digests.contains(key)) writes.removed_keys.push_back(key);
    }
  }

  if (writes.changed_parts.empty() && writes.removed_keys.empty() && batch.pending.empty()) {
    StoreAccess<R>::state(store) = std::move(batch.state);
    return {};
  }

  FileUndo created;
  for (auto& change : batch.pending) {
    auto* up = std::get_if<MessageUpsert<Message>>(&change);
    if (!up) continue;
    auto moved = externalize_attachment<R>(core.folder(), core.key(), up->message, created);
    if (!moved) log_store_warning("an attachment could not be kept in a sealed file: ", moved.error());
  }

  auto fail = [&](StoreError error) -> std::expected<void, StoreError> {
    created.undo();
    return std::unexpected(std::move(error));
  };

  for (auto& change : batch.pending) {
    if (auto* up = std::get_if<MessageUpsert<Message>>(&change)) {
      auto body = R::write_message(up->message);
      if (!body) return fail(body.error());
      const std::string_view id = R::message_id(up->message);
      auto sealed = seal_stored_value(core.key(), message_row_label(id), body->view());
      if (!sealed) return fail(sealed.error());
      writes.rows.push_back(SealedMessageUpsert{message_columns<R>(up->message), std::move(*sealed)});
    } else if (auto* del = std::get_if<MessageDelete>(&change)) {
      writes.rows.push_back(MessageRowDelete{del->id});
    } else if (auto* put = std::get_if<BlobPut>(&change)) {
      auto sealed = seal_stored_value(core.key(), blob_row_label(put->key), put->value);
      if (!sealed) return fail(sealed.error());
      writes.rows.push_back(SealedBlobPut{put->key, std::move(*sealed)});
    } else {
      writes.rows.push_back(BlobRowDelete{std::get<BlobDelete>(change).key});
    }
  }

  if (auto applied = core.apply(writes); !applied) return fail(applied.error());

  // The sealed file of a message goes with its row, unless a later change in
  // the same batch brought the message back.
  for (std::size_t i = 0; i < batch.pending.size(); ++i) {
    const auto* del = std::get_if<MessageDelete>(&batch.pending[i]);
    if (!del) continue;
    if (batch.has_pending_delete(del->id)) remove_sealed_file_of(core.folder(), del->id);
  }

  StoreAccess<R>::state(store) = std::move(batch.state);
  if (whole) {
    core.part_digests() = std::move(digests);
  } else {
    for (auto& [key, digest] : digests) core.part_digests().insert_or_assign(key, digest);
  }
  return {};
}

// ---- the one-time move of attachment data out of older rows

template <StoreRecords R>
std::expected<std::size_t, StoreError> migrate_attachments_into_files(BasicStore<R>& store) {
  StoreCore& core = store.core();
  auto done = core.has_meta(kAttachmentsMarkerKey);
  if (!done) return std::unexpected(done.error());
  if (*done) return 0;

  auto ids = core.large_message_ids(kMigrationRowBytes);
  if (!ids) return std::unexpected(ids.error());

  std::size_t moved_count = 0;
  for (std::size_t start = 0; start < ids->size(); start += kMigrationChunk) {
    const std::size_t end = std::min(ids->size(), start + kMigrationChunk);
    FileUndo created;
    if (auto began = core.begin(); !began) return std::unexpected(began.error());
    auto chunk = [&]() -> std::expected<void, StoreError> {
      for (std::size_t i = start; i < end; ++i) {
        const std::string& id = (*ids)[i];
        auto row = load_message_row(store, id);
        if (!row) {
          log_store_warning("a stored message could not be read: ", row.error());
          continue;
        }
        if (!*row) continue;
        auto moved = externalize_attachment<R>(core.folder(), core.key(), **row, created);
        if (!moved) return std::unexpected(moved.error());
        if (!*moved) continue;
        auto body = R::write_message(**row);
        if (!body) return std::unexpected(body.error());
        auto sealed = seal_stored_value(core.key(), message_row_label(id), body->view());
        if (!sealed) return std::unexpected(sealed.error());
        if (auto updated = core.update_message_body(id, *sealed); !updated) return updated;
        ++moved_count;
      }
      return core.commit();
    }();
    if (!chunk) {
      core.rollback();
      created.undo();
      return std::unexpected(chunk.error());
    }
  }

  static constexpr std::uint8_t kDone[] = {'1'};
  if (auto marked = core.put_meta(kAttachmentsMarkerKey, kDone); !marked) return std::unexpected(marked.error());
  if (moved_count > 0) {
    log_store_info("moved " + std::to_string(moved_count) + " attachments into sealed files");
  }
  return moved_count;
}

// ---- the legacy single-file state

template <StoreRecords R>
std::expected<void, StoreError> import_state_file(BasicStore<R>& store, const std::filesystem::path& path) {
  auto file = read_profile_file(path);
  if (!file) return std::unexpected(file.error());
  auto plain = open_legacy_state_file(store.core().key(), *file);
  if (!plain) return std::unexpected(plain.error());
  auto imported = R::read_state(plain->view());
  plain->wipe();
  if (!imported) return std::unexpected(imported.error());

  auto batch = store.batch();
  batch.state = std::move(*imported);
  R::set_state_version(batch.state, R::kStateVersion);
  for (auto& m : R::take_messages(batch.state)) batch.queue_message(std::move(m));
  if (auto saved = save_state(store, std::move(batch)); !saved) return saved;

  auto moved = rename_path(path, with_file_name(path, "state.bin.imported"));
  if (!moved) return std::unexpected(StoreError::io("cannot rename " + path.string() + ": " + moved.error().message()));
  return {};
}

// ---- opening

template <StoreRecords R>
std::expected<BasicStore<R>, StoreError> open_store(const std::filesystem::path& folder, KeyProtector& protector) {
  auto opened = StoreCore::open(folder, protector);
  if (!opened) return std::unexpected(opened.error());

  typename R::State empty{};
  R::set_state_version(empty, R::kStateVersion);
  BasicStore<R> store(std::move(opened->core), std::move(empty));
  StoreCore& core = store.core();

  if (!opened->core_row) {
    const auto legacy = folder / "state.bin";
    auto found = profile_file_exists(legacy);
    if (!found) return std::unexpected(found.error());
    if (*found) {
      if (auto imported = import_state_file(store, legacy); !imported) return std::unexpected(imported.error());
    }
  } else {
    auto plain = open_stored_value(core.key(), meta_row_label(kCoreKey), *opened->core_row);
    if (!plain) return std::unexpected(plain.error());
    auto state = R::read_state(plain->view());
    plain->wipe();
    if (!state) return std::unexpected(state.error());
    const std::uint64_t version = R::state_version(*state);
    if (version > R::kStateVersion) {
      return std::unexpected(StoreError::damaged(store_text::newer_format(version)));
    }
    const bool had_parts = R::has_parts(*state);
    if (had_parts) {
      if (auto loaded = R::load_state_parts(core, *state); !loaded) return std::unexpected(loaded.error());
    }
    R::set_state_version(*state, R::kStateVersion);
    auto parts = R::split_state(*state);
    if (!parts) return std::unexpected(parts.error());
    PartDigests digests = digest_parts(*parts);
    if (!had_parts) {
      // A state kept whole in one row by an older version is split now; when
      // that fails, empty digests make the next save write every part.
      if (auto split = core.write_state_parts(*parts); !split) {
        log_store_warning("could not split the stored state into parts yet: ", split.error());
        digests.clear();
      }
    }
    core.part_digests() = std::move(digests);
    StoreAccess<R>::state(store) = std::move(*state);
  }

  if (auto migrated = migrate_attachments_into_files(store); !migrated) {
    log_store_warning("could not move attachments into sealed files yet: ", migrated.error());
  }
  return store;
}

}  // namespace qen::engine
