// The request transport against the server double: the client slot, the
// retry and budget rules of the general requests (the clock stepped by the
// test, the wall clock fixed), circuit pools per domain, the hedged mailbox
// exchange and the reuse of kept-alive streams.
#include "fault_relay.hpp"
#include "stream_test_support.hpp"

#include "qen/engine/transport/tor_transport.hpp"

#include "corvane/clock.hpp"
#include "corvane/log.hpp"

#include <algorithm>

namespace qen::testing {
namespace {

using engine::CircuitDomain;
using engine::MailboxExchangeOptions;
using engine::TorTransport;

// The cast is unchecked, so pass only a client that really is a LoopbackTorClient; any other type
// would be undefined behaviour. The tests need the derived type for its connect delay, its connect
// failure and its count of opened streams.
std::shared_ptr<LoopbackTorClient> loopback(const std::shared_ptr<corvane::network::TorClient>& c) {
  return std::static_pointer_cast<LoopbackTorClient>(c);
}

// Moves the clock in small steps until `condition` holds: for a wait the test
// cannot see begin, such as a backoff that starts right after a log line.
void step_until(corvane::ScopedSteadyStepping& clock, const std::function<bool()>& condition) {
  // The condition is tested before each step, so one that already holds moves nothing. After
  // 20,000 steps (5,000 s of stepped time, at least 40 s of real time) the loop gives up without a
  // word, and the expectations that follow have to notice it.
  for (int i = 0; i < 20'000 && !condition(); ++i) {
    clock.advance(250ms);
    std::this_thread::sleep_for(2ms);
  }
}

// The stepped steady clock is the real one plus the test's steps, so a loaded
// machine adds real time to a logged duration: a line matches when all but its
// seconds are the same and the seconds are at most half a second over.
bool contains_with_elapsed(const corvane::log::ScopedCapture& log, std::string_view expected) {
  // Splits the expected line around its number: "... answered first after 5.0 s (domain=mailbox)"
  // gives a head that ends in "after ", the number 5.0 and the tail " s (domain=mailbox)". A line
  // without " after " is simply looked up as it stands.
  const auto at = expected.find(" after ");
  if (at == std::string_view::npos) return log.contains(expected);
  const auto number_at = at + 7;
  // An expected text with " after " must go on with a number and " s": without the unit the substr
  // for the tail would throw.
  const auto unit_at = expected.find(" s", number_at);
  const std::string_view head = expected.substr(0, number_at);
  const std::string_view tail = expected.substr(unit_at);
  const double want = std::stod(std::string(expected.substr(number_at, unit_at - number_at)));
  for (const std::string& line : log.lines()) {
    // The head may begin anywhere in the logged line, so whatever the log writes in front of the
    // message does not matter.
    const auto h = line.find(head);
    if (h == std::string::npos) continue;
    const auto n = h + head.size();
    const auto t = line.find(tail, n);
    // The tail has to reach the end of the line; a line that goes on after it is another message.
    if (t == std::string::npos || line.compare(t, std::string::npos, tail) != 0) continue;
    const std::string seconds = line.substr(n, t - n);
    // Keeps words and signs away from std::stod, which throws on text that is no number.
    if (seconds.empty() || seconds.find_first_not_of("0123456789.") != std::string::npos) continue;
    const double got = std::stod(seconds);
    // Only lateness is forgiven: for 5.0 the values 5.0 to 5.4 match, while 4.9 and 5.5 do not, so
    // an outcome that came too early still fails the test.
    if (got >= want && got < want + 0.5) return true;
  }
  return false;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  return all;
}

// Counts lines, not occurrences. The lines are taken into a local first, so both iterators belong
// to one snapshot even while other threads go on logging.
std::size_t lines_with(const corvane::log::ScopedCapture& log, std::string_view text) {
  const auto lines = log.lines();
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

// Each test starts with its own server double and a transport whose client slot is empty. A test
// that needs the slot filled calls connect() first; pool_of() then gives access to the client
// behind a domain, to slow it down, make it fail or count its streams.
class TransportTest : public StreamTest {
 protected:
  void SetUp() override {
    ServerDoubleOptions options;
    // Mailbox answers name the request they answer, so order shows.
    options.answer = [](std::uint16_t port, corvane::ByteView request) {
      // Quotes of the request become apostrophes, so the answer stays JSON.
      std::string echoed(request.begin(), request.end());
      // Without this a request such as {"type":"PING"} would end the "re" string early; it comes
      // back as {'type':'PING'} instead.
      std::replace(echoed.begin(), echoed.end(), '"', '\'');
      std::string body = R"({"ok":true,"re":")" + echoed + "\"";
      // Only the mailbox port reports a version and a keep-alive time. That is why the tests see
      // server version 3 after a mailbox answer, and why the answers of the update port are just
      // "ok" and "re".
      if (port == engine::kMailboxPort) body += R"(,"v":3,"ka_ms":60000)";
      body += "}";
      return corvane::Bytes(body.begin(), body.end());
    };
    start_double(std::move(options));
    transport = std::make_unique<TorTransport>(host(), "/nonexistent/tor");
  }

  // A failed ASSERT leaves only this helper, not the test that called it; the test runs on with an
  // empty slot.
  void connect() { ASSERT_TRUE(transport->install_client(connected_client(client))); }

  // Asking is not free of effects: the first lookup of a domain creates its pool, and a lookup can
  // also drop idle pools. The check is an EXPECT because gtest's ASSERT cannot be used in a
  // function that returns a value.
  std::shared_ptr<LoopbackTorClient> pool_of(const CircuitDomain& domain) {
    auto handle = transport->client_for_domain(domain);
    EXPECT_TRUE(handle);
    return loopback(handle->client);
  }

  std::unique_ptr<TorTransport> transport;
  // Sub-second part 0: every backoff is 75 % of its doubled base.
  corvane::ManualClock wall{1'700'000'000'000};
  // Declared after `wall` and therefore destroyed before it, so the override ends while its clock
  // still exists.
  corvane::ScopedClockOverride wall_override{wall};
};

TEST_F(TransportTest, EmptySlotFailsEveryRequestAtOnceAndLateSettingAsideSparesRunningRequests) {
  const std::string not_connected = "not connected to Tor";
  EXPECT_FALSE(transport->has_client());
  EXPECT_EQ(run(transport->send_request(CircuitDomain::other(), engine::kUploadGrantPort, bytes("g"), 3)).error().text(),
            not_connected);
  EXPECT_EQ(run(transport->send_http_request(CircuitDomain::signaling(), engine::kMeetingPort, bytes("GET"), 0))
                .error()
                .kind(),
            engine::TransportError::Kind::NotConnected);
  EXPECT_EQ(run(transport->exchange_mailbox(CircuitDomain::mailbox(), engine::kMailboxPort, bytes("p"), {})).error().text(),
            not_connected);
  // Even an empty batch needs a client.
  EXPECT_EQ(run(transport->exchange_mailbox_batch(CircuitDomain::mailbox(), engine::kMailboxPort, {}, 5000ms))
                .error()
                .text(),
            not_connected);
  EXPECT_EQ(transport->server_version(engine::kMailboxPort), 0u);
  // The refusals above came from the empty slot alone: no stream was even tried.
  EXPECT_EQ(net->opens_tried(), 0u);

  connect();
  EXPECT_TRUE(transport->has_client());
  auto none = run(transport->exchange_mailbox_batch(CircuitDomain::mailbox(), engine::kMailboxPort, {}, 5000ms));
  ASSERT_TRUE(none);
  // With a client in place an empty batch succeeds with an empty list. Nothing was answered, so
  // the server version below is still unknown, which reads as 0.
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(transport->server_version(engine::kMailboxPort), 0u);

  // A request that holds its client finishes after the slot was emptied.
  server->faults().first_byte_delay_ms = 5000;
  auto late = run_scripted(
      transport->exchange_mailbox(CircuitDomain::mailbox(), engine::kMailboxPort, bytes("late"), {}),
      [&](corvane::ScopedSteadyStepping& clock, const std::atomic<bool>&) {
        // The answer being held proves that the request already has its client and has reached the
        // server. Emptying the slot any earlier could turn this into one more "not connected"
        // failure. The 6 s step then takes the clock past the 5 s delay.
        await_that([&] { return server->answers_held() >= 1; });
        transport->set_aside_tor_client();
        clock.advance(6s);
      });
  ASSERT_TRUE(late) << late.error().text();
  EXPECT_EQ(text(*late), R"({"ok":true,"re":"late","v":3,"ka_ms":60000})");
  EXPECT_FALSE(transport->has_client());
  EXPECT_EQ(run(transport->send_request(CircuitDomain::update(), engine::kUpdatePort, bytes("u"), 1)).error().text(),
            not_connected);
  // The late answer carried version 3, yet nothing of it is left here: without a client the
  // version is 0 again.
  EXPECT_EQ(transport->server_version(engine::kMailboxPort), 0u);
}

TEST_F(TransportTest, InstallingAClientTheSettingsNoLongerWantLeavesTheSlotAsItWas) {
  // The second argument is asked whether the client is still wanted. A false makes the install
  // report failure and leave the slot empty; the same call with true fills it.
  EXPECT_FALSE(transport->install_client(connected_client(client), [] { return false; }));
  EXPECT_FALSE(transport->has_client());
  EXPECT_TRUE(transport->install_client(connected_client(client), [] { return true; }));
  EXPECT_TRUE(transport->has_client());
}

// Every attempt fails at once (the host has no route), so the clock moves only
// by the backoffs the script steps past.
TEST_F(TransportTest, RetriesAreCappedAndEachFailureGetsAFreshPool) {
  // One first attempt plus the retries, of which at most five count: 0 gives 1 attempt, 2 gives 3,
  // and 9 gives 6 rather than 10.
  struct Case {
    std::uint32_t retries;
    std::size_t attempts;
  };
  for (const Case c : {Case{0, 1}, Case{2, 3}, Case{9, 6}}) {
    SCOPED_TRACE(c.retries);
    corvane::log::ScopedCapture log;
    TorTransport elsewhere("unroutedaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaad.onion", "/nonexistent/tor");
    ASSERT_TRUE(elsewhere.install_client(connected_client(client)));
    // The network double counts across all cases, so each case looks at the difference from here.
    const std::size_t tried_before = net->opens_tried();
    auto failed = run_scripted(elsewhere.send_request(CircuitDomain::other(), engine::kUploadGrantPort, bytes("g"),
                                                      c.retries),
                               [&](corvane::ScopedSteadyStepping& clock, const std::atomic<bool>& done) {
                                 // Only the pauses between attempts need the clock: six attempts
                                 // have five of them, a single attempt has none and the script
                                 // returns at once.
                                 for (std::size_t k = 1; k < c.attempts; ++k) {
                                   // The k-th failure line says that attempt k is over and its
                                   // backoff is next, so the steps fall into the wait and not into
                                   // the attempt.
                                   await_that([&] { return lines_with(log, "tor: send attempt") >= k; });
                                   // A further open means that attempt k + 1 has begun. `done`
                                   // ends the stepping early when the request finishes with fewer
                                   // attempts than expected.
                                   step_until(clock, [&] { return net->opens_tried() > tried_before + k || done; });
                                 }
                               });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(),
              "connect: Unable to reach onion service: no introduction point answered for [onion]:9157");
    EXPECT_EQ(net->opens_tried() - tried_before, c.attempts);
    // The clock may move by a step while an attempt runs: its duration is left open.
    const std::string last = "tor: send attempt " + std::to_string(c.attempts) + "/" + std::to_string(c.attempts) +
                             " failed after ";
    // The reason holds neither the attempt number nor the duration, so the same text matches the
    // line of every attempt and can be counted. The host appears as [onion], not by its address.
    const std::string reason = " s (domain=other, retryable=true): Network error: connect: Unable to reach onion "
                               "service: no introduction point answered for [onion]:9157";
    EXPECT_TRUE(log.contains(last)) << last;
    EXPECT_EQ(lines_with(log, reason), c.attempts);
    // The last failure replaces the pool too, although no attempt follows: the next request of the
    // domain then starts on fresh circuits.
    EXPECT_EQ(lines_with(log, "tor: replaced the circuit pool for domain=other after a failed request"), c.attempts);
    // The retries ended at their cap and not for want of time, which would have logged this line.
    EXPECT_FALSE(log.contains("no further retry"));
  }
}

TEST_F(TransportTest, BudgetLeftDecidesWhetherAFailedAttemptIsRetried) {
  connect();
  struct Case {
    const char* name;
    std::chrono::seconds connect_delay;
    bool connect_fails;
    std::chrono::seconds advance;
    std::string error;
  };
  // Both cases allow one retry, so only the budget of 180 s can prevent it. Failing at 160 s
  // leaves 20 s. In the second case the connect needs 200 s, so at 181 s the request is cut off
  // before the connect can end.
  const std::vector<Case> cases = {
      // 20 s left is less than the backoff plus 30 s.
      {"fails after 160 s", 160s, true, 160s, "connect: circuit collapsed"},
      // Still running at 180 s: retryable, but nothing is left.
      {"runs past the budget", 200s, false, 181s, "total request timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    corvane::log::ScopedCapture log;
    // Looked up again for each case, because a failed request replaces the pool of its domain and
    // the settings below must go to the one now in use.
    auto pool = pool_of(CircuitDomain::update());
    pool->set_connect_delay(c.connect_delay);
    if (c.connect_fails) pool->set_connect_failure(corvane::network::TorClientError{"circuit collapsed", {}});
    const std::size_t tried_before = net->opens_tried();
    auto failed = run_scripted(transport->send_request(CircuitDomain::update(), engine::kUpdatePort, bytes("u"), 1),
                               [&](corvane::ScopedSteadyStepping& clock, const std::atomic<bool>&) {
                                 // The connect has to be waiting before the clock jumps; a wait
                                 // that began after the jump would count its delay from the later
                                 // time and not end.
                                 await_that([&] { return net->connects_waiting() == 1; });
                                 clock.advance(c.advance);
                               });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), c.error);
    EXPECT_EQ(net->opens_tried() - tried_before, 1u);
    // About 20 s and 0 s are left; the line names them and the domain.
    EXPECT_TRUE(log.contains("tor: no further retry \u2014 "));
    // The seconds are left out of the text, since real time adds to the stepped clock and shifts
    // them a little.
    EXPECT_TRUE(log.contains(" s of the request budget left (domain=update)"));
  }
}

