/*
 * Keeps a profile's sealed rows in an SQLite database, with the key in a protected file beside it
 * and a folder lock held for as long as the core lives. Opening takes the lock, obtains the key,
 * opens the database, brings its schema and ordering up to date and returns the core row as
 * stored. Message bodies pass through still sealed, while the meta and blob readers can also open
 * their values. Saves go through one transaction that is rolled back on failure. Attachment file
 * saves are tracked by a journal and a marker row, and unfinished ones are retried before the next
 * journal is made.
 */
#include "store/core.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <cstring>
#include <system_error>

#include "corvane/crypto.hpp"
#include "corvane/log.hpp"
#include "corvane/random.hpp"
#include "database.hpp"
#include "file_io.hpp"
#include "platform/file_lock.hpp"
#include "platform/files.hpp"
#include "primitives.hpp"
#include "qen/engine/store/sealed.hpp"

namespace qen::engine {
namespace {

constexpr const char* kSelectCore = "SELECT body FROM meta WHERE key = 'core'";
constexpr const char* kSelectMeta = "SELECT body FROM meta WHERE key = ?1";
// Selects a constant instead of the body, so a presence test neither loads nor opens the value.
constexpr const char* kProbeMeta = "SELECT 1 FROM meta WHERE key = ?1";
constexpr const char* kUpsertMeta =
    "INSERT INTO meta (key, body) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET body = excluded.body";
constexpr const char* kDeleteMeta = "DELETE FROM meta WHERE key = ?1";
constexpr const char* kSelectMessage = "SELECT body FROM messages WHERE id = ?1";
constexpr const char* kSelectConversation = "SELECT id, body FROM messages WHERE conv = ?1 ORDER BY seq";
constexpr const char* kSelectWaitingCopies =
    "SELECT id, body FROM messages WHERE conv = ?1 AND copy_of <> '' AND pending = 0 ORDER BY seq";
constexpr const char* kSelectCopiesOf = "SELECT id, body FROM messages WHERE copy_of = ?1";
constexpr const char* kSelectPending = "SELECT id, body FROM messages WHERE pending = 1 ORDER BY seq";
constexpr const char* kProbeConversation = "SELECT 1 FROM messages WHERE conv = ?1 LIMIT 1";
// Both walk messages_by_conv backwards; the row-value comparison keeps a
// later page from rereading the rows before its cursor.
constexpr const char* kSelectNewestPage =
    "SELECT id, body, o1, o2, o3, seq FROM messages WHERE conv = ?1 AND hidden = 0 "
    "ORDER BY o1 DESC, o2 DESC, o3 DESC, seq DESC LIMIT ?2";
// The comparison goes column by column: before the cursor (5, 2, 'b', 9) comes (5, 2, 'a', 12),
// because 'a' < 'b' decides before seq is looked at. The tuple and the ORDER BY must list the same
// columns in the same order, or pages would skip or repeat rows. The final seq separates rows that
// tie on the other three.
constexpr const char* kSelectPageBefore =
    "SELECT id, body, o1, o2, o3, seq FROM messages WHERE conv = ?1 AND hidden = 0 "
    "AND (o1, o2, o3, seq) < (?3, ?4, ?5, ?6) ORDER BY o1 DESC, o2 DESC, o3 DESC, seq DESC LIMIT ?2";
constexpr const char* kSelectCursor = "SELECT o1, o2, o3, seq FROM messages WHERE id = ?1";
// The length is that of the sealed body in bytes, not of the message inside it.
constexpr const char* kSelectLarge = "SELECT id FROM messages WHERE length(body) >= ?1 ORDER BY seq";
constexpr const char* kUpdateMessageBody = "UPDATE messages SET body = ?2 WHERE id = ?1";
constexpr const char* kDeleteMessage = "DELETE FROM messages WHERE id = ?1";
// A new row takes the highest seq plus one, and the first row of an empty table gets 1. The
// conflict branch leaves seq out, so a rewritten message keeps its place: with a highest seq of 7,
// a new id gets 8, while rewriting the row with seq 3 leaves it at 3.
constexpr const char* kUpsertMessage =
    "INSERT INTO messages (id, conv, o1, o2, o3, seq, hidden, pending, copy_of, body) "
    "VALUES (?1, ?2, ?3, ?4, ?5, (SELECT IFNULL(MAX(seq), 0) + 1 FROM messages), ?6, ?7, ?8, ?9) "
    "ON CONFLICT(id) DO UPDATE SET conv = excluded.conv, o1 = excluded.o1, o2 = excluded.o2, "
    "o3 = excluded.o3, hidden = excluded.hidden, pending = excluded.pending, "
    "copy_of = excluded.copy_of, body = excluded.body";
constexpr const char* kSelectBlob = "SELECT body FROM blobs WHERE key = ?1";
constexpr const char* kUpsertBlob =
    "INSERT INTO blobs (key, body) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET body = excluded.body";
constexpr const char* kDeleteBlob = "DELETE FROM blobs WHERE key = ?1";

std::expected<bool, StoreError> path_exists(const std::filesystem::path& path) {
  // The error_code form reports a plain missing path as false without an error. Other failures,
  // such as denied access, are returned, so obtain_key cannot mistake them for a missing key file.
  std::error_code ec;
  const bool found = std::filesystem::exists(path, ec);
  if (ec) return std::unexpected(StoreError::io("cannot look for " + path.string() + ": " + ec.message()));
  return found;
}

// A single-body query: the blob of column 0 of the first row, or nothing.
std::expected<std::optional<corvane::Bytes>, StoreError> query_body(detail::Database& db, const char* sql,
                                                                    std::optional<std::string_view> arg) {
  auto stmt = db.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  // kSelectCore has no parameter, so its caller passes nullopt and nothing is bound.
  if (arg) {
    if (auto bound = stmt->bind(1, *arg); !bound) return std::unexpected(bound.error());
  }
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  // No row gives an empty optional; a row with an empty body still gives an engaged one.
  if (!*row) return std::optional<corvane::Bytes>();
  return std::optional<corvane::Bytes>(stmt->column_blob(0));
}

// Returns the key from an existing key file, or draws and stores a new one for a folder without
// data. The caller must hold the folder lock, or two processes could both find no key file and
// each write a different key.
std::expected<corvane::SecretBytes, StoreError> obtain_key(const std::filesystem::path& folder,
                                                           KeyProtector& protector) {
  const auto key_file = folder / "key.dpapi";
  auto have_key = path_exists(key_file);
  if (!have_key) return std::unexpected(have_key.error());
  if (*have_key) {
    auto protected_key = detail::read_whole_file(key_file);
    if (!protected_key) return std::unexpected(protected_key.error());
    auto key = protector.unprotect(*protected_key);
    if (!key) return std::unexpected(StoreError::key_failed(key.error()));
    // The length is checked here, before the key is used to seal or open a row.
    if (key->size() != kStoreKeyBytes) {
      return std::unexpected(StoreError::damaged(std::string(store_text::kKeyWrongLength)));
    }
    return std::move(*key);
  }
  // A new key is made only for a folder that holds no data: data beside a lost
  // key file must stay readable once the key file is put back.
  for (const char* data : {"qen.db", "state.bin"}) {
    auto found = path_exists(folder / data);
    if (!found) return std::unexpected(found.error());
    if (*found) return std::unexpected(StoreError::key_failed(std::string(store_text::kKeyFileMissing)));
  }
  corvane::SecretBytes key(kStoreKeyBytes);
  if (auto drawn = corvane::os_random().fill(key.span()); !drawn) {
    return std::unexpected(StoreError::io("the random number generator failed: " + drawn.error()));
  }
  auto protected_key = protector.protect(key.view());
  if (!protected_key) return std::unexpected(StoreError::key_failed(protected_key.error()));
  // The protected key is on disk before the key is returned. open() creates the database only
  // after that, so no row is sealed with a key that was never saved.
  if (auto done = write_file_replacing(key_file, *protected_key); !done) return std::unexpected(done.error());
  return key;
}

}  // namespace

StoreCore::StoreCore(std::filesystem::path folder, std::unique_ptr<platform::FileLock> lock, corvane::SecretBytes key,
                     std::unique_ptr<detail::Database> db)
    : folder_(std::move(folder)), lock_(std::move(lock)), key_(std::move(key)), db_(std::move(db)) {}

StoreCore::StoreCore(StoreCore&&) noexcept = default;
StoreCore& StoreCore::operator=(StoreCore&&) noexcept = default;

// Also runs on moved-from cores, since open() moves its local one into the result; their pointers
// are null and reset() does nothing. Closing the database first keeps another process from taking
// the lock while this connection is still open.
StoreCore::~StoreCore() {
  // The connection (and its statements) go before the lock is let go.
  db_.reset();
  key_.wipe();
  lock_.reset();
}

std::expected<StoreCore::Opened, StoreError> StoreCore::open(const std::filesystem::path& folder,
                                                             KeyProtector& protector) {
  // The folder comes first because the lock, key and database files all live in it.
  if (auto made = platform::create_private_folders(folder); !made) {
    return std::unexpected(StoreError::io(made.error().text()));
  }

  auto lock = platform::FileLock::acquire(folder / "lock");
  if (!lock) {
    // A lock held elsewhere gets its own error, so callers can tell a profile in use from a
    // failing disk.
    if (lock.error().kind() == platform::LockError::Kind::InUse) return std::unexpected(StoreError::profile_in_use());
    return std::unexpected(StoreError::io(lock.error().text()));
  }
  auto held = std::make_unique<platform::FileLock>(std::move(*lock));

  auto key = obtain_key(folder, protector);
  if (!key) return std::unexpected(key.error());

  auto db = detail::Database::open(folder / "qen.db");
  if (!db) return std::unexpected(db.error());
  // Declared after held, so on an early return the connection is destroyed before the lock.
  auto conn = std::make_unique<detail::Database>(std::move(*db));
  if (auto done = conn->run_schema(); !done) return std::unexpected(done.error());

  StoreCore core(folder, std::move(held), std::move(*key), std::move(conn));
  // Runs before the core is handed out, so no caller pages through rows in the old order.
  if (auto done = core.drop_authors_from_order_once(); !done) return std::unexpected(done.error());
  auto core_row = core.read_core_row();
  if (!core_row) return std::unexpected(core_row.error());
  return Opened{std::move(core), std::move(*core_row)};
}

std::expected<void, StoreError> StoreCore::drop_authors_from_order_once() {
  auto done = has_meta(kOrderMarkerKey);
  if (!done) return std::unexpected(done.error());
  // Only the presence of the marker counts; has_meta never opens its value.
  if (*done) return {};
  // The rewrite and its marker commit together: a store never has one without the other.
  if (auto began = begin(); !began) return began;
  static constexpr std::uint8_t kDone[] = {'1'};
  auto rewritten = db_->drop_authors_from_order();
  // Each step runs only if the one before succeeded, and any failure ends in the rollback below.
  // The marker is then absent too, so the next opening tries again.
  if (rewritten) rewritten = put_meta(kOrderMarkerKey, kDone);
  if (rewritten) rewritten = commit();
  if (!rewritten) rollback();
  return rewritten;
}

// Returns the body as stored, unlike read_meta, which opens it.
std::expected<std::optional<corvane::Bytes>, StoreError> StoreCore::read_core_row() {
  return query_body(*db_, kSelectCore, std::nullopt);
}

std::expected<std::optional<corvane::SecretBytes>, StoreError> StoreCore::read_meta(std::string_view key) {
  auto body = query_body(*db_, kSelectMeta, key);
  if (!body) return std::unexpected(body.error());
  if (!*body) return std::optional<corvane::SecretBytes>();
  // Uses the same label as put_meta and write_state_parts do when sealing; a change to one side
  // must be made on the other.
  auto plain = open_stored_value(key_.view(), meta_row_label(key), **body);
  if (!plain) return std::unexpected(plain.error());
  return std::optional<corvane::SecretBytes>(std::move(*plain));
}

std::expected<bool, StoreError> StoreCore::has_meta(std::string_view key) {
  auto stmt = db_->prepare(kProbeMeta);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto bound = stmt->bind(1, key); !bound) return std::unexpected(bound.error());
  return stmt->step();
}

