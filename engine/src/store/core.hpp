// StoreCore: the row half of an open profile store, below the records.
//
// It owns what an open store holds apart from the loaded `State`: the profile
// folder, the held `lock` file, the 32-byte store key (wiped when the core goes
// away), the SQLite connection with its 16-entry statement cache, and the part
// digests. It works in rows: meta keys with plaintext bodies in, sealed values
// on disk, and message and blob rows with their clear columns. The rest of the
// store turns the `State` and messages into such rows and back.
//
// Concurrency: one owner. Every call is made with the engine's store mutex
// held; the connection has no mutex of its own. The profile lock is the only
// guard between processes.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "corvane/secret.hpp"
#include "qen/engine/store/error.hpp"
#include "qen/engine/store/key_protector.hpp"
#include "qen/engine/store/store.hpp"
#include "store/file_journal.hpp"

namespace qen::platform {
class FileLock;
}

namespace qen::engine {

namespace detail {
class Database;
}

// One meta row of the split state, before sealing. A part the records know to
// be unchanged since it was last written carries that row's digest instead of
// a body, so that a save among many records costs what changed.
struct StatePart {
  std::string key;
  corvane::SecretBytes body;
  std::optional<std::array<std::uint8_t, 32>> known;
};

// The parts a save looks at. Whole: every part of the state, and a stored row
// missing from them is removed. Not whole: only the parts that may differ
// from their rows; every other row stays as it is, under the same name.
struct ChangedParts {
  std::vector<StatePart> parts;
  bool whole = true;
};

// The clear columns of one messages row (seq is the table's own).
struct MessageColumns {
  std::string id;
  std::string conv;
  std::int64_t o1 = 0;
  std::int64_t o2 = 0;
  std::string o3;
  bool hidden = false;
  bool pending = false;
  std::string copy_of;
};

// A pending change lowered to what the tables take: bodies already sealed.
struct SealedMessageUpsert {
  MessageColumns columns;
  corvane::Bytes body;
};
struct MessageRowDelete {
  std::string id;
};
struct SealedBlobPut {
  std::string key;
  corvane::Bytes body;
};
struct BlobRowDelete {
  std::string key;
};
using RowWrite = std::variant<SealedMessageUpsert, MessageRowDelete, SealedBlobPut, BlobRowDelete>;

// Everything one save writes, in one transaction.
struct SaveWrites {
  std::vector<std::pair<std::string, corvane::Bytes>> changed_parts;  // meta key, sealed body
  std::vector<std::string> removed_keys;
  std::vector<RowWrite> rows;
};

// A messages row as read: its id and its sealed body.
struct SealedRow {
  std::string id;
  corvane::Bytes body;
};

// A row of a page, with its place so that the next page can start after it.
struct PageRow {
  SealedRow row;
  PageCursor at;
};

enum class MessageQuery {
  Conversation,   // every row of conv ?1, in seq order
  WaitingCopies,  // per-recipient copies of conv ?1 not yet pending, in seq order
  CopiesOf,       // every row whose copy_of is ?1
  Pending,        // every pending row, in seq order (no argument)
};

inline constexpr std::string_view kCoreKey = "core";
inline constexpr std::string_view kAttachmentsMarkerKey = "attachments-in-files";
inline constexpr std::string_view kOrderMarkerKey = "order-without-authors";

class StoreCore {
 public:
  // Opening up to the core row: creates the folder, takes the lock, obtains the
  // store key through the protector, opens the database and runs the schema.
  // Answers the core together with the sealed core row, when there is one.
  struct Opened;
  static std::expected<Opened, StoreError> open(const std::filesystem::path& folder, KeyProtector& protector);

  StoreCore(StoreCore&&) noexcept;
  StoreCore& operator=(StoreCore&&) noexcept;
  ~StoreCore();

  const std::filesystem::path& folder() const noexcept { return folder_; }
  corvane::ByteView key() const noexcept { return key_.view(); }
  PartDigests& part_digests() noexcept { return digests_; }
  const PartDigests& part_digests() const noexcept { return digests_; }

  // ---- meta rows
  std::expected<std::optional<corvane::Bytes>, StoreError> read_core_row();
  // Runs the rewrite of older channel rows' order unless the marker says it ran.
  std::expected<void, StoreError> drop_authors_from_order_once();
  // A meta row opened under its label; nothing when absent.
  std::expected<std::optional<corvane::SecretBytes>, StoreError> read_meta(std::string_view key);
  std::expected<bool, StoreError> has_meta(std::string_view key);
  // Seals and upserts one meta row outside any batch (the migration marker).
  std::expected<void, StoreError> put_meta(std::string_view key, corvane::ByteView body);
  std::expected<void, StoreError> delete_meta(std::string_view key);
  // Seals and writes every part in one transaction (the first split at opening).
  std::expected<void, StoreError> write_state_parts(std::span<const StatePart> parts);

