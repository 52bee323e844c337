// Clients of the private Tor network, connected the way the product connects:
// the connection setting saved in the client's Tor folder, then one attempt of
// the connect step machine on the tor program with the network's own start
// options. Shared by the network's test and its benchmark. Test code only.
//
// Concurrency: each call runs as a task on the caller's runtime; a
// `TornetClient` has one owner, and one lives at a time (letting one go
// forgets every bridge client of the process, as a fresh start would).
#pragma once

#include "tornet/private_network.hpp"

#include "corvane/network/bridge_clients.hpp"
#include "corvane/network/connect_machine.hpp"
#include "corvane/network/pt_gate.hpp"
#include "corvane/network/route_plan.hpp"
#include "corvane/secret.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qen::testing {

enum class TornetRoute { Direct, Obfs4Bridge };

// obfs4proxy, which the bridge relay runs as its server and the client side
// runs as the bridge program.
inline constexpr const char* kObfs4Proxy = "/usr/bin/obfs4proxy";

struct TornetClient {
  TornetClient() = default;
  TornetClient(TornetClient&&) = default;
  // No assignment: it would drop the old client without letting it go.
  TornetClient& operator=(TornetClient&&) = delete;
  // Lets the client go as the product does (its handle cut off, a bridge
  // client left), then drops what the process set aside, so that no tor
  // program of it outlives the client by more than its exit.
  ~TornetClient();

  corvane::network::ConnectedClient connected;
  // The bridge route only: the registry's key of the client and its gate.
  std::optional<corvane::network::BridgeClientKey> bridge_key;
  std::shared_ptr<corvane::network::TransportGate> gate;
  // Every status the attempt published, in order.
  std::vector<corvane::network::ConnectionStatus> statuses;
  // The percents among them, each change once.
  std::vector<std::uint32_t> percents;
};

// Saves the connection setting for `route` in `tor_folder` (direct, or the
// network's obfs4 bridge as the one custom bridge) and, as saving a setting
// in the product does, raises the settings generation and cuts off every
// client left from the setting before.
std::expected<void, std::string> choose_route(const PrivateNetwork& net, TornetRoute route,
                                              const std::filesystem::path& tor_folder);

// Chooses `route` and runs one connect attempt on `tor_folder` against the
// network, with `bridge_program` as the bridge program (an installation's own,
// or the system's). This is the one place that decides how a test client
// connects; the errors are for a test's output.
asio::awaitable<std::expected<TornetClient, std::string>> connect_client(
    const PrivateNetwork& net, TornetRoute route, std::filesystem::path tor_folder,
    std::filesystem::path bridge_program = kObfs4Proxy);

// Opens a stream to the double's onion service, runs the link with the
// double's pins, sends `request` framed and answers the double's answer. A new
// network may not have the service's descriptor out yet, so opening is tried
// again until `limit` has passed.
asio::awaitable<std::expected<corvane::Bytes, std::string>> ask_double(const TornetClient& client,
                                                                       const PrivateNetwork& net,
                                                                       corvane::Bytes request,
                                                                       std::chrono::seconds limit);

}  // namespace qen::testing