// Starts no transaction of its own: it joins one that is open, as in drop_authors_from_order_once,
// and otherwise SQLite commits the row at once.
std::expected<void, StoreError> StoreCore::put_meta(std::string_view key, corvane::ByteView body) {
  auto sealed = seal_stored_value(key_.view(), meta_row_label(key), body);
  if (!sealed) return std::unexpected(sealed.error());
  auto stmt = db_->prepare(kUpsertMeta);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto bound = stmt->bind(1, key); !bound) return std::unexpected(bound.error());
  if (auto bound = stmt->bind(2, *sealed); !bound) return std::unexpected(bound.error());
  return stmt->run();
}

// Deleting an absent key matches no rows, which SQLite does not count as an error.
std::expected<void, StoreError> StoreCore::delete_meta(std::string_view key) {
  auto stmt = db_->prepare(kDeleteMeta);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto bound = stmt->bind(1, key); !bound) return std::unexpected(bound.error());
  return stmt->run();
}

std::expected<void, StoreError> StoreCore::write_state_parts(std::span<const StatePart> parts) {
  // All parts are sealed before apply() opens the transaction, so a sealing failure leaves the
  // database untouched. Keys not listed keep their rows, as no removals are filled in.
  SaveWrites writes;
  for (const auto& part : parts) {
    auto sealed = seal_stored_value(key_.view(), meta_row_label(part.key), part.body.view());
    if (!sealed) return std::unexpected(sealed.error());
    writes.changed_parts.emplace_back(part.key, std::move(*sealed));
  }
  return apply(writes);
}

