/*
 * Exercises installing, uninstalling and the quoting of the menu entry's Exec line against real
 * folders on disk. Each test that touches the disk works under its own temporary root, so none
 * relies on what another left, and results are judged by reading files, modes and links back.
 * Refusals are recognised by a part of their message. The strict rules depend on the effective
 * user, so the two tests for them skip themselves unless run as root.
 */
#include "qen/installer/install.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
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

// Opens the path as any reader would, links followed, so reading the launcher link also shows that
// it resolves.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<PayloadEntry> entries_of(const std::vector<PayloadFile>& files) {
  std::vector<PayloadEntry> out;
  for (const auto& f : files) out.push_back({f.path, f.mode, f.bytes});
  return out;
}

// The permissions include the set-id and sticky bits, so equality with 0755 also says that none of
// those is set.
fs::perms mode_of(const fs::path& p) { return fs::status(p).permissions(); }

TEST(InstallPayload, LaysOutTheProgramFolderTheLinkAndTheMenuEntry) {
  test_support::TempFolder root("qen-install");
  // The space makes the Exec line depend on quoting, and the prefix does not exist yet, so the
  // installation has to make it.
  const fs::path prefix = root.path() / "my prefix";
  const std::vector<PayloadFile> first = {{"qen-teams", 0755, file_bytes("one")}, {"old-only", 0644, file_bytes("gone later")},
                                          {"data/words", 0644, file_bytes("w")}};
  ASSERT_TRUE(install_payload(entries_of(first), {prefix, std::nullopt}));
  const fs::path folder = layout::program_folder(prefix);
  EXPECT_EQ(read_all(folder / "qen-teams"), "one");
  EXPECT_EQ(mode_of(folder / "qen-teams"), fs::perms(0755));
  EXPECT_EQ(mode_of(folder / "data/words"), fs::perms(0644));
  EXPECT_EQ(read_all(prefix / layout::kLauncherLink), "one");
  // The target is relative to the link's own folder, so it names no prefix and would still resolve
  // if the whole prefix were moved.
  EXPECT_EQ(fs::read_symlink(prefix / layout::kLauncherLink), fs::path("../lib/qen-teams/qen-teams"));
  // The newlines on both sides pin the complete line, so extra text after the command would fail
  // too.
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
  // Comparing the full listing catches any ".new-" or ".old-" folder that the swap might leave
  // next to the program.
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
  // The one entry in lib is the old program folder; the half-made new one must have been cleared
  // away as well.
  EXPECT_EQ(std::distance(fs::directory_iterator(root.path() / "lib"), fs::directory_iterator{}), 1);
  // A relative prefix is refused.
  EXPECT_FALSE(install_payload({}, {"relative/prefix", std::nullopt}));
}

TEST(InstallPayload, AnUpdateStartsTheNewProgramOnceTheOldOneHasEnded) {
  test_support::TempFolder root("qen-install");
  const fs::path marker = root.path() / "started";
  const std::string program = "#!/bin/sh\necho started > '" + marker.string() + "'\n";
  // Taken before the fork, so the child's 300 ms of sleep lie wholly inside the measured time and
  // the lower bound below cannot fail by chance.
  const auto began = std::chrono::steady_clock::now();
  const pid_t old_program = ::fork();
  if (old_program == 0) {
    // The child leaves through _exit, so it runs none of the test program's exit handlers and
    // flushes none of its copied buffers.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::_exit(0);
  }
  // A child that has ended stays as a zombie, its pid still in use, until its parent waits for it.
  // The installation blocks this thread, so another one does the reaping.
  std::thread reaper([old_program] { ::waitpid(old_program, nullptr, 0); });
  ASSERT_TRUE(install_payload(entries_of({{"qen-teams", 0755, file_bytes(program)}}), {root.path(), old_program}));
  // It waited for the old program to end.
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(300));
  reaper.join();
  // The new program runs on its own after install_payload returns, so its marker may come later.
  // 5000 rounds of 2 ms allow at least 10 seconds, and the loop ends as soon as the file appears.
  for (int i = 0; i < 5000 && !fs::exists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_TRUE(fs::exists(marker));
}

