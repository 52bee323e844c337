#include "corvane/network/bootstrap_watch.hpp"

#include "async_test_support.hpp"
#include "fake_control_port.hpp"
#include "network_fixtures.hpp"

#include "corvane/log.hpp"
#include "corvane/network/route_plan.hpp"
#include "corvane/network/step_client.hpp"
#include "qen/test_support/fake_tor_backend.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <thread>

namespace corvane::network {
namespace {

using namespace std::chrono_literals;
using corvane::testing::eventually;

BootstrapTask finishes_when(std::shared_ptr<Notify> finish) {
  co_await finish->notified();
  co_return std::expected<void, TorClientError>{};
}

// Drives one watch on a stepped clock: at each half second, the actions due
// then run, and the clock moves on until the watch has ended.
class WatchTest : public corvane::testing::AsyncTest {
 public:
  ScopedSteadyStepping stepping;
  Broadcast<BootstrapEvent> events{64};
  std::shared_ptr<Notify> finish = std::make_shared<Notify>();
  std::atomic<bool> stop{false};
  std::atomic<bool> network{true};
  std::atomic<std::uint64_t> gate{0};

  struct Result {
    WatchOutcome outcome;
    SteadyClock::duration ended_after;
  };

  Result run(SteadyClock::duration no_progress, SteadyClock::duration total,
             std::map<int, std::function<void()>> at_half_seconds, bool with_gate = false, bool publish = false,
             int max_half_seconds = 1000, int last_step_at = -1) {
    std::optional<WatchOutcome> outcome;
    std::atomic<bool> done{false};
    // Read by the watch itself as it ends: the test's own loop may have stepped
    // the clock further before it notices, more so on a loaded machine.
    SteadyClock::time_point ended{};
    WatchOptions options;
    options.stop = [this] { return stop.load(); };
    options.has_network = [this] { return network.load(); };
    options.publish = publish;
    if (with_gate) options.gate_bytes = [this] { return gate.load(); };
    auto began = SteadyClock::now();
    // Subscribed here, so that no event the script sends is missed.
    auto receiver = events.subscribe();
    auto watch = [&]() -> asio::awaitable<void> {
      outcome = co_await wait_for_network(finishes_when(finish), std::move(receiver), 0.0, no_progress, total,
                                          std::move(options));
      ended = SteadyClock::now();
      done = true;
    };
    start(watch());
    for (int half = 0; half < max_half_seconds && !done; ++half) {
      if (auto it = at_half_seconds.find(half); it != at_half_seconds.end()) it->second();
      std::this_thread::sleep_for(2ms);
      if (done) break;
      stepping.advance(500ms);
      std::this_thread::sleep_for(2ms);
      // From here the clock stands still, so the watch must end by this step
      // however long a loaded machine takes it to notice.
      if (half == last_step_at) break;
    }
    EXPECT_TRUE(eventually([&] { return done.load(); }));
    return {std::move(*outcome), ended - began};
  }