TEST_F(TransportTest, UpdaterSucceedingOnItsSecondAttemptSaysSo) {
  connect();
  corvane::log::ScopedCapture log;
  auto failing = pool_of(CircuitDomain::update());
  // Only this pool's client is made to fail. The second attempt can succeed just because it runs
  // on the pool that replaced it.
  failing->set_connect_failure(corvane::network::TorClientError{"circuit collapsed", {}});
  const std::size_t tried_before = net->opens_tried();
  auto answer = run_scripted(transport->send_request(CircuitDomain::update(), engine::kUpdatePort, bytes("u"), 1),
                             [&](corvane::ScopedSteadyStepping& clock, const std::atomic<bool>&) {
                               // One retry makes two attempts, hence "1/2". Once this line is
                               // logged, the backoff is all that stands before the second attempt.
                               await_that([&] { return lines_with(log, "tor: send attempt 1/2 failed") == 1; });
                               // Stands still again once the second attempt opens its stream.
                               step_until(clock, [&] { return net->opens_tried() >= tried_before + 2; });
                             });
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(text(*answer), R"({"ok":true,"re":"u"})");
  EXPECT_TRUE(log.contains("tor: send succeeded on attempt 2/2 (domain=update)"));
  // The next request starts on the pool that worked.
  EXPECT_NE(pool_of(CircuitDomain::update()), failing);
}

