#include <gtest/gtest.h>
#include <sqlite3.h>

#include "store/database.hpp"
#include "store_fixture.hpp"

namespace qen::engine {
namespace {

using testing::sql_exec;
using testing::sql_int;
using testing::sql_texts;

TEST(Schema, CreatesTablesIndexesAndPragmas) {
  testing::TempFolder folder;
  auto db = detail::Database::open(folder.path() / "qen.db");
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->run_schema());
  sqlite3* h = db->handle();
  EXPECT_EQ(sql_texts(h, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  EXPECT_EQ(sql_int(h, "PRAGMA synchronous"), 2);  // FULL
  EXPECT_EQ(sql_int(h, "PRAGMA secure_delete"), 1);
  EXPECT_EQ(sql_texts(h, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
            (std::vector<std::string>{"blobs", "messages", "meta"}));
  // Indexes that SQLite makes itself for key and unique constraints have a NULL sql column, so
  // this filter leaves just the explicitly created ones.
  EXPECT_EQ(sql_texts(h, "SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL ORDER BY name"),
            (std::vector<std::string>{"messages_by_conv", "messages_copies", "messages_pending", "messages_seq"}));
  EXPECT_EQ(sql_texts(h, "SELECT name FROM pragma_table_info('messages') ORDER BY cid"),
            (std::vector<std::string>{"id", "conv", "o1", "o2", "o3", "seq", "hidden", "pending", "copy_of", "body"}));
}

// Walks the connection's own list of prepared statements, so statements held for reuse are counted
// as well as those in use.
int live_statements(sqlite3* h) {
  int n = 0;
  for (sqlite3_stmt* s = sqlite3_next_stmt(h, nullptr); s; s = sqlite3_next_stmt(h, s)) ++n;
  return n;
}

TEST(StatementCache, KeepsSixteenAndReusesByText) {
  testing::TempFolder folder;
  auto db = detail::Database::open(folder.path() / "qen.db");
  ASSERT_TRUE(db && db->run_schema());
  static const char* const kTexts[] = {
      "SELECT 1",  "SELECT 2",  "SELECT 3",  "SELECT 4",  "SELECT 5",  "SELECT 6",  "SELECT 7",
      "SELECT 8",  "SELECT 9",  "SELECT 10", "SELECT 11", "SELECT 12", "SELECT 13", "SELECT 14",
      "SELECT 15", "SELECT 16", "SELECT 17", "SELECT 18", "SELECT 19", "SELECT 20"};
  // Each statement goes out of scope before the next prepare. Twenty texts are prepared in turn
  // and sixteen stay alive, so four have been finalized.
  for (const char* sql : kTexts) {
    auto stmt = db->prepare(sql);
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(stmt->step());
  }
  EXPECT_EQ(live_statements(db->handle()), 16);

  // The same text again is a cache hit: nothing new is prepared.
  ASSERT_TRUE(db->prepare(kTexts[19]));
  EXPECT_EQ(live_statements(db->handle()), 16);

  // A statement handed back is reset with its bindings cleared.
  static const char* const kEcho = "SELECT ?1";
  {
    auto stmt = db->prepare(kEcho);
    ASSERT_TRUE(stmt && stmt->bind(1, std::int64_t{7}));
    ASSERT_TRUE(*stmt->step());
  }
  auto again = db->prepare(kEcho);
  ASSERT_TRUE(again && *again->step());
  // An unbound parameter is NULL and reads as empty text. Had the earlier binding survived, this
  // would be "7".
  EXPECT_EQ(again->column_text(0), "");
}

}  // namespace
}  // namespace qen::engine
