#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>

#include "corvane/log.hpp"
#include "qen/test_support/kill_pace.hpp"
#include "store_fixture.hpp"

namespace qen::engine::testing {
namespace {

namespace fs = std::filesystem;

using SavePath = StoreTest;

StoreBatch with_contacts(Store& store, const std::vector<std::pair<std::string, std::string>>& contacts) {
  auto batch = store.batch();
  batch.state.contacts = {};
  for (const auto& [id, name] : contacts) batch.state.contacts.push_back(contact(id, name));
  return batch;
}

using Named = std::vector<std::pair<std::string, std::string>>;

TEST_F(SavePath, WritesOnlyChangedRows) {
  auto store = open();
  save(store, with_contacts(store, {{"a", "A"}, {"b", "B"}}));
  const auto digests = store.part_digests();
  EXPECT_EQ(digests.size(), 4u);

  {
    MetaWatch watch(raw(store));
    const auto changes = sqlite3_total_changes(raw(store));
    save(store, store.batch());
    EXPECT_EQ(watch.statements(), 0);
    EXPECT_EQ(sqlite3_total_changes(raw(store)), changes);
    EXPECT_EQ(store.part_digests(), digests);
  }
  {
    MetaWatch watch(raw(store));
    save(store, with_contacts(store, {{"a", "A"}, {"b", "Bea"}}));
    EXPECT_EQ(watch.changes(), (std::set<std::string>{"+contact/b"}));
  }
}

TEST_F(SavePath, RemovingADuplicateRenamesTheRowInOneTransaction) {
  auto store = open();
  save(store, with_contacts(store, {{"a", "first"}, {"a", "second"}}));
  EXPECT_EQ(store.state().parts->contacts, (std::vector<std::string>{"a", "a#2"}));
  MetaWatch watch(raw(store));
  save(store, with_contacts(store, {{"a", "second"}}));
  EXPECT_EQ(watch.changes(), (std::set<std::string>{"+contact/a", "+core", "-contact/a#2"}));
  EXPECT_EQ(open_store(fs::path(folder.path()), protector).error(), StoreError::profile_in_use());
}

TEST_F(SavePath, NeverDeletesMetaRowsOutsideTheState) {
  auto store = open();
  ASSERT_EQ(sql_int(raw(store), "SELECT COUNT(*) FROM meta WHERE key = 'attachments-in-files'"), 1);
  save(store, with_contacts(store, {{"a", "A"}}));
  save(store, with_contacts(store, {}));
  EXPECT_EQ(sql_texts(raw(store), "SELECT key FROM meta ORDER BY key"),
            (std::vector<std::string>{"attachments-in-files", "core", "order-without-authors", "presence"}));
}

TEST_F(SavePath, LargeAttachmentsGoIntoSealedFiles) {
  auto store = open();
  auto batch = store.batch();
  batch.queue_message(with_attachment("small", 1024));
  batch.queue_message(with_attachment("large", 1025));
  batch.queue_message(with_attachment("not.a.name", 4096));
  save(store, std::move(batch));

  auto reader = store.batch();
  const auto small = reader.find_message("small")->attachment.value();
  EXPECT_EQ(small.data, corvane::Bytes(1024, 0x5a));
  EXPECT_FALSE(small.downloaded);
  const auto large = reader.find_message("large")->attachment.value();
  EXPECT_TRUE(large.data.empty());
  EXPECT_TRUE(large.downloaded);
  EXPECT_EQ(reader.find_message("not.a.name")->attachment->data.size(), 4096u);
  auto file = read_sealed_file(folder.path(), core_of(store).key(), "large");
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
  batch.queue_message(chat("back", "c"));
  batch.queue_message_delete("odd_name");
  save(store, std::move(batch));
  EXPECT_FALSE(fs::exists(folder.path() / "files" / "gone"));
  EXPECT_TRUE(fs::exists(folder.path() / "files" / "back"));
  EXPECT_TRUE(fs::exists(folder.path() / "files" / "odd_name"));
}

// Refuses the save's own transaction: the commit after the one that records
// the token of its files as in flight.
int refuse_second_commit(void* seen) { return ++*static_cast<int*>(seen) == 2 ? 1 : 0; }

std::map<std::string, corvane::Bytes> files_of(const fs::path& profile) {
  std::map<std::string, corvane::Bytes> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(profile / "files", ec)) {
    out[entry.path().filename().string()] = read_profile_file(entry.path()).value();
  }
  return out;
}

TEST_F(SavePath, FailedCommitLeavesDatabaseFilesAndStateAsTheyWere) {
  auto store = open();
  {
    auto batch = with_contacts(store, {{"a", "A"}});
    StoredConversation conversation;
    conversation.id = "c";
    conversation.contact_id = "a";
    batch.state.conversations.push_back(std::move(conversation));
    batch.queue_message(with_attachment("kept", 2000));
    save(store, std::move(batch));
  }
  ASSERT_EQ(files_of(folder.path()).size(), 1u);
  const auto digests = store.part_digests();
  const auto rows = sql_texts(raw(store), "SELECT key || hex(body) FROM meta ORDER BY key");
  const auto messages = sql_texts(raw(store), "SELECT id || seq || hex(body) FROM messages ORDER BY id");
  const auto files = files_of(folder.path());
  const auto state = text_of(serialize_state_json(store.state()).value());

  auto batch = with_contacts(store, {{"a", "Changed"}, {"b", "B"}});
  batch.state.profile_name = "changed";
  Team team;
  team.id = "t";
  batch.state.teams.push_back(std::move(team));
  batch.state.presence["k"] = Presence{"busy", 1, 0};
  batch.queue_message(with_attachment("kept", 3000));  // overwrites a committed attachment's file
  batch.queue_message(with_attachment("created", 3000));
  batch.queue_message_delete("kept");
  batch.queue_blob_put("k", {1});

  int commits = 0;
  sqlite3_commit_hook(raw(store), &refuse_second_commit, &commits);
  auto saved = save_state(store, std::move(batch));
  sqlite3_commit_hook(raw(store), nullptr, nullptr);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind(), StoreError::Kind::Database);
  EXPECT_TRUE(saved.error().text().starts_with("local database error: ")) << saved.error().text();

