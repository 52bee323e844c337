#include "qen/engine/engine/lifecycle/pending_switch.hpp"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <csignal>
#include <fstream>
#include <map>
#include <set>

#include "platform/file_lock.hpp"
#include "qen/test_support/temp_folder.hpp"

namespace qen::engine {
namespace {

namespace fs = std::filesystem;
using Kind = SwitchOutcome::Kind;

std::string read(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// P holds the old identity with the marker, N the new one.
class IdentitySwitch : public ::testing::Test {
 protected:
  IdentitySwitch() {
    for (const fs::path& f : {p, n}) {
      write(f / "key.dpapi", f == p ? "old" : "new");
      write(f / "qen.db", "db");
    }
    write(p / "tor" / "connect.json", "old settings");
    write(p / "notification_previews", "1");
  }

  fs::path sibling(std::string_view name) const { return temp.path() / name; }
  void mark(std::string_view planned) { write(p / kSwitchMarker, planned); }

  // Steps time by each wait, so the lock's whole retry runs at once.
  SwitchClock stepped(std::function<void()> on_wait = {}) {
    SwitchClock clock;
    clock.now = [this] { return now; };
    clock.sleep = [this, on_wait](std::chrono::milliseconds d) {
      now += d;
      ++waits;
      if (on_wait) on_wait();
    };
    return clock;
  }

  test_support::TempFolder temp{"qen-switch"};
  fs::path p = temp.path() / "prof";
  fs::path n = temp.path() / "prof.new-identity";
  std::chrono::steady_clock::time_point now{};
  int waits = 0;
};

TEST_F(IdentitySwitch, MovesTheOldIdentityAwayAndTheNewOneIn) {
  mark("prof.retired-2026-03-01-beef");
  write(n / "tor" / "connect.json", "new settings");
  SwitchOutcome out = finish_pending_switch(p, stepped());
  ASSERT_EQ(out.kind, Kind::Switched) << out.text;
  EXPECT_EQ(out.text, "prof.retired-2026-03-01-beef");
  const fs::path a = sibling("prof.retired-2026-03-01-beef");
  EXPECT_EQ(read(a / "key.dpapi"), "old");
  EXPECT_FALSE(fs::exists(a / kSwitchMarker));
  EXPECT_EQ(read(p / "key.dpapi"), "new");
  EXPECT_FALSE(fs::exists(n));
  // Carried over only where the new identity had nothing.
  EXPECT_EQ(read(p / "tor" / "connect.json"), "new settings");
  EXPECT_EQ(read(p / "notification_previews"), "1");
}

TEST_F(IdentitySwitch, AnUnusableOrTakenArchiveNameGetsAFreshOne) {
  fs::create_directories(sibling("prof.retired-taken"));
  for (std::string_view planned : {"", "other.retired-x", "prof.retired-bad/name", "prof.retired-taken"}) {
    SCOPED_TRACE(planned);
    mark(planned);
    SwitchOutcome out = finish_pending_switch(p, stepped());
    ASSERT_EQ(out.kind, Kind::Switched) << out.text;
    EXPECT_NE(out.text, "prof.retired-taken");
    EXPECT_TRUE(out.text.starts_with("prof.retired-"));
    // Back to the starting point for the next case.
    fs::rename(p, n);
    fs::rename(sibling(out.text), p);
  }
}

TEST_F(IdentitySwitch, WithoutTheNewIdentityTheSwitchIsCancelled) {
  fs::remove_all(n);
  mark("prof.retired-x");
  SwitchOutcome out = finish_pending_switch(p, stepped());
  EXPECT_EQ(out.kind, Kind::Failed);
  EXPECT_FALSE(out.fatal);
  EXPECT_EQ(out.text, "the new identity's folder is missing, so the switch was cancelled");
  EXPECT_FALSE(fs::exists(p / kSwitchMarker));
  EXPECT_EQ(read(p / "key.dpapi"), "old");
}

TEST_F(IdentitySwitch, AProfileStillOpenElsewhereIsNotMovedUntilItsLockIsFree) {
  mark("prof.retired-x");
  auto held = platform::FileLock::acquire(p / "lock");
  ASSERT_TRUE(held);
  SwitchOutcome out = finish_pending_switch(p, stepped());
  EXPECT_EQ(out.kind, Kind::Failed);
  EXPECT_FALSE(out.fatal);
  EXPECT_TRUE(out.text.starts_with("the old profile could not be moved yet (")) << out.text;
  EXPECT_TRUE(out.text.ends_with("); it is tried again at the next start")) << out.text;
  EXPECT_GT(waits, 50);
  EXPECT_TRUE(fs::exists(p / kSwitchMarker));
  EXPECT_EQ(read(p / "key.dpapi"), "old");

  // The other process lets go after a few tries: the switch goes through.
  waits = 0;
  std::optional<platform::FileLock> still(std::move(*held));
  out = finish_pending_switch(p, stepped([&] {
    if (waits == 3) still.reset();
  }));
  EXPECT_EQ(out.kind, Kind::Switched) << out.text;
  EXPECT_EQ(read(p / "key.dpapi"), "new");
}

TEST_F(IdentitySwitch, AStartCutOffAfterTheFirstRenameFinishesTheSwitch) {
  mark("prof.retired-x");
  write(sibling("prof.retired-a-no-marker") / "key.dpapi", "other");
  fs::rename(p, sibling("prof.retired-x"));
  fs::create_directories(p);  // an empty profile folder counts as gone
  SwitchOutcome out = finish_pending_switch(p, stepped());
  ASSERT_EQ(out.kind, Kind::Switched) << out.text;
  EXPECT_EQ(out.text, "prof.retired-x");
  EXPECT_EQ(read(p / "key.dpapi"), "new");
  EXPECT_EQ(read(p / "notification_previews"), "1");
}

TEST_F(IdentitySwitch, AFailedFinalRenameWithTheProfileGoneIsFatalAndRetried) {
  mark("prof.retired-x");
  fs::rename(p, sibling("prof.retired-x"));
  {
    auto held = platform::FileLock::acquire(n / "lock");
    SwitchOutcome out = finish_pending_switch(p, stepped());
    EXPECT_EQ(out.kind, Kind::Failed);
    EXPECT_TRUE(out.fatal);
    EXPECT_TRUE(out.text.starts_with("the new identity could not be put in place yet (")) << out.text;
    EXPECT_TRUE(fs::exists(sibling("prof.retired-x") / kSwitchMarker));
  }
  SwitchOutcome again = finish_pending_switch(p, stepped());
  EXPECT_EQ(again.kind, Kind::Switched) << again.text;
}

// A start cut off after the new identity went in leaves its marker in the
// archive. The next switch must still find its own archive: the name shown
// and the settings carried are the ones of the identity it just moved away.
TEST_F(IdentitySwitch, AMarkerLeftInAnOlderArchiveIsNotTakenForTheNextSwitch) {
  write(sibling("prof.retired-a-first") / "key.dpapi", "first");
  write(sibling("prof.retired-a-first") / "qen.db", "db");
  write(sibling("prof.retired-a-first") / "tor" / "connect.json", "first settings");
  write(sibling("prof.retired-a-first") / kSwitchMarker, "prof.retired-a-first");
  // The profile holds its identity: the start sees nothing to switch.
  fs::remove_all(n);
  EXPECT_EQ(finish_pending_switch(p, stepped()).kind, Kind::Nothing);
  EXPECT_FALSE(fs::exists(sibling("prof.retired-a-first") / kSwitchMarker)) << "the leftover marker is gone";
  EXPECT_EQ(read(p / "key.dpapi"), "old");

  write(n / "key.dpapi", "new");
  write(n / "qen.db", "db");
  write(sibling("prof.retired-a-first") / kSwitchMarker, "prof.retired-a-first");
  mark("prof.retired-z-second");
  SwitchOutcome out = finish_pending_switch(p, stepped());
  ASSERT_EQ(out.kind, Kind::Switched) << out.text;
  EXPECT_EQ(out.text, "prof.retired-z-second");
  EXPECT_EQ(read(p / "key.dpapi"), "new");
  EXPECT_EQ(read(p / "tor" / "connect.json"), "old settings");
  for (const char* archive : {"prof.retired-a-first", "prof.retired-z-second"})
    EXPECT_FALSE(fs::exists(sibling(archive) / kSwitchMarker)) << archive;
}

TEST_F(IdentitySwitch, NothingToDoWithoutAMarkerAnywhere) {
  SwitchOutcome out = finish_pending_switch(p, stepped());
  EXPECT_EQ(out.kind, Kind::Nothing);
  EXPECT_EQ(read(p / "key.dpapi"), "old");
  EXPECT_TRUE(fs::exists(n));
}

TEST_F(IdentitySwitch, ArchivesAndWaitingIdentitiesAreNeverSwitched) {
  for (std::string_view name : {"prof.retired-x", "prof.new-identity"}) {
    const fs::path other = sibling(name);
    write(other / "key.dpapi", "kept");
    write(other / "qen.db", "db");
    write(other / kSwitchMarker, "prof.retired-y");
    EXPECT_EQ(finish_pending_switch(other, stepped()).kind, Kind::Nothing) << name;
    EXPECT_TRUE(fs::exists(other / kSwitchMarker)) << name;
  }
}

extern "C" char** environ;

// Runs the start-up in its own process, killed at `stop_at` (a SwitchPoint
// number; another number lets it finish). True when it was killed.
bool start_in_child(const fs::path& profile, int stop_at) {
  const std::string program = QEN_SWITCH_CHILD_PROGRAM;
  const std::string folder = profile.string();
  const std::string point = std::to_string(stop_at);
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(folder.c_str()),
                  const_cast<char*>(point.c_str()), nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) {
    ADD_FAILURE() << "could not start " << program;
    return false;
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFSIGNALED(status)) return WTERMSIG(status) == SIGKILL;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  return false;
}

constexpr int kPoints = static_cast<int>(SwitchPoint::MarkerRemoved) + 1;
constexpr int kRunToTheEnd = 99;

// Which identity each folder beside the profile holds, by its key file.
std::map<std::string, std::string> identities_by_folder(const fs::path& parent) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::directory_iterator(parent)) {
    if (is_identity_folder(entry.path())) out[entry.path().filename().string()] = read(entry.path() / "key.dpapi");
  }
  return out;
}

