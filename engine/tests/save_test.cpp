/*
 * Checks what one save of a store writes to its SQLite tables and sealed attachment files, and
 * what is left when the save fails or is killed. The tests open a store, take a batch that starts
 * from the saved state, change its state or queue messages and blobs, then save it. They then
 * compare rows, digests, files and the in-memory state. The later tests force a refused commit,
 * unwritable text and a killed child process, and expect each save to land whole or not at all.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "corvane/log.hpp"
#include "store_fixture.hpp"

namespace qen::engine::testing {
namespace {

namespace fs = std::filesystem;

using SavePath = StoreTest;

// Replaces the whole contact list of a fresh batch, so contacts left out of the argument are
// removed by the next save.
FakeBatch with_contacts(FakeStore& store, std::vector<FakeContact> contacts) {
  auto batch = store.batch();
  batch.state.contacts = std::move(contacts);
  return batch;
}

TEST_F(SavePath, WritesOnlyChangedRows) {
  auto store = open();
  save(store, with_contacts(store, {{"a", "A"}, {"b", "B"}}));
  const auto digests = store.part_digests();
  // Four parts: `core` and `presence`, which exist even with no contacts, plus one for each of the
  // two contacts.
  EXPECT_EQ(digests.size(), 4u);

  {
    MetaWatch watch(raw(store));
    // SQLite counts inserted, updated and deleted rows of the whole connection here, so an
    // unchanged batch must leave every table alone, not just `meta`.
    const auto changes = sqlite3_total_changes(raw(store));
    save(store, store.batch());
    EXPECT_EQ(watch.statements(), 0);
    EXPECT_EQ(sqlite3_total_changes(raw(store)), changes);
    EXPECT_EQ(store.part_digests(), digests);
  }
  {
    MetaWatch watch(raw(store));
    save(store, with_contacts(store, {{"a", "A"}, {"b", "Bea"}}));
    // Contact `a` is in the batch again with the same content, so its row is not rewritten.
    EXPECT_EQ(watch.changes(), (std::set<std::string>{"+contact/b"}));
  }
}

TEST_F(SavePath, RemovingADuplicateRenamesTheRowInOneTransaction) {
  auto store = open();
  // Two contacts with one id need distinct row keys, so the second gets the suffix `#2`.
  save(store, with_contacts(store, {{"a", "first"}, {"a", "second"}}));
  EXPECT_EQ(store.state().parts, (std::vector<std::string>{"a", "a#2"}));
  MetaWatch watch(raw(store));
  save(store, with_contacts(store, {{"a", "second"}}));
  // With the first duplicate gone, "second" moves from key `a#2` to `a`: one row is rewritten, one
  // deleted, and `core` changes with them.
  EXPECT_EQ(watch.changes(), (std::set<std::string>{"+contact/a", "+core", "-contact/a#2"}));
  // A second open of the folder is refused while `store` is still alive.
  EXPECT_EQ(open_store<FakeRecords>(fs::path(folder.path()), protector).error(), StoreError::profile_in_use());
}

TEST_F(SavePath, NeverDeletesMetaRowsOutsideTheState) {
  auto store = open();
  // This row is there as soon as the store is opened and belongs to no part of the state, so a
  // save that deleted all unknown keys would lose it.
  ASSERT_EQ(sql_int(raw(store), "SELECT COUNT(*) FROM meta WHERE key = 'attachments-in-files'"), 1);
  save(store, with_contacts(store, {{"a", "A"}}));
  save(store, with_contacts(store, {}));
  EXPECT_EQ(sql_texts(raw(store), "SELECT key FROM meta ORDER BY key"),
            (std::vector<std::string>{"attachments-in-files", "core", "presence"}));
}

// The flag starts as false because the bytes are carried in the message itself. After a save that
// moves them into a file, the message reads back with empty data and the flag true.
FakeMessage with_attachment(std::string id, std::size_t size) {
  FakeMessage m = chat(std::move(id), "c");
  m.attachment = FakeAttachment{corvane::Bytes(size, 0x5a), false};
  return m;
}

TEST_F(SavePath, LargeAttachmentsGoIntoSealedFiles) {
  auto store = open();
  auto batch = store.batch();
  // 1024 bytes is the largest attachment kept in the row; 1025 is the first size that goes to a
  // file.
  batch.queue_message(with_attachment("small", 1024));
  batch.queue_message(with_attachment("large", 1025));
  // Its size calls for a file, but an id with dots cannot name one, so the bytes stay in the row.
  batch.queue_message(with_attachment("not.a.name", 4096));
  save(store, std::move(batch));

  auto reader = store.batch();
  EXPECT_EQ(reader.find_message("small")->attachment, (FakeAttachment{corvane::Bytes(1024, 0x5a), false}));
  EXPECT_EQ(reader.find_message("large")->attachment, (FakeAttachment{{}, true}));
  EXPECT_EQ(reader.find_message("not.a.name")->attachment->data.size(), 4096u);
  // The file opens with the store's key and the message id, and must give back all 1025 bytes.
  auto file = read_sealed_file(folder.path(), store.core().key(), "large");
  ASSERT_TRUE(file);
  EXPECT_EQ(corvane::Bytes(file->begin(), file->end()), corvane::Bytes(1025, 0x5a));
  EXPECT_FALSE(fs::exists(folder.path() / "files" / "small"));
}

TEST_F(SavePath, DeletedMessagesTakeTheirFilesUnlessBroughtBack) {
  auto store = open();
  {
    auto batch = store.batch();
    for (const char* id : {"gone", "back"}) batch.queue_message(with_attachment(id, 2000));
    save(store, std::move(batch));
  }
  // An id that cannot name a sealed file never removes one.
  fs::create_directories(folder.path() / "files");
  std::ofstream(folder.path() / "files" / "odd_name") << "x";
  auto batch = store.batch();
  batch.queue_message_delete("gone");
  batch.queue_message_delete("back");
  // Queued after the delete of the same id, this message cancels the removal of the file, even
  // though it carries no attachment itself.
  batch.queue_message(chat("back", "c"));
  batch.queue_message_delete("odd_name");
  save(store, std::move(batch));
  EXPECT_FALSE(fs::exists(folder.path() / "files" / "gone"));
  EXPECT_TRUE(fs::exists(folder.path() / "files" / "back"));
  EXPECT_TRUE(fs::exists(folder.path() / "files" / "odd_name"));
}

// A nonzero result from a commit hook makes SQLite turn the COMMIT into a rollback, so the save
// fails at its very last step.
int refuse_commit(void*) { return 1; }

TEST_F(SavePath, FailedCommitLeavesDatabaseFilesAndStateAsTheyWere) {
  auto store = open();
  {
    auto batch = with_contacts(store, {{"a", "A"}});
    batch.queue_message(with_attachment("kept", 2000));
    save(store, std::move(batch));
  }
  // Snapshots of the digests, both tables and the attachment file, taken before the failing save
  // and compared after it.
  const auto digests = store.part_digests();
  const auto rows = sql_texts(raw(store), "SELECT key || hex(body) FROM meta ORDER BY key");
  const auto messages = sql_texts(raw(store), "SELECT id || hex(body) FROM messages ORDER BY id");
  auto kept_file = read_profile_file(folder.path() / "files" / "kept");
  ASSERT_TRUE(kept_file);

  auto batch = with_contacts(store, {{"a", "Changed"}, {"b", "B"}});
  batch.state.profile_name = "changed";
  batch.queue_message(with_attachment("kept", 3000));  // overwrites a committed attachment's file
  batch.queue_message(with_attachment("created", 3000));
  // `kept` is both overwritten and deleted in this batch, so undoing the save has to restore the
  // file's old content from either change.
  batch.queue_message_delete("kept");
  batch.queue_blob_put("k", {1});

  sqlite3_commit_hook(raw(store), &refuse_commit, nullptr);
  auto saved = save_state(store, std::move(batch));
  // The hook must come off before the last save of this test, which has to commit.
  sqlite3_commit_hook(raw(store), nullptr, nullptr);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind(), StoreError::Kind::Database);
  EXPECT_TRUE(saved.error().text().starts_with("local database error: ")) << saved.error().text();

  EXPECT_EQ(sql_texts(raw(store), "SELECT key || hex(body) FROM meta ORDER BY key"), rows);
  EXPECT_EQ(sql_texts(raw(store), "SELECT id || hex(body) FROM messages ORDER BY id"), messages);
  EXPECT_EQ(sql_int(raw(store), "SELECT COUNT(*) FROM blobs"), 0);
  EXPECT_FALSE(fs::exists(folder.path() / "files" / "created"));
  // The file as stored must be the same as before, not merely still present.
  EXPECT_EQ(read_profile_file(folder.path() / "files" / "kept"), kept_file);
  EXPECT_EQ(store.state().profile_name, "");
  EXPECT_EQ(store.state().contacts, (std::vector<FakeContact>{{"a", "A"}}));
  EXPECT_EQ(store.part_digests(), digests);

  // The store is still usable, and the next save starts from the last saved state.
  save(store, with_contacts(store, {{"a", "A"}, {"c", "C"}}));
  // The failed save did not give up the store's hold on the profile.
  EXPECT_EQ(open_store<FakeRecords>(folder.path(), protector).error(), StoreError::profile_in_use());
}

TEST_F(SavePath, UnwritableRecordsWriteNothing) {
  auto store = open();
  save(store, with_contacts(store, {{"a", "A"}}));
  const auto rows = sql_texts(raw(store), "SELECT key || hex(body) FROM meta ORDER BY key");

  // First the bad text sits in the state, then below in a queued message; the error names the
  // field, `name` or `payload`.
  auto bad_state = with_contacts(store, {{"a", std::string(kUnwritable)}});
  auto refused = save_state(store, std::move(bad_state));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "the local data is damaged: invalid UTF-8 in `name`");

  auto bad_row = with_contacts(store, {{"a", "renamed"}});
  // A valid attachment large enough for a file is queued ahead of the bad message, so a save that
  // wrote files before checking every record would leave `att` behind.
  bad_row.queue_message(with_attachment("att", 2000));
  bad_row.queue_message(chat("m", "c", std::string(kUnwritable)));
  auto refused_row = save_state(store, std::move(bad_row));
  ASSERT_FALSE(refused_row);
  EXPECT_EQ(refused_row.error().text(), "the local data is damaged: invalid UTF-8 in `payload`");

  EXPECT_EQ(sql_texts(raw(store), "SELECT key || hex(body) FROM meta ORDER BY key"), rows);
  EXPECT_EQ(sql_int(raw(store), "SELECT COUNT(*) FROM messages"), 0);
  EXPECT_FALSE(fs::exists(folder.path() / "files" / "att"));
  EXPECT_EQ(store.state().contacts, (std::vector<FakeContact>{{"a", "A"}}));
}

// A child saves in a loop and reports each committed round on a pipe; it is
// killed at a random moment, and the store must then open with every
// reported round in it and nothing damaged.
TEST_F(SavePath, SurvivesBeingKilledMidSave) {
  // The fixed seed repeats the same delays, though where a kill lands still depends on timing.
  std::mt19937 rng(20260101);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::uint64_t committed = 0;
  int kills = 0;
  // Stops after 200 kills or 60 seconds, whichever comes first, so a slow machine does fewer
  // rounds.
  for (; kills < 200 && std::chrono::steady_clock::now() < deadline; ++kills) {
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    // The parent has no store open here: the one opened for checking ends with each pass of the
    // loop. An SQLite connection must not be carried across a fork.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(pipe_fds[0]);
      auto store = open_store<FakeRecords>(folder.path(), protector);
      // `_exit` ends the child without unwinding or exit handlers, so it never runs the rest of
      // the test program. The codes 2, 3 and 4 tell the parent which step failed.
      if (!store) _exit(2);
      // Each round adds exactly one contact, so the count gives the place to go on from: with 7
      // contacts saved, the next round is 8.
      for (std::uint64_t round = store->state().contacts.size() + 1;; ++round) {
        auto batch = store->batch();
        batch.state.contacts.push_back({"c" + std::to_string(round), "n"});
        batch.state.profile_name = std::to_string(round);
        FakeMessage m = chat("m" + std::to_string(round), "c");
        // 1500 bytes is over the limit for a row, so every third round also writes a sealed file.
        if (round % 3 == 0) m.attachment = FakeAttachment{corvane::Bytes(1500, 1), false};
        batch.queue_message(std::move(m));
        // Only the low byte of the round is kept, so round 300 stores 44; the check at the end
        // narrows the count in the same way.
        batch.queue_blob_put("last", corvane::Bytes{static_cast<std::uint8_t>(round)});
        if (!save_state(*store, std::move(batch))) _exit(3);
        // Sent only after the save has returned, so a reported round is a committed one. A write
        // this small to a pipe is not split.
        if (write(pipe_fds[1], &round, sizeof round) != sizeof round) _exit(4);
      }
    }
    // The parent must drop its own write end, or the read loop below would wait forever instead of
    // seeing the end of the pipe.
    close(pipe_fds[1]);
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 15000)(rng)));
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The child loops until killed, so a normal exit means its open, save or write failed.
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself: " << WEXITSTATUS(status);
    std::uint64_t round = 0;
    while (read(pipe_fds[0], &round, sizeof round) == sizeof round) committed = std::max(committed, round);
    close(pipe_fds[0]);

    auto store = try_open();
    ASSERT_TRUE(store) << "after kill " << kills << ": " << store.error().text();
    const auto& state = store->state();
    // A round may have committed after its report was cut off, never the other way.
    ASSERT_GE(state.contacts.size(), committed) << "after kill " << kills;
    // Name and contacts are set in the same batch, so a difference would mean half a save was
    // kept.
    ASSERT_EQ(state.profile_name, state.contacts.empty() ? "" : std::to_string(state.contacts.size()));
    auto batch = store->batch();
    const auto listed = batch.load_conversation_messages("c");
    ASSERT_TRUE(listed) << listed.error().text();
    const auto& messages = *listed;
    ASSERT_EQ(messages.size(), state.contacts.size()) << "after kill " << kills;
    for (std::size_t i = 0; i < messages.size(); ++i) {
      ASSERT_EQ(messages[i].id, "m" + std::to_string(i + 1));
      if ((i + 1) % 3 == 0) {
        // A message row must never be there without the file that holds its attachment.
        ASSERT_TRUE(read_sealed_file(folder.path(), store->core().key(), messages[i].id)) << messages[i].id;
      }
    }
    if (!messages.empty()) {
      EXPECT_EQ(batch.read_blob("last").value(), corvane::Bytes{static_cast<std::uint8_t>(messages.size())});
    }
  }
  // Guards against a run in which every kill came before the first commit and nothing was really
  // tested.
  EXPECT_GT(committed, 0u);
  RecordProperty("kills", kills);
}

}  // namespace
}  // namespace qen::engine::testing