  EXPECT_EQ(sql_texts(raw(store), "SELECT key || hex(body) FROM meta ORDER BY key"), rows);
  EXPECT_EQ(sql_texts(raw(store), "SELECT id || seq || hex(body) FROM messages ORDER BY id"), messages);
  EXPECT_EQ(sql_int(raw(store), "SELECT COUNT(*) FROM blobs"), 0);
  EXPECT_EQ(files_of(folder.path()), files);
  EXPECT_FALSE(fs::exists(folder.path() / "files" / "created"));
  auto kept = read_sealed_file(folder.path(), core_of(store).key(), "kept");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->size(), 2000u);
  EXPECT_EQ(store.state().profile_name, "");
  EXPECT_EQ(named(store.state()), (Named{{"a", "A"}}));
  EXPECT_EQ(text_of(serialize_state_json(store.state()).value()), state);
  EXPECT_EQ(store.part_digests(), digests);

  // The store is still usable, and the next save starts from the last saved state.
  save(store, with_contacts(store, {{"a", "A"}, {"c", "C"}}));
  EXPECT_EQ(open_store(folder.path(), protector).error(), StoreError::profile_in_use());
}

// A batch may write one message twice, each time with large data; the undo
// of a refused commit must still bring the file back to what the last commit
// left, whether that is no file or the committed one.
TEST_F(SavePath, RefusedCommitTakesBackAFileWrittenTwice) {
  const struct {
    const char* what;
    bool committed_before;
  } cases[] = {{"new file", false}, {"committed file", true}};
  for (const auto& c : cases) {
    profile = folder.path() / c.what;
    auto store = open();
    if (c.committed_before) {
      auto batch = store.batch();
      batch.queue_message(with_attachment("twice", 2000));
      save(store, std::move(batch));
    }
    const auto files = files_of(profile);

    auto batch = store.batch();
    batch.queue_message(with_attachment("twice", 3000));
    batch.queue_message(with_attachment("twice", 4000));
    int commits = 0;
    sqlite3_commit_hook(raw(store), &refuse_second_commit, &commits);
    auto saved = save_state(store, std::move(batch));
    sqlite3_commit_hook(raw(store), nullptr, nullptr);
    ASSERT_FALSE(saved) << c.what;
    EXPECT_EQ(files_of(profile), files) << c.what;
  }
}

