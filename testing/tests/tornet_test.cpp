// The private Tor network end to end: a client connected by the connect step
// machine bootstraps in it with its progress in the live connection status,
// reaches the server double behind the onion service through the post-quantum
// link and gets its answer, directly and then through the gate, the bridge
// program and the obfs4 bridge relay; and the network leaves nothing running
// once it stops.
//
// One network serves every test of this program (it takes a minute to come
// up), so CTest runs the program as one test.
#include "tornet/private_network.hpp"
#include "tornet/tornet_client.hpp"

#include "corvane/network/pt_process.hpp"
#include "corvane/network/route_plan.hpp"
#include "corvane/network/tor_process.hpp"
#include "platform/install_layout.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace qen::testing {
namespace {

namespace fs = std::filesystem;
namespace net = corvane::network;
namespace layout = qen::platform::layout;
using namespace std::chrono_literals;

// The double's answer to a mailbox PING.
constexpr std::string_view kDoubleAnswer = R"({"ok":true,"v":2,"boot":"double-boot-1","ka_ms":60000})";
// A fresh network may need a while to spread the service's descriptor.
constexpr auto kStreamLimit = 90s;

bool ended_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (::kill(pid, 0) == 0) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

corvane::Bytes bytes(std::string_view s) { return corvane::Bytes(s.begin(), s.end()); }
std::string text(const corvane::Bytes& b) { return std::string(b.begin(), b.end()); }

// The options a test network gives reach the program, and none of them can
// undo one of the client's own (here: its network stays off until bootstrap).
TEST(TorNetClientOptions, ReachTheProgramWhileTheClientsOwnWin) {
  if (!fs::exists("/usr/bin/tor")) GTEST_SKIP() << "tor is not installed";
  const fs::path folder = make_temp_folder("qen-tornet-options");
  corvane::Runtime rt(2, 1);
  net::TorClientConfig config;
  config.state_folder = folder / "state";
  config.cache_folder = folder / "cache";
  config.start_options = {{"MaxCircuitDirtiness", "1234"}, {"DisableNetwork", "0"}};
  auto client = rt.block_on(net::build_tor_client(std::move(config)));
  ASSERT_TRUE(client) << client.error().text;
  const struct {
    const char* ask;
    const char* answer;
  } cases[] = {{"GETCONF MaxCircuitDirtiness", "MaxCircuitDirtiness=1234"}, {"GETCONF DisableNetwork", "DisableNetwork=1"}};
  for (const auto& c : cases) {
    auto reply = rt.block_on((*client)->control()->command(c.ask));
    ASSERT_TRUE(reply) << c.ask;
    ASSERT_FALSE(reply->lines.empty()) << c.ask;
    EXPECT_EQ(reply->lines[0], c.answer);
  }
  client->reset();
  std::error_code ec;
  fs::remove_all(folder, ec);
}

class TorNetTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!fs::exists("/usr/bin/tor") || !fs::exists(kObfs4Proxy)) return;
    root = make_temp_folder("qen-tornet");
    auto started = PrivateNetwork::start({root / "network", QEN_SERVER_DOUBLE_PROGRAM});
    if (started) {
      network = std::move(*started);
      std::fprintf(stderr, "tornet: the network was ready after %lld s\n",
                   static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(network->ready_after()).count()));
    } else {
      start_error = started.error();
    }
  }

  static void TearDownTestSuite() {
    const auto bridge_program = net::running_bridge_program();
    net::stop_bridge_program();
    if (bridge_program) ended_within(*bridge_program, 5s);
    network.reset();
    // Kept after a failure, for the programs' logs.
    std::error_code ec;
    if (!::testing::UnitTest::GetInstance()->Failed() && !root.empty()) fs::remove_all(root, ec);
  }

  void SetUp() override {
    if (root.empty()) GTEST_SKIP() << "tor or obfs4proxy is not installed";
    ASSERT_TRUE(network) << start_error << "\n(logs in " << root << ")";
  }

  // The attempt's statuses showed the bootstrap moving, never going back,
  // and ended connected by `route`, as the live status still says.
  static void expect_progress_shown(const TornetClient& client, net::Route route) {
    const std::vector<std::uint32_t>& percents = client.percents;
    ASSERT_FALSE(percents.empty());
    EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end())) << ::testing::PrintToString(percents);
    EXPECT_TRUE(std::any_of(percents.begin(), percents.end(), [](std::uint32_t p) { return p > 0 && p < 100; }))
        << ::testing::PrintToString(percents);
    EXPECT_EQ(percents.back(), 100u) << ::testing::PrintToString(percents);
    for (const net::ConnectionStatus& status : client.statuses)
      EXPECT_NE(status.state, net::StatusState::Failed) << net::connection_status_json(status);
    const net::ConnectionStatus last = client.statuses.back();
    EXPECT_EQ(last.state, net::StatusState::Connected);
    EXPECT_EQ(last.route, route);
    EXPECT_EQ(last.text, net::connected_text(route));
    EXPECT_EQ(net::connection_status(), last);
  }

  static inline fs::path root;
  static inline std::unique_ptr<PrivateNetwork> network;
  static inline std::string start_error;
  corvane::Runtime rt{2, 2};
};