std::expected<std::optional<corvane::Bytes>, StoreError> StoreCore::read_message_body(std::string_view id) {
  return query_body(*db_, kSelectMessage, id);
}

std::expected<std::vector<SealedRow>, StoreError> StoreCore::select_messages(MessageQuery query,
                                                                             std::string_view arg) {
  const char* sql = kSelectPending;
  switch (query) {
    case MessageQuery::Conversation: sql = kSelectConversation; break;
    case MessageQuery::WaitingCopies: sql = kSelectWaitingCopies; break;
    case MessageQuery::CopiesOf: sql = kSelectCopiesOf; break;
    case MessageQuery::Pending: sql = kSelectPending; break;
  }
  auto stmt = db_->prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  // The pending query spans all conversations and has no parameter, so arg is ignored for it.
  if (query != MessageQuery::Pending) {
    if (auto bound = stmt->bind(1, arg); !bound) return std::unexpected(bound.error());
  }
  std::vector<SealedRow> rows;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return rows;
    rows.push_back(SealedRow{stmt->column_text(0), stmt->column_blob(1)});
  }
}

std::expected<bool, StoreError> StoreCore::conversation_has_rows(std::string_view conv) {
  auto stmt = db_->prepare(kProbeConversation);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto bound = stmt->bind(1, conv); !bound) return std::unexpected(bound.error());
  return stmt->step();
}

