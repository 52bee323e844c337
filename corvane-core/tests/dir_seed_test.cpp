#include "corvane/network/dir_seed.hpp"

#include "network_fixtures.hpp"

#include "corvane/clock.hpp"
#include "corvane/log.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include <unistd.h>

namespace corvane::network {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A fixed wall time for file stamps and the clock alike.
constexpr std::uint64_t kNowMs = 1'750'000'000'000;

void write(const fs::path& p, std::string_view content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void stamp(const fs::path& p, std::chrono::milliseconds before_now) {
  auto sys = std::chrono::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(kNowMs) - before_now);
  fs::last_write_time(p, std::chrono::file_clock::from_sys(sys));
}

class DirSeedTest : public ::testing::Test {
 protected:
  fixtures::TempFolder folder;
  fs::path tor = folder.path();
  fs::path seed = tor / "dirseed";
  ManualClock clock{kNowMs, 0};
  ScopedClockOverride override_clock{clock};

  void SetUp() override { log::set_filter(log::Filter::parse("info")); }

  // A client's cache as the program leaves it.
  fs::path client_cache(std::string name, bool with_microdescs = true) {
    fs::path cache = tor / name;
    write(cache / "cached-microdesc-consensus", "consensus of " + name);
    write(cache / "cached-certs", "certs");
    if (with_microdescs) {
      write(cache / "cached-microdescs", "mds");
      write(cache / "cached-microdescs.new", "journal");
    }
    write(cache / "cached-descriptors", "router descriptors");
    write(cache / "cached-extrainfo", "extra");
    write(cache / "control-cookie", "secret");
    return cache;
  }
  void make_seed(std::chrono::milliseconds age) {
    write(seed / "cached-microdesc-consensus", "old consensus");
    write(seed / "cached-certs", "old certs");
    stamp(seed / "cached-microdesc-consensus", age);
  }
};

TEST_F(DirSeedTest, ANewSeedHoldsTheDirectoryButNoDescriptorsOrSecrets) {
  log::ScopedCapture capture;
  fs::path cache = client_cache("cache");
  copy_directory_seed(tor, cache);
  EXPECT_TRUE(capture.contains("tor: directory seed taken from the client that connected"));
  EXPECT_EQ(read(seed / "cached-microdesc-consensus"), "consensus of cache");
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(seed)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"cached-certs", "cached-microdesc-consensus", "cached-microdescs",
                                          "cached-microdescs.new"}));
  for (const auto& e : fs::directory_iterator(tor)) EXPECT_FALSE(e.path().filename().string().starts_with("dirseed.tmp-"));
}

TEST_F(DirSeedTest, ASeedIsReplacedOnlyOnceItIsSixHoursOld) {
  struct Case {
    std::chrono::milliseconds age;
    bool replaced;
  };
  for (Case tc : {Case{5h, false}, Case{kSeedKeptAtLeast - 1ms, false}, Case{kSeedKeptAtLeast, true}}) {
    SCOPED_TRACE(tc.age.count());
    make_seed(tc.age);
    log::ScopedCapture capture;
    copy_directory_seed(tor, client_cache("cache"));
    EXPECT_EQ(read(seed / "cached-microdesc-consensus"), tc.replaced ? "consensus of cache" : "old consensus");
    EXPECT_EQ(capture.lines().empty(), !tc.replaced);
    fs::remove_all(seed);
  }
}

TEST_F(DirSeedTest, ASourceWithoutMicrodescriptorsStillGivesASeed) {
  copy_directory_seed(tor, client_cache("cache", /*with_microdescs=*/false));
  EXPECT_TRUE(fs::exists(seed / "cached-microdesc-consensus"));
  EXPECT_FALSE(fs::exists(seed / "cached-microdescs"));
}

TEST_F(DirSeedTest, AFailedNewSeedLeavesTheOldOneAndNoTemporaryFolder) {
  make_seed(7h);
  fs::path empty = tor / "cache-empty";
  fs::create_directories(empty);
  log::ScopedCapture capture;
  copy_directory_seed(tor, empty);
  EXPECT_TRUE(capture.contains("tor: no directory seed taken: open: No such file or directory"));
  EXPECT_EQ(read(seed / "cached-microdesc-consensus"), "old consensus");
  EXPECT_FALSE(fs::exists(tor / ("dirseed.tmp-" + std::to_string(::getpid()))));
}

TEST_F(DirSeedTest, SeedingANewClientFollowsTheSeedsAge) {
  struct Case {
    std::chrono::milliseconds age;
    bool seeded;
    bool seed_kept;
  };
  for (Case tc : {Case{1h, true, true}, Case{kSeedUsedAtMost, true, true}, Case{kSeedUsedAtMost + 1s, false, false},
                  Case{-1h, true, true}}) {
    SCOPED_TRACE(tc.age.count());
    make_seed(tc.age);
    fs::path cache = tor / "cache-obfs4-1";
    EXPECT_EQ(seed_client_cache(tor, cache), tc.seeded);
    EXPECT_EQ(fs::exists(cache / "cached-microdesc-consensus"), tc.seeded);
    EXPECT_EQ(fs::exists(cache / "cached-certs"), tc.seeded);
    EXPECT_EQ(fs::exists(seed), tc.seed_kept);
    fs::remove_all(seed);
    fs::remove_all(cache);
  }
  EXPECT_FALSE(seed_client_cache(tor, tor / "cache-obfs4-2")) << "no seed at all";
}

TEST_F(DirSeedTest, ACopyThatFailsIsRemovedAndTheSeedStays) {
  make_seed(1h);
  // The cache "folder" is a file: nothing can be copied into it.
  write(tor / "cache-obfs4-1", "not a folder");
  log::ScopedCapture capture;
  EXPECT_FALSE(seed_client_cache(tor, tor / "cache-obfs4-1"));
  EXPECT_TRUE(capture.contains("tor: the directory seed could not be copied (folder: "));
  EXPECT_TRUE(capture.contains(") — this client starts without it"));
  EXPECT_TRUE(fs::exists(seed / "cached-microdesc-consensus"));
}

TEST_F(DirSeedTest, DropsRemoveTheSeedAndTheClientsCopy) {
  make_seed(1h);
  fs::path cache = tor / "cache-obfs4-1";
  ASSERT_TRUE(seed_client_cache(tor, cache));
  write(cache / "state-of-its-own", "kept");
  drop_seed_and_client_copy(tor, cache);
  EXPECT_FALSE(fs::exists(seed));
  EXPECT_FALSE(fs::exists(cache / "cached-microdesc-consensus"));
  EXPECT_FALSE(fs::exists(cache / "cached-certs"));
  EXPECT_TRUE(fs::exists(cache / "state-of-its-own"));
  make_seed(1h);
  drop_directory_seed(tor);
  EXPECT_FALSE(fs::exists(seed));
}

}  // namespace
}  // namespace corvane::network
