/*
 * Checks what opening a store does to a profile folder: it creates a new one, refuses one it
 * cannot read, or brings older rows up to the present form. Most tests follow one pattern: open,
 * prepare the database through raw SQL or a handmade core row, close, then open again and compare
 * the state, the rows or the error text. The closing scopes matter, because a profile held by one
 * store is refused to the next. Refusals are also checked for what they leave behind, such as a
 * new key file, a changed database or a migration marker. The last test uses a second process to
 * show the lock at work.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "corvane/log.hpp"
#include "store_fixture.hpp"

namespace qen::engine::testing {
namespace {

namespace fs = std::filesystem;

// Returns a view, not a copy, so the text must outlive its use.
corvane::ByteView text_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

using OpenStore = StoreTest;

TEST_F(OpenStore, EmptyFolderBecomesAProfileWithoutACoreRow) {
  {
    auto store = open();
    for (const char* name : {"lock", "key.dpapi", "qen.db"}) EXPECT_TRUE(fs::exists(folder.path() / name)) << name;
    // A new profile has its files at once, but its core row comes with the first save; until then
    // the state is the default one and has no part digests.
    EXPECT_EQ(sql_int(raw(store), "SELECT COUNT(*) FROM meta WHERE key = 'core'"), 0);
    EXPECT_EQ(store.state().version, 3u);
    EXPECT_TRUE(store.part_digests().empty());
  }
  auto again = open();
  EXPECT_EQ(again.state().profile_name, "");
  EXPECT_TRUE(again.state().contacts.empty());
}

// The profile holds the user's messages and keys: no other local user may
// list or read it, whatever umask the program was started with.
TEST_F(OpenStore, ProfileIsForItsOwnerOnly) {
  // The umask belongs to the whole process, so the destructor restores it even when an assertion
  // leaves the test early. 022 would let others read new files, so the strict modes below have to
  // come from the store.
  struct Umask {
    mode_t old = ::umask(022);
    ~Umask() { ::umask(old); }
  } umask;
  // Neither folder exists yet, so opening has to create the parent as well.
  profile = folder.path() / "parent" / "profile";
  auto store = open();
  auto batch = store.batch();
  // At 2000 bytes the attachment is large enough for a file of its own, which the table below
  // looks for.
  batch.queue_message(with_attachment("large", 2000));
  save(store, std::move(batch));

  // The store stays open during these checks, since SQLite normally removes the -wal and -shm
  // files when the last connection closes.
  const struct {
    const char* name;
    unsigned mode;
  } entries[] = {
      {"", 0700},           {"files", 0700},     {"qen.db", 0600},      {"qen.db-wal", 0600},
      {"qen.db-shm", 0600}, {"key.dpapi", 0600}, {"files/large", 0600},
  };
  for (const auto& e : entries) {
    // Joining an empty name would add a trailing slash, so the profile folder itself is taken as
    // it is.
    const auto path = std::string(e.name).empty() ? profile : profile / e.name;
    ASSERT_TRUE(fs::exists(path)) << e.name;
    EXPECT_EQ(static_cast<unsigned>(fs::status(path).permissions()), e.mode)
        << e.name << ": " << std::oct << static_cast<unsigned>(fs::status(path).permissions());
  }
}

TEST_F(OpenStore, KeyFileProblemsAreRefusedAndNoKeyIsMadeForData) {
  struct Case {
    const char* what;
    std::vector<const char*> files;  // made in the folder before the open
    FakeProtector protector;
    StoreError expected;
  };
  FakeProtector wrong_short, wrong_long, locked, refusing;
  // The store key has 32 bytes; 31 and 33 test the length on both sides.
  wrong_short.unprotect_length = 31;
  wrong_long.unprotect_length = 33;
  locked.unprotect_failure = "the keyring could not unlock the store key";
  refusing.protect_failure = "the keyring could not protect the store key";
  const Case cases[] = {
      {"database without key", {"qen.db"}, {}, StoreError::key_failed("the store key file is missing")},
      {"legacy file without key", {"state.bin"}, {}, StoreError::key_failed("the store key file is missing")},
      {"31-byte key", {"key.dpapi"}, wrong_short, StoreError::damaged("the store key has the wrong length")},
      {"33-byte key", {"key.dpapi"}, wrong_long, StoreError::damaged("the store key has the wrong length")},
      {"unprotect fails", {"key.dpapi"}, locked, StoreError::key_failed("the keyring could not unlock the store key")},
      {"protect fails", {}, refusing, StoreError::key_failed("the keyring could not protect the store key")},
  };
  for (const auto& c : cases) {
    TempFolder case_folder;
    for (const char* name : c.files) std::ofstream(case_folder.path() / name) << "PK-data";
    FakeProtector protector = c.protector;
    auto store = open_store(case_folder.path(), protector);
    ASSERT_FALSE(store) << c.what;
    EXPECT_EQ(store.error(), c.expected) << c.what;
    // Searching for a string_view compares the text; two plain char pointers would be compared by
    // address.
    const bool had_key = std::find(c.files.begin(), c.files.end(), std::string_view("key.dpapi")) != c.files.end();
    // The key file must exist afterwards exactly when it did before. A fresh key beside existing
    // data could not decrypt it and would hide that the real one is missing.
    EXPECT_EQ(fs::exists(case_folder.path() / "key.dpapi"), had_key) << c.what;
  }
}

TEST_F(OpenStore, LostKeyFileKeepsTheDataReadable) {
  {
    auto store = open();
    auto batch = store.batch();
    batch.state.profile_name = "Ada";
    save(store, std::move(batch));
  }
  const auto key_file = folder.path() / "key.dpapi";
  fs::rename(key_file, folder.path() / "key.saved");
  // Two attempts, because a first one that left a new key behind would show up as a different
  // error in the second.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto refused = try_open();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "cannot unlock the local data: the store key file is missing");
    EXPECT_FALSE(fs::exists(key_file));
  }
  fs::rename(folder.path() / "key.saved", key_file);
  EXPECT_EQ(open().state().profile_name, "Ada");
}

// Writes the core row beneath the normal save, still sealed under the store's key, so that a test
// can store a state no save would produce.
void put_core(Store& store, const std::string& json) { ASSERT_TRUE(core_of(store).put_meta("core", text_bytes(json))); }

std::string contact_json(const StoredContact& c) { return text_of(serialize_stored_contact(c).value()); }

using Named = std::vector<std::pair<std::string, std::string>>;

TEST_F(OpenStore, NewerFormatIsRefusedOlderIsRaisedToThree) {
  { auto store = open(); put_core(store, R"({"version":4,"profile_name":"x","contacts":[],"conversations":[],)"
                    R"("parts":{"contacts":[],"conversations":[],"teams":[]}})"); }
  auto refused = try_open();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "the local data is damaged: the data was written by a newer version of Qen Teams (format 4)");

  { auto s = StoreCore::open(folder.path(), protector); }  // the refusal wrote nothing and let go of the lock
  {
    // The core opens although the row says version 4, so the version check happens later, when the
    // state is read. That lets the test replace the row here.
    auto opened = StoreCore::open(folder.path(), protector);
    ASSERT_TRUE(opened);
    ASSERT_TRUE(opened->core.put_meta("core", text_bytes(R"({"version":2,"profile_name":"x","contacts":[],"conversations":[],)"
                                                           R"("parts":{"contacts":[],"conversations":[],"teams":[]}})")));
  }
  auto store = open();
  // Version 2 is raised in memory by the open; the save that follows writes the 3 into the row.
  EXPECT_EQ(store.state().version, 3u);
  auto batch = store.batch();
  batch.state.profile_name = "y";
  save(store, std::move(batch));
  auto core = core_of(store).read_meta("core");
  ASSERT_TRUE(core && *core);
  EXPECT_TRUE(std::string((*core)->begin(), (*core)->end()).starts_with(R"({"version":3,)"));
}

TEST_F(OpenStore, WholeStateRowIsSplitAtOpening) {
  // Lacks the "parts" key, which marks the form that held the whole state in a single row. The two
  // contacts share an id to see that the split keeps both, and their order.
  const std::string whole = R"({"version":2,"profile_name":"p","contacts":[)" + contact_json(contact("a", "A")) + "," +
                            contact_json(contact("a", "B")) + R"(],"conversations":[],"presence":{"k":)" +
                            R"({"status":"away","since_ms":1,"expires_ms":0}}})";
  { auto store = open(); put_core(store, whole); }
  {
    auto store = open();
    EXPECT_EQ(named(store.state()), (Named{{"a", "A"}, {"a", "B"}}));
    EXPECT_EQ(sql_texts(raw(store), "SELECT key FROM meta ORDER BY key"),
              (std::vector<std::string>{"attachments-in-files", "contact/a", "contact/a#2", "core",
                                        "order-without-authors", "presence"}));
    // Contacts, core and presence count as parts; the two migration markers in the same table do
    // not.
    EXPECT_EQ(store.part_digests().size(), 4u);
    auto core = core_of(store).read_meta("core");
    ASSERT_TRUE(core && *core);
    EXPECT_TRUE(std::string((*core)->begin(), (*core)->end()).starts_with(R"({"version":3,)"));
  }
  // This open reads the split rows, so it shows that they can be put together again.
  auto store = open();
  EXPECT_EQ(named(store.state()), (Named{{"a", "A"}, {"a", "B"}}));
  EXPECT_EQ(store.state().presence.at("k").status, "away");
}

// A store from before the marker: its channel rows' tie-breakers lose the
// author's key at the next open, once. An id holding a slash of its own keeps
// it on every open after that.
TEST_F(OpenStore, OlderStoreLosesTheAuthorsFromItsOrderOnce) {
  {
    auto store = open();
    // The fifth value is the tie-breaker o3 and the sixth is seq. The cut goes through the first
    // slash only: "aa11/1" becomes "1" and "k/x/3" becomes "x/3", while "2" and the empty value
    // stay as they are.
    sql_exec(raw(store),
             "INSERT INTO messages VALUES ('1', 'ch:t:c', 1, 5, 'aa11/1', 1, 0, 0, '', x'00'),"
             " ('2', 'ch:t:c', 1, 5, '2', 2, 0, 0, '', x'00'),"
             " ('3', 'ch:t:c', 1, 5, 'k/x/3', 3, 0, 0, '', x'00'),"
             " ('4', 'conv', 0, 0, '', 4, 0, 0, '', x'00')");
    // Without its marker the store counts as an older one, and the next open does the rewrite.
    sql_exec(raw(store), "DELETE FROM meta WHERE key = 'order-without-authors'");
  }
  const std::vector<std::string> once{"1", "2", "x/3", ""};
  {
    auto store = open();
    EXPECT_EQ(sql_texts(raw(store), "SELECT o3 FROM messages ORDER BY seq"), once);
    EXPECT_EQ(sql_int(raw(store), "SELECT COUNT(*) FROM meta WHERE key = 'order-without-authors'"), 1);
  }
  // A second rewrite would turn "x/3" into "3", so the unchanged list shows that the marker
  // stopped it.
  auto store = open();
  EXPECT_EQ(sql_texts(raw(store), "SELECT o3 FROM messages ORDER BY seq"), once);
}

// The rewrite and its marker land together or not at all.
TEST_F(OpenStore, FailedOrderRewriteLeavesNoMarkerAndIsTriedAgain) {
  {
    auto store = open();
    sql_exec(raw(store), "INSERT INTO messages VALUES ('1', 'ch:t:c', 1, 5, 'aa11/1', 1, 0, 0, '', x'00')");
    sql_exec(raw(store), "DELETE FROM meta WHERE key = 'order-without-authors'");
    sql_exec(raw(store),
             "CREATE TRIGGER refuse_rewrite BEFORE UPDATE OF o3 ON messages"
             " BEGIN SELECT RAISE(ABORT, 'rewrite refused'); END");
  }
  // Unlike a failed split into parts, which is only logged, a failed rewrite of the order refuses
  // the open.
  auto refused = try_open();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), StoreError::Kind::Database);
  {
    // Goes to the database directly, as the store itself cannot be opened while the trigger is in
    // place.
    auto db = detail::Database::open(profile / "qen.db");
    ASSERT_TRUE(db);
    EXPECT_EQ(sql_int(db->handle(), "SELECT COUNT(*) FROM meta WHERE key = 'order-without-authors'"), 0);
    EXPECT_EQ(sql_texts(db->handle(), "SELECT o3 FROM messages"), std::vector<std::string>{"aa11/1"});
    sql_exec(db->handle(), "DROP TRIGGER refuse_rewrite");
  }
  auto store = open();
  EXPECT_EQ(sql_texts(raw(store), "SELECT o3 FROM messages"), std::vector<std::string>{"1"});
}

TEST_F(OpenStore, FailedFirstSplitOpensWithAWarningAndTheNextSaveWritesEveryPart) {
  {
    auto store = open();
    // A whole state again, without "parts", so the next open tries to split it and meets the
    // trigger.
    put_core(store, R"({"version":3,"profile_name":"p","contacts":[)" + contact_json(contact("a")) +
                        R"(],"conversations":[]})");
    sql_exec(raw(store),
             "CREATE TRIGGER refuse_parts BEFORE INSERT ON meta WHEN NEW.key LIKE 'contact/%'"
             " BEGIN SELECT RAISE(ABORT, 'parts refused'); END");
  }
  corvane::log::ScopedCapture log;
  auto store = open();
  EXPECT_TRUE(log.contains("could not split the stored state into parts yet: local database error: parts refused"));
  // With no digests recorded, every part counts as changed. That is why the save below writes all
  // of them although its batch changes nothing.
  EXPECT_TRUE(store.part_digests().empty());
  EXPECT_EQ(store.state().contacts.size(), 1u);

  sql_exec(raw(store), "DROP TRIGGER refuse_parts");
  save(store, store.batch());
  EXPECT_EQ(sql_texts(raw(store), "SELECT key FROM meta WHERE key NOT IN ('attachments-in-files', 'order-without-authors')"
                                         " ORDER BY key"),
            (std::vector<std::string>{"contact/a", "core", "presence"}));
}

TEST_F(OpenStore, DamagedStateRowsAreRefusedWithTheirText) {
  const struct {
    const char* what;
    const char* sql;
    const char* text;
  } cases[] = {
      {"missing part", "DELETE FROM meta WHERE key = 'contact/b'",
       "the local data is damaged: a part of the stored state is missing"},
      {"part moved to another row", "UPDATE meta SET body = (SELECT body FROM meta WHERE key = 'contact/a') WHERE key = 'contact/b'",
       "the local data is damaged: a stored value belongs to another row"},
      {"truncated part", "UPDATE meta SET body = substr(body, 1, 39) WHERE key = 'contact/b'",
       "the local data is damaged: a stored value is truncated"},
      {"altered core", "UPDATE meta SET body = x'00' || substr(body, 2) WHERE key = 'core'",
       "cannot unlock the local data: a stored value does not decrypt under the store key"},
      {"core without required key", nullptr, R"(the local data is damaged: missing key "profile_name")"},
  };
  // Every case starts from a good store with contacts a and b in a folder of its own, and is
  // damaged in one place. The expected texts keep apart a value that does not decrypt and one that
  // is sealed correctly but sits in the wrong row.
  for (const auto& c : cases) {
    TempFolder case_folder;
    std::vector<std::uint8_t> before;
    {
      auto store = open_store(case_folder.path(), protector);
      ASSERT_TRUE(store);
      auto batch = store->batch();
      batch.state.contacts = {contact("a", "A"), contact("b", "B")};
      ASSERT_TRUE(save_state(*store, std::move(batch)));
      if (c.sql) {
        sql_exec(raw(*store), c.sql);
      } else {
        // Written through the core so that it decrypts properly; the refusal then comes from the
        // content alone.
        ASSERT_TRUE(core_of(*store).put_meta("core", text_bytes(R"({"version":3})")));
      }
    }
    // Measured after the store has closed, so its own last writes are not taken for a change made
    // by the refused open.
    const auto db_size = fs::file_size(case_folder.path() / "qen.db");
    auto refused = open_store(case_folder.path(), protector);
    ASSERT_FALSE(refused) << c.what;
    EXPECT_EQ(refused.error().text(), c.text) << c.what;
    EXPECT_EQ(fs::file_size(case_folder.path() / "qen.db"), db_size) << c.what;
  }
}

// Two processes on one profile: the second open is refused while the first
// holds it, and the first goes on saving.
TEST_F(OpenStore, SecondProcessGetsProfileInUse) {
  int to_parent[2], to_child[2];
  ASSERT_EQ(pipe(to_parent), 0);
  ASSERT_EQ(pipe(to_child), 0);
  // Forks before this process opens the profile, since a SQLite connection must not be carried
  // across a fork.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Each side closes the pipe ends it does not use. Otherwise a read would not see the end of
    // the pipe when the other process dies, and would wait for good.
    close(to_parent[0]);
    close(to_child[1]);
    auto store = open_store(folder.path(), protector);
    char ok = store ? 'y' : 'n';
    if (write(to_parent[1], &ok, 1) != 1) _exit(3);
    // Holds the profile open until the parent has made its own attempt and sends a byte.
    if (read(to_child[0], &ok, 1) != 1) _exit(4);
    auto batch = store->batch();
    batch.state.profile_name = "still mine";
    // _exit runs no destructors, so the child's copy of the fixture cannot clean up the folder the
    // parent still uses. The codes 3, 4 and 5 tell which step failed.
    _exit(save_state(*store, std::move(batch)) ? 0 : 5);
  }
  close(to_parent[1]);
  close(to_child[0]);
  char ready = 0;
  // Blocks until the child has the profile, so the refusal below does not depend on timing.
  ASSERT_EQ(read(to_parent[0], &ready, 1), 1);
  ASSERT_EQ(ready, 'y');

  auto second = try_open();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), StoreError::profile_in_use());
  EXPECT_EQ(second.error().text(), "this Qen Teams profile is already open in another window");

  ASSERT_EQ(write(to_child[1], "g", 1), 1);
  int status = 0;
  // Waits for the child to end, which frees the profile; the open at the end of the test would
  // otherwise be refused as well.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  close(to_parent[0]);
  close(to_child[1]);
  EXPECT_EQ(open().state().profile_name, "still mine");
}

}  // namespace
}  // namespace qen::engine::testing
