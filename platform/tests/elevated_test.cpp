#include "platform/elevated.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/process.hpp"
#include "temp_folder.hpp"

namespace qen::platform {
namespace {

namespace fs = std::filesystem;
using Kind = ElevatedLaunch::Kind;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::uint8_t> bytes_of(const fs::path& p) {
  const std::string s = read_all(p);
  return std::vector<std::uint8_t>(s.begin(), s.end());
}

// A stand-in for the authorization helper: records what it was asked to run
// and what came on its standard input, then decides as told.
class Authorizer {
 public:
  explicit Authorizer(const std::string& decision) {
    std::ofstream(path()) << "#!/bin/sh\n"
                          << "echo \"$@\" > '" << (folder.path() / "args").string() << "'\n"
                          << "cat > '" << (folder.path() / "input").string() << "'\n"
                          << "echo $$ $(cut -d' ' -f6 /proc/$$/stat) > '" << (folder.path() / "session").string()
                          << "'\n"
                          << decision << "\n";
    fs::permissions(path(), fs::perms::owner_all);
  }
  fs::path path() const { return folder.path() / "pkexec"; }
  std::string line(const char* name) const {
    std::ifstream in(folder.path() / name);
    std::string line;
    std::getline(in, line);
    return line;
  }
  ElevationOptions options() const {
    return {path(), ::geteuid(), std::chrono::seconds(60), std::chrono::milliseconds(5)};
  }

  TempFolder folder{"qen-elevated"};
};

TEST(LaunchElevated, TheOutcomeIsTheHelpersCodeOnceItEnded) {
  struct Case {
    std::string decision;
    Kind kind;
    int error;
  };
  const std::vector<Case> cases = {
      {"exit 0", Kind::Started, 0},
      {"exit 126", Kind::Declined, 0},
      {"exit 127", Kind::NotStarted, kElevationRefused},
      {"exit 13", Kind::NotStarted, 13},
      {"kill -9 $$", Kind::NotStarted, 128 + 9},
  };
  const std::vector<std::uint8_t> input{'b', 'y', 't', 'e', 's', 0, 1, 2};
  for (const auto& c : cases) {
    Authorizer authorizer(c.decision);
    auto got = launch_elevated("/opt/qen-teams/lib/qen-teams/qen-install-helper", {"ab12"}, input,
                               authorizer.options());
    EXPECT_EQ(got.kind, c.kind) << c.decision;
    EXPECT_EQ(got.error, c.error) << c.decision;
    EXPECT_EQ(authorizer.line("args"), "/opt/qen-teams/lib/qen-teams/qen-install-helper ab12") << c.decision;
    EXPECT_EQ(bytes_of(authorizer.folder.path() / "input"), input) << c.decision;
    // It leads a session of its own.
    const std::string session = authorizer.line("session");
    const auto space = session.find(' ');
    EXPECT_EQ(session.substr(0, space), session.substr(space + 1)) << c.decision;
  }
}

TEST(LaunchElevated, NoAuthorizerOrNoDecisionIsNotStarted) {
  Authorizer authorizer("sleep 30");
  ElevationOptions missing = authorizer.options();
  missing.authorizer = authorizer.folder.path() / "no-such-program";
  EXPECT_EQ(launch_elevated("/bin/true", {}, {}, missing).error, ENOENT);
  ElevationOptions hurried = authorizer.options();
  hurried.decision_limit = std::chrono::milliseconds(50);
  const auto got = launch_elevated("/bin/true", {}, {}, hurried);
  EXPECT_EQ(got.kind, Kind::NotStarted);
  EXPECT_EQ(got.error, ETIMEDOUT);
}

// The PATH and working folder of the test, put back whatever happens.
class PathAndFolder {
 public:
  PathAndFolder(const std::string& path, const fs::path& folder) {
    if (const char* was = std::getenv("PATH")) path_ = was;
    ::setenv("PATH", path.c_str(), 1);
    fs::current_path(folder);
  }
  ~PathAndFolder() {
    ::setenv("PATH", path_.c_str(), 1);
    fs::current_path(folder_);
  }