TEST_F(TransportTest, DomainsKeepTheirOwnPoolsAndKeyedPoolsLeaveWhenIdleOrCrowdedOut) {
  connect();
  corvane::log::ScopedCapture log;
  corvane::ScopedSteadyStepping clock;
  const auto key = [](std::uint8_t b) {
    std::array<std::uint8_t, 32> k{};
    k.fill(b);
    return k;
  };
  auto mailbox = pool_of(CircuitDomain::mailbox());
  EXPECT_EQ(pool_of(CircuitDomain::mailbox()), mailbox);
  auto first = pool_of(CircuitDomain::destination(key(1)));
  EXPECT_EQ(pool_of(CircuitDomain::destination(key(1))), first);
  EXPECT_NE(pool_of(CircuitDomain::destination(key(2))), first);
  // The same key in another kind of domain is a pool of its own: a phrase never shares circuits
  // with a destination.
  EXPECT_NE(pool_of(CircuitDomain::phrase(key(1))), first);
  // Three lookups with two different keys made two pools; the repeated lookup of key 1 created
  // nothing. Destination domains are logged as "drop".
  EXPECT_EQ(lines_with(log, "tor: created isolated circuit pool for domain=drop"), 2u);
  EXPECT_NE(pool_of(CircuitDomain::shared_sending()), mailbox);

  // Seven destinations: the least recently used one goes.
  for (std::uint8_t b = 2; b <= 7; ++b) {
    // The seconds between the lookups give each pool its own time of last use. Keys 2 to 7 are all
    // used later than key 1, so when key 7 brings the seventh destination, the pool of key 1 is
    // the one to go.
    clock.advance(1s);
    pool_of(CircuitDomain::destination(key(b)));
  }
  // The tables are asked directly from here on, because pool_of() would create the missing pool
  // and hide that it had gone.
  auto tables = transport->client_for_domain(CircuitDomain::mailbox())->tables;
  EXPECT_EQ(tables->pool_client(CircuitDomain::destination(key(1))), nullptr);
  EXPECT_NE(tables->pool_client(CircuitDomain::destination(key(2))), nullptr);
  log.clear();
  // `first` still holds the old client, so the new one cannot sit at the same address and the
  // comparison is reliable.
  EXPECT_NE(pool_of(CircuitDomain::destination(key(1))), first);
  EXPECT_TRUE(log.contains("tor: created isolated circuit pool for domain=drop"));

  // An idle phrase pool leaves on the next lookup of any domain; unkeyed pools stay.
  clock.advance(600s);
  pool_of(CircuitDomain::other());
  EXPECT_EQ(tables->pool_client(CircuitDomain::phrase(key(1))), nullptr);
  EXPECT_EQ(pool_of(CircuitDomain::mailbox()), mailbox);
}

