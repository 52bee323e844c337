// The `Transport` of the program: requests go to the server through the Tor
// client in the client slot, each on the circuit pool of its domain.
//
// With an empty slot every request fails at once with "not connected to Tor";
// nothing is queued and nothing waits for a client. The two general request
// operations retry network failures within a budget of 180 s; the mailbox
// operations never retry (that is the mailbox client's business) and are
// bounded by 180 s as well.
//
// Concurrency: any number of tasks use one transport at once. The slot's
// "tor client lock" is held for reading only while a request takes its
// handle, and for writing only while a client is installed or set aside;
// never across a wait. A request that holds a handle keeps its client after
// the slot changes.
#pragma once

#include "qen/engine/transport/circuit_pools.hpp"
#include "qen/engine/transport/transport.hpp"


#include <filesystem>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>

namespace qen::engine {

// The whole budget of one request operation, retries included.
inline constexpr corvane::SteadyClock::duration kRequestBudget = std::chrono::seconds(180);
// `send_request` and `send_http_request` make at most this many retries.
inline constexpr std::uint32_t kMaxRetries = 5;

// A stream's failure as the engine sees it: its sentence alone.
[[nodiscard]] TransportError to_transport_error(const NetError& error);

// The live Tor client, or nothing, under the "tor client lock".
class TorClientSlot {
 public:
  std::optional<ClientHandle> handle() const;
  bool holds_client() const;
  // Puts `handle` in unless `still_wanted` (asked under the write lock) says
  // no; answers whether it went in. The client that was there before is let
  // go after the lock is released.
  bool install(ClientHandle handle, const std::function<bool()>& still_wanted = {});
  // Empties the slot; the handle that was there is let go after the lock.
  void set_aside();

  // The pool of `domain` on the slot's client, looked up under the read lock.
  std::optional<ClientHandle> pool_for(const CircuitDomain& domain) const;

 private:
  mutable std::shared_mutex mutex_;
  std::optional<ClientHandle> handle_;
};

class TorTransport final : public Transport {
 public:
  TorTransport(std::string server_host, std::filesystem::path tor_folder)
      : server_host_(std::move(server_host)), tor_folder_(std::move(tor_folder)) {}

  asio::awaitable<TransportResult> send_request(CircuitDomain domain, std::uint16_t port, corvane::Bytes request,
                                                std::uint32_t retries) override;
  asio::awaitable<TransportResult> send_http_request(CircuitDomain domain, std::uint16_t port, corvane::Bytes request,
                                                     std::uint32_t retries) override;
  asio::awaitable<TransportResult> exchange_mailbox(CircuitDomain domain, std::uint16_t port, corvane::Bytes request,
                                                    MailboxExchangeOptions options) override;
  asio::awaitable<std::expected<std::vector<corvane::Bytes>, TransportError>> exchange_mailbox_batch(
      CircuitDomain domain, std::uint16_t port, std::vector<corvane::Bytes> requests,
      std::chrono::milliseconds first_byte_deadline) override;
  std::uint32_t server_version(std::uint16_t port) const override;
  std::string server_host() const override { return server_host_; }
  bool has_client() const override { return slot_.holds_client(); }

  // The handle of `domain`'s pool, or nothing with an empty slot.
  std::optional<ClientHandle> client_for_domain(const CircuitDomain& domain) const { return slot_.pool_for(domain); }
  // The client in the slot is let go once no request uses it any more.
  void set_aside_tor_client() { slot_.set_aside(); }
  // For the connection supervisor: a freshly connected client with new tables.
  // The client that was in the slot is let go once no request uses it; a
  // client that is not wanted any more is let go at once.
  bool install_client(corvane::network::ConnectedClient client, const std::function<bool()>& still_wanted = {}) {
    return slot_.install(make_connected_handle(std::move(client)), still_wanted);
  }

  const std::filesystem::path& tor_folder() const noexcept { return tor_folder_; }
  TorClientSlot& slot() noexcept { return slot_; }

 private:
  enum class Form : std::uint8_t { Framed, Http };
  asio::awaitable<TransportResult> request_with_retries(Form form, CircuitDomain domain, std::uint16_t port,
                                                        corvane::Bytes request, std::uint32_t retries);
  asio::awaitable<std::expected<std::vector<corvane::Bytes>, TransportError>> mailbox_exchange(
      CircuitDomain domain, std::uint16_t port, std::vector<corvane::Bytes> requests, MailboxExchangeOptions options);

  const std::string server_host_;
  const std::filesystem::path tor_folder_;
  TorClientSlot slot_;
};

}  // namespace qen::engine