std::expected<std::vector<PageRow>, StoreError> StoreCore::select_page(std::string_view conv,
                                                                       const std::optional<PageCursor>& before,
                                                                       std::size_t limit) {
  // Both statements give ?1 and ?2 the same meaning, so just the cursor values need the extra
  // binds.
  auto stmt = db_->prepare(before ? kSelectPageBefore : kSelectNewestPage);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto bound = stmt->bind(1, conv); !bound) return std::unexpected(bound.error());
  // SQLite reads a negative LIMIT as no limit. Without the cap, the largest 64-bit size_t would
  // turn into -1 in the cast and fetch the whole conversation.
  if (auto bound = stmt->bind(2, static_cast<std::int64_t>(std::min<std::size_t>(limit, std::numeric_limits<std::int64_t>::max()))); !bound) return std::unexpected(bound.error());
  if (before) {
    if (auto bound = stmt->bind(3, before->o1); !bound) return std::unexpected(bound.error());
    if (auto bound = stmt->bind(4, before->o2); !bound) return std::unexpected(bound.error());
    if (auto bound = stmt->bind(5, before->o3); !bound) return std::unexpected(bound.error());
    if (auto bound = stmt->bind(6, before->seq); !bound) return std::unexpected(bound.error());
  }
  std::vector<PageRow> rows;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return rows;
    // Every row carries its own cursor, so a caller can continue from any of them. The column
    // numbers follow the select list, where o3 is text and the other three are integers.
    rows.push_back(PageRow{SealedRow{stmt->column_text(0), stmt->column_blob(1)},
                           PageCursor{stmt->column_int(2), stmt->column_int(3), stmt->column_text(4),
                                      stmt->column_int(5)}});
  }
}

