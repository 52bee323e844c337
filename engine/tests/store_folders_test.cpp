/*
 * Checks the path rules for a profile folder and the folders kept beside it: how they are named,
 * listed, dated and renamed. Most cases are plain tables of paths and expected answers; the others
 * build real folders under a temporary parent and compare what a call reports with what lies on
 * disk. Randomness and the clock of the retry loop are handed in, so names and attempt counts are
 * exact. The last two tests also rename on the real file system, where an occupied target has to
 * stay as it was.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "qen/engine/store/folders.hpp"
#include "temp_folder.hpp"

namespace qen::engine {
namespace {

namespace fs = std::filesystem;

// Makes what the listing accepts as an identity folder: a key file and a database file side by
// side. One letter in each is enough, so the listing cannot depend on a real key or database being
// inside.
void make_identity_folder(const fs::path& path, bool with_db = true) {
  fs::create_directories(path);
  std::ofstream(path / "key.dpapi") << "k";
  if (with_db) std::ofstream(path / "qen.db") << "d";
}

TEST(ProfileFolders, NameTests) {
  const struct {
    const char* path;
    const char* name;
    bool retired;
    bool new_identity;
  } cases[] = {
      {"/data/QenTeams", "QenTeams", false, false},
      {"/data/QenTeams/", "QenTeams", false, false},
      {"/data/QenTeams.retired-2025-01-02-ab12", "QenTeams.retired-2025-01-02-ab12", true, false},
      {"/data/x.retired-y", "x.retired-y", true, false},
      {"/data/QenTeams.new-identity", "QenTeams.new-identity", false, true},
      {"/data/.new-identity", ".new-identity", false, true},
      {"/data/.new-identit", ".new-identit", false, false},
      {"/", "QenTeams", false, false},
      {"/data/..", "QenTeams", false, false},
      {"/data/\xff\xfe", "QenTeams", false, false},
  };
  // Each path goes through all three calls. A trailing slash does not change the name, and a path
  // that yields no usable one ("/", "/data/..", bytes that are not UTF-8) falls back to
  // "QenTeams". The retired mark may stand in the middle of a name, and ".new-identity" counts
  // even with nothing before it.
  for (const auto& c : cases) {
    EXPECT_EQ(get_profile_folder_name(c.path), c.name) << c.path;
    EXPECT_EQ(is_retired_entry_name(c.path), c.retired) << c.path;
    EXPECT_EQ(is_new_identity_entry_name(c.path), c.new_identity) << c.path;
  }
}

TEST(ProfileFolders, SiblingPaths) {
  EXPECT_EQ(sibling_with_suffix("/data/QenTeams", ".new-identity"), fs::path("/data/QenTeams.new-identity"));
  // The trailing slash has to go before the suffix is added, or the result would lie inside the
  // profile instead of beside it.
  EXPECT_EQ(sibling_with_suffix("/data/QenTeams/", ".new-identity"), fs::path("/data/QenTeams.new-identity"));
  EXPECT_EQ(with_file_name("/data/state.bin", "state.bin.imported"), fs::path("/data/state.bin.imported"));
  EXPECT_EQ(with_file_name("/", "x"), fs::path("/x"));
}

TEST(ProfileFolders, ListsOnlyThisProfilesIdentityArchivesSorted) {
  testing::TempFolder parent;
  const auto profile = parent.path() / "QenTeams";
  fs::create_directories(profile);
  // Made out of order on purpose, so that the sorted result cannot come from creation order.
  make_identity_folder(parent.path() / "QenTeams.retired-2025-03-05-00ff");
  make_identity_folder(parent.path() / "QenTeams.retired-2024-12-31-abcd");
  make_identity_folder(parent.path() / "QenTeams.retired-2025-03-05-0001");
  make_identity_folder(parent.path() / "QenTeams.retired-2025-01-01-nodb", /*with_db=*/false);
  // One character past the longest accepted label: 41 after the prefix is left out, 40 on the next
  // line is listed.
  make_identity_folder(parent.path() / ("QenTeams.retired-" + std::string(41, 'a')));
  make_identity_folder(parent.path() / ("QenTeams.retired-" + std::string(40, 'a')));
  make_identity_folder(parent.path() / "QenTeams.retired-2025.01.01");
  make_identity_folder(parent.path() / "QenTeams.retired-");
  make_identity_folder(parent.path() / "Other.retired-2025-01-01-aaaa");
  // The prefix is compared with its case, so this folder belongs to another profile.
  make_identity_folder(parent.path() / "qenteams.retired-2025-01-01-aaaa");
  make_identity_folder(parent.path() / "QenTeams.retired-x");
  for (const char* bad : {"QenTeams.retired-2025_01", "QenTeams.retired-2025 01", "QenTeams.retired-caf\xc3\xa9"})
    make_identity_folder(parent.path() / bad);
  // A database that is a folder does not make an identity folder.
  make_identity_folder(parent.path() / "QenTeams.retired-2025-02-02-dbdir", /*with_db=*/false);
  fs::create_directories(parent.path() / "QenTeams.retired-2025-02-02-dbdir" / "qen.db");

  // The second field is the label cut to its first ten characters, whether or not they form a
  // date: "2025-03-05-0001" gives "2025-03-05", forty letters give ten, and "x" stays "x". Order
  // follows the whole name, so of two archives from one day "0001" comes before "00ff".
  std::vector<RetiredArchive> expected{
      {"QenTeams.retired-2024-12-31-abcd", "2024-12-31"},
      {"QenTeams.retired-2025-03-05-0001", "2025-03-05"},
      {"QenTeams.retired-2025-03-05-00ff", "2025-03-05"},
      {"QenTeams.retired-" + std::string(40, 'a'), std::string(10, 'a')},
      {"QenTeams.retired-x", "x"},
  };
  EXPECT_EQ(list_retired_profiles(profile), expected);
  // A parent folder that does not exist gives an empty list, not an error.
  EXPECT_TRUE(list_retired_profiles(parent.path() / "missing" / "QenTeams").empty());
}