TEST_F(TransportTest, HedgedCopyOnAFreshCircuitWinsOverASlowMain) {
  connect();
  corvane::log::ScopedCapture log;
  auto slow = pool_of(CircuitDomain::mailbox());
  slow->set_connect_delay(25s);
  MailboxExchangeOptions options;
  options.hedge_delay = 5000ms;
  auto answer = run_scripted(transport->exchange_mailbox(CircuitDomain::mailbox(), engine::kMailboxPort, bytes("h"),
                                                         options),
                             [&](corvane::ScopedSteadyStepping& clock, const std::atomic<bool>&) {
                               await_that([&] { return net->connects_waiting() == 1; });
                               // Five seconds bring the hedge delay to its end while the main
                               // connect still has 20 s to go, so only the copy can answer.
                               clock.advance(5s);
                             });
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(text(*answer), R"({"ok":true,"re":"h","v":3,"ka_ms":60000})");
  EXPECT_TRUE(log.contains("tor: no answer yet \u2014 sending a hedged copy on a fresh circuit (domain=mailbox)"));
  EXPECT_TRUE(log.contains("tor: replaced the circuit pool for domain=mailbox with the hedged copy's"));
  EXPECT_TRUE(contains_with_elapsed(log, "tor: the hedged copy answered first after 5.0 s (domain=mailbox)"));
  EXPECT_NE(pool_of(CircuitDomain::mailbox()), slow);
  // The main request never got past its connect, so the answer cannot have come over the slow
  // pool.
  EXPECT_EQ(slow->streams_opened(), 0u);
  EXPECT_EQ(transport->server_version(engine::kMailboxPort), 3u);
}

