// Clients of the private Tor network, built from the product's own pieces: the
// tor-program client, the bootstrap watch and sign-of-life check, and for the
// bridge route the bridge program supervisor and the transport gate. Shared by
// the network's test and its benchmark. Test code only.
//
// Concurrency: each call runs as a task on the caller's runtime; a
// `TornetClient` has one owner.
#pragma once

#include "tornet/private_network.hpp"

#include "corvane/async.hpp"
#include "corvane/network/pt_gate.hpp"
#include "corvane/network/tor_process.hpp"
#include "corvane/secret.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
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
  TornetClient& operator=(TornetClient&&) = default;
  // The client goes first, so that its program never dials a closed gate.
  ~TornetClient();

  std::shared_ptr<corvane::network::TorProcessClient> client;
  // The bridge route only.
  std::shared_ptr<corvane::network::TransportGate> gate;
  corvane::TaskHandle gate_listener;
  // Each percent the live connection status showed while the client
  // bootstrapped, in the order shown.
  std::vector<std::uint32_t> percents;
};

// Gets a client of `net` onto the network by `route`, with its state and cache
// folders in `tor_folder`: builds it, watches its bootstrap with the live
// status published, and checks it for a sign of life. This is the one place
// that decides how a test client connects; the errors are for a test's output.
asio::awaitable<std::expected<TornetClient, std::string>> connect_client(const PrivateNetwork& net, TornetRoute route,
                                                                         std::filesystem::path tor_folder);

// Opens a stream to the double's onion service, runs the link with the
// double's pins, sends `request` framed and answers the double's answer. A new
// network may not have the service's descriptor out yet, so opening is tried
// again until `limit` has passed.
asio::awaitable<std::expected<corvane::Bytes, std::string>> ask_double(const TornetClient& client,
                                                                       const PrivateNetwork& net,
                                                                       corvane::Bytes request,
                                                                       std::chrono::seconds limit);

}  // namespace qen::testing
