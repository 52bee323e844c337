// Circuit pools: every `CircuitDomain` gets an isolated clone of the connected
// Tor client, so requests of different domains never share a circuit. Keyed
// pools (phrase, destination) expire when idle and are bounded in number; a
// pool is replaced after a failed request and when a fresh circuit did better.
//
// Also here: the hedged mailbox exchange (a second connect beside a slow one,
// a hedged copy on a fresh circuit for a slow answer), the reuse of parked
// kept-alive streams, and the warm-up of the shared-sending pool beside the
// mailbox pool.
//
// Concurrency: everything is safe from any thread. Each table of
// `ClientTables` has its own mutex, held only for table work and never across
// a wait; the order is the pool registry before the last-use table, every
// other table alone. The asynchronous operations are tasks of the scheduler.
#pragma once

#include "qen/engine/transport/kept_alive.hpp"
#include "qen/engine/transport/server_stream.hpp"
#include "qen/engine/transport/server_version.hpp"
#include "qen/engine/transport/transport.hpp"

#include "corvane/clock.hpp"
#include "corvane/network/connect_machine.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace qen::engine {

// A phrase or destination pool idle this long is dropped.
inline constexpr corvane::SteadyClock::duration kKeyedPoolIdle = std::chrono::seconds(600);
// The most recently used keyed pools that remain, per kind.
inline constexpr std::size_t kMaxPhrasePools = 8;
inline constexpr std::size_t kMaxDestinationPools = 6;
inline constexpr std::size_t kMaxWarmTargets = 8;
// A destination pool that carried an answer less than this long ago is warm.
inline constexpr corvane::SteadyClock::duration kWarmDestinationFor = std::chrono::seconds(480);
inline constexpr std::size_t kMaxWarmDestinations = 32;
// The first-byte deadline when the caller gives none (or zero).
inline constexpr corvane::SteadyClock::duration kDefaultFirstByteDeadline = std::chrono::seconds(30);
// The second connect beside a slow one, when the caller asks for no hedge.
inline constexpr corvane::SteadyClock::duration kSecondConnectDelay = std::chrono::seconds(8);
// The bound of every mailbox exchange, the shared-sending warm-up included.
inline constexpr corvane::SteadyClock::duration kMailboxExchangeBudget = std::chrono::seconds(180);

// The tables kept for one connected client, shared by every handle of it and
// gone with the last one, and with them the connected client itself: that is
// when the client is let go and cut off the network. The operations below are
// the tables' only writers; each table is used under its own mutex.
struct ClientTables {
  explicit ClientTables(corvane::network::ConnectedClient connected_client)
      : owner(std::move(connected_client)), connected(owner.tor_client) {}

  // The client of a domain's pool, if the pool exists.
  std::shared_ptr<TorClient> pool_client(const CircuitDomain& domain) const;
  std::size_t warm_target_count() const;

  struct Warmth {
    std::weak_ptr<TorClient> client;
    corvane::SteadyClock::time_point at;
  };

  // Declared first, so that it goes last, after the streams and pools.
  corvane::network::ConnectedClient owner;
  // The connected client every pool is cloned from.
  const std::shared_ptr<TorClient> connected;

  mutable std::mutex pools_mutex;
  std::vector<std::pair<CircuitDomain, std::shared_ptr<TorClient>>> pools;
  std::mutex last_use_mutex;
  std::vector<std::pair<CircuitDomain, corvane::SteadyClock::time_point>> last_use;
  mutable std::mutex warm_targets_mutex;
  std::set<std::pair<std::string, std::uint16_t>> warm_targets;
  std::mutex warm_destinations_mutex;
  std::map<std::tuple<TorClientId, std::string, std::uint16_t>, Warmth> warm_destinations;

  KeptAliveTable kept_alive;
  ServerVersionMap versions;
};