// Which of the racing requests gives the exchange its outcome, and which
// client the pool keeps. The main connect is slow (and fails where a case
// says); the clock moves once each wait the case names has begun.
TEST_F(TransportTest, RacingRequestsDecideTheOutcomeAndThePool) {
  connect();
  using Waits = std::function<bool()>;
  const Waits main_connect_waits = [this] { return net->connects_waiting() == 1; };
  const Waits copy_is_held = [this] { return server->answers_held() >= 1; };
  // Also true before any connect has started, so a case may use it only after a step that waited
  // for the main connect to begin.
  const Waits main_connect_ended = [this] { return net->connects_waiting() == 0; };
  // Both halves are needed: before the request arrives no stream is open either. The requests seen
  // by the server add up over the cases, so this wait is dependable only in the first case, where
  // the list starts empty.
  const Waits copy_was_refused = [this] {
    return !server->requests(engine::kMailboxPort).empty() && server->open_streams() == 0;
  };
  struct Step {
    Waits until;
    corvane::SteadyClock::duration by;
  };
  // In the first case the copy starts at 5 s and is refused, and the main connect fails at 25 s
  // and gives the error. In the second the main connect fails at 8 s while the copy sent at 5 s is
  // held for 10 s and answers at 15 s. In the third no hedge is set and a second connect starts
  // after 8 s, long before the main one would end at 25 s.
  const struct {
    const char* name;
    std::optional<std::chrono::milliseconds> hedge_delay;
    std::chrono::seconds main_connect;
    bool main_fails;
    bool server_closes;            // the double closes each stream once a request came
    std::int64_t answer_delay_ms;  // the double holds each answer this long
    // The moves of a case add up to the seconds in its `line`: 5 + 20 = 25.0, 5 + 3 + 7 = 15.0 and
    // 8.0. Change one and the other has to follow.
    std::vector<Step> steps;
    const char* error;             // or the exchange answers
    const char* line;
    bool pool_replaced;
  } cases[] = {
      {"the copy fails, then the main request", 5000ms, 25s, true, true, 0,
       {{main_connect_waits, 5s}, {copy_was_refused, 20s}}, "connect: main refused",
       "tor: mailbox request failed after 25.0 s (domain=signaling): Network error: connect: main refused", true},
      {"the main request fails while the copy runs", 5000ms, 8s, true, false, 10'000,
       {{main_connect_waits, 5s}, {copy_is_held, 3s}, {main_connect_ended, 7s}}, nullptr,
       "tor: the hedged copy answered first after 15.0 s (domain=signaling)", true},
      {"the second connect carries the request", std::nullopt, 25s, false, false, 0, {{main_connect_waits, 8s}},
       nullptr, "tor: the second connect carried the request, answered after 8.0 s (domain=signaling)", true},
  };
  const auto domain = CircuitDomain::signaling();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    corvane::log::ScopedCapture log;
    // Both faults are set for every case, so none inherits those of the case before.
    server->faults().close_after_request = c.server_closes;
    server->faults().first_byte_delay_ms = c.answer_delay_ms;
    // Each case replaces the pool, so this is a new client without the delay or failure given to
    // the last one.
    auto main = pool_of(domain);
    main->set_connect_delay(c.main_connect);
    if (c.main_fails) main->set_connect_failure(corvane::network::TorClientError{"main refused", {}});
    MailboxExchangeOptions options;
    options.hedge_delay = c.hedge_delay;
    auto got = run_scripted(transport->exchange_mailbox(domain, engine::kMailboxPort, bytes(c.name), options),
                            [&](corvane::ScopedSteadyStepping& clock, const std::atomic<bool>&) {
                              for (const Step& step : c.steps) {
                                // Each wait must have begun before the clock moves, or its delay
                                // would be counted from a later time and the sums above would no
                                // longer hold.
                                await_that(step.until);
                                clock.advance(step.by);
                              }
                            });
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.error);
    } else {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(text(*got), std::string(R"({"ok":true,"re":")") + c.name + R"(","v":3,"ka_ms":60000})");
    }
    EXPECT_TRUE(contains_with_elapsed(log, c.line)) << c.line << "\nlogged:\n" << joined(log.lines());
    const auto now = pool_of(domain);
    EXPECT_EQ(now != main, c.pool_replaced);
    if (!c.error && !c.hedge_delay) {
      EXPECT_TRUE(log.contains("tor: replaced the circuit pool for domain=signaling with a second connect's"));
      // The client now in the pool was derived from the main one, and the stream counted below is
      // the one that carried the request.
      EXPECT_EQ(now->parent(), main->id()) << "the pool is the second connect's client";
      EXPECT_EQ(now->streams_opened(), 1u);
    }
  }
}

