// A Tor client that is one tor program of its own, driven over its control
// port (`TorControl`), with onion-service streams through its SOCKS port.
//
// `build_tor_client` starts the program with the network off, its own
// DataDirectory (the client's state folder) and CacheDirectory (its cache
// folder), a SOCKS port with extended errors and a control port that only the
// cookie in the cache folder opens; the program ends when our control
// connection closes or this process dies. Then the client's configuration is
// set over the control port. A client counts as built once that connection is
// authenticated and configured; `bootstrap` turns the network on.
//
// Everything the client sends to the network can be made to leave through
// `upstream_socks5` (a relay of ours) or, for bridge clients, through the
// transport gate, so that a switch in front of those can cut it off.
//
// Isolation: every clone is a handle on the same program with SOCKS
// credentials of its own; the program keeps streams of different credentials
// on different circuits.
//
// Concurrency: every member is safe from any thread. The program ends when the
// last handle of it (the client and all its clones) is dropped; that drop
// waits up to 2 s for the program to exit, then kills it.
#pragma once

#include "corvane/async/broadcast.hpp"
#include "corvane/network/tor_client.hpp"
#include "corvane/network/socks5.hpp"
#include "corvane/network/tor_control.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvane::network {

struct TorClientConfig {
  std::filesystem::path tor_program = "/usr/bin/tor";
  std::filesystem::path cache_folder;
  std::filesystem::path state_folder;
  // How long a stream may wait to be attached and connected.
  std::chrono::seconds connect_timeout{45};
  // The SOCKS5 relay through which the client reaches relays; none: straight.
  std::optional<asio::ip::tcp::endpoint> upstream_socks5;
  // Bridge lines as validated elsewhere; any line turns bridges on.
  std::vector<std::string> bridge_lines;
  // The transports that the local gate carries ("obfs4,meek_lite") and its port.
  std::optional<std::string> gate_transports;
  std::uint16_t gate_port = 0;
  // How long the build waits for local resources: the program's start, and a
  // state folder still locked by a client that is ending.
  std::chrono::seconds local_resource_timeout{30};
  // Further options, each set as a quoted value over the control port.
  std::vector<std::pair<std::string, std::string>> extra_settings;
  // Options the program takes only at its start (a private test network's
  // authorities and TestingTorNetwork); each option and value is an argument of
  // its own. They come before the client's own options, so the client's own win.
  // Empty in the product.
  std::vector<std::pair<std::string, std::string>> start_options;
};

// One bootstrap status: the progress fraction (0 to 1) and, while the program
// reports one, what blocks it.
struct BootstrapEvent {
  double fraction = 0;
  std::optional<std::string> blockage;
};

// Reads a STATUS_CLIENT BOOTSTRAP event line or the value of
// status/bootstrap-phase; nothing for other lines.
std::optional<BootstrapEvent> parse_bootstrap_status(std::string_view line);

class TorProcess;

class TorProcessClient final : public TorClient {
 public:
  explicit TorProcessClient(std::shared_ptr<TorProcess> process);
  ~TorProcessClient() override;

  std::shared_ptr<TorClient> isolated_clone() override;
  asio::awaitable<std::expected<std::unique_ptr<ByteStream>, TorClientError>> open_stream(std::string host,
                                                                                          std::uint16_t port) override;

  // Turns the network on and waits until the bootstrap is complete; fails
  // when the program ends first.
  asio::awaitable<std::expected<void, TorClientError>> bootstrap();
  BootstrapEvent bootstrap_status() const;
  Broadcast<BootstrapEvent>::Receiver bootstrap_events();
  // Soft dormancy: background work stops; a new stream wakes the program.
  asio::awaitable<std::expected<void, TorClientError>> set_dormant(bool dormant);
  asio::awaitable<std::expected<void, TorClientError>> set_network_disabled(bool disabled);

  const std::shared_ptr<TorControl>& control() const noexcept;
  // Known once the network is on.
  std::optional<asio::ip::tcp::endpoint> socks_endpoint() const;
  int program_pid() const noexcept;
  const Socks5Credentials& credentials() const noexcept { return credentials_; }
  std::shared_ptr<TorProcess> process() const noexcept { return process_; }

 private:
  std::shared_ptr<TorProcess> process_;
  Socks5Credentials credentials_;
};

// Starts and configures the program; its network stays off.
asio::awaitable<std::expected<std::shared_ptr<TorProcessClient>, TorClientError>> build_tor_client(
    TorClientConfig config);

}  // namespace corvane::network
