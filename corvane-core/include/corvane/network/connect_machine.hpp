// One attempt to get a working Tor client: `tor_step_machine` reads the
// connection settings of the Tor folder, plans the routes and tries them one
// after the other as connect steps. A step builds a client for its route
// (for a bridge route also the bridge program and the client's gate, or it
// reuses the route's registered bridge client), watches its bootstrap within
// the route's limits and checks for a sign of life through it. The first step
// that passes gives the result; every client given up on is cut off the
// network. Along the way the live `ConnectionStatus` stays current, and the
// connection memory is written when a route worked.
//
// An attempt stops, within 500 ms while a client bootstraps, once the
// connection settings generation (`raise_connect_settings_generation`)
// differs from its start, and then fails with "the connection setting
// changed". It may be dropped at any wait; a dropped attempt cuts off the
// client of its running step and publishes nothing more.
//
// Concurrency: run one attempt at a time, as one task on the scheduler (disk
// work goes to the blocking pool). Everything that lasts beyond an attempt is
// process-wide (bridge_clients.hpp, tor_folder.hpp, dir_seed.hpp).
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "corvane/errors.hpp"
#include "corvane/network/bridge_clients.hpp"
#include "corvane/network/pt_gate.hpp"
#include "corvane/network/pt_process.hpp"
#include "corvane/network/route_plan.hpp"
#include "corvane/network/step_client.hpp"
#include "corvane/network/tor_folder.hpp"

namespace corvane::network {

// What the attempt uses of the process. Only `backend` is needed; the rest
// has the product's defaults.
struct ConnectEnvironment {
  std::shared_ptr<TorBackend> backend;
  // Sees every status published while the attempt runs, bootstrap percent
  // changes included (the live status has it first).
  StatusObserver status_sink;
  // Whether the device has a network; `has_network` when empty.
  std::function<bool()> has_network;
  // Starts or reuses the bridge program; `start_bridge_program` with
  // `runnable_transports` when empty. Runs on the blocking pool.
  std::function<std::expected<BridgeMethods, std::string>(const std::filesystem::path& program,
                                                          const std::filesystem::path& state_folder)>
      start_bridge_program;
  GatePolicy gate_policy;
};

// The client that an attempt hands back; its owner puts it into the
// transport, which keeps it as long as any request still uses the client.
// It is the client's life: dropping it (or assigning over it) lets the client
// go, which cuts it off the network unless the registry of bridge clients
// still holds it. Move only; a moved-from one holds nothing.
class ConnectedClient {
 public:
  ConnectedClient() = default;
  ConnectedClient(ConnectedClient&& other) noexcept = default;
  ConnectedClient& operator=(ConnectedClient&& other) noexcept;
  ~ConnectedClient();

  // What requests go through.
  std::shared_ptr<TorClient> tor_client;
  // The step's client behind it, with its network switch; none for a client
  // that was not built by a step (a test's loopback client).
  std::shared_ptr<StepClient> step_client;
  Route route = Route::Direct;
  bool uses_bridges = false;
  ClientAlive alive;

 private:
  void let_go() noexcept;
};

// `connect_timeout` goes unchanged into every client's configuration (how
// long a stream may wait) and into the second direct try. A failure is
// CryptoError of kind Tor: "Tor connection failed: {reason}".
asio::awaitable<std::expected<ConnectedClient, CryptoError>> tor_step_machine(std::chrono::seconds connect_timeout,
                                                                              std::filesystem::path tor_folder,
                                                                              ConnectEnvironment env);

}  // namespace corvane::network
