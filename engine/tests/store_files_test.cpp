// The sealed files of message rows across a process that ends mid-save:
// opening finishes what the save left, and sweeps what no committed row names
// only then.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "corvane/log.hpp"
#include "store/file_journal.hpp"
#include "store/message_rows.hpp"
#include "store/opening.hpp"
#include "store_fixture.hpp"

namespace qen::engine::testing {
namespace {

namespace fs = std::filesystem;

using StoreFiles = StoreTest;

std::set<std::string> names_in_files_folder(const fs::path& profile) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(profile / "files", ec)) out.insert(entry.path().filename().string());
  return out;
}

corvane::Bytes opened_file(Store& store, std::string_view name) {
  auto file = read_sealed_file(store.folder(), core_of(store).key(), name);
  EXPECT_TRUE(file) << name << ": " << (file ? "" : file.error().text());
  return file ? corvane::Bytes(file->begin(), file->end()) : corvane::Bytes{};
}

// A row whose attachment lives in its sealed file, as a committed save leaves it.
StoredMessage row_in_file(std::string id) {
  StoredMessage m = with_attachment(std::move(id), 2000);
  m.attachment->data.clear();
  m.attachment->downloaded = true;
  return m;
}

// What a save killed after writing its files leaves, before or after its
// COMMIT: "kept" rewritten over a committed file, "fresh" where there was none.
TEST_F(StoreFiles, OpeningFinishesASaveKilledAroundItsCommit) {
  for (const bool committed : {false, true}) {
    profile = folder.path() / (committed ? "after" : "before");
    const corvane::Bytes old_bytes(2000, 0x11);
    const corvane::Bytes new_bytes(3000, 0x22);
    {
      auto store = open();
      auto batch = store.batch();
      StoredMessage kept = with_attachment("kept", 2000);
      kept.attachment->data = old_bytes;
      batch.queue_message(std::move(kept));
      save(store, std::move(batch));

      StoreCore& core = core_of(store);
      FileJournal journal = core.file_journal();
      for (const char* id : {"kept", "fresh"}) {
        ASSERT_TRUE(journal.set_aside(id));
        ASSERT_TRUE(write_sealed_file(profile, core.key(), id, new_bytes));
      }
      if (committed) {
        SaveWrites writes;
        for (const char* id : {"kept", "fresh"}) writes.rows.push_back(seal_message_row(core.key(), row_in_file(id)).value());
        writes.changed_parts.emplace_back(
            std::string(kFileSaveMarkerKey),
            seal_stored_value(core.key(), meta_row_label(kFileSaveMarkerKey), journal.token_bytes()).value());
        ASSERT_TRUE(core.apply(writes));
      }
      // The process ends here: nothing drops or puts back what was set aside.
    }
    auto store = open();
    if (committed) {
      EXPECT_EQ(names_in_files_folder(profile), (std::set<std::string>{"fresh", "kept"}));
      EXPECT_EQ(opened_file(store, "kept"), new_bytes);
      EXPECT_EQ(opened_file(store, "fresh"), new_bytes);
    } else {
      EXPECT_EQ(names_in_files_folder(profile), (std::set<std::string>{"kept"}));
      EXPECT_EQ(opened_file(store, "kept"), old_bytes);
    }
  }
}

// A token the database holds as in flight: what a save cut short leaves.
void note_save_in_flight(Store& store, std::string_view token) {
  ASSERT_TRUE(core_of(store).put_meta(
      kFileSaveInFlightKey, corvane::ByteView(reinterpret_cast<const std::uint8_t*>(token.data()), token.size())));
}

constexpr std::string_view kTokenA = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kTokenB = "fedcba9876543210fedcba9876543210";