// The umask of whoever installs for everyone takes nothing from the folders
// the installer makes: others must be able to reach and run the program.
TEST(InstallPayload, FoldersItMakesAreOpenToEveryoneWhateverTheUmask) {
  test_support::TempFolder root("qen-install");
  const fs::path prefix = root.path() / "opt" / "qen";
  // With 027 an ordinary mkdir of 0755 would give 0750, and a file of 0644 would become 0640. The
  // umask belongs to the whole process, so it is put back straight after the call, before an
  // assertion can leave the test.
  const mode_t before = ::umask(027);
  const auto installed = install_payload(entries_of({{"qen-teams", 0755, file_bytes("x")}, {"data/words", 0644, {}}}),
                                         {prefix, std::nullopt});
  ::umask(before);
  ASSERT_TRUE(installed) << installed.error();
  // The list begins above the prefix, at "opt": missing parents that the installer makes need the
  // same mode, or others could not reach what is below them.
  for (const fs::path& folder : {root.path() / "opt", prefix, prefix / "lib", layout::program_folder(prefix),
                                 layout::program_folder(prefix) / "data", prefix / "bin", prefix / "share",
                                 prefix / "share/applications"}) {
    EXPECT_EQ(mode_of(folder), fs::perms(0755)) << folder;
  }
  EXPECT_EQ(mode_of(prefix / layout::kMenuEntry), fs::perms(0644));
}

// An installation cut short leaves its new folder (or the old one set
// aside); the next one clears what is its own and nothing else.
TEST(InstallPayload, TheNextInstallationClearsWhatAnInterruptedOneLeft) {
  test_support::TempFolder root("qen-install");
  const fs::path lib = root.path() / "lib";
  for (const char* left : {".qen-teams.new-Ab3xYz", ".qen-teams.old-000000"}) {
    // The nested folder and file mean that clearing must remove whole trees, not just empty
    // folders.
    fs::create_directories(lib / left / "deep");
    std::ofstream(lib / left / "deep" / "qen-teams") << "half";
  }
  // Each of these misses the leftover pattern in one way: "toolong1" has eight characters instead
  // of six, "ab.xyz" has six but one is a dot, ".other" belongs to another target, and the last
  // lacks the leading dot.
  for (const char* other : {".qen-teams.new-toolong1", ".qen-teams.new-ab.xyz", ".other.new-Ab3xYz", "qen-teams.new-Ab3xYz"}) {
    fs::create_directories(lib / other);
  }
  ASSERT_TRUE(install_payload(entries_of({{"qen-teams", 0755, file_bytes("one")}}), {root.path(), std::nullopt}));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(lib)) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".other.new-Ab3xYz", ".qen-teams.new-ab.xyz", ".qen-teams.new-toolong1", "qen-teams",
                                            "qen-teams.new-Ab3xYz"}));
}

