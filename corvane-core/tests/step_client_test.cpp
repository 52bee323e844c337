// The tor program as a step client: its connections to relays pass through
// the switch's relay, so switching off shuts them. A listener on 127.0.0.1
// posing as the only directory authority of a test network takes the
// program's connections and answers nothing; nothing leaves the machine.
#include "corvane/network/step_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "async_test_support.hpp"
#include "network_fixtures.hpp"

namespace corvane::network {
namespace {

using namespace std::chrono_literals;
using corvane::testing::eventually;
using fixtures::TempFolder;

constexpr const char* kTor = "/usr/bin/tor";

// Accepts and holds every connection; notes when one is closed by its peer.
class HoldingListener {
 public:
  HoldingListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~HoldingListener() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
    for (int c : conns_) ::close(c);
  }
  std::uint16_t port() const { return port_; }
  int accepted() const { return accepted_.load(); }
  int ended() const { return ended_.load(); }

 private:
  void run() {
    while (!stop_) {
      std::vector<pollfd> fds{{fd_, POLLIN, 0}};
      for (int c : conns_) fds.push_back({c, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c >= 0) {
          conns_.push_back(c);
          ++accepted_;
        }
      }
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
        char buf[512];
        if (::recv(fds[i].fd, buf, sizeof buf, 0) <= 0) {
          ++ended_;
          ::close(fds[i].fd);
          std::erase(conns_, fds[i].fd);
        }
      }
    }
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> conns_;
  std::atomic<int> accepted_{0};
  std::atomic<int> ended_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class StepClientTest : public corvane::testing::AsyncTest {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kTor)) GTEST_SKIP() << "the tor program is not installed";
  }
  TempFolder folder;
};

TEST_F(StepClientTest, DirectClientReachesRelaysOnlyThroughItsSwitch) {
  HoldingListener authority;
  const std::string fingerprint = "0123456789ABCDEF0123456789ABCDEF01234567";
  TorProgramOptions options;
  options.program = kTor;
  options.start_options = {
      {"TestingTorNetwork", "1"},
      {"DirAuthority", "test orport=" + std::to_string(authority.port()) + " v3ident=" + fingerprint +
                           " 127.0.0.1:" + std::to_string(authority.port()) + " " + fingerprint},
  };
  auto backend = tor_program_backend(options);
  auto config = configure_bridge_client(folder.path() / "state", folder.path() / "cache", std::nullopt, 45s, {});
  ASSERT_TRUE(config.has_value());
  auto built = rt.block_on(build_step_client(*backend, *config, nullptr));
  ASSERT_TRUE(built.has_value()) << built.error().text << ": "
                                 << (built.error().causes.empty() ? "" : built.error().causes[0]);
  std::shared_ptr<StepClient> client = *built;

  TaskHandle boot = spawn(rt.executor(), [](std::shared_ptr<StepClient> c) -> asio::awaitable<void> {
    (void)co_await bootstrap_task(std::move(c));
  }(client));
  ASSERT_TRUE(eventually([&] { return authority.accepted() >= 1; }, 20s)) << "the program never reached the relay";

  const std::size_t shut = client->net_switch()->switch_off();
  // The relay may still be finishing its connect when the switch goes off (the
  // listener accepts first); then the switch aborts it instead of shutting it.
  EXPECT_TRUE(eventually([&] { return shut + client->net_switch()->refused() >= 1; }, 5s))
      << "the switch saw no connection of the program";
  EXPECT_TRUE(eventually([&] { return authority.ended() >= static_cast<int>(shut); }, 5s))
      << "the relay's side of the connections stays open";
  const int accepted = authority.accepted();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(authority.accepted(), accepted) << "no new connection after the switch went off";
  boot.cancel();
}

// A backend whose clients do nothing: the gate is what is under test.
class IdleBackend final : public TorBackend {
  class Idle final : public StepClient {
   public:
    using StepClient::StepClient;
    std::shared_ptr<TorClient> tor_client() override { return nullptr; }
    BootstrapTask bootstrap() override { co_return std::expected<void, TorClientError>{}; }
    BootstrapEvent bootstrap_status() const override { return {}; }
    Broadcast<BootstrapEvent>::Receiver bootstrap_events() override { return events_.subscribe(); }
    asio::awaitable<SignOfLife> check_sign_of_life(SteadyClock::duration, bool, StopCheck) override {
      co_return SignPassed{};
    }
    asio::awaitable<void> set_dormant(bool) override { co_return; }
    void put_away() override {}

   private:
    Broadcast<BootstrapEvent> events_{4};
  };

 public:
  asio::awaitable<std::expected<std::shared_ptr<StepClient>, TorClientError>> build(
      BridgeClientConfig, std::shared_ptr<NetSwitch> sw) override {
    co_return std::make_shared<Idle>(std::move(sw));
  }
};

TEST_F(StepClientTest, BridgeClientIsCutAtItsGate) {
  auto gate = open_gate(rt.executor(), {});
  ASSERT_TRUE(gate.has_value());
  TaskHandle listener = spawn(rt.executor(), run_gate_listener(*gate));
  IdleBackend backend;
  auto built = rt.block_on(build_step_client(backend, BridgeClientConfig{}, *gate));
  ASSERT_TRUE(built.has_value());

  // The tor program's connection to its transport proxy, held open.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons((*gate)->address().port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_TRUE(eventually([&] { return gate_connection_count(**gate) == 1; }));

  EXPECT_EQ((*built)->net_switch()->switch_off(), 1u);
  EXPECT_FALSE((*gate)->is_open());
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char c;
  EXPECT_EQ(::recv(fd, &c, 1, 0), 0) << "the gate ends the connection";
  ::close(fd);
  listener.cancel();
}

}  // namespace
}  // namespace corvane::network