 private:
  std::string path_;
  fs::path folder_ = fs::current_path();
};

// A program named like the authorization helper, planted where a relative
// PATH entry reaches it (the working folder, a folder below it), would be
// started with the helper's path and digest and could ask for the password.
TEST(LaunchElevated, OnlyAnAuthorizerInAnAbsoluteTrustedFolderRuns) {
  Authorizer trusted("exit 0"), planted("exit 0");
  fs::create_directory(planted.folder.path() / "bin");
  fs::copy_file(planted.path(), planted.folder.path() / "bin" / "pkexec");
  for (const std::string relative : {".", "bin", "./bin"}) {
    ElevationOptions options = trusted.options();
    options.authorizer = "pkexec";
    PathAndFolder at(relative + ":" + trusted.folder.path().string(), planted.folder.path());
    const auto got = launch_elevated("/opt/qen-teams/lib/qen-teams/qen-install-helper", {"ab12"}, {}, options);
    EXPECT_FALSE(fs::exists(planted.folder.path() / "args")) << relative << ": the planted one ran";
    EXPECT_EQ(got.kind, Kind::Started) << relative;
    EXPECT_EQ(trusted.line("args"), "/opt/qen-teams/lib/qen-teams/qen-install-helper ab12") << relative;
    fs::remove(trusted.folder.path() / "args");
  }
}

TEST(FindTrustedOnPath, FirstExecutableClosedEntryOfAnAbsoluteFolder) {
  const uid_t me = ::geteuid();
  TempFolder a("qen-path-a"), b("qen-path-b"), c("qen-path-c");
  std::ofstream(a.path() / "tool") << "not executable";
  std::ofstream(b.path() / "tool") << "#!/bin/sh\n";
  fs::permissions(b.path() / "tool", fs::perms::owner_all | fs::perms::group_write);
  std::ofstream(c.path() / "tool") << "#!/bin/sh\n";
  fs::permissions(c.path() / "tool", fs::perms::owner_all);
  const std::string path = "::" + a.path().string() + ":" + b.path().string() + ":" + c.path().string();
  EXPECT_EQ(find_trusted_on_path("tool", path, me), c.path() / "tool");
  EXPECT_EQ(find_trusted_on_path("none", path, me), fs::path());
  EXPECT_EQ(find_trusted_on_path(c.path() / "tool", "", me), c.path() / "tool");
  EXPECT_EQ(find_trusted_on_path(b.path() / "tool", path, me), fs::path());
  PathAndFolder at("", c.path());
  EXPECT_EQ(find_trusted_on_path("./tool", path, me), fs::path());
  if (me != 0) {
    EXPECT_EQ(find_trusted_on_path("tool", path), fs::path()) << "mine is not root's";
  }
  // An empty or relative entry would be below the working folder: skipped.
  for (const char* relative : {":", ".", "./", "x/.."}) EXPECT_EQ(find_trusted_on_path("tool", relative, me), fs::path());
}

TEST(ClosedToOthers, EveryEntryUpToTheRootBelongsToTheOwnerAndIsTheirsToWrite) {
  const uid_t me = ::geteuid();
  TempFolder top("qen-closed");
  const fs::path folder = top.path() / "lib";
  const fs::path helper = folder / "helper";
  struct Case {
    std::string name;
    fs::perms top_mode, folder_mode, helper_mode;
    bool closed;
  };
  using P = fs::perms;
  const P shut = P::owner_all | P::group_read | P::group_exec | P::others_read | P::others_exec;
  const std::vector<Case> cases = {
      {"all 0755", shut, shut, shut, true},
      {"helper writable by its group", shut, shut, shut | P::group_write, false},
      {"helper writable by anyone", shut, shut, P::all, false},
      {"its folder writable by anyone", shut, P::all, shut, false},
      {"a folder above writable by anyone, sticky", P::all | P::sticky_bit, shut, shut, true},
      {"a folder above writable by anyone, not sticky", P::all, shut, shut, false},
  };
  fs::create_directory(folder);
  std::ofstream(helper) << "x";
  // Above the temp folder all is root's (and /tmp sticky), as above a prefix.
  for (const auto& c : cases) {
    fs::permissions(top.path(), c.top_mode);
    fs::permissions(folder, c.folder_mode);
    fs::permissions(helper, c.helper_mode);
    EXPECT_EQ(closed_to_others(helper, me), c.closed) << c.name;
  }
  fs::permissions(top.path(), shut);
  fs::permissions(folder, shut);
  fs::permissions(helper, shut);
  // A link is followed to what it names, which is then judged.
  fs::create_symlink(helper, top.path() / "link");
  EXPECT_TRUE(closed_to_others(top.path() / "link", me));
  EXPECT_FALSE(closed_to_others(top.path() / "missing", me));
  if (me != 0) {
    // Mine is not root's: an elevated start refuses it.
    EXPECT_FALSE(closed_to_others(helper, 0));
  }
}

}  // namespace
}  // namespace qen::platform