TEST_F(TransportTest, FailedExchangeReplacesThePoolWithoutRetrying) {
  connect();
  corvane::log::ScopedCapture log;
  auto failing = pool_of(CircuitDomain::signaling());
  failing->set_connect_failure(corvane::network::TorClientError{"circuit collapsed", {}});
  MailboxExchangeOptions options;
  options.hedge_delay = 5000ms;
  // The clock is not stepped here: the connect fails at once, well before the hedge delay of 5 s,
  // so no copy is sent and the main error is the outcome.
  auto failed = run(transport->exchange_mailbox(CircuitDomain::signaling(), engine::kMailboxPort, bytes("s"), options));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "connect: circuit collapsed");
  EXPECT_TRUE(contains_with_elapsed(log, "tor: mailbox request failed after 0.0 s (domain=signaling): Network error: connect: circuit collapsed"));
  EXPECT_NE(pool_of(CircuitDomain::signaling()), failing);
}

TEST_F(TransportTest, BatchTravelsOnOneStreamAndItsStreamIsKeptForTheNext) {
  connect();
  auto pool = pool_of(CircuitDomain::mailbox());
  std::vector<corvane::Bytes> batch{bytes("a"), bytes("b"), bytes("c")};
  auto answers = run(transport->exchange_mailbox_batch(CircuitDomain::mailbox(), engine::kMailboxPort, batch, 5000ms));
  ASSERT_TRUE(answers) << answers.error().text();
  ASSERT_EQ(answers->size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    // The answers stand in the order of the requests: each echoes the request at its own index.
    EXPECT_EQ(text((*answers)[i]), R"({"ok":true,"re":")" + text(batch[i]) + R"(","v":3,"ka_ms":60000})");
  }
  // The three requests shared one stream. The warm-up that a mailbox request may start runs on the
  // shared sending pool, so it does not show in this count.
  EXPECT_EQ(pool->streams_opened(), 1u);
  EXPECT_EQ(transport->server_version(engine::kMailboxPort), 3u);

  // The batch parked its stream (ka_ms 60000); the next one goes on it.
  auto again = run(transport->exchange_mailbox_batch(CircuitDomain::mailbox(), engine::kMailboxPort, {bytes("d")}, 5000ms));
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(pool->streams_opened(), 1u);
}