TEST(ProfileFolders, TheSwitchMarkerIsFoundInAnyFolderOfThePrefix) {
  testing::TempFolder parent;
  fs::create_directories(parent.path() / "QenTeams.retired-plain");
  fs::create_directories(parent.path() / "QenTeams.retired-dir-marker" / "switch-to-new-identity");
  fs::create_directories(parent.path() / "Other.retired-m");
  std::ofstream(parent.path() / "Other.retired-m" / "switch-to-new-identity") << "x";
  // A directory iterator can be walked once, so each search starts from a fresh one.
  auto find = [&] {
    fs::directory_iterator listing(parent.path());
    return find_switch_marker_folder(listing, "QenTeams.retired-");
  };
  // Three near misses: a folder without the marker, a marker that is itself a folder, and a real
  // marker under another profile's prefix.
  EXPECT_EQ(find(), std::nullopt);
  // No name rule past the prefix: a hand-made name still finishes its switch.
  fs::create_directories(parent.path() / "QenTeams.retired-hand made");
  std::ofstream(parent.path() / "QenTeams.retired-hand made" / "switch-to-new-identity") << "x";
  EXPECT_EQ(find(), parent.path() / "QenTeams.retired-hand made");
}

// Hands out a0, a1, a2 and so on, carrying on from one call to the next, so the suffix of every
// generated name is known beforehand.
class CountingRandom final : public corvane::RandomSource {
 public:
  std::expected<void, std::string> fill(std::span<std::uint8_t> out) noexcept override {
    for (auto& b : out) b = next_++;
    return {};
  }

 private:
  std::uint8_t next_ = 0xa0;
};