TEST_F(SavePath, UnwritableRecordsWriteNothing) {
  auto store = open();
  save(store, with_contacts(store, {{"a", "A"}}));
  const auto rows = sql_texts(raw(store), "SELECT key || hex(body) FROM meta ORDER BY key");

  auto bad_state = with_contacts(store, {{"a", "\xff"}});
  auto refused = save_state(store, std::move(bad_state));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), R"(the local data is damaged: key "name": text is not valid UTF-8)");

  auto bad_row = with_contacts(store, {{"a", "renamed"}});
  bad_row.queue_message(with_attachment("att", 2000));
  bad_row.queue_message(chat("m", "c", "\xff"));
  auto refused_row = save_state(store, std::move(bad_row));
  ASSERT_FALSE(refused_row);
  EXPECT_EQ(refused_row.error().text(), R"(the local data is damaged: key "text": text is not valid UTF-8)");

  EXPECT_EQ(sql_texts(raw(store), "SELECT key || hex(body) FROM meta ORDER BY key"), rows);
  EXPECT_EQ(sql_int(raw(store), "SELECT COUNT(*) FROM messages"), 0);
  EXPECT_FALSE(fs::exists(folder.path() / "files" / "att"));
  EXPECT_EQ(named(store.state()), (Named{{"a", "A"}}));
}

// The attachment a kill-test round writes: its length and bytes differ from
// round to round, so a file holding another round's bytes cannot pass.
corvane::Bytes round_bytes(std::uint64_t round) {
  corvane::Bytes out(1025 + (round * 389) % 3000);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(round * 131 + i);
  return out;
}

constexpr std::uint64_t kKillTestFiles = 4;

// Each round adds a contact and a chat message, and rewrites, creates or
// deletes one of a few attachment messages in turn; the message's text names
// the round whose bytes its file must hold.
void save_round(Store& store, std::uint64_t round) {
  auto batch = store.batch();
  batch.state.contacts.push_back(contact("c" + std::to_string(round)));
  batch.state.profile_name = std::to_string(round);
  batch.queue_message(chat("m" + std::to_string(round), "c"));
  const std::string file_id = "a" + std::to_string(round % kKillTestFiles);
  if (round % 7 == 0) {
    batch.queue_message_delete(file_id);
  } else {
    StoredMessage m = with_attachment(file_id, 0, "files");
    m.text = std::to_string(round);
    m.attachment->data = round_bytes(round);
    m.attachment->size = m.attachment->data.size();
    batch.queue_message(std::move(m));
  }
  batch.queue_blob_put("last", corvane::Bytes{static_cast<std::uint8_t>(round)});
  if (!save_state(store, std::move(batch))) _exit(3);
}