TEST_F(TorNetTest, DirectClientShowsItsBootstrapAndGetsTheDoublesAnswer) {
  auto connected = rt.block_on(connect_client(*network, TornetRoute::Direct, root / "direct"));
  ASSERT_TRUE(connected) << connected.error();
  expect_progress_shown(*connected, net::Route::Direct);
  EXPECT_FALSE(connected->connected.uses_bridges);
  EXPECT_FALSE(net::running_bridge_program().has_value());

  auto answer = rt.block_on(ask_double(*connected, *network, bytes(R"({"type":"PING"})"), kStreamLimit));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(text(*answer), kDoubleAnswer);

  auto program = std::dynamic_pointer_cast<net::TorProcessClient>(connected->connected.tor_client);
  ASSERT_TRUE(program);
  const pid_t pid = program->program_pid();
  program.reset();
  { TornetClient gone = std::move(*connected); }
  EXPECT_TRUE(ended_within(pid, 5s)) << "the client's tor program outlived the client";
}

// The bridge program is the one an installation of this build carries, at
// the path the installed program looks for it; without a package (a
// sanitized build makes none) the system's.
fs::path installed_bridge_program(const fs::path& under) {
#ifdef QEN_INSTALLER_PACKAGE
  const fs::path prefix = under / "installed";
  if (std::system(("'" QEN_INSTALLER_PACKAGE "' --prefix '" + prefix.string() + "' 2>/dev/null").c_str()) != 0) return {};
  return layout::program_folder(prefix) / "qen-pt";
#else
  (void)under;
  return kObfs4Proxy;
#endif
}

TEST_F(TorNetTest, BridgeClientGoesThroughTheGateAndObfs4ToTheDouble) {
  const fs::path program = installed_bridge_program(root);
  ASSERT_TRUE(fs::exists(program)) << "the installation carries no bridge program";
  auto connected = rt.block_on(connect_client(*network, TornetRoute::Obfs4Bridge, root / "bridge", program));
  ASSERT_TRUE(connected) << connected.error();
  expect_progress_shown(*connected, net::Route::Custom);
  EXPECT_TRUE(connected->connected.uses_bridges);
  ASSERT_TRUE(connected->gate);
  const auto running = net::running_bridge_program();
  ASSERT_TRUE(running.has_value());
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(*running) + "/exe"), program);

  auto answer = rt.block_on(ask_double(*connected, *network, bytes(R"({"type":"PING"})"), kStreamLimit));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(text(*answer), kDoubleAnswer);

  // Every byte of the client came through its gate: the bridge is its only
  // way in, and obfs4 to it is the gate's to hand on.
  const net::GateCounters counters = connected->gate->counters();
  EXPECT_GE(counters.dials, 1u);
  EXPECT_GT(counters.bridge_bytes, 0u);
  EXPECT_EQ(counters.paused, 0u);
}

// Last: the network is gone afterwards.
TEST_F(TorNetTest, StoppingTheNetworkEndsEveryProgramItStarted) {
  const std::vector<pid_t> before = network->running_programs();
  // Three authorities, three relays, the bridge, the double and the service.
  EXPECT_EQ(before.size(), 9u);
  std::vector<std::string> began;
  for (pid_t pid : before) began.push_back(qen::testing::process_start_time(pid));
  const std::vector<pid_t> left = network->stop();
  EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
  for (std::size_t i = 0; i < before.size(); ++i) {
    ASSERT_FALSE(began[i].empty()) << before[i];
    EXPECT_NE(qen::testing::process_start_time(before[i]), began[i]) << before[i];
  }
}

}  // namespace
}  // namespace qen::testing
