#include "platform/elevated.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "temp_folder.hpp"

namespace qen::platform {
namespace {

namespace fs = std::filesystem;
using Kind = ElevatedLaunch::Kind;

// A stand-in for the authorization helper: a script that decides as told.
class Helper {
 public:
  explicit Helper(const std::string& decision) {
    std::ofstream(path()) << "#!/bin/sh\n"
                          << "echo \"$@\" > '" << (folder.path() / "args").string() << "'\n"
                          << "echo $$ $(cut -d' ' -f6 /proc/$$/stat) > '" << (folder.path() / "session").string()
                          << "'\n"
                          << decision << "\n";
    fs::permissions(path(), fs::perms::owner_all);
  }
  fs::path path() const { return folder.path() / "helper"; }
  std::string read(const char* name) const {
    std::ifstream in(folder.path() / name);
    std::string line;
    std::getline(in, line);
    return line;
  }
  ElevationOptions options() const { return {path(), std::chrono::seconds(60), std::chrono::milliseconds(5)}; }

  TempFolder folder{"qen-elevated"};
};

bool runs(std::string_view marker) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "cmdline");
    std::string cmdline((std::istreambuf_iterator<char>(in)), {});
    if (cmdline.find(marker) != std::string::npos && cmdline.find("sleep") != std::string::npos) return true;
  }
  return false;
}

TEST(LaunchElevated, TheHelpersDecisionIsReadFromItsCodeOrItsChange) {
  struct Case {
    std::string decision;
    Kind kind;
    int error;
  };
  const std::vector<Case> cases = {
      {"exit 126", Kind::Declined, 0},
      {"exit 127", Kind::NotStarted, kElevationRefused},
      {"exit 3", Kind::Started, 0},
      {"exit 0", Kind::Started, 0},
  };
  for (const auto& c : cases) {
    Helper helper(c.decision);
    auto got = launch_elevated("/bin/true", {"/P", "/UPDATE"}, helper.options());
    EXPECT_EQ(got.kind, c.kind) << c.decision;
    EXPECT_EQ(got.error, c.error) << c.decision;
    EXPECT_EQ(helper.read("args"), fs::canonical("/bin/true").string() + " /P /UPDATE") << c.decision;
    // The helper leads a session of its own.
    const std::string session = helper.read("session");
    const auto space = session.find(' ');
    EXPECT_EQ(session.substr(0, space), session.substr(space + 1)) << c.decision;
  }
}

TEST(LaunchElevated, AnAllowedProgramRunsOnByItself) {
  Helper helper("exec \"$@\"");
  // A duration no other process on the machine is likely to sleep for.
  const std::string marker = "7.31" + std::to_string(::getpid() % 1000);
  auto got = launch_elevated("/bin/sleep", {marker}, helper.options());
  EXPECT_EQ(got.kind, Kind::Started);
  EXPECT_TRUE(runs(marker)) << "the program was not left running";
}

TEST(LaunchElevated, AMissingHelperOrProgramIsNotStarted) {
  Helper helper("exit 0");
  auto no_program = launch_elevated(helper.folder.path() / "missing", {}, helper.options());
  EXPECT_EQ(no_program.kind, Kind::NotStarted);
  EXPECT_EQ(no_program.error, ENOENT);
  ElevationOptions no_helper = helper.options();
  no_helper.helper = helper.folder.path() / "no-helper";
  auto missing = launch_elevated("/bin/true", {}, no_helper);
  EXPECT_EQ(missing.kind, Kind::NotStarted);
  EXPECT_EQ(missing.error, ENOENT);
}

}  // namespace
}  // namespace qen::platform
