// The transport's client slot with clients that the connect machine made (on
// the scripted backend): which client is let go, and so cut off the network,
// when a client is installed, replaced or set aside.
#include <gtest/gtest.h>

#include <algorithm>

#include "qen/engine/transport/tor_transport.hpp"

#include "corvane/async.hpp"
#include "corvane/log.hpp"
#include "corvane/network/bridge_clients.hpp"
#include "corvane/network/censorship.hpp"
#include "corvane/network/connect_machine.hpp"
#include "qen/test_support/fake_tor_backend.hpp"
#include "qen/test_support/temp_folder.hpp"

namespace qen::engine {
namespace {

using namespace std::chrono_literals;
namespace net = corvane::network;

class ClientSlotTest : public ::testing::Test {
 protected:
  ClientSlotTest() {
    net::reset_bridge_clients_for_testing();
    net::ConnectSettings direct;
    direct.mode = net::ConnectMode::Direct;
    EXPECT_TRUE(net::save_connect_settings(folder_.path(), direct));
    backend_->scripts[net::Route::Direct] = {test_support::finishes()};
  }
  ~ClientSlotTest() override { net::reset_bridge_clients_for_testing(); }

  // One attempt of the connect machine; its client and that client's switch.
  std::pair<net::ConnectedClient, std::shared_ptr<net::NetSwitch>> connect() {
    net::ConnectEnvironment env;
    env.backend = backend_;
    env.has_network = [] { return true; };
    auto connected = rt_.block_on(net::tor_step_machine(45s, folder_.path(), std::move(env)));
    if (!connected) {
      ADD_FAILURE() << connected.error().text();
      return {};
    }
    auto sw = connected->step_client->net_switch();
    return {std::move(*connected), std::move(sw)};
  }
  std::uint32_t clients_alive() const { return net::folder_bootstrap_record(folder_.path()).clients_alive; }

  test_support::TempFolder folder_{"qen-slot"};
  std::shared_ptr<test_support::FakeBackend> backend_ = std::make_shared<test_support::FakeBackend>();
  // Last, so that the background copies of the directory seed end before the
  // folder goes.
  corvane::Runtime rt_{2, 1};
};

TEST_F(ClientSlotTest, ClientLeavingTheSlotIsCutOffAndTheOneInstalledStaysOn) {
  corvane::log::set_filter(corvane::log::Filter::parse("info"));
  corvane::log::ScopedCapture log;
  TorTransport transport("server.onion", folder_.path());

  auto [first, first_switch] = connect();
  ASSERT_TRUE(first_switch);
  ASSERT_TRUE(transport.install_client(std::move(first)));
  EXPECT_FALSE(first_switch->is_off()) << "the client just installed stays on";
  EXPECT_EQ(clients_alive(), 1u);

  auto [second, second_switch] = connect();
  ASSERT_TRUE(second_switch);
  ASSERT_TRUE(transport.install_client(std::move(second)));
  EXPECT_TRUE(first_switch->is_off()) << "the replaced client is let go";
  EXPECT_FALSE(second_switch->is_off());
  EXPECT_EQ(clients_alive(), 1u);

  // A request that took its handle before keeps its client until it ends.
  auto running = transport.client_for_domain(CircuitDomain::signaling());
  ASSERT_TRUE(running);
  transport.set_aside_tor_client();
  EXPECT_FALSE(transport.has_client());
  EXPECT_FALSE(second_switch->is_off());
  running.reset();
  EXPECT_TRUE(second_switch->is_off()) << "the client set aside is let go with its last handle";
  EXPECT_EQ(clients_alive(), 0u);

  // A client that the setting no longer wants never goes in and is let go.
  auto [third, third_switch] = connect();
  ASSERT_TRUE(third_switch);
  EXPECT_FALSE(transport.install_client(std::move(third), [] { return false; }));
  EXPECT_FALSE(transport.has_client());
  EXPECT_TRUE(third_switch->is_off());
  EXPECT_EQ(clients_alive(), 0u);
  const auto lines = log.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.find("tor: a left client is cut off the network (its handle was let go)") !=
                                   std::string::npos;
                          }),
            3);
  corvane::log::set_filter(corvane::log::Filter::parse(corvane::log::Filter::kDefault));
}

}  // namespace
}  // namespace qen::engine
