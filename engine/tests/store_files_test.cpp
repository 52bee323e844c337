// The sealed files of message rows across a process that ends mid-save:
// opening finishes what the save left, and sweeps what no committed row names.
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
      FileJournal journal(profile, true);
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

// Each file beside the rows that may or may not name it; after opening only
// those a committed row names are left, and files that are none of the
// store's stay as they are.
TEST_F(StoreFiles, OpeningSweepsFilesNoCommittedRowNames) {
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
  {
    auto store = open();
    SaveWrites writes;
    StoreCore& core = core_of(store);
    for (const auto& c : cases) {
      const std::string row = c.row;
      const std::string file = c.file;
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
  }
  corvane::log::ScopedCapture log;
  auto store = open();
  std::set<std::string> expected;
  for (const auto& c : cases) {
    if (c.stays) expected.insert(c.file);
  }
  EXPECT_EQ(names_in_files_folder(profile), expected);
  EXPECT_TRUE(log.contains("removed 4 files that no message names"));
  EXPECT_EQ(sweep_unnamed_files(store), 0u) << "a second sweep finds nothing";
}

}  // namespace
}  // namespace qen::engine::testing