// A Tor client with the tables of its connected client and the domain it
// serves. Copying only adds references; when the last handle of a connected
// client is dropped, the client is let go (see ClientTables).
struct ClientHandle {
  std::shared_ptr<TorClient> client;
  std::shared_ptr<ClientTables> tables;
  CircuitDomain domain;
};

// The handle the client slot holds for a freshly connected client: new,
// empty tables, which keep the client.
[[nodiscard]] ClientHandle make_connected_handle(corvane::network::ConnectedClient connected);

// The handle of `domain`'s pool, created on first use. Keyed pools idle for
// 600 s, and those beyond the most recent 8 phrase and 6 destination pools,
// leave on the way, with their parked streams.
[[nodiscard]] ClientHandle pool_for_domain(const ClientHandle& connected, const CircuitDomain& domain);

// A fresh isolated client for the pool; stored as the domain's pool unless
// another request has already replaced `failed`.
std::shared_ptr<TorClient> replace_pool_after_failure(const ClientHandle& pool, const std::shared_ptr<TorClient>& failed);

// Stores `fresh` as the domain's pool when the pool still holds `old`;
// `reason` names the winner in the log line.
void replace_pool_with(const ClientHandle& pool, const std::shared_ptr<TorClient>& old,
                       std::shared_ptr<TorClient> fresh, std::string_view reason);

void purge_parked_streams(ClientTables& tables, TorClientId client);

// Remembers (host, port) for the mailbox and shared-sending domains, at most 8
// targets; the first mailbox request to a target starts the warm-up of the
// shared-sending pool for it on `ex`, when given.
void note_warm_target(const ClientHandle& handle, std::string_view host, std::uint16_t port,
                      std::optional<asio::any_io_executor> ex);

// A PING on the shared-sending pool, so the first DROP that must not wait
// finds a circuit; the outcome is only logged.
asio::awaitable<void> warm_shared_sending_pool(ClientHandle shared, std::string host, std::uint16_t port);

struct KeptAliveOutcome {
  NetResult<std::vector<corvane::Bytes>> answers = std::vector<corvane::Bytes>{};
  // `v` of the last answer, when it carried one.
  std::optional<std::uint32_t> v;
  // The request started on a parked stream.
  bool kept = false;
  // The stream came from the second connect.
  bool from_second_connect = false;
};

// Sends `requests` on a parked stream of (main, host, port) when
// `keep_alive` allows and one is idle, else on a new stream (with a second
// connect on `second` after `second_delay`, when given). A parked stream that
// was gone before the server could take the requests (it ended or was reset
// before any answer byte, or the first write failed) gets one retry on a new
// stream; any other failure on it is the outcome, so nothing goes out twice.
// With `keep_alive` and a `ka_ms` in the last answer the stream is parked
// again.
[[nodiscard]] asio::awaitable<KeptAliveOutcome> kept_alive_request(corvane::SteadyClock::duration first_byte_deadline,
                                                     std::string host, std::uint16_t port, FirstByteFlag answer_started,
                                                     bool keep_alive, std::shared_ptr<TorClient> main,
                                                     std::shared_ptr<TorClient> second,
                                                     std::optional<corvane::SteadyClock::duration> second_delay,
                                                     std::shared_ptr<ClientTables> tables,
                                                     std::vector<corvane::Bytes> requests);

// The exchange behind the transport's mailbox operations; the arguments after
// the first two are those of `MailboxExchangeOptions`. Answers one answer per
// request in order. A failure replaces the pool; a fresh circuit that won
// replaces it too. No bound of its own beyond the stream deadlines: the
// caller bounds the whole.
[[nodiscard]] asio::awaitable<NetResult<std::vector<corvane::Bytes>>> mailbox_request_hedged(
    std::optional<corvane::SteadyClock::duration> first_byte_deadline,
    std::optional<corvane::SteadyClock::duration> hedge_delay, bool keep_alive, ClientHandle pool, std::string host,
    std::vector<corvane::Bytes> requests, std::uint16_t port, bool urgent);

}  // namespace qen::engine
