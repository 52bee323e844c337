// The order in which a connect attempt tries the ways of reaching Tor, the time
// limits of each, the time budget of a whole attempt, whether the device moved to
// another network, and every sentence that tells the user how connecting goes.
//
// Also the process's one live `ConnectionStatus`, the network address memory and
// the bridge program setting. Each of the three sits behind its own mutex, held
// only to copy or replace the value, so any thread may call any function here and
// a reader never sees half a status. The status is written only by the connect
// machine and its network wait; anything may read it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/address.hpp>

#include "corvane/network/censorship.hpp"

namespace corvane::network {

// One to three distinct routes, in the order they are tried.
using RoutePlan = std::vector<Route>;

RoutePlan plan_routes(ConnectMode mode, std::optional<Route> remembered, bool direct_first);

// Asked only in automatic mode with a bridge remembered: true when the network
// changed or the memory is a day old or more.
bool should_try_direct_first(const ConnectSettings& settings, bool network_changed, std::uint64_t now_ms);

struct StepLimits {
  std::chrono::seconds no_progress;  // the bootstrap did not advance for this long
  std::chrono::seconds total;        // the step ran this long
  bool operator==(const StepLimits&) const = default;
};
StepLimits step_limits(Route route, ConnectMode mode) noexcept;

// The longest one attempt of the plan for these settings can take, in seconds.
std::uint64_t plan_time_budget(const ConnectSettings& settings);

// ---------------------------------------------------------------------------
// Texts

std::string step_progress_text(ConnectMode mode, Route route, std::size_t index, const RoutePlan& plan,
                               bool direct_failed);
std::string connect_failure_text(ConnectMode mode);
std::string connected_text(Route route);
std::string_view mode_log_name(ConnectMode mode) noexcept;

inline constexpr std::string_view kSettingsUnreadableText =
    "Qen could not read how it should connect to Tor, so it did not connect. Choose the connection again in "
    "Settings → Connection.";
inline constexpr std::string_view kWaitingForNetworkText = "Waiting for a network connection…";
// `problem` says why no bridge route could be set up.
std::string bridges_unusable_text(std::string_view problem);

// ---------------------------------------------------------------------------
// The live status

enum class StatusState : std::uint8_t { Idle, Connecting, Connected, Failed };
std::string_view state_name(StatusState state) noexcept;

struct ConnectionStatus {
  ConnectMode mode = ConnectMode::Automatic;
  StatusState state = StatusState::Idle;
  std::optional<Route> route;
  std::uint32_t step = 0;  // from 1; 0 before the first attempt
  std::uint32_t steps = 0;
  std::uint32_t percent = 0;
  std::string text;
  bool bridge_needed = false;   // a bridge is remembered
  bool restart_needed = false;  // bridges can be tried again only after a restart

  bool operator==(const ConnectionStatus&) const = default;
};

ConnectionStatus connection_status();
void set_connection_status(ConnectionStatus status);
void set_status_percent(std::uint32_t percent);

// Sees every status after it was set (none: nobody). The observer runs on the
// setter's thread, outside the status lock.
using StatusObserver = std::function<void(const ConnectionStatus&)>;
void set_connection_status_observer(StatusObserver observer);

// The status as one JSON object, keys in field order.
void write_connection_status(json::Writer& writer, const ConnectionStatus& status);
// The same alone, compact.
std::string connection_status_json(const ConnectionStatus& status);

// ---------------------------------------------------------------------------
// The network the device is on

// The local source addresses of the default routes, found without sending
// anything: at most one IPv4 then one IPv6 address.
std::vector<asio::ip::address> local_route_addresses();
bool has_network();

// Compares the addresses of the default routes with those of the previous call.
// The first call of a process, and any call that finds no address, answers false.
bool network_changed();

// How an address is compared: IPv4 whole, IPv6 by its /64 prefix.
std::string network_address_key(const asio::ip::address& address);

// The comparison step of network_changed, for a list of keys already formed.
bool note_network_addresses(std::vector<std::string> keys);

// ---------------------------------------------------------------------------
// The bridge program, set once at start-up

std::optional<std::filesystem::path> bridge_program_path();
void set_bridge_program_path(std::optional<std::filesystem::path> path);

}  // namespace corvane::network
