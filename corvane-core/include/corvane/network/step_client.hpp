// A Tor client as the connect machine and the second direct try drive it,
// and the backend that builds such clients. The product's backend runs one
// tor program per client (`tor_program_backend`); tests put a scripted one in
// its place.
//
// `build_step_client` gives every client a network switch of its own before
// the backend builds it, and ties the switch to the client's way onto the
// network: a bridge client's gate (which the switch then closes), a direct
// client's relay (the backend's business).
//
// Concurrency: every member is safe from any thread; the awaitables run on
// the caller's executor. A client is shared (the machine, the registry of
// bridge clients, the transport); it ends with its last holder.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "corvane/async/broadcast.hpp"
#include "corvane/network/bootstrap_watch.hpp"
#include "corvane/network/net_switch.hpp"
#include "corvane/network/pt_gate.hpp"
#include "corvane/network/tor_client.hpp"
#include "corvane/network/tor_process.hpp"

namespace corvane::network {

class StepClient {
 public:
  explicit StepClient(std::shared_ptr<NetSwitch> sw) : switch_(std::move(sw)) {}
  virtual ~StepClient() = default;
  StepClient(const StepClient&) = delete;
  StepClient& operator=(const StepClient&) = delete;

  const std::shared_ptr<NetSwitch>& net_switch() const noexcept { return switch_; }

  // The client that the request transport uses once the step connected.
  virtual std::shared_ptr<TorClient> tor_client() = 0;
  // Turns the network on and ends once the bootstrap is complete.
  virtual BootstrapTask bootstrap() = 0;
  virtual BootstrapEvent bootstrap_status() const = 0;
  virtual Broadcast<BootstrapEvent>::Receiver bootstrap_events() = 0;
  virtual asio::awaitable<SignOfLife> check_sign_of_life(SteadyClock::duration limit, bool direct, StopCheck stop) = 0;
  // Soft dormancy: background work stops until it is turned off again.
  virtual asio::awaitable<void> set_dormant(bool dormant) = 0;
  // Runs on the client's executor without anyone waiting for it: cut-offs run
  // inside drops, where nothing can wait.
  virtual void put_away() = 0;

 private:
  std::shared_ptr<NetSwitch> switch_;
};

class TorBackend {
 public:
  virtual ~TorBackend() = default;
  // A client that is not bootstrapped, with `sw` as its switch.
  virtual asio::awaitable<std::expected<std::shared_ptr<StepClient>, TorClientError>> build(
      BridgeClientConfig config, std::shared_ptr<NetSwitch> sw) = 0;
};

struct TorProgramOptions {
  std::filesystem::path program = "/usr/bin/tor";
  // Given to every client at its start, after our own options (a private
  // network's authorities, for one).
  std::vector<std::pair<std::string, std::string>> start_options;
};

// The tor program, one process per client; a direct client reaches relays
// through a `SwitchRelay` of its switch.
std::shared_ptr<TorBackend> tor_program_backend(TorProgramOptions options = {});

// Makes the client's switch (recorded in the process-wide list), attaches the
// gate of a bridge client to it, and builds the client.
asio::awaitable<std::expected<std::shared_ptr<StepClient>, TorClientError>> build_step_client(
    TorBackend& backend, BridgeClientConfig config, std::shared_ptr<TransportGate> gate);

// The bootstrap as the watch runs it.
BootstrapTask bootstrap_task(std::shared_ptr<StepClient> client);

// Switches the client off, logs how many connections that shut, puts it away,
// waits 200 ms and drops it.
asio::awaitable<void> cut_off_given_up_client(std::shared_ptr<StepClient> client);

}  // namespace corvane::network