TEST(ProfileFolders, UniqueRetiredPathSkipsNamesInUse) {
  testing::TempFolder parent;
  const auto profile = parent.path() / "QenTeams";
  CountingRandom random;
  // 2025-03-05 12:00 UTC.
  const std::uint64_t now = 1741176000000;
  auto first = unique_retired_path(profile, now, random);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->filename(), "QenTeams.retired-2025-03-05-a0a1");
  fs::create_directories(*first);
  // The source has moved on by two bytes, so with the same profile and time the suffix is now
  // a2a3.
  auto second = unique_retired_path(profile, now, random);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->filename(), "QenTeams.retired-2025-03-05-a2a3");

  EXPECT_EQ(utc_date_text(0), "1970-01-01");
  EXPECT_EQ(utc_date_text(951782400000), "2000-02-29");
  // The last millisecond before 2100: the time is cut down to its day, not rounded up.
  EXPECT_EQ(utc_date_text(4102444799999), "2099-12-31");
}

TEST(ProfileFolders, RenameRetriesOnlyTransientFailures) {
  using namespace std::chrono_literals;
  struct Run {
    std::vector<std::error_code> failures;  // one per attempt before success
    bool succeeds;
    int attempts;
  };
  const auto busy = std::make_error_code(std::errc::device_or_resource_busy);
  const Run runs[] = {
      {{}, true, 1},
      {{busy, busy, busy}, true, 4},
      {{std::make_error_code(std::errc::no_such_file_or_directory)}, false, 1},
      {{std::make_error_code(std::errc::file_exists)}, false, 1},
      {{std::make_error_code(std::errc::directory_not_empty)}, false, 1},
      {std::vector<std::error_code>(100, busy), false, 61},
  };
  for (const auto& run : runs) {
    std::chrono::steady_clock::time_point now{};
    int attempts = 0;
    // Sleeping only moves the fake clock forward, so the run of 100 busy errors ends after 61
    // attempts without any real waiting.
    detail::RenameSteps steps{
        [&](const fs::path&, const fs::path&) -> std::expected<void, std::error_code> {
          // The count is compared before it is raised, and the index undoes the raise. With three
          // failures, calls one to three return entries 0 to 2 and the fourth succeeds.
          if (attempts++ < static_cast<int>(run.failures.size())) return std::unexpected(run.failures[attempts - 1]);
          return {};
        },
        [&] { return now; }, [&](std::chrono::milliseconds d) { now += d; }};
    auto done = detail::rename_with_retry("a", "b", steps);
    EXPECT_EQ(done.has_value(), run.succeeds);
    EXPECT_EQ(attempts, run.attempts);
  }

  testing::TempFolder folder;
  auto missing = rename_with_retry(folder.path() / "nothing", folder.path() / "else");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

// A taken target is refused at once, an empty folder as much as a full one:
// the folder that moves must never land on top of another.
TEST(ProfileFolders, RenameNeverReplacesATarget) {
  // The empty target matters because a plain POSIX rename would silently replace an empty folder.
  for (const bool empty : {true, false}) {
    testing::TempFolder folder;
    const auto from = folder.path() / "QenTeams.new-identity";
    const auto to = folder.path() / "QenTeams";
    fs::create_directories(from);
    std::ofstream(from / "qen.db") << "new";
    fs::create_directories(to);
    if (!empty) std::ofstream(to / "qen.db") << "old";

    const auto started = std::chrono::steady_clock::now();
    auto refused = rename_with_retry(from, to);
    ASSERT_FALSE(refused) << "empty " << empty;
    EXPECT_EQ(refused.error(), std::errc::file_exists) << "empty " << empty;
    // Refused at once, not after the retries meant for a folder held open.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << "empty " << empty;
    EXPECT_TRUE(fs::exists(from / "qen.db")) << "empty " << empty;
    // The old database is there exactly when this round made one, so nothing was moved in or taken
    // away.
    EXPECT_EQ(fs::exists(to / "qen.db"), !empty) << "empty " << empty;
  }
}

}  // namespace
}  // namespace qen::engine