// Each file beside the rows that may or may not name it; after a save was
// cut short only those a committed row names are left, and files that are
// none of the store's stay as they are. When no save was cut short opening
// reads no row for a file and removes nothing.
TEST_F(StoreFiles, OpeningSweepsFilesNoCommittedRowNamesOnlyAfterASaveWasCutShort) {
  const struct {
    const char* file;
    const char* row;  // how the row of that id stands
    bool stays;
  } cases[] = {
      {"named", "in its file", true},
      {"row-gone", "none", false},
      {"inline", "with its data inline", false},
      {"not-fetched", "not downloaded", false},
      {"damaged", "unreadable", true},
      {"named.tmp", "none", false},
      {"odd_name", "none", true},
      {"0f8e2c1a.part", "none", true},
  };
  for (const bool cut_short : {true, false}) {
    SCOPED_TRACE(cut_short ? "cut short" : "no save cut short");
    profile = folder.path() / (cut_short ? "cut" : "whole");
    std::set<std::string> all;
    {
      auto store = open();
      SaveWrites writes;
      StoreCore& core = core_of(store);
      for (const auto& c : cases) {
        const std::string row = c.row;
        const std::string file = c.file;
        all.insert(file);
        StoredMessage m = row_in_file(file);
        if (row == "with its data inline") m.attachment->data = corvane::Bytes(100, 1);
        if (row == "not downloaded") m.attachment->downloaded = false;
        if (row != "none") writes.rows.push_back(seal_message_row(core.key(), m).value());
        if (is_sealed_file_name(file)) {
          ASSERT_TRUE(write_sealed_file(profile, core.key(), file, corvane::Bytes(10, 2)));
        } else {
          std::ofstream(profile / "files" / file) << "x";
        }
      }
      ASSERT_TRUE(core.apply(writes));
      sql_exec(raw(store), "UPDATE messages SET body = x'00' WHERE id = 'damaged'");
      if (cut_short) note_save_in_flight(store, kTokenA);
    }
    corvane::log::ScopedCapture log;
    auto store = open();
    std::set<std::string> expected;
    for (const auto& c : cases) {
      if (c.stays) expected.insert(c.file);
    }
    EXPECT_EQ(names_in_files_folder(profile), cut_short ? expected : all);
    EXPECT_EQ(log.contains("removed 4 files that no message names"), cut_short);
    EXPECT_FALSE(core_of(store).has_meta(kFileSaveInFlightKey).value()) << "the finished save is noted";
    if (cut_short) {
      EXPECT_EQ(sweep_unnamed_files(store), 0u) << "a second sweep finds nothing";
    }
  }
}

// A set-aside file is put back only for the save in flight: one that a
// backup or sync tool brings back, empty or holding older bytes, must not
// replace or delete a committed file, whether another save was cut short
// meanwhile or none was.
TEST_F(StoreFiles, SetAsideFilesOfNoSaveInFlightLeaveCommittedFilesAlone) {
  const corvane::Bytes committed(2000, 0x11);
  const corvane::Bytes older(2500, 0x22);
  for (const std::optional<std::string_view> in_flight : {std::optional<std::string_view>(), std::optional(kTokenB)}) {
    SCOPED_TRACE(in_flight ? "another save in flight" : "no save in flight");
    profile = folder.path() / (in_flight ? "other" : "none");
    {
      auto store = open();
      auto batch = store.batch();
      for (const char* id : {"emptied", "rewound"}) {
        StoredMessage m = with_attachment(id, 2000);
        m.attachment->data = committed;
        batch.queue_message(std::move(m));
      }
      save(store, std::move(batch));
      StoreCore& core = core_of(store);
      std::ofstream(profile / "files" / aside_file_name("emptied", kTokenA));
      // A sealed file's name has no dot, so the older bytes are sealed under
      // their own name and then renamed, as a save sets them aside.
      ASSERT_TRUE(write_sealed_file(profile, core.key(), "rewound", older));
      fs::rename(profile / "files" / "rewound", profile / "files" / aside_file_name("rewound", kTokenA));
      StoredMessage m = with_attachment("rewound", 2000);
      m.attachment->data = committed;
      auto again = store.batch();
      again.queue_message(std::move(m));
      save(store, std::move(again));
      if (in_flight) note_save_in_flight(store, *in_flight);
    }
    auto store = open();
    EXPECT_EQ(opened_file(store, "emptied"), committed);
    EXPECT_EQ(opened_file(store, "rewound"), committed);
    EXPECT_TRUE(fs::exists(profile / "files" / aside_file_name("emptied", kTokenA)));
    EXPECT_TRUE(fs::exists(profile / "files" / aside_file_name("rewound", kTokenA)));
  }
}

}  // namespace
}  // namespace qen::engine::testing