// One report from the child: the round it has just committed (0 once its store
// is open), or nothing when the pipe closed or stayed silent for a minute.
std::optional<std::uint64_t> read_report(int fd) {
  pollfd waiting{fd, POLLIN, 0};
  if (poll(&waiting, 1, 60'000) != 1) return std::nullopt;
  std::uint64_t round = 0;
  if (read(fd, &round, sizeof round) != static_cast<ssize_t>(sizeof round)) return std::nullopt;
  return round;
}

// A child saves rounds in a loop and reports each committed one on a pipe; it
// is killed at a random moment, and the store must then open with every
// reported round in it, each attachment's file holding exactly the bytes its
// committed row was saved with, and no file that no row names. The moment is
// drawn in units of the child's own pace: after 0 or 1 reported rounds, a
// random part of one more, so that a machine whose disk flushes slowly is
// cut at every step of a save as well, not only before its first commit.
TEST_F(SavePath, SurvivesBeingKilledMidSave) {
  std::mt19937 rng(20260101);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::uint64_t committed = 0;
  test_support::KillPace pace(std::chrono::microseconds(4000));
  int kills = 0;
  for (; kills < 150 && std::chrono::steady_clock::now() < deadline; ++kills) {
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(pipe_fds[0]);
      auto store = open_store(folder.path(), protector);
      if (!store) _exit(2);
      const std::uint64_t opened = 0;
      if (write(pipe_fds[1], &opened, sizeof opened) != sizeof opened) _exit(4);
      for (std::uint64_t round = store->state().contacts.size() + 1;; ++round) {
        save_round(*store, round);
        if (write(pipe_fds[1], &round, sizeof round) != sizeof round) _exit(4);
      }
    }
    close(pipe_fds[1]);
    ASSERT_EQ(read_report(pipe_fds[0]), std::optional<std::uint64_t>(0)) << "after kill " << kills;
    pace.ready();
    for (int rounds = std::uniform_int_distribution<int>(0, 1)(rng); rounds > 0; --rounds) {
      const auto round = read_report(pipe_fds[0]);
      ASSERT_TRUE(round) << "after kill " << kills << ": the child stopped saving";
      committed = std::max(committed, *round);
      pace.round_done();
    }
    int exit_code = 0;
    ASSERT_TRUE(pace.kill_within_a_round(child, rng, exit_code)) << "child ended by itself: " << exit_code;
    while (const auto round = read_report(pipe_fds[0])) committed = std::max(committed, *round);
    close(pipe_fds[0]);

    auto store = try_open();
    ASSERT_TRUE(store) << "after kill " << kills << ": " << store.error().text();
    const auto& state = store->state();
    // A round may have committed after its report was cut off, never the other way.
    ASSERT_GE(state.contacts.size(), committed) << "after kill " << kills;
    ASSERT_EQ(state.profile_name, state.contacts.empty() ? "" : std::to_string(state.contacts.size()));
    auto batch = store->batch();
    const auto listed = batch.load_conversation_messages("c");
    ASSERT_TRUE(listed) << listed.error().text();
    ASSERT_EQ(listed->size(), state.contacts.size()) << "after kill " << kills;
    for (std::size_t i = 0; i < listed->size(); ++i) ASSERT_EQ((*listed)[i].message_id, "m" + std::to_string(i + 1));
    if (!listed->empty()) {
      EXPECT_EQ(batch.read_blob("last").value(), corvane::Bytes{static_cast<std::uint8_t>(listed->size())});
    }

    const auto with_files = batch.load_conversation_messages("files");
    ASSERT_TRUE(with_files) << with_files.error().text();
    std::set<std::string> named;
    for (const auto& m : *with_files) {
      const std::uint64_t saved_in = std::stoull(m.text);
      ASSERT_LE(saved_in, state.contacts.size()) << m.message_id;
      ASSERT_TRUE(m.attachment && m.attachment->downloaded && m.attachment->data.empty()) << m.message_id;
      auto file = read_sealed_file(folder.path(), core_of(*store).key(), m.message_id);
      ASSERT_TRUE(file) << "after kill " << kills << ", " << m.message_id << ": " << file.error().text();
      ASSERT_EQ(corvane::Bytes(file->begin(), file->end()), round_bytes(saved_in))
          << "after kill " << kills << ": " << m.message_id << " holds other bytes than round " << saved_in;
      named.insert(m.message_id);
    }
    std::set<std::string> on_disk;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder.path() / "files", ec)) {
      on_disk.insert(entry.path().filename().string());
    }
    ASSERT_EQ(on_disk, named) << "after kill " << kills;
  }
  EXPECT_GT(committed, 0u) << "in " << kills << " kills";
  RecordProperty("kills", kills);
}

}  // namespace
}  // namespace qen::engine::testing
