// The installer program as a user runs it: what it says after installing,
// and uninstalling with and without the user's data.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>

#include "platform/install_layout.hpp"
#include "platform/process.hpp"
#include "qen/installer/install.hpp"
#include "qen/installer/package.hpp"
#include "qen/installer/user_data.hpp"
#include "qen/test_support/temp_folder.hpp"

namespace qen::installer {
namespace {

namespace fs = std::filesystem;
namespace layout = platform::layout;

struct Ran {
  // Stays -1 when the program could not be started or did not exit normally, so it cannot be
  // mistaken for a real exit code.
  int code = -1;
  std::string said;  // standard error
};

Ran run_saying(const fs::path& program, std::vector<std::string> args, std::vector<std::string> env) {
  platform::SpawnOptions spawn{.program = program, .args = std::move(args), .env = std::move(env)};
  spawn.stdin_mode = spawn.stdout_mode = platform::StdioMode::Null;
  auto child = platform::Child::spawn(spawn);
  EXPECT_TRUE(child);
  if (!child) return {};
  // Read before waiting: a child that fills the pipe would otherwise block on writing while this
  // side waits for it to end.
  auto said = platform::read_to_end(child->stderr_pipe().get(), 1 << 16);
  const auto status = child->wait();
  EXPECT_TRUE(status && status->exited) << program;
  return {status && status->exited ? status->code : -1, said ? std::string(said->begin(), said->end()) : std::string()};
}

class InstallerProgram : public ::testing::Test {
 protected:
  // Builds a working installer for each test by joining the built installer program with a
  // one-file payload, then makes an empty home for it to install into.
  void SetUp() override {
    std::ifstream in(QEN_INSTALLER_PROGRAM, std::ios::binary);
    const Bytes program(std::istreambuf_iterator<char>(in), {});
    // Just the line "#!/bin/sh", so the installed program is a valid script that does nothing and
    // ends with 0.
    const std::vector<PayloadFile> files = {{"qen-teams", 0755, Bytes{'#', '!', '/', 'b', 'i', 'n', '/', 's', 'h', '\n'}}};
    const auto installer = make_installer(program, "1.2.3", files);
    ASSERT_TRUE(installer) << installer.error();
    std::ofstream(setup, std::ios::binary).write(reinterpret_cast<const char*>(installer->data()), installer->size());
    // A file written through a stream is not executable; the owner's execute bit is needed before
    // it can be spawned.
    fs::permissions(setup, fs::perms::owner_all);
    fs::create_directories(home);
  }

  Ran setup_run(std::vector<std::string> args) const {
    // No XDG variables: the folders under HOME, as for a new user.
    return run_saying(setup, std::move(args), {"HOME=" + home.string(), "PATH=/usr/bin:/bin"});
  }

