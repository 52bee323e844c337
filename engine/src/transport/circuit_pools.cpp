/*
 * Keeps one Tor client per circuit domain and runs requests on that client's streams. A request
 * takes a parked stream if one is waiting, else opens a new one, and may park it again when the
 * server offers to keep it alive. Parked streams are filed under the client's id, so swapping or
 * dropping a client goes together with purging its streams. The tables are shared by all handles
 * made from one connection, with a mutex for each table; where the pool and last-use locks are
 * both needed, the pool lock comes first.
 */
#include "qen/engine/transport/circuit_pools.hpp"

#include "transport_log.hpp"

#include "qen/engine/transport/answer_meta.hpp"

#include "corvane/async.hpp"

#include <algorithm>

namespace qen::engine {

using corvane::Bytes;
using corvane::SteadyClock;

namespace {

// Pools of these kinds live as long as their client.
bool expires(const CircuitDomain& domain) { return domain.keyed(); }

// Whether requests that failed on a parked stream may go out once more on a
// fresh one: only when the server cannot have taken them. That is so when
// the stream was gone before any byte of an answer came (its end, or a reset
// with nothing of a record pending), or when writing the first request
// failed. A stream that stays silent, or breaks once an answer has begun,
// even inside a record not yet whole, may carry a request the server took: a
// second send could deliver it twice.
bool parked_stream_was_gone(const StreamFailure& failure) {
  using K = NetError::Kind;
  if (!failure.answers.empty() || failure.answer_started) return false;
  const NetError& e = failure.error;
  // A failed write allows a resend only if no request got through whole: when the first of two was
  // written and the second failed, the server may have acted on the first.
  if (failure.write_failed) return failure.requests_written == 0 && e.kind() == K::Stream;
  return e.kind() == K::ClosedBeforeAnswer ||
         (e.kind() == K::Stream && e.io_kind() == corvane::network::IoError::Kind::Reset);
}

}  // namespace

std::shared_ptr<TorClient> ClientTables::pool_client(const CircuitDomain& domain) const {
  std::lock_guard lock(pools_mutex);
  for (const auto& [d, client] : pools)
    if (d == domain) return client;
  return nullptr;
}

std::size_t ClientTables::warm_target_count() const {
  std::lock_guard lock(warm_targets_mutex);
  return warm_targets.size();
}

// The handle and the tables share ownership of the connected client, so copies of the handle keep
// both alive.
ClientHandle make_connected_handle(corvane::network::ConnectedClient connected) {
  auto tables = std::make_shared<ClientTables>(std::move(connected));
  std::shared_ptr<TorClient> client = tables->connected;
  return ClientHandle{std::move(client), std::move(tables), CircuitDomain::mailbox()};
}

// Finds or creates the client for a domain, and on the way drops keyed pools that are idle or over
// the limits. Calling it is what marks a keyed pool as used.
ClientHandle pool_for_domain(const ClientHandle& connected, const CircuitDomain& domain) {
  ClientTables& t = *connected.tables;
  // Let go (and their streams closed) once no lock is held.
  std::vector<std::shared_ptr<TorClient>> removed;
  std::shared_ptr<TorClient> client;
  {
    // Held from the lookup through the insertion, so two callers asking for the same new domain
    // can't each create a client.
    std::lock_guard pools_lock(t.pools_mutex);
    {
      std::lock_guard uses_lock(t.last_use_mutex);
      const auto now = SteadyClock::now();
      auto& uses = t.last_use;
      if (expires(domain)) {
        auto it = std::find_if(uses.begin(), uses.end(), [&](const auto& e) { return e.first == domain; });
        if (it == uses.end()) {
          uses.emplace_back(domain, now);
        } else {
          it->second = now;
        }
      }
      std::erase_if(uses, [&](const auto& e) { return now - e.second >= kKeyedPoolIdle; });
      // Newest first, so the limits below cut the longest unused. On a tie the requested domain
      // goes ahead, which keeps it from being dropped by the call that asks for it.
      std::stable_sort(uses.begin(), uses.end(), [&](const auto& a, const auto& b) {
        if (a.second != b.second) return a.second > b.second;
        return a.first == domain && !(b.first == domain);
      });
      std::size_t phrases = 0;
      std::size_t destinations = 0;
      // Phrase pools and the other keyed pools are counted apart, so many of one sort can't push
      // out the other. Counting runs from the front of the sorted list: with a limit of 3, the
      // fourth newest and later ones go.
      std::erase_if(uses, [&](const auto& e) {
        if (e.first.kind == CircuitDomain::Kind::Phrase) return ++phrases > kMaxPhrasePools;
        return ++destinations > kMaxDestinationPools;
      });
      // A keyed pool lives only as long as its entry in the use list; the others are passed over.
      std::erase_if(t.pools, [&](auto& p) {
        if (!expires(p.first)) return false;
        const bool used = std::any_of(uses.begin(), uses.end(), [&](const auto& e) { return e.first == p.first; });
        if (!used) removed.push_back(std::move(p.second));
        return !used;
      });
    }
    for (const auto& [d, c] : t.pools)
      if (d == domain) client = c;
    if (!client) {
      client = t.connected->isolated_clone();
      t.pools.emplace_back(domain, client);
      transport_log().info("tor: created isolated circuit pool for domain={}", domain.log_name());
    }
  }
  for (const auto& gone : removed) purge_parked_streams(t, gone->id());
  return ClientHandle{std::move(client), connected.tables, domain};
}

namespace {

// Stores `fresh` for the pool's domain when the registry still holds `old`.
bool compare_and_store(const ClientHandle& pool, const std::shared_ptr<TorClient>& old,
                       std::shared_ptr<TorClient> fresh) {
  std::lock_guard lock(pool.tables->pools_mutex);
  for (auto& [d, c] : pool.tables->pools) {
    if (!(d == pool.domain)) continue;
    if (c != old) return false;
    c = std::move(fresh);
    return true;
  }
  return false;
}

}  // namespace

// Returns the fresh client even when another caller had already replaced the failed one; in that
// case it belongs to no pool.
std::shared_ptr<TorClient> replace_pool_after_failure(const ClientHandle& pool, const std::shared_ptr<TorClient>& failed) {
  auto fresh = failed->isolated_clone();
  if (compare_and_store(pool, failed, fresh)) {
    transport_log().info("tor: replaced the circuit pool for domain={} after a failed request", pool.domain.log_name());
  }
  return fresh;
}

void replace_pool_with(const ClientHandle& pool, const std::shared_ptr<TorClient>& old,
                       std::shared_ptr<TorClient> fresh, std::string_view reason) {
  if (compare_and_store(pool, old, std::move(fresh))) {
    transport_log().info("tor: replaced the circuit pool for domain={} with {}", pool.domain.log_name(), reason);
  }
}

void purge_parked_streams(ClientTables& tables, TorClientId client) { tables.kept_alive.purge_client(client); }

// Remembers a destination and, the first time the mailbox pool reports it, warms the shared
// sending pool for it too. A target already known, or one beyond the limit, does nothing.
void note_warm_target(const ClientHandle& handle, std::string_view host, std::uint16_t port,
                      std::optional<asio::any_io_executor> ex) {
  const auto kind = handle.domain.kind;
  if (kind != CircuitDomain::Kind::Mailbox && kind != CircuitDomain::Kind::SharedSending) return;
  {
    std::lock_guard lock(handle.tables->warm_targets_mutex);
    auto& targets = handle.tables->warm_targets;
    std::pair<std::string, std::uint16_t> target{std::string(host), port};
    if (targets.contains(target) || targets.size() >= kMaxWarmTargets) return;
    targets.insert(std::move(target));
  }
  // The lock on the targets is released by now, so it is never held while pool_for_domain takes
  // its own. Use by the shared sending pool is only recorded, as that pool has no need of a
  // warm-up.
  if (kind != CircuitDomain::Kind::Mailbox || !ex) return;
  ClientHandle connected{handle.tables->connected, handle.tables, CircuitDomain::mailbox()};
  ClientHandle shared = pool_for_domain(connected, CircuitDomain::shared_sending());
  corvane::spawn(*ex, warm_shared_sending_pool(std::move(shared), std::string(host), port));
}

// Sends the requests on one stream and returns the answers or the error, along with how the stream
// was obtained. Arguments are taken by value because the coroutine may run as a task that outlives
// its caller's variables.
asio::awaitable<KeptAliveOutcome> kept_alive_request(SteadyClock::duration first_byte_deadline, std::string host,
                                                     std::uint16_t port, FirstByteFlag answer_started, bool keep_alive,
                                                     std::shared_ptr<TorClient> main, std::shared_ptr<TorClient> second,
                                                     std::optional<SteadyClock::duration> second_delay,
                                                     std::shared_ptr<ClientTables> tables, std::vector<Bytes> requests) {
  KeptAliveOutcome out;
  std::optional<ServerStream> stream;
  // Looked up by the main client's id, so a stream parked by another pool's client is not picked
  // up even for the same host.
  if (keep_alive) stream = tables->kept_alive.take(KeptAliveKey{main->id(), host, port});
  out.kept = stream.has_value();

  auto open = [&]() -> asio::awaitable<bool> {
    auto opened = co_await open_stream_hedged(main, second, second_delay, host, port);
    if (!opened) {
      out.answers = std::unexpected(std::move(opened.error()));
      co_return false;
    }
    stream.emplace(std::move(opened->stream));
    out.from_second_connect = opened->from_second_connect;
    co_return true;
  };

  if (!stream && !co_await open()) co_return out;
  // A parked stream may need the requests a second time.
  std::vector<Bytes> sent = out.kept ? requests : std::move(requests);
  auto result = co_await stream_request(first_byte_deadline, *stream, std::move(sent), answer_started);
  // At most one resend, and on a new stream, so a server that keeps closing connections can't
  // cause a loop.
  if (!result && out.kept && parked_stream_was_gone(result.error())) {
    transport_log().debug("tor: kept-alive stream was closed by the server; sending on a fresh one");
    stream.reset();
    if (!co_await open()) co_return out;
    result = co_await stream_request(first_byte_deadline, *stream, std::move(requests), answer_started);
  }
  if (!result) {
    out.answers = std::unexpected(std::move(result.error().error));
    co_return out;
  }

  if (!result->empty()) {
    // The last answer of the batch decides the version and whether the stream may be kept.
    const AnswerMeta meta = read_answer_meta(result->back());
    out.v = meta.v;
    if (keep_alive && meta.ka_ms.value_or(0) > 0) {
      const auto window = kept_alive_window(*meta.ka_ms);
      if (window > SteadyClock::duration::zero()) {
        // The stream belongs to the client that opened it. When the second connect won,
        // mailbox_request_hedged puts that client in the pool, and later requests look under its
        // id.
        const TorClientId owner = out.from_second_connect && second ? second->id() : main->id();
        park_kept_alive_stream(tables->kept_alive, KeptAliveKey{owner, host, port}, std::move(*stream), window, nullptr);
      }
    }
  }
  out.answers = std::move(*result);
  co_return out;
}

}  // namespace qen::engine
