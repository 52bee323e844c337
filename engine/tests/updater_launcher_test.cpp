/*
 * Tests how the way of starting an installer follows from who owns the program folder, and when
 * the elevated way may ask for permission at all. A shell script takes the place of pkexec and
 * writes down its arguments, so the presence of that file tells whether anyone would have been
 * prompted.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/install_layout.hpp"
#include "qen/engine/engine/updater/handoff.hpp"
#include "qen/test_support/temp_folder.hpp"
#include "updater_fixture.hpp"

namespace qen::engine::updater {
namespace {

namespace fs = std::filesystem;
namespace layout = platform::layout;
using Mode = SystemLaunchOptions::Mode;

// Equal ids decide first: root running its own installation is ForUser, although an owner of 0
// means Elevated for another user.
TEST(LaunchMode, ByWhomTheProgramFolderIsOwned) {
  struct Case {
    uid_t owner, user;
    Mode mode;
  };
  const std::vector<Case> cases = {
      {1000, 1000, Mode::ForUser},
      {0, 1000, Mode::Elevated},  // an installation for everyone, never updated as the user's own
      {0, 0, Mode::ForUser},
      {2000, 1000, Mode::ByOwner},
  };
  for (const auto& c : cases) EXPECT_EQ(launch_mode_for(c.owner, c.user), c.mode) << c.owner << " " << c.user;
}

// The installation's helper is only handed to the authorization helper while
// no one but its owner can change it or a folder above it.
TEST(ElevatedLaunch, TheHelperMustBeClosedToOthersBeforeAnyPrompt) {
  using P = fs::perms;
  const P shut = P::owner_all | P::group_read | P::group_exec | P::others_read | P::others_exec;
  struct Case {
    std::string name;
    P folder_mode, helper_mode;
    bool asked;
  };
  const std::vector<Case> cases = {
      {"closed", shut, shut, true},
      {"helper writable by its group", shut, shut | P::group_write, false},
      {"program folder writable by anyone", P::all, shut, false},
  };
  // The launcher does not check these values. The digest only has to be recognizable on the
  // helper's command line below.
  const Ready record{"1.2.4", 1'002'004, 1, 3, std::string(64, 'a'), std::string(128, 'b'), "cd"};
  const corvane::Bytes bytes{1, 2, 3};
  for (const auto& c : cases) {
    test_support::TempFolder prefix("qen-launch-prefix"), bin("qen-launch-bin");
    const fs::path folder = layout::program_folder(prefix.path());
    fs::create_directories(folder);
    // create_directories follows the umask, and a loose one would leave this folder writable by
    // the group, which would spoil even the "closed" row.
    fs::permissions(prefix.path() / "lib", shut);
    testing::write_text(folder / layout::kHelperName, "helper");
    fs::permissions(folder, c.folder_mode);
    fs::permissions(folder / layout::kHelperName, c.helper_mode);
    const fs::path asked = bin.path() / "asked";
    // The script also reads its input to the end, so that a launcher writing to it does not meet a
    // closed pipe.
    testing::write_text(bin.path() / "pkexec", "#!/bin/sh\necho \"$@\" > '" + asked.string() + "'\ncat > /dev/null\n");
    fs::permissions(bin.path() / "pkexec", P::owner_all);

    SystemLaunchOptions options;
    options.mode = Mode::Elevated;
    options.program_folder = folder;
    // The files made here belong to whoever runs the test, so that user has to be named as the
    // accepted owner.
    options.trusted_owner = ::geteuid();
    options.elevation.authorizer = bin.path() / "pkexec";
    const auto launcher = make_system_launcher(options);
    // Nothing is staged at this path; the launcher works from the bytes and the record in memory.
    const auto got = launcher->launch(VerifiedInstaller{folder / "staged", -1, bytes, &record});
    EXPECT_EQ(fs::exists(asked), c.asked) << c.name;
    if (c.asked) {
      EXPECT_EQ(got.kind, LaunchResult::Kind::Launched) << c.name;
      EXPECT_FALSE(got.starts_again) << c.name;
      std::ifstream in(asked);
      std::string line;
      std::getline(in, line);
      // The helper is given the digest alone, with neither the installer's path nor its version.
      EXPECT_EQ(line, (folder / layout::kHelperName).string() + " " + record.sha256_hex) << c.name;
    } else {
      EXPECT_EQ(got.kind, LaunchResult::Kind::NotStarted) << c.name;
      // Together with the absent file this shows that the refusal came before the authorizer was
      // run.
      EXPECT_EQ(got.error, EPERM) << c.name;
    }
  }
}

}  // namespace
}  // namespace qen::engine::updater