TEST_F(TransportTest, KeptAliveStreamThatTheServerClosesFallsBackToAFreshOne) {
  connect();
  // Set before the capture starts, so that the kept-alive messages checked below get through.
  corvane::log::set_filter(corvane::log::Filter::parse("warn,qen_teams_engine=debug"));
  // The filter belongs to the whole program. The destructor puts the default back even when an
  // ASSERT leaves the test early, so later tests log as usual.
  struct RestoreFilter {
    ~RestoreFilter() { corvane::log::set_filter(corvane::log::Filter::parse(corvane::log::Filter::kDefault)); }
  } restore;
  corvane::log::ScopedCapture log;
  auto pool = pool_of(CircuitDomain::mailbox());
  MailboxExchangeOptions keep;
  keep.keep_alive = true;
  ASSERT_TRUE(run(transport->exchange_mailbox(CircuitDomain::mailbox(), engine::kMailboxPort, bytes("1"), keep)));
  EXPECT_EQ(pool->streams_opened(), 1u);

  // Armed only now, when the first request has left its stream parked; the next request is the
  // first to reuse one.
  server->faults().close_on_reuse = true;
  auto fallback = run(transport->exchange_mailbox(CircuitDomain::mailbox(), engine::kMailboxPort, bytes("2"), keep));
  ASSERT_TRUE(fallback) << fallback.error().text();
  EXPECT_EQ(text(*fallback), R"({"ok":true,"re":"2","v":3,"ka_ms":60000})");
  // One stream for the first request and one for the fallback, which the caller sees as a plain
  // success.
  EXPECT_EQ(pool->streams_opened(), 2u);
  EXPECT_EQ(lines_with(log, "tor: kept-alive stream was closed by the server; sending on a fresh one"), 1u);
  EXPECT_TRUE(log.contains("on a kept stream (domain=mailbox)"));

  // The fallback stream was parked in turn and carries the next request.
  server->faults().close_on_reuse = false;
  ASSERT_TRUE(run(transport->exchange_mailbox(CircuitDomain::mailbox(), engine::kMailboxPort, bytes("3"), keep)));
  EXPECT_EQ(pool->streams_opened(), 2u);
  // A parked stream closed by the server is no failed request, so the pool is kept.
  EXPECT_EQ(pool_of(CircuitDomain::mailbox()), pool);
}

// A request on a parked stream goes out once more on a fresh one only when
// the server cannot have taken it; otherwise a DROP could arrive twice.
TEST_F(TransportTest, ParkedStreamIsLeftForAFreshOneOnlyWhenTheServerCannotHaveTakenTheRequest) {
  connect();
  FaultRelay relay(rt.executor(), server->local_port(engine::kMailboxPort));
  // The route has to lead through the relay before the first request, or the parked stream would
  // bypass it and no fault could reach it.
  net->route(server->onion(), engine::kMailboxPort, relay.port());
  using Fault = FaultRelay::Fault;
  // Answers echo the request: one this long spans two records of the link.
  const std::string padding(20'000, 'x');
  const struct {
    const char* name;
    // For CutAnswer the number is how many bytes of the answer pass before the cut, and the flag
    // chooses a reset over a plain end. Five bytes stop inside the first record; 2 + 16,384 + 16 =
    // 16,402 let it through whole, with the rest of the 20,000 echoed characters still to come.
    FaultRelay::Arming arming;
    bool sent_again;
    const char* error;
  } cases[] = {
      {"reset as the request comes", {Fault::ResetOnRequest}, true, nullptr},
      {"held open without an answer", {Fault::SwallowRequest}, false, "no answer within the first-byte deadline"},
      {"ended inside the answer's first record", {Fault::CutAnswer, 5, false}, false,
       "link: stream ended inside a record"},
      {"reset inside the answer's first record", {Fault::CutAnswer, 5, true}, false, "Connection reset by peer"},
      {"reset after the answer's first record", {Fault::CutAnswer, 2 + 16'384 + 16, true}, false,
       "Connection reset by peer"},
  };
  MailboxExchangeOptions keep;
  keep.keep_alive = true;
  keep.first_byte_deadline = 2000ms;
  // The signaling domain warms nothing up beside it, so the relay carries
  // only the streams of this test.
  const auto domain = CircuitDomain::signaling();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Leaves a parked stream for the request under test. It must finish before the relay is armed,
    // or it would meet the fault itself.
    ASSERT_TRUE(run(transport->exchange_mailbox(domain, engine::kMailboxPort, bytes("park"), keep)));
    const std::size_t streams_before = relay.streams();
    relay.arm(c.arming);
    // The case name makes the request unique. The server's list grows over all cases, so the count
    // of copies below finds only this one.
    const corvane::Bytes request = bytes(std::string(c.name) + padding);
    auto got = run_scripted(transport->exchange_mailbox(domain, engine::kMailboxPort, request, keep),
                            [&](corvane::ScopedSteadyStepping& clock, const std::atomic<bool>& done) {
                              // Only a held stream waits for the clock, once its request is in.
                              await_that([&] { return done || relay.swallowed() > 0; });
                              // In the reset and cut cases the request is done by now and the
                              // clock stays where it is. The swallowed one needs the steps to
                              // reach its first-byte deadline of 2 s.
                              step_until(clock, [&] { return done.load(); });
                            });
    const auto seen = server->requests(engine::kMailboxPort);
    const auto copies = std::count(seen.begin(), seen.end(), request);
    if (c.sent_again) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(relay.streams() - streams_before, 1u);
      EXPECT_EQ(copies, 1);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.error);
      EXPECT_EQ(relay.streams(), streams_before) << "no second send";
      // The swallowed request stopped at the relay, so the server saw none. A cut answer proves
      // that the server had taken the request, and the single copy shows that it was not repeated.
      EXPECT_EQ(copies, c.arming.fault == Fault::SwallowRequest ? 0 : 1);
    }
  }
}

