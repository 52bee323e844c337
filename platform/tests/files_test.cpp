#include "platform/files.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>

#include <fstream>
#include <sstream>

#include "files_steps.hpp"
#include "platform/unique_fd.hpp"
#include "temp_folder.hpp"

namespace qen::platform {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

std::string read_file(const std::filesystem::path& path) {
  std::stringstream content;
  content << std::ifstream(path, std::ios::binary).rdbuf();
  return content.str();
}

std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(WriteFileReplacing, TempPathReplacesTheExtension) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/p/key.dpapi", "/p/key.tmp"},
      {"/p/files/0f6c-4a1e", "/p/files/0f6c-4a1e.tmp"},
      {"/p/tor/connect.json", "/p/tor/connect.tmp"},
      {"/p/ready.json.part", "/p/ready.json.tmp"},
      {"/p/.hidden", "/p/.hidden.tmp"},
  };
  for (const auto& [target, temp] : cases) EXPECT_EQ(replacement_temp_path(target).string(), temp) << target;
}

TEST(WriteFileReplacing, WritesAndReplacesLeavingOnlyTheTarget) {
  TempFolder dir;
  const auto target = dir.path() / "key.dpapi";

  ASSERT_TRUE(write_file_replacing(target, bytes_of("first")));
  EXPECT_EQ(read_file(target), "first");
  ASSERT_TRUE(write_file_replacing(target, bytes_of("")));
  EXPECT_EQ(read_file(target), "");
  ASSERT_TRUE(write_file_replacing(target, bytes_of("the new content")));
  EXPECT_EQ(read_file(target), "the new content");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"key.dpapi"});

  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(WriteFileReplacing, AFailedStepKeepsTheOldFileAndNoTemp) {
  using detail::WriteStep;
  const std::vector<std::pair<WriteStep, std::string>> cases = {
      {WriteStep::Open, "open"},     {WriteStep::Write, "write"}, {WriteStep::Flush, "flush"},
      {WriteStep::Close, "close"},   {WriteStep::Rename, "rename"},
  };
  for (const auto& [failing, operation] : cases) {
    SCOPED_TRACE(operation);
    TempFolder dir;
    const auto target = dir.path() / "connect.json";
    ASSERT_TRUE(write_file_replacing(target, bytes_of("old")));

    auto fault = [failing = failing](WriteStep step) { return step == failing ? EIO : 0; };
    auto written = detail::write_file_replacing(target, bytes_of("new and longer"), fault);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().operation(), operation);
    EXPECT_EQ(written.error().error(), EIO);
    EXPECT_EQ(written.error().path(), replacement_temp_path(target));
    EXPECT_EQ(read_file(target), "old");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"connect.json"});
  }
}

TEST(WriteFileReplacing, FolderFlushFailureIsReportedAfterTheContentIsInPlace) {
  TempFolder dir;
  const auto target = dir.path() / "connect.json";
  auto fault = [](detail::WriteStep step) { return step == detail::WriteStep::FlushFolder ? EIO : 0; };
  auto written = detail::write_file_replacing(target, bytes_of("new"), fault);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text(), "cannot flush " + dir.path().string() + ": Input/output error");
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"connect.json"});
}

TEST(WriteFileReplacing, RealFailuresAreReportedAndCleanedUp) {
  TempFolder dir;
  // Renaming a file over a folder that holds something fails after the temp
  // file was written in full.
  const auto target = dir.path() / "occupied";
  std::filesystem::create_directory(target);
  std::ofstream(target / "inside") << "x";
  auto over_folder = write_file_replacing(target, bytes_of("data"));
  ASSERT_FALSE(over_folder);
  EXPECT_EQ(over_folder.error().operation(), "rename");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"occupied"});
  EXPECT_EQ(read_file(target / "inside"), "x");

  const auto nowhere = dir.path() / "absent" / "key.dpapi";
  auto missing = write_file_replacing(nowhere, bytes_of("data"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "cannot open " + (dir.path() / "absent" / "key.tmp").string() + ": No such file or directory");
}


mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
}

// The umask belongs to the whole process, so each case runs in a child of
// its own and answers by its exit: 0, or the number of the first check that
// failed.
int modes_after_narrowing(mode_t user_mask, mode_t want_file, mode_t want_folder, const std::filesystem::path& dir) {
  ::umask(user_mask);
  make_created_files_private();
  const std::uint8_t byte = 1;
  UniqueFd plain(::open((dir / "profile-data").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!plain || mode_of(dir / "profile-data") != 0600) return 1;
  if (::mkdir((dir / "cache").c_str(), 0777) != 0 || mode_of(dir / "cache") != 0700) return 2;
  if (!create_private_folders(dir / "tor" / "dirseed") || mode_of(dir / "tor") != 0700 ||
      mode_of(dir / "tor" / "dirseed") != 0700)
    return 3;
  // Saved files are the user's: a new folder and file take the user's mask,
  // a folder that is there already keeps its own mode.
  if (!create_user_folders(dir / "cache" / "Downloads" / "Qen Desktop") || mode_of(dir / "cache") != 0700 ||
      mode_of(dir / "cache" / "Downloads") != want_folder || mode_of(dir / "cache" / "Downloads" / "Qen Desktop") != want_folder)
    return 4;
  if (!create_new_file(dir / "cache" / "Downloads" / "report.pdf", std::span(&byte, 1)) ||
      mode_of(dir / "cache" / "Downloads" / "report.pdf") != want_file)
    return 5;
  if (user_file_mode() != want_file || user_folder_mode() != want_folder) return 6;
  // A second call keeps the mask the program was started with.
  make_created_files_private();
  if (user_file_mode() != want_file) return 7;
  return 0;
}

TEST(CreatedFileModes, PrivateForTheProgramAndTheUsersUmaskForSavedFiles) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    mode_t user_mask, file, folder;
  };
  for (const Case c : {Case{022, 0644, 0755}, Case{027, 0640, 0750}, Case{077, 0600, 0700}, Case{002, 0664, 0775}}) {
    TempFolder dir;
    EXPECT_EXIT(std::exit(modes_after_narrowing(c.user_mask, c.file, c.folder, dir.path())), ::testing::ExitedWithCode(0),
                "")
        << "umask " << std::oct << c.user_mask;
  }
}

TEST(CreatedFileModes, ANewFileNeverReplacesWhatIsThere) {
  TempFolder dir;
  const std::uint8_t byte = 7;
  ASSERT_TRUE(create_new_file(dir.path() / "a.txt", std::span(&byte, 1)));
  auto again = create_new_file(dir.path() / "a.txt", std::span(&byte, 1));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().error(), EEXIST);
  auto into_nothing = create_user_folders(dir.path() / "a.txt" / "below");
  ASSERT_FALSE(into_nothing);
  EXPECT_EQ(into_nothing.error().error(), ENOTDIR);
}

}  // namespace
}  // namespace qen::platform
