#include "platform/elevated.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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
  ElevationOptions options() const { return {path(), std::chrono::seconds(60), std::chrono::milliseconds(5)}; }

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

TEST(FindOnPath, FirstExecutableEntryAndNeverTheWorkingFolder) {
  TempFolder a("qen-path-a"), b("qen-path-b");
  std::ofstream(b.path() / "tool") << "#!/bin/sh\n";
  fs::permissions(b.path() / "tool", fs::perms::owner_all);
  std::ofstream(a.path() / "tool") << "not executable";
  const std::string path = "::" + a.path().string() + ":" + b.path().string();
  EXPECT_EQ(find_on_path("tool", path), b.path() / "tool");
  EXPECT_EQ(find_on_path("none", path), fs::path());
  EXPECT_EQ(find_on_path("/usr/bin/x", path), fs::path("/usr/bin/x"));
  // An empty entry would be the working folder: it is skipped.
  const fs::path was = fs::current_path();
  fs::current_path(b.path());
  EXPECT_EQ(find_on_path("tool", ":"), fs::path());
  fs::current_path(was);
}

TEST(SealedProgram, RunsAsItIsAndCannotBeChanged) {
  const auto t = sealed_program(bytes_of("/bin/true"));
  ASSERT_TRUE(t) << t.error();
  const std::uint8_t x = 0;
  EXPECT_LT(::write(t->get(), &x, 1), 0);
  const std::string self = "/proc/self/fd/" + std::to_string(t->get());
  UniqueFd writable(::open(self.c_str(), O_RDWR | O_CLOEXEC));
  if (writable) {
    EXPECT_LT(::write(writable.get(), &x, 1), 0);
    EXPECT_NE(::ftruncate(writable.get(), 1), 0);
  }
  for (const auto& [program, code] : {std::pair{"/bin/true", 0}, std::pair{"/bin/false", 1}}) {
    const auto sealed = sealed_program(bytes_of(program));
    ASSERT_TRUE(sealed);
    auto child = Child::spawn_open_file(*sealed, SpawnOptions{.program = program});
    ASSERT_TRUE(child) << child.error().text();
    const auto status = child->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, code) << program;
  }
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
