#include "corvane/network/step_client.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "corvane/async/runtime.hpp"
#include "corvane/async/timeout.hpp"
#include "corvane/log.hpp"
#include "network/network_log.hpp"

namespace corvane::network {
namespace {

using namespace std::chrono_literals;

class TorProgramClient final : public StepClient {
 public:
  TorProgramClient(std::shared_ptr<NetSwitch> sw, std::shared_ptr<TorProcessClient> client, TaskHandle relay,
                   asio::any_io_executor ex)
      : StepClient(std::move(sw)), client_(std::move(client)), relay_(std::move(relay)), ex_(std::move(ex)) {}
  ~TorProgramClient() override { relay_.cancel(); }

  std::shared_ptr<TorClient> tor_client() override { return client_; }
  BootstrapTask bootstrap() override { return client_->bootstrap(); }
  BootstrapEvent bootstrap_status() const override { return client_->bootstrap_status(); }
  Broadcast<BootstrapEvent>::Receiver bootstrap_events() override { return client_->bootstrap_events(); }
  asio::awaitable<SignOfLife> check_sign_of_life(SteadyClock::duration limit, bool direct, StopCheck stop) override {
    return network::check_sign_of_life(client_->control(), limit, direct, std::move(stop));
  }
  asio::awaitable<void> set_dormant(bool dormant) override { (void)co_await client_->set_dormant(dormant); }
  void put_away() override {
    // Whatever the switch let through, the program itself stops reaching out.
    auto work = [](std::shared_ptr<TorProcessClient> c) -> asio::awaitable<void> {
      (void)co_await c->set_network_disabled(true);
      (void)co_await c->set_dormant(true);
    };
    asio::co_spawn(ex_, work(client_), asio::detached);
  }

 private:
  std::shared_ptr<TorProcessClient> client_;
  TaskHandle relay_;
  asio::any_io_executor ex_;
};

class TorProgramBackend final : public TorBackend {
 public:
  explicit TorProgramBackend(TorProgramOptions options) : options_(std::move(options)) {}

  asio::awaitable<std::expected<std::shared_ptr<StepClient>, TorClientError>> build(
      BridgeClientConfig config, std::shared_ptr<NetSwitch> sw) override {
    auto ex = co_await asio::this_coro::executor;
    TorClientConfig c;
    c.tor_program = options_.program;
    c.start_options = options_.start_options;
    c.cache_folder = config.cache_folder;
    c.state_folder = config.state_folder;
    c.connect_timeout = config.connect_timeout;
    c.bridge_lines = config.bridges;
    if (config.primary_guards) c.extra_settings.emplace_back("NumEntryGuards", std::to_string(*config.primary_guards));
    TaskHandle relay_task;
    if (!config.transports.empty()) {
      std::string names;
      for (const auto& t : config.transports) names += (names.empty() ? "" : ",") + t.name;
      c.gate_transports = names;
      c.gate_port = config.transports.front().proxy.port();
    } else {
      auto relay = open_switch_relay(ex, sw);
      if (!relay) co_return std::unexpected(TorClientError{"the local relay could not be opened", {relay.error().message()}});
      c.upstream_socks5 = (*relay)->address();
      relay_task = spawn(ex, run_switch_relay(*relay));
    }
    auto built = co_await build_tor_client(std::move(c));
    if (!built) {
      relay_task.cancel();
      co_return std::unexpected(built.error());
    }
    co_return std::make_shared<TorProgramClient>(std::move(sw), std::move(*built), std::move(relay_task), ex);
  }

 private:
  TorProgramOptions options_;
};

}  // namespace

std::shared_ptr<TorBackend> tor_program_backend(TorProgramOptions options) {
  return std::make_shared<TorProgramBackend>(std::move(options));
}

asio::awaitable<std::expected<std::shared_ptr<StepClient>, TorClientError>> build_step_client(
    TorBackend& backend, BridgeClientConfig config, std::shared_ptr<TransportGate> gate) {
  auto sw = make_net_switch();
  auto built = co_await backend.build(std::move(config), sw);
  if (!built) {
    // Nothing of a client that was never made may reach the network later.
    sw->switch_off();
    co_return std::unexpected(built.error());
  }
  if (gate) {
    // The gate is a bridge client's only way out: closing it is the cut.
    // Attached only now, so that a failed build leaves the gate for a retry.
    std::weak_ptr<TransportGate> weak = gate;
    sw->attach([weak] {
      auto g = weak.lock();
      if (!g) return std::size_t{0};
      const std::size_t open = g->is_open() ? gate_connection_count(*g) : 0;
      close_gate(*g);
      return open;
    });
  }
  co_return std::move(*built);
}

BootstrapTask bootstrap_task(std::shared_ptr<StepClient> client) {
  // The client stays alive while its bootstrap runs.
  auto result = co_await client->bootstrap();
  co_return result;
}

asio::awaitable<void> cut_off_given_up_client(std::shared_ptr<StepClient> client) {
  const std::size_t shut = client ? client->net_switch()->switch_off() : 0;
  network_log().info("tor: a client given up on is cut off the network: {} connection(s) shut, no new ones", shut);
  if (client) client->put_away();
  co_await sleep_for(200ms);
  client.reset();
}

}  // namespace corvane::network