// Finds the position of any stored message, hidden ones included. Given to select_page as before,
// it yields rows strictly older than that message.
std::expected<std::optional<PageCursor>, StoreError> StoreCore::select_cursor(std::string_view id) {
  auto stmt = db_->prepare(kSelectCursor);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto bound = stmt->bind(1, id); !bound) return std::unexpected(bound.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<PageCursor>();
  return std::optional<PageCursor>(
      PageCursor{stmt->column_int(0), stmt->column_int(1), stmt->column_text(2), stmt->column_int(3)});
}

std::expected<std::vector<std::string>, StoreError> StoreCore::large_message_ids(std::int64_t min_bytes) {
  auto stmt = db_->prepare(kSelectLarge);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto bound = stmt->bind(1, min_bytes); !bound) return std::unexpected(bound.error());
  // Just the ids are gathered, so the large bodies are not all held in memory at once.
  std::vector<std::string> ids;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return ids;
    ids.push_back(stmt->column_text(0));
  }
}

// Takes a body that is already sealed and replaces nothing else. The ordering, hidden, pending and
// copy_of columns keep their values, so the new body must agree with them. An unknown id updates
// no row and is not an error.
std::expected<void, StoreError> StoreCore::update_message_body(std::string_view id, corvane::ByteView sealed) {
  auto stmt = db_->prepare(kUpdateMessageBody);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto bound = stmt->bind(1, id); !bound) return std::unexpected(bound.error());
  if (auto bound = stmt->bind(2, sealed); !bound) return std::unexpected(bound.error());
  return stmt->run();
}

std::expected<std::optional<corvane::Bytes>, StoreError> StoreCore::read_blob_body(std::string_view key) {
  return query_body(*db_, kSelectBlob, key);
}

std::expected<std::optional<corvane::SecretBytes>, StoreError> StoreCore::read_blob_row(std::string_view key) {
  auto body = read_blob_body(key);
  if (!body) return std::unexpected(body.error());
  if (!*body) return std::optional<corvane::SecretBytes>();
  auto plain = open_stored_value(key_.view(), blob_row_label(key), **body);
  // A value that does not open is an error here, whereas StoreBatch::read_blob reports it as
  // absent.
  if (!plain) return std::unexpected(plain.error());
  return std::optional<corvane::SecretBytes>(std::move(*plain));
}

// DEFERRED takes no database lock until the first statement needs one, so a busy database may show
// up in a later write instead. SQLite does not nest these, so begin() fails while a transaction is
// open.
std::expected<void, StoreError> StoreCore::begin() { return db_->exec("BEGIN DEFERRED"); }
std::expected<void, StoreError> StoreCore::commit() { return db_->exec("COMMIT"); }

void StoreCore::rollback() noexcept {
  // After a failed COMMIT SQLite may already have rolled back; then there is
  // no transaction left and this is a no-op.
  if (!sqlite3_get_autocommit(db_->handle())) (void)db_->exec("ROLLBACK");
}