  // Must stay declared before `setup` and `home`: members are initialised in order of declaration,
  // and both paths are built from it.
  test_support::TempFolder root{"qen-installer-program"};
  fs::path setup = root.path() / "qen-desktop-1.2.3-setup.run";
  fs::path home = root.path() / "home";
};

TEST_F(InstallerProgram, SaysWhetherTheProgramUpdatesItself) {
  const Ran installed = setup_run({});
  ASSERT_EQ(installed.code, 0) << installed.said;
  const bool says_updates = installed.said.find("It updates itself.") != std::string::npos;
  const bool says_not = installed.said.find("does not update itself") != std::string::npos;
  // The build flag decides which of the two sentences must appear, and the other must then be
  // absent, so saying both or neither fails.
  EXPECT_EQ(says_updates, QEN_INSTALLS_UPDATING_BUILD == 1) << installed.said;
  EXPECT_EQ(says_not, QEN_INSTALLS_UPDATING_BUILD == 0) << installed.said;
}

TEST_F(InstallerProgram, UninstallLeavesTheUsersDataUnlessAskedAndSaysWhereItIs) {
  ASSERT_EQ(setup_run({}).code, 0);
  const fs::path local = home / ".local";
  // One folder for each kind that find_user_data reports, including a retired profile, which is
  // found by the start of its name and not by an exact match.
  const std::map<std::string, fs::path> data = {
      {"profile", local / "share/QenTeams"},
      {"retired", local / "share/QenTeams.retired-2026-01-02-ab12"},
      {"state", local / "state/QenTeams"},
      {"cache", home / ".cache/qen-teams"},
  };
  for (const auto& [what, folder] : data) {
    fs::create_directories(folder);
    std::ofstream(folder / "kept") << what;
  }
  // A neighbour in the same data folder that matches none of the names: it must be neither
  // mentioned nor removed.
  fs::create_directories(local / "share/SomeoneElse");

  const Ran kept = setup_run({"--uninstall"});
  ASSERT_EQ(kept.code, 0) << kept.said;
  EXPECT_FALSE(fs::exists(layout::program_folder(local)));
  EXPECT_FALSE(fs::is_symlink(local / layout::kLauncherLink));
  EXPECT_FALSE(fs::exists(local / layout::kMenuEntry));
  for (const auto& [what, folder] : data) {
    EXPECT_TRUE(fs::exists(folder / "kept")) << what;
    // Without --remove-data the folders stay, but each path must be named in the output so that
    // the user can find it.
    EXPECT_NE(kept.said.find(folder.string()), std::string::npos) << what << ": " << kept.said;
  }
  EXPECT_NE(kept.said.find("--remove-data"), std::string::npos) << kept.said;
  EXPECT_EQ(kept.said.find("SomeoneElse"), std::string::npos) << kept.said;

  // The program is already gone from the first run. The data must still be removed and the exit
  // code be 0, with a note that nothing was installed.
  const Ran removed = setup_run({"--uninstall", "--prefix", local.string(), "--remove-data"});
  ASSERT_EQ(removed.code, 0) << removed.said;
  for (const auto& [what, folder] : data) EXPECT_FALSE(fs::exists(folder)) << what;
  EXPECT_TRUE(fs::exists(local / "share/SomeoneElse"));
  EXPECT_NE(removed.said.find("is not installed"), std::string::npos) << removed.said;
}

TEST_F(InstallerProgram, RefusesCommandLinesThatMixUninstallingWithOtherSteps) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--remove-data"}, {"--uninstall", "--update", "--prefix", "/tmp"}, {"--uninstall", "--restart-after", "1"}}) {
    EXPECT_EQ(setup_run(args).code, 2) << ::testing::PrintToString(args);
  }
  // The first command line lacks --uninstall and could otherwise have installed into home, so an
  // empty home shows that it was refused before any work.
  EXPECT_TRUE(fs::is_empty(home));
}

TEST(UserData, FoldersFollowTheXdgVariablesThatHoldAbsolutePaths) {
  test_support::TempFolder root("qen-user-data");
  const fs::path home = root.path() / "home";
  const fs::path xdg = root.path() / "xdg";
  // The profile under home is a decoy: XDG_DATA_HOME is absolute and wins, so only the one under
  // xdg may be reported. The state folder exists only under home, because its variable is relative
  // and must be passed over.
  for (const fs::path& p : {home / ".local/share/QenTeams", xdg / "data/QenTeams", home / ".local/state/QenTeams",
                            xdg / "cache/qen-teams"}) {
    fs::create_directories(p);
  }
  const std::map<std::string, std::string> env = {{"HOME", home.string()},
                                                  {"XDG_DATA_HOME", (xdg / "data").string()},
                                                  {"XDG_STATE_HOME", "relative/state"},
                                                  {"XDG_CACHE_HOME", (xdg / "cache").string()}};
  // Stands in for getenv, with null for an unset name. The returned pointers refer to strings in
  // `env`, which outlives the call.
  const auto found = find_user_data([&](const char* name) -> const char* {
    const auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  });
  std::vector<std::pair<fs::path, std::string>> got;
  for (const auto& f : found) got.emplace_back(f.path, f.what);
  // Compares the whole list in order, so the decoy profile or any extra folder would fail the
  // test.
  EXPECT_EQ(got, (std::vector<std::pair<fs::path, std::string>>{{xdg / "data/QenTeams", "profile"},
                                                                {home / ".local/state/QenTeams", "state"},
                                                                {xdg / "cache/qen-teams", "cache"}}));
}

}  // namespace
}  // namespace qen::installer
