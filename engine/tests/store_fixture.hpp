// Shared pieces of the store tests: a profile folder with its protector, a few
// SQL probes on the open connection, and small real records to fill it with.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qen/engine/store/sealed.hpp"
#include "qen/engine/store/store.hpp"
#include "records_support.hpp"
#include "store/access.hpp"
#include "store/database.hpp"
#include "temp_folder.hpp"

namespace qen::engine::testing {

inline StoreCore& core_of(Store& store) { return StoreAccess::core(store); }
// The handle belongs to the store's connection, so it must not be closed here or used once the
// store is gone.
inline sqlite3* raw(Store& store) { return core_of(store).database().handle(); }

// Returns the first column of the first row, or -1 when there is no row or the statement cannot be
// prepared. Failures are noted with EXPECT because ASSERT needs a function that returns void.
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
    // NULL becomes an empty string, so a caller cannot tell the two apart.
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
  // The keys are read before the hook is set, as the baseline for finding deletions. SQLite keeps
  // one update hook per connection, so a second watch on the same connection replaces the first.
  // The hook holds this object's address, which is why copying is ruled out and the destructor
  // clears it.
  explicit MetaWatch(sqlite3* db) : db_(db) {
    keys_before_ = keys();
    sqlite3_update_hook(db_, &MetaWatch::hook, this);
  }
  ~MetaWatch() { sqlite3_update_hook(db_, nullptr, nullptr); }
  MetaWatch(const MetaWatch&) = delete;
  MetaWatch& operator=(const MetaWatch&) = delete;

  // Works out the result when asked. A touched rowid that still has a row gives "+key", and a key
  // from the baseline that is now missing gives "-key": rewriting "a" and deleting "b" yields "+a"
  // and "-b". A key both added and deleted during the watch leaves no trace.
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
  // Counts changed rows in all tables that report to the hook, not SQL statements: one UPDATE of
  // three rows adds three.
  int statements() const { return count_; }

 private:
  std::vector<std::string> keys() const { return sql_texts(db_, "SELECT key FROM meta"); }
  // Only notes the rowid, because SQLite does not allow a hook to run statements on the connection
  // that called it.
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

// ---- small real records

inline StoredContact contact(std::string id, std::string name = "n") {
  StoredContact c;
  c.id = std::move(id);
  c.name = std::move(name);
  c.identity.signing_public = corvane::Bytes(32, 0x11);
  c.display_id = "CX-0011223344556677";
  // Follows the id, so it differs between contacts, while the signing key and display id are the
  // same for all of them.
  c.sender_tag = "tag-" + c.id;
  c.added_at_ms = 1000;
  c.group_calls = false;
  c.added_by_user = true;
  return c;
}

// The contacts of a state as (id, name), to compare in one line.
inline std::vector<std::pair<std::string, std::string>> named(const State& state) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& c : state.contacts) out.emplace_back(c.id, c.name);
  return out;
}

// A plain received message; tests that need an outgoing one set the flag and the status
// themselves.
inline StoredMessage chat(std::string id, std::string conv, std::string text = "hi") {
  StoredMessage m;
  m.message_id = std::move(id);
  m.conversation_id = std::move(conv);
  m.status = MessageStatus::Received;
  m.text = std::move(text);
  return m;
}

inline WireCopy wire(std::string kind) {
  WireCopy w;
  w.nonce = corvane::Bytes(24, 1);
  w.tag = corvane::Bytes(16, 2);
  w.ciphertext = corvane::Bytes{3, 4};
  w.kind = std::move(kind);
  return w;
}

// The declared size and the inline data agree, so a test that swaps the data for another length
// has to adjust both.
inline StoredMessage with_attachment(std::string id, std::size_t size, std::string conv = "c") {
  StoredMessage m = chat(std::move(id), std::move(conv));
  StoredAttachment a;
  a.mime = "application/octet-stream";
  a.name = "f.bin";
  a.size = size;
  a.data = corvane::Bytes(size, 0x5a);
  m.attachment = std::move(a);
  return m;
}

inline std::vector<std::string> ids(const std::vector<StoredMessage>& list) {
  std::vector<std::string> out;
  for (const auto& m : list) out.push_back(m.message_id);
  return out;
}

// A protector that keeps the key as it is behind a fixed prefix, or fails with
// the text it is given.
class FakeProtector final : public KeyProtector {
 public:
  std::optional<std::string> protect_failure;
  std::optional<std::string> unprotect_failure;
  // When set, unprotect answers this many bytes instead of the kept key.
  std::optional<std::size_t> unprotect_length;

  std::expected<corvane::Bytes, std::string> protect(corvane::ByteView key) override {
    if (protect_failure) return std::unexpected(*protect_failure);
    // Two bytes go in front and unprotect drops two again without comparing them: a 32-byte key is
    // kept as 34 bytes and comes back as 32.
    corvane::Bytes out{'P', 'K'};
    out.insert(out.end(), key.begin(), key.end());
    return out;
  }
  std::expected<corvane::SecretBytes, std::string> unprotect(corvane::ByteView protected_key) override {
    if (unprotect_failure) return std::unexpected(*unprotect_failure);
    // Dropping two bytes from a shorter span would be out of range.
    if (protected_key.size() < 2) return std::unexpected(std::string("not protected by this fake"));
    if (unprotect_length) return corvane::SecretBytes(*unprotect_length);
    return corvane::SecretBytes(protected_key.subspan(2));
  }
};

class StoreTest : public ::testing::Test {
 public:
  Store open() {
    auto store = open_store(profile, protector);
    EXPECT_TRUE(store.has_value()) << (store ? "" : store.error().text());
    return std::move(*store);
  }
  // For tests that expect opening to fail; open() records a failure instead.
  std::expected<Store, StoreError> try_open() { return open_store(profile, protector); }

  // Takes the batch by value, so callers move it in. A failed ASSERT returns from this helper
  // only, and the calling test runs on.
  void save(Store& store, StoreBatch batch) {
    auto saved = save_state(store, std::move(batch));
    ASSERT_TRUE(saved.has_value()) << saved.error().text();
  }

  // Must stay declared before profile, whose initial value is read from it.
  TempFolder folder;
  // The profile of one case; table tests give each case its own.
  std::filesystem::path profile = folder.path();
  FakeProtector protector;
};

}  // namespace qen::engine::testing
