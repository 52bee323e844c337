// How long a Tor client's bootstrap may run, whether a bootstrapped client
// really reaches the network, and how a client given up on is put away.
//
// `wait_for_network` watches one bootstrap against a no-progress limit and a
// total limit, counts only real progress, pauses both limits while the device
// has no network, and (when asked to publish) keeps the live connection
// status's percent and text current.
//
// `check_sign_of_life` asks the client to build a one-hop circuit to a relay of
// its directory (a bridge client: to one of its bridges), which needs a live
// TLS link and a circuit handshake through the network; the tor program
// offers no directory requests to its controller, and this is the closest
// proof it can give.
//
// Concurrency: each call runs inside its caller's task and may be dropped
// (cancelled) at any wait; a dropped watch or check only ends and writes
// nothing. Several may run at once.
#pragma once

#include "corvane/async/broadcast.hpp"
#include "corvane/clock.hpp"
#include "corvane/network/tor_client.hpp"
#include "corvane/network/tor_control.hpp"
#include "corvane/network/tor_process.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace corvane::network {

using StopCheck = std::function<bool()>;

struct WatchOptions {
  StopCheck stop;
  // The bytes the client's gate received from bridges; bridge clients only.
  std::function<std::uint64_t()> gate_bytes;
  bool publish = false;
  // Whether the device has a network; `has_network` unless a test says otherwise.
  std::function<bool()> has_network;
};

struct WatchDone {
  std::expected<void, TorClientError> result;
};
struct WatchLimitReached {
  std::string message;
};
struct WatchStopped {};
using WatchOutcome = std::variant<WatchDone, WatchLimitReached, WatchStopped>;

using BootstrapTask = asio::awaitable<std::expected<void, TorClientError>>;

asio::awaitable<WatchOutcome> wait_for_network(BootstrapTask bootstrap, Broadcast<BootstrapEvent>::Receiver events,
                                               std::optional<double> initial_fraction,
                                               SteadyClock::duration no_progress_limit,
                                               SteadyClock::duration total_limit, WatchOptions options);

struct SignPassed {};
struct SignFailed {
  std::string text;
};
struct SignStopped {};
using SignOfLife = std::variant<SignPassed, SignFailed, SignStopped>;

asio::awaitable<SignOfLife> check_sign_of_life(std::shared_ptr<TorControl> control, SteadyClock::duration limit,
                                               bool direct, StopCheck stop);

// none given: the client has no switch), turns its network and background
// work off, waits 200 ms and drops it.
asio::awaitable<void> cut_off_given_up_client(std::shared_ptr<TorProcessClient> client,
                                              std::function<std::size_t()> switch_off);

}  // namespace corvane::network
