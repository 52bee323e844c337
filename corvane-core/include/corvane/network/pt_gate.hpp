// The local gate in front of every bridge connection of a Tor client: a small
// SOCKS5 server on 127.0.0.1, one for each Tor client that uses bridges.
//
// The Tor client treats every transport of its bridge lines (and `qendirect`,
// standing for plain bridge lines) as an outside proxy, and that proxy is the
// gate. Each connection proves the process's gate secret and names its real
// transport in the transport arguments, which arrive in the SOCKS5 user name
// and password. The gate then connects straight to the bridge (`qendirect`) or
// hands the connection to the bridge program's SOCKS5 port for the transport,
// passing the other arguments on, and copies bytes both ways. Bridges that keep
// failing are paused, with a growing jittered pause, and refused here without
// any traffic. `close_gate` ends every connection of the gate at once.
//
// `configure_bridge_client` writes the Tor client's settings: the bridge lines
// rewritten to carry the secret and the transport, and one proxy entry per
// transport pointing at the gate.
//
// Concurrency: every function is safe from any thread. A `TransportGate` is
// shared by its listener task and all its connections; its transport table and
// its health table each have their own mutex, held only for short work and
// never both at once. The listener and each connection run as tasks on the
// scheduler. Log lines carry the target `corvane_core::network::tor_client`.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/clock.hpp"

namespace corvane::network {

inline constexpr std::string_view kDirectTransport = "qendirect";
inline constexpr std::string_view kSecretArgument = "qengate";
inline constexpr std::string_view kTransportArgument = "qent";

// The process's gate secret, 32 lowercase hex characters, made on first use
// from the operating system's random source and kept for the process's life.
// Ends the program when the random source fails.
const std::string& gate_secret();

// The gate's timings. The defaults are the product's; tests shorten them.
struct GatePolicy {
  std::chrono::milliseconds base_pause{std::chrono::seconds(30)};
  std::chrono::milliseconds cap_while_flowing{std::chrono::seconds(1800)};
  std::chrono::milliseconds cap_after_first_silence{std::chrono::seconds(120)};
  std::chrono::milliseconds first_silence{std::chrono::seconds(120)};
  std::chrono::milliseconds cap_after_second_silence{std::chrono::seconds(600)};
  std::chrono::milliseconds second_silence{std::chrono::seconds(900)};
  std::chrono::milliseconds release_interval{std::chrono::seconds(300)};
  std::chrono::milliseconds handshake_limit{std::chrono::seconds(20)};
  std::chrono::milliseconds works_after{std::chrono::seconds(12)};
  std::chrono::milliseconds client_patience{std::chrono::seconds(5)};
};

// Transport name to the local SOCKS5 address where the bridge program offers it.
using TransportTable = std::map<std::string, asio::ip::tcp::endpoint>;

struct BridgeHealth {
  std::uint32_t number = 0;
  std::uint32_t failures = 0;
  SteadyClock::time_point last_dial{};
  std::optional<SteadyClock::time_point> last_failure;
  std::optional<SteadyClock::time_point> pause_end;
  bool one_try = false;
};

struct GateCounters {
  std::uint64_t closed = 0;        // refused or ended because the gate was closed
  std::uint64_t dials = 0;         // dials handed on
  std::uint64_t bridge_bytes = 0;  // received from bridges
  std::uint64_t paused = 0;        // refused because their bridge was paused
  std::uint64_t pauses = 0;        // pauses started
};

class TransportGate {
 public:
  // Use open_gate.
  TransportGate(asio::ip::tcp::acceptor listener, TransportTable transports, GatePolicy policy);
  ~TransportGate();
  TransportGate(const TransportGate&) = delete;
  TransportGate& operator=(const TransportGate&) = delete;

  // 127.0.0.1 and the port the operating system chose.
  asio::ip::tcp::endpoint address() const { return address_; }
  bool is_open() const noexcept { return open_.load(); }
  const GatePolicy& policy() const noexcept { return policy_; }
  GateCounters counters() const noexcept;
  // Received from bridges; the connect machine watches it as a sign of progress.
  std::uint64_t bridge_bytes() const noexcept { return bridge_bytes_.load(); }
  // Milliseconds after the gate was made at which bridge data last arrived.
  std::optional<std::uint64_t> last_bridge_data_ms() const noexcept;
  std::optional<asio::ip::tcp::endpoint> transport(std::string_view name) const;
  // A copy of the health table's entries, by bridge number (for diagnostics).
  std::vector<BridgeHealth> health() const;

  struct State;  // tables and connections, see pt_gate.cpp

 private:
  friend struct GateAccess;

  asio::ip::tcp::acceptor listener_;
  asio::ip::tcp::endpoint address_;
  GatePolicy policy_;
  SteadyClock::time_point created_;
  std::atomic<bool> open_{true};
  std::atomic<std::uint64_t> last_bridge_data_{UINT64_MAX};
  std::atomic<std::uint64_t> closed_{0}, dials_{0}, bridge_bytes_{0}, paused_{0}, pauses_{0};
  std::unique_ptr<State> state_;
};

// Binds 127.0.0.1 with a port the operating system chooses; the gate is open.
// The listener runs once `run_gate_listener` is spawned as a task of its own.
std::expected<std::shared_ptr<TransportGate>, std::string> open_gate(const asio::any_io_executor& executor,
                                                                     TransportTable transports,
                                                                     GatePolicy policy = {});

// Accepts connections for as long as the task lives; each gets a task of its own.
asio::awaitable<void> run_gate_listener(std::shared_ptr<TransportGate> gate);

// Puts the bridge program's current methods in place of the table.
void set_gate_transports(TransportGate& gate, TransportTable transports);

// Ends running pauses so each paused bridge gets one more try; answers how many.
// At most once in the policy's release interval; a call sooner answers 0.
std::size_t release_paused_bridges(TransportGate& gate);

// Closes the gate for good: every connection ends, new ones are closed at accept.
void close_gate(TransportGate& gate);

// ---------------------------------------------------------------------------
// The Tor client's settings

struct BridgeSettings {
  bool use_bridges = false;
  std::vector<std::string> lines;  // normalised, as the connection settings keep them
};

struct TorClientSettings {
  struct Transport {
    std::string name;
    asio::ip::tcp::endpoint proxy;
    bool operator==(const Transport&) const = default;
  };

  std::filesystem::path state_folder;
  std::filesystem::path cache_folder;
  std::chrono::seconds connect_timeout{};
  bool use_bridges = false;
  std::vector<std::string> bridges;    // rewritten for the gate
  std::vector<Transport> transports;   // by name, each proxied by the gate
  std::optional<std::uint32_t> primary_guards;

  // The settings as the tor program's option names and values, in order;
  // `Bridge` and `ClientTransportPlugin` repeat.
  std::vector<std::pair<std::string, std::string>> tor_options() const;
};

std::expected<TorClientSettings, std::string> configure_bridge_client(const std::filesystem::path& state_folder,
                                                                     const std::filesystem::path& cache_folder,
                                                                     std::optional<asio::ip::tcp::endpoint> gate,
                                                                     std::chrono::seconds connect_timeout,
                                                                     const BridgeSettings& bridges);

}  // namespace corvane::network