  // An empty `blockage` means the event names none.
  std::function<void()> progress(double fraction, std::string blockage = {}) {
    return [this, fraction, blockage] {
      BootstrapEvent e;
      e.fraction = fraction;
      if (!blockage.empty()) e.blockage = blockage;
      events.send(std::move(e));
    };
  }
};

// The stepping loop does not wait for the watch to notice each step, so on a
// loaded machine the watch can end a step or two after its limit passed; the
// limits under test lie 30 s and more apart.
constexpr auto kLateSteps = std::chrono::milliseconds(1500);

std::string limit_message(const WatchOutcome& o) {
  auto* reached = std::get_if<WatchLimitReached>(&o);
  return reached ? reached->message : "(no limit reached)";
}

TEST_F(WatchTest, LimitMessages) {
  struct Case {
    const char* name;
    int no_progress_s, total_s;
    std::function<std::map<int, std::function<void()>>(WatchTest&)> script;
    std::string message;
    int min_seconds, max_seconds;
  };
  std::vector<Case> cases{
      {"creeping by 0.001 is no progress", 30, 90,
       [](WatchTest& t) {
         std::map<int, std::function<void()>> s{{0, t.progress(0.05)}};
         for (int i = 1; i < 60; ++i) s[i * 2] = t.progress(0.05 + 0.0009 * (i % 2));
         return s;
       },
       "no progress for 30 s at 5 %", 30, 31},
      {"slow progress meets the total limit", 30, 90,
       [](WatchTest& t) {
         std::map<int, std::function<void()>> s;
         for (int i = 0; i < 40; ++i) s[i * 10 + 1] = t.progress(0.01 * i);
         return s;
       },
       "not done within 90 s at 17 %", 90, 91},
      {"long progress stretches a 60 s limit to 90 s, the text keeps 60", 60, 150,
       [](WatchTest& t) { return std::map<int, std::function<void()>>{{0, t.progress(0.05)}, {2, t.progress(0.25)}}; },
       "no progress for 60 s at 25 %", 91, 92},
      {"what blocks the bootstrap follows the percent", 30, 90,
       [](WatchTest& t) {
         return std::map<int, std::function<void()>>{{0, t.progress(0.10, "Connection refused")}};
       },
       "no progress for 30 s at 10 % (tor: Connection refused)", 30, 31},
      {"an event without a blockage clears it", 30, 90,
       [](WatchTest& t) {
         return std::map<int, std::function<void()>>{{0, t.progress(0.10, "Connection refused")},
                                                     {1, t.progress(0.10)}};
       },
       "no progress for 30 s at 10 %", 30, 31},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    WatchTest::Result r = run(std::chrono::seconds(tc.no_progress_s), std::chrono::seconds(tc.total_s), tc.script(*this));
    EXPECT_EQ(limit_message(r.outcome), tc.message);
    EXPECT_GE(r.ended_after, std::chrono::seconds(tc.min_seconds));
    EXPECT_LE(r.ended_after, std::chrono::seconds(tc.max_seconds) + kLateSteps);
  }
}

TEST_F(WatchTest, GateBytesCountAsProgressAndRuleOutTheStretch) {
  auto script = std::map<int, std::function<void()>>{{0, progress(0.05)}, {2, progress(0.30)}};
  for (int half = 10; half <= 80; half += 10) script[half] = [this] { gate += 65536; };
  // Progress by bytes until 40 s, then 30 s without: ends at 70 s, not at 90.
  auto r = run(30s, 150s, script, /*with_gate=*/true);
  EXPECT_EQ(limit_message(r.outcome), "no progress for 30 s at 30 %");
  EXPECT_GE(r.ended_after, 70s);
  EXPECT_LE(r.ended_after, 72s + kLateSteps);
}

TEST_F(WatchTest, FinishedBootstrapEndsTheWatchBeforeALimitAndStopEndsItWithin500ms) {
  auto finished = run(30s, 90s, {{50, [this] { finish->notify_one(); }}});
  ASSERT_TRUE(std::holds_alternative<WatchDone>(finished.outcome));
  EXPECT_TRUE(std::get<WatchDone>(finished.outcome).result.has_value());
  EXPECT_LT(finished.ended_after, 30s);

  auto stopped = run(30s, 90s, {{10, [this] { stop = true; }}}, false, false, 1000, /*last_step_at=*/10);
  EXPECT_TRUE(std::holds_alternative<WatchStopped>(stopped.outcome));
  EXPECT_LE(stopped.ended_after, 6s);
}

TEST_F(WatchTest, NetworkLossPausesTheLimitsAndShowsTheWaitingText) {
  log::set_filter(log::Filter::parse("info"));
  ConnectionStatus status;
  status.state = StatusState::Connecting;
  status.text = "Connecting directly to Tor…";
  set_connection_status(status);
  log::ScopedCapture capture;
  std::string during;
  auto script = std::map<int, std::function<void()>>{
      {0, progress(0.10)},
      {20, [this] { network = false; }},
      {50, [&] { during = connection_status().text; }},
      {100, [this] { network = true; }},
  };
  auto r = run(30s, 90s, script, false, /*publish=*/true);
  EXPECT_EQ(during, "Waiting for a network connection…");
  EXPECT_EQ(connection_status().text, "Connecting directly to Tor…");
  EXPECT_EQ(connection_status().percent, 10u);
  // The wait restarts the no-progress count: 30 s after the network came back.
  EXPECT_EQ(limit_message(r.outcome), "no progress for 30 s at 10 %");
  EXPECT_GE(r.ended_after, 80s);
  EXPECT_LE(r.ended_after, 82s + kLateSteps);
  EXPECT_TRUE(capture.contains("tor: the device has no network — the step waits for one"));
  EXPECT_TRUE(capture.contains("tor: the device has a network again — the step goes on"));
}

TEST_F(WatchTest, WithoutPublishingANetworkLossChangesNoStatus) {
  ConnectionStatus status;
  status.text = "untouched";
  set_connection_status(status);
  std::string during;
  auto r = run(30s, 90s,
               {{0, progress(0.5)}, {2, [this] { network = false; }}, {10, [&] { during = connection_status().text; }},
                {20, [this] { network = true; }}});
  EXPECT_EQ(during, "untouched");
  EXPECT_GE(r.ended_after, 39s);
}

// The sign of life, against a control port that plays the relays' part.
class SignOfLifeTest : public corvane::testing::AsyncTest {
 public:
  fixtures::TempFolder folder;
  corvane::testing::FakeControlPort port{rt.executor(), folder.path() / "cookie"};
  std::shared_ptr<TorControl> control;

