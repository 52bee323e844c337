/*
 * Connects a Tor client to the private network and sends single requests through it to the double
 * behind the onion service. Connecting saves the route first, then runs the step machine with a
 * backend that carries the network's start options, and copies the published statuses into the
 * result. Asking opens a stream on that client, runs the link handshake over it and exchanges one
 * request for one answer. The settings generation, the bridge program path and the bridge registry
 * are shared by the whole process, so one client's setup and teardown reach beyond its own object.
 */
#include "tornet/tornet_client.hpp"

#include "corvane/async/timeout.hpp"
#include "corvane/network/censorship.hpp"
#include "corvane/network/link_stream.hpp"
#include "corvane/network/step_client.hpp"
#include "corvane/network/tor_folder.hpp"
#include "qen/engine/transport/server_stream.hpp"

#include <fmt/format.h>

#include <mutex>

namespace qen::testing {
namespace {

namespace net = corvane::network;
using namespace std::chrono_literals;

constexpr auto kConnectTimeout = 45s;
constexpr auto kOpenRetry = 2s;

// Joins the error and its causes in their given order, as "text: cause: cause".
std::string describe(const net::TorClientError& e) {
  std::string out = e.text;
  for (const auto& cause : e.causes) out += ": " + cause;
  return out;
}

// What the attempt published; the sink runs on whichever thread set it.
struct StatusLog {
  std::mutex mutex;
  std::vector<net::ConnectionStatus> seen;
};

}  // namespace

TornetClient::~TornetClient() {
  // The step client decides this and not the key, because a moved-from optional still holds a
  // value.
  if (!connected.step_client) return;  // never connected, or moved from
  // Our gate and client handles are dropped before the registry is told to leave the client, and
  // the process-wide reset comes last.
  gate.reset();
  const std::optional<net::BridgeClientKey> key = bridge_key;
  connected = net::ConnectedClient{};
  if (key) net::leave_bridge_client(*key, "the test let it go");
  net::reset_bridge_clients_for_testing();
}

std::expected<void, std::string> choose_route(const PrivateNetwork& network, TornetRoute route,
                                              const std::filesystem::path& tor_folder) {
  net::ConnectSettings settings;
  if (route == TornetRoute::Direct) {
    settings.mode = net::ConnectMode::Direct;
  } else {
    net::BridgeCheck check = net::validate_bridge_lines(network.bridge_line());
    // One line must give exactly one bridge: an empty result is refused even when no error was
    // reported.
    if (!check.errors.empty() || check.accepted.size() != 1)
      return std::unexpected("the bridge line is refused: " + net::serialize_bridge_check(check));
    settings.mode = net::ConnectMode::Custom;
    settings.custom_bridges = std::move(check.accepted);
  }
  // The setting is saved before the generation goes up. If saving fails, the generation stays and
  // no client is cut off.
  if (auto saved = net::save_connect_settings(tor_folder, settings); !saved) return std::unexpected(saved.error());
  net::raise_connect_settings_generation();
  net::cut_off_all_left_clients();
  return {};
}

// The folder and program path are taken by value, so they live in the coroutine across its
// suspensions. The network is only referred to and must outlive the task.
asio::awaitable<std::expected<TornetClient, std::string>> connect_client(const PrivateNetwork& network,
                                                                         TornetRoute route,
                                                                         std::filesystem::path tor_folder,
                                                                         std::filesystem::path bridge_program) {
  if (auto chosen = choose_route(network, route, tor_folder); !chosen)
    co_return std::unexpected("the setting: " + chosen.error());
  net::set_bridge_program_path(std::move(bridge_program));

  // Shared by this task and the sink, so the log stays valid for as long as either holds it.
  auto log = std::make_shared<StatusLog>();
  net::TorProgramOptions program;
  program.start_options = network.client_options();
  net::ConnectEnvironment env;
  env.backend = net::tor_program_backend(std::move(program));
  env.status_sink = [log](const net::ConnectionStatus& status) {
    std::lock_guard lock(log->mutex);
    log->seen.push_back(status);
  };
  // Loopback is all this network needs; the device's own routes do not matter.
  env.has_network = [] { return true; };
  auto attempt = co_await net::tor_step_machine(kConnectTimeout, tor_folder, std::move(env));

  TornetClient out;
  {
    // The sink may run on another thread, so the list is copied under its lock.
    std::lock_guard lock(log->mutex);
    out.statuses = log->seen;
  }
  // Only neighbouring repeats are merged: 5, 5, 10, 5 becomes 5, 10, 5, so a step back stays
  // visible.
  for (const auto& status : out.statuses)
    if (out.percents.empty() || out.percents.back() != status.percent) out.percents.push_back(status.percent);
  if (!attempt) {
    const std::string last = out.statuses.empty() ? "none" : net::connection_status_json(out.statuses.back());
    co_return std::unexpected(fmt::format("connect: {} (last status {})", attempt.error().text(), last));
  }
  out.connected = std::move(*attempt);
  if (out.connected.uses_bridges) {
    // The registry knows a client by its folder and the route it really connected over, so the key
    // can be built only after the attempt has succeeded.
    net::BridgeClientKey key{net::tor_folder_key(tor_folder), out.connected.route};
    auto entry = net::find_bridge_client(key);
    // Returning here destroys the result with no key set, so its destructor skips leaving the
    // bridge client but still drops the handles and resets the registry.
    if (!entry) co_return std::unexpected(std::string("the connected bridge client is not registered"));
    out.gate = entry->gate;
    out.bridge_key = std::move(key);
  }
  co_return out;
}

asio::awaitable<std::expected<corvane::Bytes, std::string>> ask_double(const TornetClient& client,
                                                                       const PrivateNetwork& network,
                                                                       corvane::Bytes request,
                                                                       std::chrono::seconds limit) {
  net::LinkTargetSlot target;
  if (auto set = target.set(network.onion(), network.pins()); !set) co_return std::unexpected("pins: " + set.error());
  // The pins are got from the target, which stays in this coroutine's frame until the call ends.
  const net::LinkPins* pins = target.pins_for(network.onion(), engine::kMailboxPort);
  if (pins == nullptr) co_return std::unexpected(std::string("the mailbox port is not a link port"));

  const auto deadline = corvane::SteadyClock::now() + limit;
  std::string last_error;
  for (;;) {
    auto stream = co_await client.connected.tor_client->open_stream(network.onion(), engine::kMailboxPort);
    if (stream) {
      auto linked = co_await net::pq_link_handshake(std::move(*stream), *pins, engine::kMailboxPort, client.connected.tor_client->id());
      if (!linked) co_return std::unexpected("link: " + linked.error().text());
      // The request can be moved although this is inside a loop, since every path after an opened
      // stream returns. Only opening is tried again, and the request is sent at most once.
      std::vector<corvane::Bytes> requests{std::move(request)};
      auto answers = co_await engine::stream_request(30s, *linked, std::move(requests));
      if (!answers) co_return std::unexpected("request: " + answers.error().error.text());
      if (answers->size() != 1) co_return std::unexpected(fmt::format("{} answers to one request", answers->size()));
      co_return std::move(answers->front());
    }
    last_error = describe(stream.error());
    // Gives up when the pause would reach the deadline: with a limit of 60 s, a failure at 57 s is
    // tried again at 59 s, but one at 58 s is final. The limit is checked only here, so a try
    // already running may end after it.
    if (corvane::SteadyClock::now() + kOpenRetry >= deadline)
      co_return std::unexpected(fmt::format("no stream within {} s: {}", limit.count(), last_error));
    co_await corvane::sleep_for(kOpenRetry);
  }
}

}  // namespace qen::testing