// A start killed at any step, once or at every step in turn, leaves both
// identities on disk; the next full start always ends with the new one in
// the profile and the old one in the archive, with no marker left.
TEST_F(IdentitySwitch, AStartKilledAtAnyStepEndsInOneIdentityAtTheNextStart) {
  struct Run {
    std::vector<int> kills;  // the point each successive start is killed at
  };
  std::vector<Run> runs;
  for (int point = 0; point < kPoints; ++point) runs.push_back({{point}});
  // Once the new identity is in place a start has nothing left to do, so
  // the chain ends with the kill before that.
  runs.push_back({{0, 1, 2, 3}});
  for (const Run& run : runs) {
    std::string trace;
    for (int k : run.kills) trace += std::to_string(k) + " ";
    SCOPED_TRACE("killed at " + trace);
    fs::remove_all(temp.path());
    for (const fs::path& f : {p, n}) {
      write(f / "key.dpapi", f == p ? "old" : "new");
      write(f / "qen.db", "db");
    }
    write(p / "notification_previews", "1");
    mark("prof.retired-x");

    for (int k : run.kills) {
      EXPECT_TRUE(start_in_child(p, k));
      std::multiset<std::string> held;
      for (const auto& [folder, who] : identities_by_folder(temp.path())) held.insert(who);
      EXPECT_EQ(held, (std::multiset<std::string>{"new", "old"}));
    }
    EXPECT_FALSE(start_in_child(p, kRunToTheEnd));
    const std::map<std::string, std::string> expected{{"prof", "new"}, {"prof.retired-x", "old"}};
    EXPECT_EQ(identities_by_folder(temp.path()), expected);
    // Cut off between the last two steps, the archive kept its marker until
    // this start found the profile holding its identity.
    EXPECT_FALSE(fs::exists(sibling("prof.retired-x") / kSwitchMarker));
    EXPECT_FALSE(fs::exists(p / kSwitchMarker));
    EXPECT_EQ(read(p / "notification_previews"), "1");
  }
}

}  // namespace
}  // namespace qen::engine
