/*
 * Runs finish_identity_switch on real folders in a temporary directory. A marker file in the
 * profile folder asks for the switch and names the archive; the old folder is renamed to that
 * archive, then the new identity's folder takes its place. The tests stop this at different points
 * and check which identity is left in the profile folder, whether the marker survives for another
 * try, and whether the failure is fatal. Time comes from a stepped clock, so waiting for a lock
 * costs no real time.
 */
#include "qen/desktop/profile_switch.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/file_lock.hpp"
#include "qen/test_support/temp_folder.hpp"

namespace qen::desktop {
namespace {

namespace fs = std::filesystem;
using Kind = SwitchOutcome::Kind;

// A missing file reads as an empty string, so a comparison with "old" or "new" fails instead of
// throwing.
std::string read(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces what the file held, and the temporary stream closes at the end of the statement, so the
// text can be read back at once.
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
    // Only the old identity starts with these two files, which lets the tests see what is carried
    // over to the new one.
    write(p / "tor" / "connect.json", "old settings");
    write(p / "notification_previews", "1");
  }

  fs::path sibling(std::string_view name) const { return temp.path() / name; }
  void mark(std::string_view planned) { write(p / kSwitchMarker, planned); }

  // Steps time by each wait, so the lock's whole retry runs at once.
  SwitchClock stepped(std::function<void()> on_wait = {}) {
    SwitchClock clock;
    clock.now = [this] { return now; };
    // Each wait moves the clock on by its full length, so a deadline is still reached. The
    // callback runs after the count goes up and sees its own wait included.
    clock.sleep = [this, on_wait](std::chrono::milliseconds d) {
      now += d;
      ++waits;
      if (on_wait) on_wait();
    };
    return clock;
  }

