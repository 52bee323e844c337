#include "qen/installer/install.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "platform/install_layout.hpp"
#include "qen/test_support/temp_folder.hpp"

namespace qen::installer {
namespace {

namespace fs = std::filesystem;
namespace layout = platform::layout;

Bytes file_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<PayloadEntry> entries_of(const std::vector<PayloadFile>& files) {
  std::vector<PayloadEntry> out;
  for (const auto& f : files) out.push_back({f.path, f.mode, f.bytes});
  return out;
}

fs::perms mode_of(const fs::path& p) { return fs::status(p).permissions(); }

TEST(InstallPayload, LaysOutTheProgramFolderTheLinkAndTheMenuEntry) {
  test_support::TempFolder root("qen-install");
  const fs::path prefix = root.path() / "my prefix";
  const std::vector<PayloadFile> first = {{"qen-teams", 0755, file_bytes("one")}, {"old-only", 0644, file_bytes("gone later")},
                                          {"data/words", 0644, file_bytes("w")}};
  ASSERT_TRUE(install_payload(entries_of(first), {prefix, std::nullopt}));
  const fs::path folder = layout::program_folder(prefix);
  EXPECT_EQ(read_all(folder / "qen-teams"), "one");
  EXPECT_EQ(mode_of(folder / "qen-teams"), fs::perms(0755));
  EXPECT_EQ(mode_of(folder / "data/words"), fs::perms(0644));
  EXPECT_EQ(read_all(prefix / layout::kLauncherLink), "one");
  EXPECT_EQ(fs::read_symlink(prefix / layout::kLauncherLink), fs::path("../lib/qen-teams/qen-teams"));
  EXPECT_NE(read_all(prefix / layout::kMenuEntry).find("\nExec=" + menu_entry_exec(folder / "qen-teams") + "\n"),
            std::string::npos);

  // Installing again replaces the whole folder: nothing of the old one stays,
  // and nothing is left beside it.
  const std::vector<PayloadFile> second = {{"qen-teams", 0755, file_bytes("two")}};
  ASSERT_TRUE(install_payload(entries_of(second), {prefix, std::nullopt}));
  EXPECT_EQ(read_all(folder / "qen-teams"), "two");
  EXPECT_FALSE(fs::exists(folder / "old-only"));
  std::vector<std::string> beside;
  for (const auto& e : fs::directory_iterator(folder.parent_path())) beside.push_back(e.path().filename());
  EXPECT_EQ(beside, std::vector<std::string>{"qen-teams"});
}

TEST(InstallPayload, AFailedInstallationLeavesTheOldOneAsItWas) {
  test_support::TempFolder root("qen-install");
  ASSERT_TRUE(install_payload(entries_of({{"qen-teams", 0755, file_bytes("one")}}), {root.path(), std::nullopt}));
  // A file and a folder of one name cannot both be written.
  const auto failed = install_payload(entries_of({{"qen-teams", 0755, file_bytes("two")}, {"qen-teams/x", 0644, {}}}),
                                      {root.path(), std::nullopt});
  EXPECT_FALSE(failed);
  EXPECT_EQ(read_all(layout::program_folder(root.path()) / "qen-teams"), "one");
  EXPECT_EQ(std::distance(fs::directory_iterator(root.path() / "lib"), fs::directory_iterator{}), 1);
  EXPECT_FALSE(install_payload({}, {"relative/prefix", std::nullopt}));
}

TEST(InstallPayload, AnUpdateStartsTheNewProgramOnceTheOldOneHasEnded) {
  test_support::TempFolder root("qen-install");
  const fs::path marker = root.path() / "started";
  const std::string program = "#!/bin/sh\necho started > '" + marker.string() + "'\n";
  const auto began = std::chrono::steady_clock::now();
  const pid_t old_program = ::fork();
  if (old_program == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::_exit(0);
  }
  std::thread reaper([old_program] { ::waitpid(old_program, nullptr, 0); });
  ASSERT_TRUE(install_payload(entries_of({{"qen-teams", 0755, file_bytes(program)}}), {root.path(), old_program}));
  // It waited for the old program to end.
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(300));
  reaper.join();
  for (int i = 0; i < 5000 && !fs::exists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_TRUE(fs::exists(marker));
}

TEST(MenuEntry, ExecIsQuotedAsTheFormatAsks) {
  EXPECT_EQ(menu_entry_exec("/opt/qen teams/x"), R"("/opt/qen teams/x")");
  EXPECT_EQ(menu_entry_exec(R"(/a"b$c`d\e%f)"), R"("/a\"b\$c\`d\\e%%f")");
}

}  // namespace
}  // namespace qen::installer