  void SetUp() override {
    control = rt.block_on(TorControl::connect(rt.executor(), port.endpoint())).value();
    ASSERT_TRUE(rt.block_on(control->authenticate_cookie(port.cookie_file())).has_value());
  }
  static std::optional<std::string> reply(std::string text) { return text; }
  void directory(std::string body) {
    port.on("GETINFO ns/all", [body](const std::string&) { return reply("250+ns/all=\r\n" + body + ".\r\n250 OK\r\n"); });
  }
  SignOfLife check(bool direct, SteadyClock::duration limit, StopCheck stop = {}) {
    return rt.block_on(check_sign_of_life(control, limit, direct, std::move(stop)));
  }
};

// Two relays; only the second is usable. Its identity is 20 bytes of 0x11.
constexpr const char* kRelays =
    "r down AAAAAAAAAAAAAAAAAAAAAAAAAAA 2024-01-01 00:00:00 192.0.2.1 9001 0\r\ns Fast\r\n"
    "r up ERERERERERERERERERERERERERE 2024-01-01 00:00:00 192.0.2.2 9001 0\r\ns Fast Running Stable Valid\r\n";

TEST_F(SignOfLifeTest, ABuiltOneHopCircuitToAUsableRelayIsASignOfLife) {
  directory(kRelays);
  port.on("EXTENDCIRCUIT", [this](const std::string&) {
    port.send("650 CIRC 12 BUILT $1111111111111111111111111111111111111111~up PURPOSE=GENERAL\r\n");
    return reply("250 EXTENDED 12\r\n");
  });
  EXPECT_TRUE(std::holds_alternative<SignPassed>(check(true, 5s)));
  auto cmds = port.commands();
  EXPECT_NE(std::find(cmds.begin(), cmds.end(), "EXTENDCIRCUIT 0 $1111111111111111111111111111111111111111"),
            cmds.end());
}

TEST_F(SignOfLifeTest, BridgeClientsProbeABridgeThatIsUp) {
  port.on("GETINFO entry-guards", [](const std::string&) {
    return reply("250+entry-guards=\r\n$AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA~a down\r\n"
                 "$BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB~b up\r\n.\r\n250 OK\r\n");
  });
  port.on("EXTENDCIRCUIT", [this](const std::string&) {
    port.send("650 CIRC 3 BUILT $BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB~b\r\n");
    return reply("250 EXTENDED 3\r\n");
  });
  EXPECT_TRUE(std::holds_alternative<SignPassed>(check(false, 5s)));
  auto cmds = port.commands();
  EXPECT_NE(std::find(cmds.begin(), cmds.end(), "EXTENDCIRCUIT 0 $BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB"),
            cmds.end());
}

TEST_F(SignOfLifeTest, Failures) {
  struct Case {
    const char* name;
    std::function<void(SignOfLifeTest&)> arrange;
    std::string text;
  };
  std::vector<Case> cases{
      {"no directory",
       [](SignOfLifeTest& t) {
         t.port.on("GETINFO ns/all", [](const std::string&) { return reply("551 No consensus\r\n"); });
       },
       "no usable directory: GETINFO: 551 No consensus"},
      {"no usable relay", [](SignOfLifeTest& t) { t.directory("r a AAAAAAAAAAAAAAAAAAAAAAAAAAA x y 1 1 0\r\ns Fast\r\n"); },
       "an empty directory"},
      {"silence",
       [](SignOfLifeTest& t) {
         t.directory(kRelays);
         t.port.on("EXTENDCIRCUIT", [](const std::string&) { return reply("250 EXTENDED 5\r\n"); });
       },
       "no answer within 2 s (no circuit yet)"},
      {"circuits keep failing",
       [](SignOfLifeTest& t) {
         t.directory(kRelays);
         t.port.on("EXTENDCIRCUIT", [&t](const std::string&) {
           t.port.send("650 CIRC 9 FAILED $1111111111111111111111111111111111111111~up REASON=TIMEOUT\r\n");
           return reply("250 EXTENDED 9\r\n");
         });
       },
       "no answer within 2 s (directory request: the circuit failed (TIMEOUT))"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    tc.arrange(*this);
    auto outcome = check(true, 2s);
    ASSERT_TRUE(std::holds_alternative<SignFailed>(outcome));
    EXPECT_EQ(std::get<SignFailed>(outcome).text, tc.text);
  }
}

TEST_F(SignOfLifeTest, StopEndsTheCheck) {
  directory(kRelays);
  std::atomic<bool> stop{false};
  std::thread later([&] {
    std::this_thread::sleep_for(300ms);
    stop = true;
  });
  auto began = std::chrono::steady_clock::now();
  auto outcome = check(true, 60s, [&] { return stop.load(); });
  later.join();
  EXPECT_TRUE(std::holds_alternative<SignStopped>(outcome));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
}

TEST(CutOff, SwitchesTheClientOffPutsItAwayAndWaitsBeforeDropping) {
  corvane::Runtime rt(2, 1);
  log::set_filter(log::Filter::parse("info"));
  log::ScopedCapture capture;
  auto client = std::make_shared<qen::test_support::FakeClient>(make_net_switch(), qen::test_support::Script{},
                                                                Route::Direct);
  auto given_up = client;
  auto began = std::chrono::steady_clock::now();
  rt.block_on(cut_off_given_up_client(std::move(given_up)));
  EXPECT_GE(std::chrono::steady_clock::now() - began, 200ms);
  EXPECT_TRUE(client->net_switch()->is_off());
  EXPECT_EQ(client->put_away_calls.load(), 1);
  EXPECT_TRUE(capture.contains("tor: a client given up on is cut off the network: 0 connection(s) shut, no new ones"));
  log::set_filter(log::Filter::parse(log::Filter::kDefault));
}

}  // namespace
}  // namespace corvane::network
