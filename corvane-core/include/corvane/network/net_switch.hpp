// The network switch of one Tor client: every TCP connection the client makes
// to the network passes through it, so that a client we give up can be cut
// off for good. Turning a switch off shuts every connection opened through it
// and makes every later connect, read or write fail at once with
// "this Tor client was left (Qen's network switch is off)" (an error that
// compares equal to std::errc::connection_aborted). A switch is never turned
// on again.
//
// The tor program opens its connections itself, so they are brought to the
// switch from outside: a direct client reaches relays only through its
// `SwitchRelay` (a SOCKS5 relay of ours that the program uses as its upstream
// proxy and that dials through the switch), and a bridge client only through
// its transport gate, which the switch closes (`attach`).
//
// Every switch is also kept, weakly, in a process-wide list with the list's
// generation at its making, so that a changed connection setting can reach
// clients that nobody lists elsewhere (`switch_off_listed`).
//
// Concurrency: `switch_off`, `is_off`, `refused`, `attach` and the list
// functions are safe from any thread. A `SwitchedStream` is used by one task
// at a time for reads and one for writes, on the strand it was connected on
// (each task that `spawn` starts has one); `switch_off` may run meanwhile on
// any thread.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <system_error>
#include <vector>

namespace corvane::network {

inline constexpr std::string_view kSwitchOffText = "this Tor client was left (Qen's network switch is off)";

// The error of every operation that the switch refused or cut short.
std::error_code switch_off_error() noexcept;

class NetSwitch {
 public:
  struct Record;  // one stream: its socket, see net_switch.cpp

  // Use make_net_switch.
  NetSwitch() = default;
  NetSwitch(const NetSwitch&) = delete;
  NetSwitch& operator=(const NetSwitch&) = delete;

  bool is_off() const noexcept { return off_.load(); }
  // Connects refused or aborted because the switch was off.
  std::uint64_t refused() const noexcept { return refused_.load(); }

  // Turns the switch off for good and answers how many open connections it
  // shut; a switch already off answers 0.
  std::size_t switch_off();

  // Something else of the client that must end with the switch (its gate);
  // `shut` answers how many connections it ended. Attached to a switch that is
  // already off, it runs at once.
  void attach(std::function<std::size_t()> shut);

 private:
  friend struct SwitchAccess;

  std::atomic<bool> off_{false};
  std::atomic<std::uint64_t> refused_{0};
  std::mutex mutex_;
  std::vector<std::weak_ptr<Record>> streams_;
  std::vector<std::function<std::size_t()>> attached_;
};

// A new switch, on, recorded in the process-wide list.
std::shared_ptr<NetSwitch> make_net_switch();

class SwitchedStream {
 public:
  SwitchedStream() = default;
  explicit SwitchedStream(std::shared_ptr<NetSwitch::Record> record) : record_(std::move(record)) {}

  asio::awaitable<std::expected<std::size_t, std::error_code>> read_some(std::span<std::uint8_t> dest);
  asio::awaitable<std::expected<std::size_t, std::error_code>> write_some(std::span<const std::uint8_t> src);
  // Ends the writing side, so the peer reads a clean end.
  void shutdown_write() noexcept;
  // Closes the socket now; a later switch_off no longer counts it.
  void close() noexcept;
  bool is_open() const noexcept;

 private:
  std::shared_ptr<NetSwitch::Record> record_;
};

// The TCP connect of a switched client. Errors of the network come back as
// they are; the switch's own refusals are switch_off_error().
asio::awaitable<std::expected<SwitchedStream, std::error_code>> switched_connect(std::shared_ptr<NetSwitch> sw,
                                                                                  asio::ip::tcp::endpoint to);

// ---------------------------------------------------------------------------
// The process-wide list

// Raises the list's generation and answers the value before.
std::uint64_t raise_switch_list_generation();
// Turns off every listed switch made at or before `made_by` that is still on
// and not among `spared`; drops entries of switches that no longer exist.
// Answers how many it turned off.
std::size_t switch_off_listed(std::uint64_t made_by, std::span<const NetSwitch* const> spared);

// ---------------------------------------------------------------------------
// The relay in front of a direct client

// A SOCKS5 server (no authentication, CONNECT to IPv4 or IPv6 addresses) on
// 127.0.0.1 with a port the operating system chooses. Every CONNECT is dialled
// with `switched_connect` on the relay's switch; only loopback peers are
// served.
class SwitchRelay {
 public:
  // Use open_switch_relay.
  SwitchRelay(asio::ip::tcp::acceptor listener, std::shared_ptr<NetSwitch> sw);
  SwitchRelay(const SwitchRelay&) = delete;
  SwitchRelay& operator=(const SwitchRelay&) = delete;

  asio::ip::tcp::endpoint address() const { return address_; }
  const std::shared_ptr<NetSwitch>& net_switch() const noexcept { return switch_; }

 private:
  friend asio::awaitable<void> run_switch_relay(std::shared_ptr<SwitchRelay> relay);
  asio::ip::tcp::acceptor listener_;
  asio::ip::tcp::endpoint address_;
  std::shared_ptr<NetSwitch> switch_;
};

std::expected<std::shared_ptr<SwitchRelay>, std::error_code> open_switch_relay(const asio::any_io_executor& executor,
                                                                               std::shared_ptr<NetSwitch> sw);

// Accepts for as long as the task lives; each connection gets a task of its own.
asio::awaitable<void> run_switch_relay(std::shared_ptr<SwitchRelay> relay);

}  // namespace corvane::network
