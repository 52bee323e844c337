// Runs the real tor program, with its network off: nothing leaves the machine.
#include "corvane/network/tor_process.hpp"

#include "async_test_support.hpp"
#include "network_fixtures.hpp"

#include <gtest/gtest.h>

#include <signal.h>

namespace corvane::network {
namespace {

using corvane::testing::eventually;
using fixtures::TempFolder;

constexpr const char* kTorProgram = "/usr/bin/tor";

class TorProcessTest : public corvane::testing::AsyncTest {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kTorProgram)) GTEST_SKIP() << "the tor program is not installed";
  }
  TorClientConfig config() {
    TorClientConfig c;
    c.tor_program = kTorProgram;
    c.cache_folder = folder.path() / "cache";
    c.state_folder = folder.path() / "state";
    return c;
  }
  TempFolder folder;
};

TEST_F(TorProcessTest, StartsOffTheNetworkAnswersItsControlPortAndEndsWithItsLastHandle) {
  auto built = rt.block_on(build_tor_client(config()));
  ASSERT_TRUE(built.has_value()) << built.error().text << ": " << (built.error().causes.empty() ? "" : built.error().causes[0]);
  std::shared_ptr<TorProcessClient> client = *built;
  int pid = client->program_pid();
  ASSERT_GT(pid, 0);

  EXPECT_EQ(rt.block_on(client->control()->get_info("net/listeners/socks")).value_or("?"), "");
  EXPECT_EQ(rt.block_on(client->control()->get_info("config/DisableNetwork")).error().text.substr(0, 8), "GETINFO:");
  auto disabled = rt.block_on(client->control()->command("GETCONF DisableNetwork"));
  ASSERT_TRUE(disabled.has_value());
  EXPECT_EQ(disabled->lines.at(0), "DisableNetwork=1");
  EXPECT_EQ(client->bootstrap_status().fraction, 0.0);
  EXPECT_FALSE(client->socks_endpoint().has_value());

  auto dormant = rt.block_on(client->set_dormant(true));
  EXPECT_TRUE(dormant.has_value()) << dormant.error().text;
  auto active = rt.block_on(client->set_dormant(false));
  EXPECT_TRUE(active.has_value()) << active.error().text;

  // A clone is the same program under credentials of its own.
  auto clone = std::dynamic_pointer_cast<TorProcessClient>(client->isolated_clone());
  ASSERT_TRUE(clone);
  EXPECT_EQ(clone->program_pid(), pid);
  EXPECT_NE(clone->credentials().username, client->credentials().username);
  EXPECT_NE(clone->id(), client->id());

  client.reset();
  built->reset();
  EXPECT_EQ(::kill(pid, 0), 0) << "the clone still holds the program";
  clone.reset();
  EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0; }, std::chrono::milliseconds(3000)));
}

TEST_F(TorProcessTest, ASecondProgramOnTheSameStateFolderWaitsForTheLockThenGivesUp) {
  auto first = rt.block_on(build_tor_client(config()));
  ASSERT_TRUE(first.has_value()) << first.error().text;
  TorClientConfig second = config();
  second.cache_folder = folder.path() / "cache-2";
  second.local_resource_timeout = std::chrono::seconds(3);
  auto started = std::chrono::steady_clock::now();
  auto other = rt.block_on(build_tor_client(second));
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().text, "the tor program ended at its start") << (other.error().causes.empty() ? "" : other.error().causes[0]);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
}

TEST_F(TorProcessTest, StreamsNeedTheNetworkOn) {
  auto built = rt.block_on(build_tor_client(config()));
  ASSERT_TRUE(built.has_value()) << built.error().text;
  auto stream = rt.block_on((*built)->open_stream("abcdefghijklmnop", 9152));
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(stream.error().text, "the Tor client is not on the network");
}

}  // namespace
}  // namespace corvane::network
