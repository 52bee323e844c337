// The Tor folder around the attempts: which folders the first attempt sweeps,
// which clean-up failed attempts earn, and the records behind those choices.
#include "corvane/network/tor_folder.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "corvane/log.hpp"
#include "network_fixtures.hpp"

namespace corvane::network {
namespace {

namespace fs = std::filesystem;
using fixtures::TempFolder;

void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

void age(const fs::path& p, std::chrono::hours by) { fs::last_write_time(p, fs::file_time_type::clock::now() - by); }

// One attempt that ends without a client.
void fail_attempt(const fs::path& tor) { (void)prepare_tor_folder(tor); }

class TorFolderTest : public ::testing::Test {
 protected:
  TorFolderTest() { log::set_filter(log::Filter::parse("info")); }
  ~TorFolderTest() override { log::set_filter(log::Filter::parse(log::Filter::kDefault)); }
  TempFolder folder_;
  const fs::path& tor() const { return folder_.path(); }
};

TEST_F(TorFolderTest, KeyDropsTrailingSeparators) {
  EXPECT_EQ(tor_folder_key("/p/tor///"), "/p/tor");
  EXPECT_EQ(tor_folder_key("C:\\p\\tor\\"), "C:\\p\\tor");
  EXPECT_EQ(client_folders("/p/tor", Route::Obfs4, 3).cache, fs::path("/p/tor/cache-obfs4-3"));
  EXPECT_EQ(client_folders("/p/tor", Route::Obfs4, 3).state, fs::path("/p/tor/state-obfs4-3"));
}

TEST_F(TorFolderTest, FirstAttemptSweepsEarlierClientFoldersOnce) {
  for (const char* name : {"cache-obfs4-2", "state-meek-1", "cache-directcheck", "dirseed.tmp-4242", "cache", "state",
                           "dirseed", "pt_state"})
    fs::create_directories(tor() / name);
  { PreparedFolder p = prepare_tor_folder(tor()); (void)note_attempt_success(std::move(p.attempt)); }
  for (const char* gone : {"cache-obfs4-2", "state-meek-1", "cache-directcheck", "dirseed.tmp-4242"})
    EXPECT_FALSE(fs::exists(tor() / gone)) << gone;
  for (const char* kept : {"cache", "state", "dirseed", "pt_state"}) EXPECT_TRUE(fs::exists(tor() / kept)) << kept;

  fs::create_directories(tor() / "cache-obfs4-9");
  { PreparedFolder p = prepare_tor_folder(tor()); (void)note_attempt_success(std::move(p.attempt)); }
  EXPECT_TRUE(fs::exists(tor() / "cache-obfs4-9")) << "a later attempt of the process sweeps nothing";
}

TEST_F(TorFolderTest, FailedAttemptsEarnOnePartialCleanUpThatKeepsTheGuards) {
  const fs::path saved = tor() / "state" / "state";
  write(saved, "Guard in=default rsa_id=AA\nCircuitBuildTimeBin 100 2\nTotalBuildTimes 2\n");
  age(saved, std::chrono::hours(24 * 10));
  write(tor() / "cache" / "cached-certs", "x");
  fail_attempt(tor());

  log::ScopedCapture logs;
  fail_attempt(tor());
  EXPECT_TRUE(logs.contains("tor: the previous bootstrap on this data directory failed — clearing the directory "
                            "cache and timing estimates; the guards are kept (saved state last changed 240 h ago)"));
  EXPECT_FALSE(fs::exists(tor() / "cache"));
  std::ifstream in(saved);
  std::string kept((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(kept, "Guard in=default rsa_id=AA\n");

  write(tor() / "cache" / "cached-certs", "x");
  fail_attempt(tor());
  EXPECT_TRUE(fs::exists(tor() / "cache" / "cached-certs")) << "one clean-up until the next success";
}

TEST_F(TorFolderTest, StateNotWorthKeepingEarnsAFullCleanUp) {
  struct Case {
    const char* name;
    std::optional<std::chrono::hours> guards_age;  // none: no saved state
    bool corrupted_after_partial;
  };
  const Case cases[] = {
      {"no saved state yet", std::nullopt, false},
      {"older than a guard's lifetime", std::chrono::hours(24 * 121), false},
      {"corrupted after a partial clean-up", std::chrono::hours(1), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    const fs::path t = folder.path();
    fs::create_directories(t / "state");
    if (c.guards_age) {
      write(t / "state" / "state", "Guard in=default\n");
      age(t / "state" / "state", *c.guards_age);
    }
    write(t / "cache" / "cached-certs", "x");
    fail_attempt(t);
    if (c.corrupted_after_partial) {
      PreparedFolder partial = prepare_tor_folder(t);
      ASSERT_TRUE(fs::exists(t / "state" / "state")) << "kept by the partial clean-up";
      record_state_failure(partial.attempt, StateFailure::Corrupted);
    }
    log::ScopedCapture logs;
    PreparedFolder p = prepare_tor_folder(t);
    EXPECT_TRUE(p.sole_user);
    EXPECT_TRUE(logs.contains("starting from a clean Tor state and cache"));
    EXPECT_FALSE(fs::exists(t / "cache"));
    EXPECT_FALSE(fs::exists(t / "state"));
    EXPECT_TRUE(folder_bootstrap_record(t).wiped);
  }
}

TEST_F(TorFolderTest, HeldClientMeansNoCleanUpAndNoSoleUser) {
  write(tor() / "cache" / "cached-certs", "x");
  PreparedFolder first = prepare_tor_folder(tor());
  EXPECT_TRUE(first.sole_user);
  ClientAlive held = note_attempt_success(std::move(first.attempt));
  EXPECT_EQ(folder_bootstrap_record(tor()).clients_alive, 1u);
  fail_attempt(tor());
  PreparedFolder again = prepare_tor_folder(tor());
  EXPECT_FALSE(again.sole_user);
  EXPECT_TRUE(fs::exists(tor() / "cache" / "cached-certs"));
  EXPECT_EQ(folder_bootstrap_record(tor()).attempts_running, 1u);
}

TEST_F(TorFolderTest, RecordCountsAndSuccessResetsIt) {
  {
    PreparedFolder p = prepare_tor_folder(tor());
    record_state_failure(p.attempt, StateFailure::Access);
    EXPECT_FALSE(folder_bootstrap_record(tor()).state_unusable) << "one access failure may pass";
    record_state_failure(p.attempt, StateFailure::Access);
    EXPECT_TRUE(folder_bootstrap_record(tor()).state_unusable);
  }
  FolderBootstrapRecord r = folder_bootstrap_record(tor());
  EXPECT_EQ(r.failed_attempts, 1u);
  EXPECT_EQ(r.attempts_running, 0u);
  EXPECT_EQ(r.state_access_failures, 2u);

  {
    PreparedFolder p = prepare_tor_folder(tor());
    ClientAlive alive = note_attempt_success(std::move(p.attempt));
    FolderBootstrapRecord after = folder_bootstrap_record(tor());
    EXPECT_EQ(after, (FolderBootstrapRecord{0, 1, 0, 0, false, false, false}));
  }
  EXPECT_EQ(folder_bootstrap_record(tor()).clients_alive, 0u);
}

TEST_F(TorFolderTest, DamagedSavedStateIsRemovedWhenNothingElseUsesTheFolder) {
  write(tor() / "state" / "state", "{");
  log::ScopedCapture logs;
  (void)prepare_tor_folder(tor());
  EXPECT_FALSE(fs::exists(tor() / "state" / "state"));
  EXPECT_TRUE(logs.contains("tor: saved state file state was damaged (1 B, not readable) — removed, Tor rebuilds it"));

  write(tor() / "state" / "state", "# Tor state file\nGuard in=default\n\n");
  (void)prepare_tor_folder(tor());
  EXPECT_TRUE(fs::exists(tor() / "state" / "state")) << "a readable state stays";
}

TEST_F(TorFolderTest, RemoveSavedStateFiles) {
  write(tor() / "state" / "state", "Guard in=default\n");
  write(tor() / "state" / "lock", "");
  remove_saved_state_files(tor() / "state");
  EXPECT_FALSE(fs::exists(tor() / "state" / "state"));
  EXPECT_TRUE(fs::exists(tor() / "state" / "lock"));
  remove_saved_state_files(tor() / "state");  // nothing left: no complaint
}

}  // namespace
}  // namespace corvane::network