TEST_F(TransportTest, CallSignalOnAColdDestinationPoolConnectsTwiceAtOnceUntilThePoolIsWarm) {
  connect();
  corvane::log::ScopedCapture log;
  // Held for the whole test and not per request, because the warmth of the pool is measured across
  // the requests.
  corvane::ScopedSteadyStepping clock;
  std::array<std::uint8_t, 32> key{};
  key.fill(7);
  const auto domain = CircuitDomain::destination(key);
  MailboxExchangeOptions urgent;
  urgent.urgent = true;
  urgent.hedge_delay = 2000ms;
  const std::string cold = "tor: call signal on a cold destination pool \u2014 second rendezvous at once (domain=drop)";

  ASSERT_TRUE(run(transport->exchange_mailbox(domain, engine::kMailboxPort, bytes("1"), urgent)));
  EXPECT_EQ(lines_with(log, cold), 1u);
  // Warm: 479 s later the pool is still warm.
  clock.advance(479s);
  ASSERT_TRUE(run(transport->exchange_mailbox(domain, engine::kMailboxPort, bytes("2"), urgent)));
  EXPECT_EQ(lines_with(log, cold), 1u);
  // The pool was warm at 479 s and counts as cold again at 480 s after the second request, so the
  // second rendezvous returns.
  clock.advance(480s);
  ASSERT_TRUE(run(transport->exchange_mailbox(domain, engine::kMailboxPort, bytes("3"), urgent)));
  EXPECT_EQ(lines_with(log, cold), 2u);
}

TEST_F(TransportTest, FirstMailboxRequestToATargetWarmsTheSharedSendingPoolOnce) {
  connect();
  corvane::log::ScopedCapture log;
  ASSERT_TRUE(run(transport->exchange_mailbox(CircuitDomain::mailbox(), engine::kMailboxPort, bytes("1"), {})));
  // The warm-up runs beside the request and may still be under way when the answer is in, so the
  // checks below wait for its log line.
  await_that([&] { return log.contains("tor: shared sending pool warmed beside the mailbox pool: answered after"); });
  const auto requests = server->requests(engine::kMailboxPort);
  EXPECT_EQ(std::count(requests.begin(), requests.end(), bytes(R"({"type":"PING"})")), 1);
  EXPECT_EQ(pool_of(CircuitDomain::shared_sending())->streams_opened(), 1u);

  ASSERT_TRUE(run(transport->exchange_mailbox(CircuitDomain::mailbox(), engine::kMailboxPort, bytes("2"), {})));
  EXPECT_EQ(lines_with(log, "tor: shared sending pool warmed"), 1u);

  // At most eight targets are remembered: seven more ports get their
  // warm-up (none of them answers: they are no ports of the server), a ninth
  // target gets none.
  auto handle = *transport->client_for_domain(CircuitDomain::mailbox());
  // The mailbox port already holds one of the eight places. Ports 1 to 7 take the other seven and
  // port 8 finds none left.
  for (std::uint16_t port = 1; port <= 8; ++port) engine::note_warm_target(handle, host(), port, rt.executor());
  EXPECT_EQ(handle.tables->warm_target_count(), 8u);
  await_that([&] { return lines_with(log, "tor: shared sending pool warmed beside the mailbox pool: no answer") == 7; });
  // One warm-up that was answered and seven that were not. Port 8 would have made it nine.
  EXPECT_EQ(lines_with(log, "tor: shared sending pool warmed"), 8u);
}

}  // namespace
}  // namespace qen::testing
