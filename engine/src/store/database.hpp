// The store's SQLite connection and its cache of prepared statements.
//
// One connection per open store, opened without SQLite's own mutex: the
// engine's store mutex serialises every use, so nothing here is synchronised.
// Every statement binds its values as parameters; no SQL text is ever joined
// from data.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qen/engine/store/error.hpp"

namespace qen::engine::detail {

inline constexpr std::size_t kStatementCacheSize = 16;

// One prepared statement taken from the cache; handed back, reset and with its
// bindings cleared, when this goes away.
class Statement {
 public:
  Statement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement(Statement&& o) noexcept : stmt_(std::exchange(o.stmt_, nullptr)), db_(o.db_) {}
  ~Statement();

  // Parameters count from 1, as in the SQL text (?1, ?2, ...).
  std::expected<void, StoreError> bind(int index, std::string_view text);
  std::expected<void, StoreError> bind(int index, std::span<const std::uint8_t> blob);
  std::expected<void, StoreError> bind(int index, std::int64_t value);

  // True while a row is ready, false once the statement is done.
  std::expected<bool, StoreError> step();
  // Runs to the end, expecting no rows of interest.
  std::expected<void, StoreError> run();

  std::string column_text(int index) const;
  std::vector<std::uint8_t> column_blob(int index) const;
  std::int64_t column_int(int index) const;

 private:
  sqlite3_stmt* stmt_;
  sqlite3* db_;
};

class Database {
 public:
  // Opens (creating when missing) the database file for reading and writing.
  static std::expected<Database, StoreError> open(const std::filesystem::path& path);

  Database(Database&&) noexcept;
  Database& operator=(Database&&) noexcept;
  ~Database();

  // The schema batch, run on every open.
  std::expected<void, StoreError> run_schema();
  // Cuts the author's key off older channel rows' tie-breaker. It reads every
  // message and cuts at the first slash each time, so a store runs it once.
  std::expected<void, StoreError> drop_authors_from_order();
  // A multi-statement batch without parameters (schema and transaction control).
  std::expected<void, StoreError> exec(const char* sql);
  // The cached statement for this fixed SQL text, preparing it on first use.
  std::expected<Statement, StoreError> prepare(const char* sql);

  StoreError error() const;
  sqlite3* handle() const noexcept { return db_; }

 private:
  struct Cached {
    const char* sql;
    sqlite3_stmt* stmt;
  };
  explicit Database(sqlite3* db) : db_(db) {}
  void close() noexcept;

  sqlite3* db_ = nullptr;
  // Most recently used first; never more than kStatementCacheSize entries.
  std::vector<Cached> cache_;
};

}  // namespace qen::engine::detail
