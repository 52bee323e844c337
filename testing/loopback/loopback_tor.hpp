// A Tor client stand-in for tests: onion-service streams go to 127.0.0.1, to
// the local port that a `LoopbackNetwork` routes (onion name, port) to,
// usually a port of the server double. Test code only: it is linked into tests
// and the double, never into a program that ships, so nothing released can
// reach the server outside Tor.
//
// Faults belong to one client instance (a clone starts without any), so a test
// can make the main pool slow and its fresh clone fast.
//
// Concurrency: every member is safe from any thread.
#pragma once

#include "corvane/clock.hpp"
#include "corvane/network/tor_client.hpp"

#include <asio/any_io_executor.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qen::testing {

class LoopbackNetwork {
 public:
  // `onion` in any case, with or without ".onion".
  void route(std::string_view onion, std::uint16_t port, std::uint16_t local_port);
  std::optional<std::uint16_t> local_port(std::string_view host, std::uint16_t port) const;

  // The onion name as routes are keyed: lower case, no ":port", no ".onion".
  static std::string normalise(std::string_view host);

  // Opens of any client on this network that are waiting out their connect
  // delay now, so a test steps the clock only once they wait.
  std::size_t connects_waiting() const noexcept { return waiting_.load(); }
  // Opens tried by any client on this network, failed ones included.
  std::size_t opens_tried() const noexcept { return tried_.load(); }
  // Reads on streams of this network's clients that wait for the peer: a
  // read is under way and nothing has arrived for it. A test steps the clock
  // once the client waits, not before.
  std::size_t reads_waiting() const;

  struct ReadWatch;

 private:
  friend class LoopbackTorClient;
  std::vector<std::weak_ptr<ReadWatch>> watches_;  // under mutex_
  std::atomic<std::size_t> waiting_{0};
  std::atomic<std::size_t> tried_{0};

  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::uint16_t>, std::uint16_t> routes_;
};

class LoopbackTorClient final : public corvane::network::TorClient, public std::enable_shared_from_this<LoopbackTorClient> {
 public:
  static std::shared_ptr<LoopbackTorClient> create(asio::any_io_executor ex, std::shared_ptr<LoopbackNetwork> net);

  std::shared_ptr<corvane::network::TorClient> isolated_clone() override;
  asio::awaitable<std::expected<std::unique_ptr<corvane::network::ByteStream>, corvane::network::TorClientError>> open_stream(
      std::string host, std::uint16_t port) override;

  // Every open waits this long (on the steady clock) before it connects.
  void set_connect_delay(corvane::SteadyClock::duration delay);
  // Every open fails with this error; nullopt lets them through again.
  void set_connect_failure(std::optional<corvane::network::TorClientError> error);

  std::size_t streams_opened() const noexcept { return opened_.load(); }
  // The clones made from this client, not counting their own clones.
  std::size_t clones_made() const noexcept { return clones_.load(); }
  // The client this one was cloned from, if any.
  std::optional<corvane::network::TorClientId> parent() const noexcept { return parent_; }

 private:
  LoopbackTorClient(asio::any_io_executor ex, std::shared_ptr<LoopbackNetwork> net,
                    std::optional<corvane::network::TorClientId> parent)
      : ex_(std::move(ex)), net_(std::move(net)), parent_(parent) {}

  asio::any_io_executor ex_;
  std::shared_ptr<LoopbackNetwork> net_;
  std::optional<corvane::network::TorClientId> parent_;
  std::atomic<std::size_t> opened_{0};
  std::atomic<std::size_t> clones_{0};

  mutable std::mutex mutex_;
  corvane::SteadyClock::duration delay_{};
  std::optional<corvane::network::TorClientError> failure_;
};

}  // namespace qen::testing