  // ---- message rows
  std::expected<std::optional<corvane::Bytes>, StoreError> read_message_body(std::string_view id);
  std::expected<std::vector<SealedRow>, StoreError> select_messages(MessageQuery query, std::string_view arg = {});
  std::expected<bool, StoreError> conversation_has_rows(std::string_view conv);
  // Up to `limit` shown rows of the conversation, newest first in display
  // order, all before `before` when given.
  std::expected<std::vector<PageRow>, StoreError> select_page(std::string_view conv,
                                                              const std::optional<PageCursor>& before,
                                                              std::size_t limit);
  // Where the row of this id stands in its conversation's display order; none without a row.
  std::expected<std::optional<PageCursor>, StoreError> select_cursor(std::string_view id);
  // Ids of rows whose sealed body is at least `min_bytes` long, in seq order.
  std::expected<std::vector<std::string>, StoreError> large_message_ids(std::int64_t min_bytes);
  std::expected<void, StoreError> update_message_body(std::string_view id, corvane::ByteView sealed);

  // ---- blob rows
  std::expected<std::optional<corvane::SecretBytes>, StoreError> read_blob_row(std::string_view key);
  // The sealed body alone, so that a failing query and a damaged value can be told apart.
  std::expected<std::optional<corvane::Bytes>, StoreError> read_blob_body(std::string_view key);

  // ---- transactions
  std::expected<void, StoreError> begin();
  std::expected<void, StoreError> commit();
  void rollback() noexcept;
  std::expected<void, StoreError> write_rows(std::span<const RowWrite> rows);
  // BEGIN, the meta upserts, the meta deletes, the rows in order, COMMIT; a
  // failure rolls back and writes nothing.
  std::expected<void, StoreError> apply(const SaveWrites& writes);

  // ---- sealed files of saves
  // A journal for the next save's files: closed while an earlier save's
  // set-aside files still wait to be dropped or put back (tried again here).
  // It records its token as in flight before it sets anything aside; the
  // journal must not outlive this core.
  FileJournal file_journal();
  // Ends a save's journal; what could not be dropped or put back now is kept
  // for the next try, and the token in flight goes once nothing is left.
  void finish_file_journal(FileJournal journal, bool committed);

  detail::Database& database() noexcept { return *db_; }

 private:
  struct UnfinishedFiles {
    FileJournal journal;
    bool committed;
  };

  void clear_file_save_in_flight();

  StoreCore(std::filesystem::path folder, std::unique_ptr<platform::FileLock> lock, corvane::SecretBytes key,
            std::unique_ptr<detail::Database> db);

  std::filesystem::path folder_;
  // Declared before the connection so that it is released after it.
  std::unique_ptr<platform::FileLock> lock_;
  corvane::SecretBytes key_;
  std::unique_ptr<detail::Database> db_;
  PartDigests digests_;
  std::vector<UnfinishedFiles> unfinished_files_;
};

struct StoreCore::Opened {
  StoreCore core;
  std::optional<corvane::Bytes> core_row;
};

// The SHA-256 of each part's body, by meta key.
PartDigests digest_parts(std::span<const StatePart> parts);
PartDigest digest_body(corvane::ByteView body);
bool same_digest(const PartDigest& a, const PartDigest& b) noexcept;

// Warnings of the store, under the target qen_teams_engine::store: the prefix,
// then the error's display text.
void log_store_warning(std::string_view prefix, const StoreError& error);
void log_store_info(std::string_view line);

// Removes <profile>/files/<id> after a committed delete, when the id can name a
// sealed file and the file exists; a failure is ignored.
void remove_sealed_file_of(const std::filesystem::path& profile, std::string_view id) noexcept;

// The plaintext of a legacy `state.bin` ("QENT1" | nonce 24 | tag 16 |
// ciphertext), checked and opened under the store key.
std::expected<corvane::SecretBytes, StoreError> open_legacy_state_file(corvane::ByteView key,
                                                                       corvane::ByteView file);
std::expected<corvane::Bytes, StoreError> read_profile_file(const std::filesystem::path& path);
std::expected<bool, StoreError> profile_file_exists(const std::filesystem::path& path);

}  // namespace qen::engine
