#include "tornet/tornet_client.hpp"

// g++ 12 pairs asio's frame allocation with the frame's sized delete wrongly
// when it inlines one coroutine into another, and warns about a mismatch that
// is not there (the same allocator allocates and frees every frame).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "corvane/async/timeout.hpp"
#include "corvane/network/bootstrap_watch.hpp"
#include "corvane/network/censorship.hpp"
#include "corvane/network/link_stream.hpp"
#include "corvane/network/pt_process.hpp"
#include "corvane/network/route_plan.hpp"
#include "qen/engine/transport/server_stream.hpp"

#include <asio/this_coro.hpp>

#include <fmt/format.h>

#include <mutex>

namespace qen::testing {
namespace {

namespace net = corvane::network;
using namespace std::chrono_literals;

constexpr auto kConnectTimeout = 45s;
constexpr auto kNoProgressLimit = 60s;
constexpr auto kTotalLimit = 150s;
constexpr auto kSignOfLifeLimit = 30s;
constexpr auto kStatusPoll = 20ms;
constexpr auto kOpenRetry = 2s;

std::string describe(const net::TorClientError& e) {
  std::string out = e.text;
  for (const auto& cause : e.causes) out += ": " + cause;
  return out;
}

// The percents of the live status, each time it changes.
struct PercentLog {
  std::mutex mutex;
  std::vector<std::uint32_t> seen;
};

asio::awaitable<void> follow_percent(std::shared_ptr<PercentLog> log) {
  for (;;) {
    const std::uint32_t percent = net::connection_status().percent;
    {
      std::lock_guard lock(log->mutex);
      if (log->seen.empty() || log->seen.back() != percent) log->seen.push_back(percent);
    }
    co_await corvane::sleep_for(kStatusPoll);
  }
}

void show_connecting(net::Route route) {
  net::ConnectionStatus status;
  status.mode = route == net::Route::Direct ? net::ConnectMode::Direct : net::ConnectMode::Obfs4;
  status.state = net::StatusState::Connecting;
  status.route = route;
  status.step = 1;
  status.steps = 1;
  net::set_connection_status(std::move(status));
}

void show_connected(net::Route route) {
  net::ConnectionStatus status = net::connection_status();
  status.state = net::StatusState::Connected;
  status.percent = 100;
  status.text = net::connected_text(route);
  net::set_connection_status(std::move(status));
}

// Starts (or reuses) the bridge program and opens the client's gate in front of it.
asio::awaitable<std::expected<std::shared_ptr<net::TransportGate>, std::string>> open_bridge_gate(
    const std::filesystem::path& tor_folder) {
  const std::filesystem::path state = net::bridge_state_folder(tor_folder);
  auto start = [state] { return net::start_bridge_program(kObfs4Proxy, state, net::runnable_transports()); };
  auto methods = co_await corvane::spawn_blocking(std::move(start));
  if (!methods) co_return std::unexpected("the bridge program: " + methods.error());
  auto ex = co_await asio::this_coro::executor;
  auto gate = net::open_gate(ex, net::TransportTable(methods->begin(), methods->end()));
  if (!gate) co_return std::unexpected("the gate: " + gate.error());
  co_return *gate;
}

}  // namespace

TornetClient::~TornetClient() {
  client.reset();
  if (gate) net::close_gate(*gate);
  gate_listener.cancel();
}

asio::awaitable<std::expected<TornetClient, std::string>> connect_client(const PrivateNetwork& network,
                                                                         TornetRoute route,
                                                                         std::filesystem::path tor_folder) {
  const bool bridged = route == TornetRoute::Obfs4Bridge;
  const net::Route shown = bridged ? net::Route::Obfs4 : net::Route::Direct;
  auto ex = co_await asio::this_coro::executor;
  TornetClient out;

  net::TorClientConfig config;
  config.state_folder = tor_folder / "state";
  config.cache_folder = tor_folder / "cache";
  config.connect_timeout = kConnectTimeout;
  config.start_options = network.client_options();
  if (bridged) {
    auto gate = co_await open_bridge_gate(tor_folder);
    if (!gate) co_return std::unexpected(gate.error());
    out.gate = *gate;
    out.gate_listener = corvane::spawn(ex, net::run_gate_listener(out.gate));
    net::BridgeSettings bridges{true, {network.bridge_line()}};
    auto settings =
        net::configure_bridge_client(config.state_folder, config.cache_folder, out.gate->address(), kConnectTimeout, bridges);
    if (!settings) co_return std::unexpected("the bridge settings: " + settings.error());
    config.bridge_lines = settings->bridges;
    std::string transports;
    for (const auto& t : settings->transports) transports += (transports.empty() ? "" : ",") + t.name;
    config.gate_transports = transports;
    config.gate_port = out.gate->address().port();
  }

  show_connecting(shown);
  auto built = co_await net::build_tor_client(std::move(config));
  if (!built) co_return std::unexpected("build: " + describe(built.error()));
  out.client = *built;

  auto log = std::make_shared<PercentLog>();
  struct Follower {
    corvane::TaskHandle task;
    ~Follower() { task.cancel(); }
  } follower{corvane::spawn(ex, follow_percent(log))};
  net::WatchOptions watch;
  watch.publish = true;
  // Loopback is all this network needs; the device's own routes do not matter.
  watch.has_network = [] { return true; };
  if (out.gate) watch.gate_bytes = [gate = out.gate] { return gate->bridge_bytes(); };
  auto events = out.client->bootstrap_events();
  const double initial = out.client->bootstrap_status().fraction;
  net::BootstrapTask bootstrap = out.client->bootstrap();
  net::WatchOutcome outcome = co_await net::wait_for_network(std::move(bootstrap), std::move(events), initial,
                                                             kNoProgressLimit, kTotalLimit, std::move(watch));
  if (auto* limit = std::get_if<net::WatchLimitReached>(&outcome)) co_return std::unexpected("bootstrap: " + limit->message);
  if (std::holds_alternative<net::WatchStopped>(outcome)) co_return std::unexpected(std::string("bootstrap: stopped"));
  if (auto& done = std::get<net::WatchDone>(outcome).result; !done)
    co_return std::unexpected("bootstrap: " + describe(done.error()));

  // Named first: g++ 12 destroys a lambda made inside a co_await expression twice.
  net::StopCheck never = [] { return false; };
  net::SignOfLife sign =
      co_await net::check_sign_of_life(out.client->control(), kSignOfLifeLimit, !bridged, std::move(never));
  if (auto* failed = std::get_if<net::SignFailed>(&sign)) co_return std::unexpected("sign of life: " + failed->text);
  show_connected(shown);
  // One more look, so that the status shown at the end is among those seen.
  co_await corvane::sleep_for(2 * kStatusPoll);
  follower.task.cancel();
  {
    std::lock_guard lock(log->mutex);
    out.percents = log->seen;
  }
  co_return out;
}

asio::awaitable<std::expected<corvane::Bytes, std::string>> ask_double(const TornetClient& client,
                                                                       const PrivateNetwork& network,
                                                                       corvane::Bytes request,
                                                                       std::chrono::seconds limit) {
  net::LinkTargetSlot target;
  if (auto set = target.set(network.onion(), network.pins()); !set) co_return std::unexpected("pins: " + set.error());
  const net::LinkPins* pins = target.pins_for(network.onion(), engine::kMailboxPort);
  if (pins == nullptr) co_return std::unexpected(std::string("the mailbox port is not a link port"));

  const auto deadline = corvane::SteadyClock::now() + limit;
  std::string last_error;
  for (;;) {
    auto stream = co_await client.client->open_stream(network.onion(), engine::kMailboxPort);
    if (stream) {
      auto linked = co_await net::pq_link_handshake(std::move(*stream), *pins, engine::kMailboxPort, client.client->id());
      if (!linked) co_return std::unexpected("link: " + linked.error().text());
      std::vector<corvane::Bytes> requests{std::move(request)};
      auto answers = co_await engine::stream_request(30s, *linked, std::move(requests));
      if (!answers) co_return std::unexpected("request: " + answers.error().error.text());
      if (answers->size() != 1) co_return std::unexpected(fmt::format("{} answers to one request", answers->size()));
      co_return std::move(answers->front());
    }
    last_error = describe(stream.error());
    if (corvane::SteadyClock::now() + kOpenRetry >= deadline)
      co_return std::unexpected(fmt::format("no stream within {} s: {}", limit.count(), last_error));
    co_await corvane::sleep_for(kOpenRetry);
  }
}

}  // namespace qen::testing
