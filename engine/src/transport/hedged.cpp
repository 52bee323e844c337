/*
 * Carries a mailbox request through slow or dead circuits by giving it a second chance on an
 * isolated client. Depending on the case that is a second connect, where the requests still travel
 * on one stream, or a hedged copy of the whole request sent later. The client that wins takes over
 * the pool, and the old client's parked streams are purged; a failure replaces the client as well.
 * Recent successes are remembered as warm destinations, which decides whether an urgent request
 * needs its second connect at once.
 */
#include "qen/engine/transport/circuit_pools.hpp"

#include "cancel_on_exit.hpp"
#include "transport_log.hpp"

#include "qen/engine/transport/error_text.hpp"

#include "corvane/async.hpp"
#include "corvane/random.hpp"

#include <asio/this_coro.hpp>

#include <array>

namespace qen::engine {

using corvane::Bytes;
using corvane::SteadyClock;

namespace {

using WarmKey = std::tuple<TorClientId, std::string, std::uint16_t>;

// Warmth belongs to a client as much as to a host: a replaced client has another id and starts
// cold. An entry whose client is gone doesn't count, however recent.
bool destination_is_warm(ClientTables& t, const std::shared_ptr<TorClient>& main, const std::string& host,
                         std::uint16_t port) {
  std::lock_guard lock(t.warm_destinations_mutex);
  auto it = t.warm_destinations.find(WarmKey{main->id(), host, port});
  if (it == t.warm_destinations.end()) return false;
  return !it->second.client.expired() && SteadyClock::now() - it->second.at < kWarmDestinationFor;
}

// Stale entries go first, and only if the table is still full does the oldest make room. Entries
// don't keep their client alive.
void record_warmth(ClientTables& t, const std::shared_ptr<TorClient>& winner, const std::string& host,
                   std::uint16_t port) {
  std::lock_guard lock(t.warm_destinations_mutex);
  auto& warm = t.warm_destinations;
  const auto now = SteadyClock::now();
  std::erase_if(warm, [&](const auto& e) { return e.second.client.expired() || now - e.second.at >= kWarmDestinationFor; });
  if (warm.size() >= kMaxWarmDestinations) {
    auto oldest = std::min_element(warm.begin(), warm.end(),
                                   [](const auto& a, const auto& b) { return a.second.at < b.second.at; });
    warm.erase(oldest);
  }
  warm[WarmKey{winner->id(), host, port}] = ClientTables::Warmth{winner, now};
}

// The main request and its hedged copy, each a task of its own; the one that
// succeeds first wins.
struct HedgeRace {
  std::mutex mutex;
  std::optional<KeptAliveOutcome> main;
  std::optional<KeptAliveOutcome> hedge;
  corvane::Notify settled;
};

struct RaceArgs {
  SteadyClock::duration first_byte_deadline;
  std::string host;
  std::uint16_t port;
  FirstByteFlag answer_started;
  bool keep_alive;
  std::shared_ptr<TorClient> client;
  std::shared_ptr<ClientTables> tables;
  std::vector<Bytes> requests;
};

asio::awaitable<void> run_racer(std::shared_ptr<HedgeRace> race, bool hedge, RaceArgs a) {
  // No second client is passed: the hedged copy is itself the fallback, so a racer makes do with
  // one.
  KeptAliveOutcome outcome = co_await kept_alive_request(a.first_byte_deadline, std::move(a.host), a.port,
                                                         std::move(a.answer_started), a.keep_alive,
                                                         std::move(a.client), nullptr, std::nullopt,
                                                         std::move(a.tables), std::move(a.requests));
  {
    // The result is stored before the notification, so the waiter finds it when it wakes.
    std::lock_guard lock(race->mutex);
    (hedge ? race->hedge : race->main).emplace(std::move(outcome));
  }
  race->settled.notify_one();
}

bool succeeded(const std::optional<KeptAliveOutcome>& o) { return o && o->answers.has_value(); }

// If the random source fails, this is false and the main request is looked at first.
bool coin() {
  std::array<std::uint8_t, 1> b{};
  return corvane::thread_random().fill(b).has_value() && (b[0] & 1) != 0;
}

struct Winner {
  KeptAliveOutcome outcome;
  bool hedge = false;
};

// Starts the main request, adds a copy at hedge_at if no answer has begun, and returns the first
// success. If neither succeeds, the main request's error is the one reported.
asio::awaitable<Winner> race_with_hedge(RaceArgs main_args, std::shared_ptr<TorClient> hedge_client,
                                        SteadyClock::time_point hedge_at, const CircuitDomain& domain) {
  auto race = std::make_shared<HedgeRace>();
  const auto ex = co_await asio::this_coro::executor;
  RaceArgs hedge_args = main_args;
  hedge_args.client = std::move(hedge_client);
  // The copy needs its own flag; with a shared one, its first byte would look like the main
  // request's. The main flag is kept aside below because its arguments are moved into the task.
  hedge_args.answer_started = std::make_shared<std::atomic<bool>>(false);
  const FirstByteFlag main_started = main_args.answer_started;

  // Leaving by any path cancels both tasks, so the loser doesn't run on after the winner is
  // returned.
  CancelOnExit running;
  running.tasks.push_back(corvane::spawn(ex, run_racer(race, false, std::move(main_args))));
  bool hedging = false;
  bool hedge_declined = false;
  for (;;) {
    {
      std::lock_guard lock(race->mutex);
      // Both may have answered since the last look: neither is favoured.
      const bool hedge_first = coin();
      if (hedge_first && succeeded(race->hedge)) co_return Winner{std::move(*race->hedge), true};
      if (succeeded(race->main)) co_return Winner{std::move(*race->main), false};
      if (succeeded(race->hedge)) co_return Winner{std::move(*race->hedge), true};
      // Here the main request has failed. With no copy in flight, that ends the race at once, even
      // before hedge_at; with one still running, the loop waits for it. A failed copy alone never
      // ends the race.
      if (race->main && (!hedging || race->hedge)) co_return Winner{std::move(*race->main), false};
    }
    if (!hedging && !hedge_declined && SteadyClock::now() >= hedge_at) {
      if (main_started->load()) {
        // The answer is on its way; a copy would only add load.
        hedge_declined = true;
      } else {
        transport_log().info("tor: no answer yet \u2014 sending a hedged copy on a fresh circuit (domain={})",
                             domain.log_name());
        running.tasks.push_back(corvane::spawn(ex, run_racer(race, true, std::move(hedge_args))));
        hedging = true;
      }
      continue;
    }
    // Nothing is left to start, so only a finished racer matters and no deadline is set.
    if (hedging || hedge_declined) {
      co_await race->settled.notified();
      continue;
    }
    auto wait = race->settled.notified();
    auto woke = co_await corvane::with_deadline(std::move(wait), hedge_at);
    (void)woke;  // either way the top of the loop looks again
  }
}

}  // namespace

// Runs one exchange and then updates the pool by its outcome. Either second_delay or hedge is set,
// never both, so a request has at most one extra client.
asio::awaitable<NetResult<std::vector<Bytes>>> mailbox_request_hedged(std::optional<SteadyClock::duration> first_byte_deadline,
                                                                      std::optional<SteadyClock::duration> hedge_delay,
                                                                      bool keep_alive, ClientHandle pool, std::string host,
                                                                      std::vector<Bytes> requests, std::uint16_t port,
                                                                      bool urgent) {
  const auto start = SteadyClock::now();
  const std::shared_ptr<TorClient> main = pool.client;
  ClientTables& tables = *pool.tables;
  const auto domain = pool.domain.log_name();

  std::optional<SteadyClock::duration> second_delay;
  std::optional<SteadyClock::duration> hedge;
  // An urgent request to a cold destination opens two connects at once, and this takes precedence
  // over a requested hedge delay. Otherwise no hedge delay means a later second connect, and a
  // given one means a hedged copy.
  if (urgent && pool.domain.kind == CircuitDomain::Kind::Destination && !destination_is_warm(tables, main, host, port)) {
    second_delay = SteadyClock::duration::zero();
    transport_log().info("tor: call signal on a cold destination pool \u2014 second rendezvous at once (domain={})",
                         domain);
  } else if (!hedge_delay) {
    second_delay = kSecondConnectDelay;
  } else {
    hedge = *hedge_delay;
  }
  // A missing, zero or negative deadline falls back to the default.
  const SteadyClock::duration first_byte =
      first_byte_deadline && *first_byte_deadline > SteadyClock::duration::zero() ? *first_byte_deadline
                                                                                 : kDefaultFirstByteDeadline;
  std::shared_ptr<TorClient> second = second_delay ? main->isolated_clone() : nullptr;
  std::shared_ptr<TorClient> hedge_client = hedge ? main->isolated_clone() : nullptr;
  auto answer_started = std::make_shared<std::atomic<bool>>(false);

  Winner won;
  if (!hedge) {
    won.outcome = co_await kept_alive_request(first_byte, host, port, answer_started, keep_alive, main, second,
                                              second_delay, pool.tables, std::move(requests));
  } else {
    RaceArgs args{first_byte, host, port, answer_started, keep_alive, main, pool.tables, std::move(requests)};
    // The delay counts from the start of this call, not from when the race begins.
    won = co_await race_with_hedge(std::move(args), hedge_client, start + *hedge, pool.domain);
  }
  const double took = seconds_of(SteadyClock::now() - start);

  if (!won.outcome.answers) {
    const NetError& error = won.outcome.answers.error();
    transport_log().warn("tor: mailbox request failed after {:.1f} s (domain={}): {}", took, domain,
                         scrub_onion_addresses(error.text()));
    // The next request should not land on the circuits that just failed. The swap does nothing if
    // another request has already replaced this client.
    replace_pool_after_failure(pool, main);
    purge_parked_streams(tables, main->id());
    co_return std::unexpected(error);
  }

  const bool second_won = !won.hedge && won.outcome.from_second_connect && second;
  const std::shared_ptr<TorClient>& winner = won.hedge ? hedge_client : second_won ? second : main;
  // Recorded for the winner, not for the main client, since the winner is what the pool is about
  // to hold.
  record_warmth(tables, winner, host, port);
  if (won.hedge) {
    replace_pool_with(pool, main, hedge_client, "the hedged copy's");
    purge_parked_streams(tables, main->id());
    transport_log().info("tor: the hedged copy answered first after {:.1f} s (domain={})", took, domain);
  } else if (second_won) {
    replace_pool_with(pool, main, second, "a second connect's");
    purge_parked_streams(tables, main->id());
    transport_log().info("tor: the second connect carried the request, answered after {:.1f} s (domain={})", took,
                         domain);
  }
  transport_log().debug("tor: mailbox answer after {:.1f} s on a {} stream (domain={})", took,
                        won.outcome.kept ? "kept" : "new", domain);
  // An answer that names no version counts as version 1.
  tables.versions.record(host, port, won.outcome.v.value_or(1));
  co_return std::move(*won.outcome.answers);
}

// Sends a ping through the pool so that its circuits are built before a real request needs them.
// The result is only logged, and the stream is not kept.
asio::awaitable<void> warm_shared_sending_pool(ClientHandle shared, std::string host, std::uint16_t port) {
  const auto start = SteadyClock::now();
  const std::string_view ping = R"({"type":"PING"})";
  std::vector<Bytes> requests{Bytes(ping.begin(), ping.end())};
  auto exchange = mailbox_request_hedged(std::nullopt, std::nullopt, false, std::move(shared), std::move(host),
                                         std::move(requests), port, false);
  auto answered = co_await corvane::with_timeout(std::move(exchange), kMailboxExchangeBudget);
  // The outer value tells whether the time limit held, the inner one whether the exchange
  // succeeded; both are needed.
  const bool ok = answered && answered->has_value();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count();
  transport_log().info("tor: shared sending pool warmed beside the mailbox pool: {} after {} ms",
                       ok ? "answered" : "no answer", ms);
}

}  // namespace qen::engine