  // Declared before the two paths because they are built from it.
  test_support::TempFolder temp{"qen-switch"};
  fs::path p = temp.path() / "prof";
  fs::path n = temp.path() / "prof.new-identity";
  std::chrono::steady_clock::time_point now{};
  int waits = 0;
};

TEST_F(IdentitySwitch, MovesTheOldIdentityAwayAndTheNewOneIn) {
  mark("prof.retired-2026-03-01-beef");
  write(n / "tor" / "connect.json", "new settings");
  SwitchOutcome out = finish_identity_switch(p, stepped());
  ASSERT_EQ(out.kind, Kind::Switched) << out.text;
  EXPECT_EQ(out.text, "prof.retired-2026-03-01-beef");
  const fs::path a = sibling("prof.retired-2026-03-01-beef");
  EXPECT_EQ(read(a / "key.dpapi"), "old");
  // An archive that kept its marker would look like a switch cut off halfway, the state a later
  // test resumes from.
  EXPECT_FALSE(fs::exists(a / kSwitchMarker));
  EXPECT_EQ(read(p / "key.dpapi"), "new");
  EXPECT_FALSE(fs::exists(n));
  // Carried over only where the new identity had nothing.
  EXPECT_EQ(read(p / "tor" / "connect.json"), "new settings");
  EXPECT_EQ(read(p / "notification_previews"), "1");
}

TEST_F(IdentitySwitch, AnUnusableOrTakenArchiveNameGetsAFreshOne) {
  fs::create_directories(sibling("prof.retired-taken"));
  // "other.retired-x" lacks this profile's prefix, "bad/name" would lead into a subfolder, and the
  // last name belongs to the folder made above.
  for (std::string_view planned : {"", "other.retired-x", "prof.retired-bad/name", "prof.retired-taken"}) {
    SCOPED_TRACE(planned);
    mark(planned);
    SwitchOutcome out = finish_identity_switch(p, stepped());
    ASSERT_EQ(out.kind, Kind::Switched) << out.text;
    EXPECT_NE(out.text, "prof.retired-taken");
    EXPECT_TRUE(out.text.starts_with("prof.retired-"));
    // Back to the starting point for the next case.
    fs::rename(p, n);
    // The archive can go back only after the rename above has freed the profile's path.
    fs::rename(sibling(out.text), p);
  }
}

TEST_F(IdentitySwitch, WithoutTheNewIdentityTheSwitchIsCancelled) {
  fs::remove_all(n);
  mark("prof.retired-x");
  SwitchOutcome out = finish_identity_switch(p, stepped());
  EXPECT_EQ(out.kind, Kind::Failed);
  // Not fatal, because the old identity is still in place and can be opened.
  EXPECT_FALSE(out.fatal);
  EXPECT_EQ(out.text, "the new identity's folder is missing, so the switch was cancelled");
  EXPECT_FALSE(fs::exists(p / kSwitchMarker));
  EXPECT_EQ(read(p / "key.dpapi"), "old");
}

TEST_F(IdentitySwitch, AProfileStillOpenElsewhereIsNotMovedUntilItsLockIsFree) {
  mark("prof.retired-x");
  auto held = platform::FileLock::acquire(p / "lock");
  ASSERT_TRUE(held);
  SwitchOutcome out = finish_identity_switch(p, stepped());
  EXPECT_EQ(out.kind, Kind::Failed);
  EXPECT_FALSE(out.fatal);
  EXPECT_TRUE(out.text.starts_with("the old profile could not be moved yet (")) << out.text;
  EXPECT_TRUE(out.text.ends_with("); it is tried again at the next start")) << out.text;
  EXPECT_GT(waits, 50);
  // The marker has to stay, since it is what makes the next start try again.
  EXPECT_TRUE(fs::exists(p / kSwitchMarker));
  EXPECT_EQ(read(p / "key.dpapi"), "old");

  // The other process lets go after a few tries: the switch goes through.
  waits = 0;
  // The lock moves into an optional, still held, so that the callback can release it in the middle
  // of the run, on the third wait.
  std::optional<platform::FileLock> still(std::move(*held));
  out = finish_identity_switch(p, stepped([&] {
    if (waits == 3) still.reset();
  }));
  EXPECT_EQ(out.kind, Kind::Switched) << out.text;
  EXPECT_EQ(read(p / "key.dpapi"), "new");
}

TEST_F(IdentitySwitch, AStartCutOffAfterTheFirstRenameFinishesTheSwitch) {
  mark("prof.retired-x");
  // A decoy with an archive's name but no marker: the switch must resume from the folder that
  // carries the marker.
  write(sibling("prof.retired-a-no-marker") / "key.dpapi", "other");
  // The marker travels inside the renamed folder, which is how the archive is found afterwards.
  fs::rename(p, sibling("prof.retired-x"));
  fs::create_directories(p);  // an empty profile folder counts as gone
  SwitchOutcome out = finish_identity_switch(p, stepped());
  ASSERT_EQ(out.kind, Kind::Switched) << out.text;
  EXPECT_EQ(out.text, "prof.retired-x");
  EXPECT_EQ(read(p / "key.dpapi"), "new");
  EXPECT_EQ(read(p / "notification_previews"), "1");
}

TEST_F(IdentitySwitch, AFailedFinalRenameWithTheProfileGoneIsFatalAndRetried) {
  mark("prof.retired-x");
  fs::rename(p, sibling("prof.retired-x"));
  {
    // Holding a lock in the new folder makes the last step fail. The block ends before the second
    // run so that the lock is free by then.
    auto held = platform::FileLock::acquire(n / "lock");
    SwitchOutcome out = finish_identity_switch(p, stepped());
    EXPECT_EQ(out.kind, Kind::Failed);
    // Fatal here, unlike with a locked old profile, because no identity is left at the profile's
    // path.
    EXPECT_TRUE(out.fatal);
    EXPECT_TRUE(out.text.starts_with("the new identity could not be put in place yet (")) << out.text;
    EXPECT_TRUE(fs::exists(sibling("prof.retired-x") / kSwitchMarker));
  }
  SwitchOutcome again = finish_identity_switch(p, stepped());
  EXPECT_EQ(again.kind, Kind::Switched) << again.text;
}

TEST_F(IdentitySwitch, NothingToDoWithoutAMarkerAnywhere) {
  SwitchOutcome out = finish_identity_switch(p, stepped());
  EXPECT_EQ(out.kind, Kind::Nothing);
  EXPECT_EQ(read(p / "key.dpapi"), "old");
  // The new identity's folder alone does not start a switch; the marker does.
  EXPECT_TRUE(fs::exists(n));
}

}  // namespace
}  // namespace qen::desktop