// Applies the rows in the given order and stops at the first failure, leaving earlier ones
// written. The caller must therefore wrap it in a transaction, as apply() does. Order matters for
// repeated ids: upsert A, then delete A leaves no row.
std::expected<void, StoreError> StoreCore::write_rows(std::span<const RowWrite> rows) {
  for (const auto& row : rows) {
    std::expected<void, StoreError> done;
    if (const auto* up = std::get_if<SealedMessageUpsert>(&row)) {
      auto stmt = db_->prepare(kUpsertMessage);
      if (!stmt) return std::unexpected(stmt.error());
      const auto& c = up->columns;
      if (auto bound = stmt->bind(1, c.id); !bound) return std::unexpected(bound.error());
      if (auto bound = stmt->bind(2, c.conv); !bound) return std::unexpected(bound.error());
      if (auto bound = stmt->bind(3, c.o1); !bound) return std::unexpected(bound.error());
      if (auto bound = stmt->bind(4, c.o2); !bound) return std::unexpected(bound.error());
      if (auto bound = stmt->bind(5, c.o3); !bound) return std::unexpected(bound.error());
      if (auto bound = stmt->bind(6, std::int64_t{c.hidden}); !bound) return std::unexpected(bound.error());
      if (auto bound = stmt->bind(7, std::int64_t{c.pending}); !bound) return std::unexpected(bound.error());
      if (auto bound = stmt->bind(8, c.copy_of); !bound) return std::unexpected(bound.error());
      if (auto bound = stmt->bind(9, up->body); !bound) return std::unexpected(bound.error());
      done = stmt->run();
    } else if (const auto* del = std::get_if<MessageRowDelete>(&row)) {
      auto stmt = db_->prepare(kDeleteMessage);
      if (!stmt) return std::unexpected(stmt.error());
      if (auto bound = stmt->bind(1, del->id); !bound) return std::unexpected(bound.error());
      done = stmt->run();
    } else if (const auto* put = std::get_if<SealedBlobPut>(&row)) {
      auto stmt = db_->prepare(kUpsertBlob);
      if (!stmt) return std::unexpected(stmt.error());
      if (auto bound = stmt->bind(1, put->key); !bound) return std::unexpected(bound.error());
      if (auto bound = stmt->bind(2, put->body); !bound) return std::unexpected(bound.error());
      done = stmt->run();
    } else {
      auto stmt = db_->prepare(kDeleteBlob);
      if (!stmt) return std::unexpected(stmt.error());
      // This branch takes whatever the three tests above did not match. std::get throws on any
      // other alternative, so a type added to RowWrite needs its own branch before it.
      if (auto bound = stmt->bind(1, std::get<BlobRowDelete>(row).key); !bound) return std::unexpected(bound.error());
      done = stmt->run();
    }
    if (!done) return done;
  }
  return {};
}

std::expected<void, StoreError> StoreCore::apply(const SaveWrites& writes) {
  // A failed begin returns before the rollback below, so it cannot undo a transaction somebody
  // else has open.
  if (auto done = begin(); !done) return std::unexpected(done.error());
  // The lambda gathers all the early returns, so one check after it covers every failure, that of
  // COMMIT included.
  auto body = [&]() -> std::expected<void, StoreError> {
    for (const auto& [key, sealed] : writes.changed_parts) {
      auto stmt = db_->prepare(kUpsertMeta);
      if (!stmt) return std::unexpected(stmt.error());
      if (auto bound = stmt->bind(1, key); !bound) return std::unexpected(bound.error());
      if (auto bound = stmt->bind(2, sealed); !bound) return std::unexpected(bound.error());
      if (auto done = stmt->run(); !done) return std::unexpected(done.error());
    }
    // Removals follow the changed parts, so a key in both lists ends up deleted.
    for (const auto& key : writes.removed_keys) {
      auto stmt = db_->prepare(kDeleteMeta);
      if (!stmt) return std::unexpected(stmt.error());
      if (auto bound = stmt->bind(1, key); !bound) return std::unexpected(bound.error());
      if (auto done = stmt->run(); !done) return std::unexpected(done.error());
    }
    if (auto done = write_rows(writes.rows); !done) return std::unexpected(done.error());
    return commit();
  }();
  if (!body) rollback();
  return body;
}

// Earlier saves whose files could not be finished are tried again first, each with the outcome it
// was recorded with. The marker row is cleared only once none of them is left.
FileJournal StoreCore::file_journal() {
  if (!unfinished_files_.empty()) {
    std::erase_if(unfinished_files_, [](UnfinishedFiles& u) { return u.journal.finish(u.committed); });
    if (unfinished_files_.empty()) clear_file_save_in_flight();
  }
  // Stores the token under the marker key when the journal calls it. It captures this, so the core
  // must stay alive and at the same address for as long as the journal may call it.
  auto record = [this](std::string_view token) {
    return put_meta(kFileSaveInFlightKey,
                    corvane::ByteView(reinterpret_cast<const std::uint8_t*>(token.data()), token.size()));
  };
  // The flag tells the new journal whether all earlier file saves are finished.
  return FileJournal(folder_, unfinished_files_.empty(), std::move(record));
}