// As root, another user who can change a folder of the prefix would choose
// what root writes where: a link in place of bin/ or the menu folder, or a
// folder others may write, is refused before anything is written through it.
TEST(InstallPayload, AsRootItRefusesLinksAndFoldersOthersMayWrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "the rules for an installation for everyone apply to root";
  // Each case spoils one thing in an otherwise empty prefix and names the words its refusal must
  // contain.
  const struct Case {
    const char* name;
    std::function<void(const fs::path& prefix, const fs::path& elsewhere)> arrange;
    const char* refusal;
  } cases[] = {
      {"bin is a link", [](const fs::path& p, const fs::path& e) { fs::create_directory_symlink(e, p / "bin"); },
       "is a link"},
      {"the menu folder is a link",
       [](const fs::path& p, const fs::path& e) {
         fs::create_directory(p / "share");
         fs::create_directory_symlink(e, p / "share/applications");
       },
       "is a link"},
      {"the prefix is a link",
       [](const fs::path& p, const fs::path& e) {
         // The prefix was made empty beforehand, so a plain remove is enough to free its name for
         // the link.
         fs::remove(p);
         fs::create_directory_symlink(e, p);
       },
       "is a link"},
      {"lib may be written by its group",
       [](const fs::path& p, const fs::path&) {
         fs::create_directory(p / "lib");
         // Set separately because the umask would filter the mode at creation; permissions()
         // applies 0775 exactly.
         fs::permissions(p / "lib", fs::perms(0775));
       },
       "may write it (mode 0775)"},
      {"the prefix may be written by anyone",
       [](const fs::path& p, const fs::path&) { fs::permissions(p, fs::perms(01777)); }, "may write it (mode 1777)"},
      {"share belongs to another user",
       [](const fs::path& p, const fs::path&) {
         fs::create_directory(p / "share");
         // ASSERT_EQ returns from this lambda only. If chown failed, the loop would still run the
         // installation, and the missing refusal would be reported there.
         ASSERT_EQ(::chown((p / "share").c_str(), 1000, 1000), 0);
       },
       "belongs to user 1000, not root"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempFolder root("qen-install");
    const fs::path prefix = root.path() / "prefix";
    const fs::path elsewhere = root.path() / "elsewhere";
    fs::create_directories(prefix);
    fs::create_directories(elsewhere);
    c.arrange(prefix, elsewhere);
    const auto installed = install_payload(entries_of({{"qen-teams", 0755, file_bytes("x")}}), {prefix, std::nullopt});
    // Must stop the test when it fails, since error() below may be read only when the result holds
    // no value.
    ASSERT_FALSE(installed);
    EXPECT_NE(installed.error().find(c.refusal), std::string::npos) << installed.error();
    // For the link cases this shows that the refusal came before anything was written through the
    // link.
    EXPECT_TRUE(fs::is_empty(elsewhere));
  }
}

// Uninstalling takes away what an installation put there, and only that.
TEST(UninstallProgram, RemovesTheProgramFolderTheLinkAndTheMenuEntryButNothingElse) {
  test_support::TempFolder root("qen-install");
  const fs::path prefix = root.path() / "prefix";
  ASSERT_TRUE(install_payload(entries_of({{"qen-teams", 0755, file_bytes("x")}, {"data/w", 0644, {}}}), {prefix, std::nullopt}));
  // Looks like the remains of an interrupted installation. Uninstalling clears it too, as the
  // empty lib below shows, but does not list it among what was removed.
  fs::create_directory(prefix / "lib/.qen-teams.new-Ab3xYz");
  std::ofstream(prefix / "bin/other-program") << "theirs";
  auto gone = uninstall_program(prefix);
  ASSERT_TRUE(gone) << gone.error();
  // The order is part of what is checked: menu entry, then launcher link, then the program folder.
  EXPECT_EQ(gone->removed, (std::vector<fs::path>{prefix / layout::kMenuEntry, prefix / layout::kLauncherLink,
                                                   layout::program_folder(prefix)}));
  EXPECT_TRUE(gone->not_ours.empty());
  EXPECT_TRUE(fs::is_empty(prefix / "lib"));
  EXPECT_TRUE(fs::is_empty(prefix / "share/applications"));
  EXPECT_TRUE(fs::exists(prefix / "bin/other-program"));

  // Nothing left to take: the second time it says so, as for a prefix never used.
  gone = uninstall_program(prefix);
  ASSERT_TRUE(gone);
  EXPECT_TRUE(gone->removed.empty());
  gone = uninstall_program(root.path() / "never");
  ASSERT_TRUE(gone);
  EXPECT_TRUE(gone->removed.empty());
  // Asking to uninstall from a prefix that does not exist must not create it.
  EXPECT_FALSE(fs::exists(root.path() / "never"));

  // A link and a menu entry of the same names that another program put
  // there are left, and said to be.
  fs::create_symlink("/usr/bin/true", prefix / layout::kLauncherLink);
  // The name matches but the command is another program's, and the link above likewise points
  // elsewhere. Both are reported in not_ours, in the same order as removals.
  std::ofstream(prefix / layout::kMenuEntry) << "[Desktop Entry]\nExec=/usr/bin/true\n";
  gone = uninstall_program(prefix);
  ASSERT_TRUE(gone);
  EXPECT_TRUE(gone->removed.empty());
  EXPECT_EQ(gone->not_ours, (std::vector<fs::path>{prefix / layout::kMenuEntry, prefix / layout::kLauncherLink}));
  EXPECT_TRUE(fs::is_symlink(prefix / layout::kLauncherLink));
  EXPECT_TRUE(fs::exists(prefix / layout::kMenuEntry));
}

TEST(UninstallProgram, AsRootItFollowsNoLinkInThePrefix) {
  if (::geteuid() != 0) GTEST_SKIP() << "the rules for an installation for everyone apply to root";
  test_support::TempFolder root("qen-install");
  const fs::path prefix = root.path() / "prefix";
  const fs::path elsewhere = root.path() / "elsewhere";
  // A complete installation sits behind the link, so following prefix/lib would find a genuine
  // program folder to delete. The last check shows that it survived.
  ASSERT_TRUE(install_payload(entries_of({{"qen-teams", 0755, file_bytes("x")}}), {elsewhere, std::nullopt}));
  fs::create_directories(prefix);
  fs::create_directory_symlink(elsewhere / "lib", prefix / "lib");
  const auto gone = uninstall_program(prefix);
  ASSERT_FALSE(gone);
  EXPECT_NE(gone.error().find("is a link"), std::string::npos) << gone.error();
  EXPECT_TRUE(fs::exists(layout::program_folder(elsewhere) / "qen-teams"));
}

TEST(MenuEntry, ExecIsQuotedAsTheFormatAsks) {
  EXPECT_EQ(menu_entry_exec("/opt/qen teams/x"), R"("/opt/qen teams/x")");
  EXPECT_EQ(menu_entry_exec(R"(/a"b$c`d\e%f)"), R"("/a\"b\$c\`d\\e%%f")");
}

}  // namespace
}  // namespace qen::installer
