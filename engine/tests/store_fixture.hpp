// Shared pieces of the store tests: a profile folder with its protector, a few
// SQL probes on the open connection, and message builders.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "store/database.hpp"
#include "fake_records.hpp"
#include "temp_folder.hpp"

namespace qen::engine::testing {

template <StoreRecords R>
sqlite3* raw(BasicStore<R>& store) {
  return store.core().database().handle();
}

inline std::int64_t sql_int(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  std::int64_t value = -1;
  if (sqlite3_step(stmt) == SQLITE_ROW) value = sqlite3_column_int64(stmt, 0);
  sqlite3_finalize(stmt);
  return value;
}

inline std::vector<std::string> sql_texts(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  std::vector<std::string> out;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    const auto* t = sqlite3_column_text(stmt, 0);
    out.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
  }
  sqlite3_finalize(stmt);
  return out;
}

inline void sql_exec(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
}

// Which meta keys a save touched, and how: "+key" upsert, "-key" delete.
class MetaWatch {
 public:
  explicit MetaWatch(sqlite3* db) : db_(db) {
    keys_before_ = keys();
    sqlite3_update_hook(db_, &MetaWatch::hook, this);
  }
  ~MetaWatch() { sqlite3_update_hook(db_, nullptr, nullptr); }
  MetaWatch(const MetaWatch&) = delete;
  MetaWatch& operator=(const MetaWatch&) = delete;

  std::set<std::string> changes() const {
    std::set<std::string> out;
    const auto now = keys();
    for (auto rowid : touched_) {
      auto key = sql_texts(db_, "SELECT key FROM meta WHERE rowid = " + std::to_string(rowid));
      if (!key.empty()) out.insert("+" + key[0]);
    }
    for (const auto& k : keys_before_) {
      if (std::find(now.begin(), now.end(), k) == now.end()) out.insert("-" + k);
    }
    return out;
  }
  int statements() const { return count_; }

 private:
  std::vector<std::string> keys() const { return sql_texts(db_, "SELECT key FROM meta"); }
  static void hook(void* self, int, const char*, const char* table, sqlite3_int64 rowid) {
    auto* w = static_cast<MetaWatch*>(self);
    ++w->count_;
    if (std::string_view(table) == "meta") w->touched_.insert(rowid);
  }

  sqlite3* db_;
  std::vector<std::string> keys_before_;
  std::set<sqlite3_int64> touched_;
  int count_ = 0;
};

inline FakeMessage chat(std::string id, std::string conv, std::string payload = "hi") {
  FakeMessage m;
  m.id = std::move(id);
  m.conv = std::move(conv);
  m.payload = std::move(payload);
  return m;
}

inline std::vector<std::string> ids(const std::vector<FakeMessage>& list) {
  std::vector<std::string> out;
  for (const auto& m : list) out.push_back(m.id);
  return out;
}

class StoreTest : public ::testing::Test {
 public:
  FakeStore open() {
    auto store = open_store<FakeRecords>(folder.path(), protector);
    EXPECT_TRUE(store.has_value()) << (store ? "" : store.error().text());
    return std::move(*store);
  }
  std::expected<FakeStore, StoreError> try_open() { return open_store<FakeRecords>(folder.path(), protector); }

  void save(FakeStore& store, FakeBatch batch) {
    auto saved = save_state(store, std::move(batch));
    ASSERT_TRUE(saved.has_value()) << saved.error().text();
  }

  TempFolder folder;
  FakeProtector protector;
};

}  // namespace qen::engine::testing