void StoreCore::finish_file_journal(FileJournal journal, bool committed) {
  if (!journal.finish(committed)) {
    // The journal is kept with its outcome and the marker stays in place, so the next
    // file_journal() call can repeat the same finish.
    unfinished_files_.push_back(UnfinishedFiles{std::move(journal), committed});
    return;
  }
  if (journal.started()) clear_file_save_in_flight();
}

void StoreCore::clear_file_save_in_flight() {
  // Left in place, it only makes the next opening look for files that are not there.
  if (auto cleared = delete_meta(kFileSaveInFlightKey); !cleared) {
    log_store_warning("the finished save of attachment files could not be noted: ", cleared.error());
  }
}

// Digests are taken of the part body before sealing, so they compare contents rather than stored
// bytes.
PartDigest digest_body(corvane::ByteView body) { return corvane::sha256_digest(body); }

PartDigests digest_parts(std::span<const StatePart> parts) {
  PartDigests out;
  // If a key occurs twice, the later part's digest replaces the earlier one.
  for (const auto& part : parts) out[part.key] = digest_body(part.body.view());
  return out;
}

bool same_digest(const PartDigest& a, const PartDigest& b) noexcept { return corvane::bytes_equal_ct(a, b); }

namespace {
corvane::log::Logger& store_logger() { return corvane::log::get("qen_teams_engine::store"); }
}  // namespace

void log_store_warning(std::string_view prefix, const StoreError& error) {
  // The texts are passed as arguments, not as the format string, so braces in an error message are
  // printed as they are.
  store_logger().warn("{}{}", prefix, error.text());
}

void log_store_info(std::string_view line) { store_logger().info("{}", line); }

// An id that is not a sealed file name returns before any path is built from it. Removal is best
// effort: a missing file or a failed delete is ignored through ec.
void remove_sealed_file_of(const std::filesystem::path& profile, std::string_view id) noexcept {
  if (!is_sealed_file_name(id)) return;
  std::error_code ec;
  std::filesystem::remove(sealed_file_path(profile, id), ec);
}

std::expected<corvane::SecretBytes, StoreError> open_legacy_state_file(corvane::ByteView key,
                                                                       corvane::ByteView file) {
  static constexpr std::string_view kMagic = "QENT1";
  // The layout is magic, nonce, tag, then ciphertext. With XChaCha20-Poly1305's 24-byte nonce and
  // 16-byte tag the header is 5 + 24 + 16 = 45 bytes, and a file of exactly 45 bytes passes with
  // an empty ciphertext.
  constexpr std::size_t kHeader = 5 + detail::kNonceBytes + detail::kTagBytes;
  // The size test comes first, which keeps memcmp and the subspan calls below within the file.
  if (file.size() < kHeader || std::memcmp(file.data(), kMagic.data(), kMagic.size()) != 0) {
    return std::unexpected(StoreError::damaged(std::string(store_text::kLegacyNotState)));
  }
  auto plain = detail::open_xchacha_parts(key, file.subspan(5, detail::kNonceBytes),
                                           file.subspan(5 + detail::kNonceBytes, detail::kTagBytes),
                                           file.subspan(kHeader));
  // Failed authentication cannot tell a wrong key from altered contents; both are reported as a
  // key failure.
  if (!plain) return std::unexpected(StoreError::key_failed(std::string(store_text::kLegacyNotDecrypting)));
  return std::move(*plain);
}

std::expected<corvane::Bytes, StoreError> read_profile_file(const std::filesystem::path& path) {
  return detail::read_whole_file(path);
}

std::expected<bool, StoreError> profile_file_exists(const std::filesystem::path& path) { return path_exists(path); }

}  // namespace qen::engine
