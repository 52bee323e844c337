#include "database.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

namespace qen::engine::detail {
namespace {

constexpr const char* kSchema =
    "PRAGMA journal_mode = WAL;"
    "PRAGMA synchronous = FULL;"
    "PRAGMA secure_delete = ON;"
    "CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, body BLOB NOT NULL);"
    "CREATE TABLE IF NOT EXISTS messages (id TEXT PRIMARY KEY, conv TEXT NOT NULL, o1 INTEGER NOT NULL,"
    " o2 INTEGER NOT NULL, o3 TEXT NOT NULL, seq INTEGER NOT NULL, hidden INTEGER NOT NULL,"
    " pending INTEGER NOT NULL, copy_of TEXT NOT NULL, body BLOB NOT NULL);"
    "CREATE INDEX IF NOT EXISTS messages_by_conv ON messages (conv, hidden, o1, o2, o3, seq);"
    "CREATE INDEX IF NOT EXISTS messages_pending ON messages (pending) WHERE pending = 1;"
    "CREATE INDEX IF NOT EXISTS messages_copies ON messages (copy_of) WHERE copy_of <> '';"
    // Every message insert takes MAX(seq); without this index that scans the table.
    "CREATE INDEX IF NOT EXISTS messages_seq ON messages (seq);"
    "CREATE TABLE IF NOT EXISTS blobs (key TEXT PRIMARY KEY, body BLOB NOT NULL);";

// Older channel rows kept the author's key in clear before the message id;
// the id alone breaks ties the same way on every member's computer.
constexpr const char* kDropAuthorsFromOrder =
    "UPDATE messages SET o3 = substr(o3, instr(o3, '/') + 1) WHERE instr(o3, '/') > 0;";

StoreError error_of(sqlite3* db) { return StoreError::database(db ? sqlite3_errmsg(db) : "out of memory"); }

}  // namespace

Statement::~Statement() {
  if (stmt_) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
}

std::expected<void, StoreError> Statement::bind(int index, std::string_view text) {
  if (sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) != SQLITE_OK)
    return std::unexpected(error_of(db_));
  return {};
}

std::expected<void, StoreError> Statement::bind(int index, std::span<const std::uint8_t> blob) {
  // A zero-length blob still binds as a blob, never as NULL (the columns are NOT NULL).
  static const std::uint8_t empty = 0;
  const void* data = blob.empty() ? &empty : blob.data();
  if (sqlite3_bind_blob(stmt_, index, data, static_cast<int>(blob.size()), SQLITE_TRANSIENT) != SQLITE_OK)
    return std::unexpected(error_of(db_));
  return {};
}

std::expected<void, StoreError> Statement::bind(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) return std::unexpected(error_of(db_));
  return {};
}

std::expected<bool, StoreError> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(error_of(db_));
}

std::expected<void, StoreError> Statement::run() {
  for (;;) {
    auto more = step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return {};
  }
}

std::string Statement::column_text(int index) const {
  const auto* text = sqlite3_column_text(stmt_, index);
  const int n = sqlite3_column_bytes(stmt_, index);
  return text ? std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(n)) : std::string();
}

std::vector<std::uint8_t> Statement::column_blob(int index) const {
  const auto* blob = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, index));
  const int n = sqlite3_column_bytes(stmt_, index);
  return blob ? std::vector<std::uint8_t>(blob, blob + n) : std::vector<std::uint8_t>();
}

std::int64_t Statement::column_int(int index) const { return sqlite3_column_int64(stmt_, index); }

std::expected<Database, StoreError> Database::open(const std::filesystem::path& path) {
  // The folder comes from the command line or the environment. A name read as
  // a URI ("file:...?mode=memory") would change where and how the data is
  // kept, and a library built with URI names on by default reads any name
  // beginning with "file:" that way. An absolute path begins with "/", which
  // no URI does, and the flag for URI names stays off.
  std::error_code ec;
  const auto absolute = std::filesystem::absolute(path, ec);
  if (ec) return std::unexpected(StoreError::io("cannot resolve " + path.string() + ": " + ec.message()));
  // SQLite would create the file (and the write-ahead log and shared-memory
  // files, which take the database's mode) readable by every local user;
  // made here first, it is its owner's alone. When this cannot create it,
  // neither can SQLite, which then reports why.
  if (const int made = ::open(absolute.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600); made >= 0) {
    ::close(made);
  }
  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(absolute.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    auto err = error_of(db);
    sqlite3_close_v2(db);
    return std::unexpected(err);
  }
  sqlite3_extended_result_codes(db, 1);
  return Database(db);
}

Database::Database(Database&& o) noexcept : db_(std::exchange(o.db_, nullptr)), cache_(std::move(o.cache_)) {
  o.cache_.clear();
}

Database& Database::operator=(Database&& o) noexcept {
  if (this != &o) {
    close();
    db_ = std::exchange(o.db_, nullptr);
    cache_ = std::move(o.cache_);
    o.cache_.clear();
  }
  return *this;
}

Database::~Database() { close(); }

void Database::close() noexcept {
  for (auto& c : cache_) sqlite3_finalize(c.stmt);
  cache_.clear();
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

StoreError Database::error() const { return error_of(db_); }

std::expected<void, StoreError> Database::run_schema() { return exec(kSchema); }

std::expected<void, StoreError> Database::drop_authors_from_order() { return exec(kDropAuthorsFromOrder); }

std::expected<void, StoreError> Database::exec(const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    StoreError err = StoreError::database(message ? message : sqlite3_errmsg(db_));
    sqlite3_free(message);
    return std::unexpected(err);
  }
  return {};
}

std::expected<Statement, StoreError> Database::prepare(const char* sql) {
  // The statements are fixed texts, so the pointer names the statement.
  auto hit = std::find_if(cache_.begin(), cache_.end(), [&](const Cached& c) { return c.sql == sql; });
  if (hit != cache_.end()) {
    std::rotate(cache_.begin(), hit, hit + 1);
    return Statement(cache_.front().stmt, db_);
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
    return std::unexpected(error_of(db_));
  }
  if (cache_.size() == kStatementCacheSize) {
    sqlite3_finalize(cache_.back().stmt);
    cache_.pop_back();
  }
  cache_.insert(cache_.begin(), Cached{sql, stmt});
  return Statement(stmt, db_);
}

}  // namespace qen::engine::detail
