// The connect step machine over a scripted client backend: each route's
// clients bootstrap, stall or fail as the case says, while the test steps the
// steady clock through the routes' limits.
#include "corvane/network/connect_machine.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>

#include <fmt/format.h>
#include <asio/use_awaitable.hpp>

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "async_test_support.hpp"
#include "corvane/async/timeout.hpp"
#include "corvane/log.hpp"
#include "network_fixtures.hpp"
#include "qen/test_support/fake_tor_backend.hpp"

namespace corvane::network {
namespace {

using namespace std::chrono_literals;
using corvane::testing::eventually;
using fixtures::TempFolder;
using qen::test_support::build_fails;
using qen::test_support::FakeBackend;
using qen::test_support::FakeClient;
using qen::test_support::finishes;
using qen::test_support::Script;
using qen::test_support::stalls;

bool has_line(const log::ScopedCapture& logs, std::string_view begins, std::string_view ends) {
  for (const std::string& line : logs.lines()) {
    const auto at = line.find(begins);
    if (at != std::string::npos && line.ends_with(ends)) return true;
  }
  return false;
}

class ConnectMachineTest : public ::testing::Test {
 public:
  ConnectMachineTest()
      : builtin_({fixtures::obfs4_line(), fixtures::meek_line()}), backend_(std::make_shared<FakeBackend>()) {
    reset_bridge_clients_for_testing();
    std::ofstream(program_) << "never run: the tests start no program\n";
    set_bridge_program_path(program_);
    set_connection_status(ConnectionStatus{});
    log::set_filter(log::Filter::parse("info"));
  }
  ~ConnectMachineTest() override {
    settle_background_work();
    log::set_filter(log::Filter::parse(log::Filter::kDefault));
    set_bridge_program_path(std::nullopt);
    reset_bridge_clients_for_testing();
  }

  // A connected attempt copies a new directory seed in the background, and
  // nothing waits for it. Before the runtime ends, every blocking thread takes
  // one more job and all of them meet: a thread runs one job at a time, so the
  // earlier jobs have all finished by then; a second round lets the tasks that
  // waited on them end.
  void settle_background_work() {
    for (int round = 0; round < 2; ++round) {
      auto met = std::make_shared<std::atomic<std::size_t>>(0);
      std::vector<TaskHandle> jobs;
      for (std::size_t i = 0; i < kBlockingThreads; ++i) {
        auto job = [met] {
          ++*met;
          const auto give_up = std::chrono::steady_clock::now() + 5s;
          while (*met < kBlockingThreads && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
        };
        auto run = [](decltype(job) j) -> asio::awaitable<void> { co_await spawn_blocking(std::move(j)); };
        jobs.push_back(spawn(rt_.executor(), run(std::move(job))));
      }
      eventually([&] { return std::ranges::all_of(jobs, [](const TaskHandle& j) { return j.finished(); }); }, 5000ms);
    }
  }

  ConnectEnvironment environment() {
    ConnectEnvironment env;
    env.backend = backend_;
    env.has_network = [] { return true; };
    env.start_bridge_program = [this](const std::filesystem::path&, const std::filesystem::path&)
        -> std::expected<BridgeMethods, std::string> {
      ++program_starts_;
      if (program_fails_) return std::unexpected(std::string("the program ended at once"));
      const asio::ip::tcp::endpoint at(asio::ip::address_v4::loopback(), 9);
      return BridgeMethods{{"obfs4", at}, {"meek_lite", at}};
    };
    env.status_sink = [this](const ConnectionStatus& s) {
      std::lock_guard lock(seen_mutex_);
      seen_.push_back(s);
    };
    return env;
  }

  void save(const ConnectSettings& s) { ASSERT_TRUE(save_connect_settings(folder, s)); }

  // Runs one attempt while stepping the steady clock `tick` at a time; `during`
  // runs on the test thread between steps and may end the stepping early.
  std::expected<ConnectedClient, CryptoError> attempt(std::function<void()> during = {},
                                                      SteadyClock::duration tick = 100ms) {
    std::optional<std::expected<ConnectedClient, CryptoError>> out;
    std::atomic<bool> done{false};
    auto run = [](ConnectEnvironment env, std::filesystem::path folder,
                  std::optional<std::expected<ConnectedClient, CryptoError>>& out,
                  std::atomic<bool>& done) -> asio::awaitable<void> {
      out.emplace(co_await tor_step_machine(45s, std::move(folder), std::move(env)));
      done = true;
    };
    TaskHandle task = spawn(rt_.executor(), run(environment(), folder, out, done));
    for (int i = 0; i < 20000 && !done; ++i) {
      if (during) during();
      stepping_.advance(tick);
      std::this_thread::sleep_for(2ms);
    }
    EXPECT_TRUE(done.load()) << "the attempt did not end";
    if (!done) {
      task.cancel();
      eventually([&] { return done.load(); });
      return std::unexpected(CryptoError(CryptoError::Kind::Tor, "hung"));
    }
    return std::move(*out);
  }

  // Lets time pass for tasks that outlive an attempt.
  void pass(SteadyClock::duration total, const std::function<bool()>& until) {
    for (auto t = SteadyClock::duration::zero(); t < total && !until(); t += 100ms) {
      stepping_.advance(100ms);
      std::this_thread::sleep_for(1ms);
    }
    // The tasks may lag behind the clock; give them real time to catch up.
    eventually(until, 5000ms);
  }

  static std::string text_of(const std::expected<ConnectedClient, CryptoError>& r) {
    return r ? std::string("connected") : r.error().text();
  }

  ScopedSteadyStepping stepping_;
  TempFolder folder_;
  TempFolder program_folder_;
  const std::filesystem::path program_ = program_folder_.path() / "qen-pt";
  // The Tor folder of the attempts.
  std::filesystem::path folder = folder_.path();
  ScopedBuiltinBridges builtin_;
  std::shared_ptr<FakeBackend> backend_;
  std::atomic<int> program_starts_{0};
  bool program_fails_ = false;
  std::mutex seen_mutex_;
  std::vector<ConnectionStatus> seen_;
  // Last, so that its tasks end before anything they use.
  static constexpr std::size_t kBlockingThreads = 2;
  Runtime rt_{4, kBlockingThreads};
};

TEST_F(ConnectMachineTest, DirectThenObfs4ThenMeek) {
  log::ScopedCapture logs;
  const std::uint64_t first_number = next_bridge_client_number();
  backend_->scripts[Route::Direct] = {stalls(0.1)};
  backend_->scripts[Route::Obfs4] = {stalls(0.4)};
  backend_->scripts[Route::Meek] = {finishes()};

  auto r = attempt();
  ASSERT_TRUE(r.has_value()) << text_of(r);
  EXPECT_EQ(r->route, Route::Meek);
  EXPECT_TRUE(r->uses_bridges);
  // A fourth build may follow: the second direct try.
  const std::vector<Route> built = backend_->built();
  ASSERT_GE(built.size(), 3u);
  EXPECT_EQ((std::vector<Route>(built.begin(), built.begin() + 3)),
            (std::vector<Route>{Route::Direct, Route::Obfs4, Route::Meek}));

  const ConnectionStatus s = connection_status();
  EXPECT_EQ(s.state, StatusState::Connected);
  EXPECT_EQ(s.step, 3u);
  EXPECT_EQ(s.steps, 3u);
  EXPECT_EQ(s.percent, 100u);
  EXPECT_EQ(s.route, Route::Meek);
  // The elapsed time depends on how the test steps the clock.
  EXPECT_TRUE(has_line(logs, "tor: step 1/3 (direct) gave up after 30.", " s: no progress for 30 s at 10 %"));
  EXPECT_TRUE(has_line(logs, "tor: step 2/3 (obfs4) gave up after 40.", " s: no progress for 40 s at 40 %"));
  EXPECT_TRUE(has_line(logs, "tor: connected via meek in ", " s (step 3/3)"));

  // The direct client was cut off, the obfs4 one left; the meek one is in use.
  EXPECT_TRUE(backend_->client(0)->net_switch()->is_off());
  EXPECT_TRUE(backend_->client(1)->net_switch()->is_off());
  EXPECT_TRUE(logs.contains("tor: the obfs4 client is left (its step was given up)"));
  EXPECT_FALSE(backend_->client(2)->net_switch()->is_off());
  auto entry = find_bridge_client({tor_folder_key(folder), Route::Meek});
  ASSERT_TRUE(entry.has_value());
  EXPECT_TRUE(entry->connected);
  EXPECT_EQ(entry->number, first_number + 2) << "obfs4 got the number before";

  // The sink saw the steps go by, the bootstrap percent included.
  std::lock_guard lock(seen_mutex_);
  bool saw_step2_percent = false;
  for (const auto& seen : seen_)
    if (seen.step == 2 && seen.state == StatusState::Connecting && seen.percent == 40) saw_step2_percent = true;
  EXPECT_TRUE(saw_step2_percent);
}

// After a failed direct step, a bridge that worked is remembered only when a
// second direct try fails too.
TEST_F(ConnectMachineTest, SecondDirectTryDecidesTheMemory) {
  struct Case {
    const char* name;
    Script second_direct;
    std::optional<Route> remembered;
    const char* line;
  };
  const Case cases[] = {
      {"direct works the second time", finishes(), std::nullopt,
       "tor: the second direct try worked — the bridge is not remembered; the next start goes direct"},
      {"direct fails again", stalls(), Route::Obfs4, "tor: the second direct try failed too — obfs4 is remembered"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder own;
    folder = own.path();
    reset_bridge_clients_for_testing();
    log::ScopedCapture logs;
    backend_->scripts[Route::Direct] = {stalls(), c.second_direct};
    backend_->scripts[Route::Obfs4] = {finishes()};

    auto r = attempt();
    ASSERT_TRUE(r.has_value()) << text_of(r);
    EXPECT_EQ(r->route, Route::Obfs4);
    EXPECT_EQ(connection_status().step, 2u);
    EXPECT_TRUE(logs.contains("tor: connected through obfs4 after the direct step failed — trying direct once more "
                              "before remembering that"));
    pass(200s, [] { return !second_direct_try_running(); });
    EXPECT_FALSE(second_direct_try_running());
    EXPECT_TRUE(logs.contains(c.line));
    auto settings = load_connect_settings(folder);
    ASSERT_TRUE(settings.has_value());
    EXPECT_EQ(settings->last_bridge, c.remembered);
    EXPECT_EQ(settings->direct_failed_ms.has_value(), c.remembered.has_value());
  }
}

TEST_F(ConnectMachineTest, DirectConnectionClearsARememberedBridge) {
  log::ScopedCapture logs;
  ConnectSettings remembered;
  remembered.last_bridge = Route::Obfs4;
  remembered.bridge_needed_since_ms = 0;  // long ago: direct goes first
  remembered.direct_failed_ms = 0;
  save(remembered);
  backend_->scripts[Route::Direct] = {finishes()};

  auto r = attempt();
  ASSERT_TRUE(r.has_value()) << text_of(r);
  EXPECT_EQ(r->route, Route::Direct);
  auto settings = load_connect_settings(folder);
  ASSERT_TRUE(settings.has_value());
  EXPECT_FALSE(settings->last_bridge.has_value());
  EXPECT_FALSE(settings->direct_failed_ms.has_value());
  EXPECT_TRUE(logs.contains("tor: a direct connection works here — a bridge is no longer remembered"));
  EXPECT_FALSE(connection_status().bridge_needed);
  EXPECT_EQ(program_starts_.load(), 0);
}

TEST_F(ConnectMachineTest, SettingChangeStopsABootstrapWithinHalfASecond) {
  backend_->scripts[Route::Direct] = {stalls()};
  std::optional<SteadyClock::time_point> changed_at;
  std::optional<SteadyClock::duration> noticed_after;
  auto r = attempt(
      [&] {
        auto c = backend_->client(0);
        if (!c) return;
        if (!changed_at) {
          // Well inside the watch, before any limit.
          if (connection_status().state != StatusState::Connecting) return;
          changed_at = SteadyClock::now();
          raise_connect_settings_generation();
        } else if (!noticed_after) {
          // Let the tasks catch up with each step, so that what is measured is
          // the machine's delay, not the test's.
          std::this_thread::sleep_for(5ms);
          if (c->net_switch()->is_off()) noticed_after = SteadyClock::now() - *changed_at;
        }
      },
      10ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "Tor connection failed: the connection setting changed");
  ASSERT_TRUE(noticed_after.has_value());
  // The watch looks every 500 ms; the test's own steps add a little.
  EXPECT_LE(*noticed_after, 600ms);
  EXPECT_EQ(backend_->built(), std::vector<Route>{Route::Direct}) << "no further step";
  const ConnectionStatus s = connection_status();
  EXPECT_EQ(s.state, StatusState::Connecting) << "a stopped attempt leaves the status alone";
  EXPECT_EQ(s.step, 1u);
}

TEST_F(ConnectMachineTest, AttemptsThatEndBeforeAnyClient) {
  struct Case {
    const char* name;
    std::function<void(ConnectMachineTest&)> setup;
    const char* error;
    const char* status_text;
  };
  const Case cases[] = {
      {"unreadable settings",
       [](ConnectMachineTest& t) {
         std::ofstream(t.folder / "connect.json") << "{not json";
       },
       "Tor connection failed: the connection setting cannot be read",
       "Qen could not read how it should connect to Tor, so it did not connect. Choose the connection again in "
       "Settings → Connection."},
      {"custom lines without a bridge program",
       [](ConnectMachineTest& t) {
         set_bridge_program_path(std::nullopt);
         ConnectSettings s;
         s.mode = ConnectMode::Custom;
         s.custom_bridges = {fixtures::obfs4_line()};
         t.save(s);
       },
       "Tor connection failed: bridges cannot be used: the transport program was not set up",
       "Bridges cannot be used right now: the transport program was not set up. Qen did not try a direct connection "
       "instead. See Settings → Connection."},
      {"remembered obfs4 with the bridge program missing",
       [](ConnectMachineTest& t) {
         set_bridge_program_path(std::nullopt);
         ConnectSettings s;
         s.last_bridge = Route::Obfs4;
         s.bridge_needed_since_ms = now_ms();
         s.direct_failed_ms = now_ms();
         t.save(s);
       },
       "Tor connection failed: bridges cannot be used: the transport program was not set up",
       "Bridges cannot be used right now: the transport program was not set up. Qen did not try a direct connection "
       "instead. See Settings → Connection."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup(*this);
    auto r = attempt();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.error);
    EXPECT_TRUE(backend_->built().empty()) << "no client is built";
    EXPECT_EQ(connection_status().state, StatusState::Failed);
    EXPECT_EQ(connection_status().text, c.status_text);
    std::filesystem::remove(folder / "connect.json");
    set_bridge_program_path(program_);
  }
}

// How the one step of a direct attempt ends decides what the attempt fails
// with, what it logs and what the folder's record keeps.
TEST_F(ConnectMachineTest, StepOutcomesGiveTheAttemptsError) {
  Script state_lost;
  state_lost.boot = Script::Boot::Fail;
  state_lost.boot_error = TorClientError{"the state file cannot be written", {}, TorClientError::Kind::StateAccess};
  Script network_lost;
  network_lost.boot = Script::Boot::Fail;
  network_lost.boot_error = TorClientError{"the network went away", {}};
  Script lifeless = finishes();
  lifeless.sign = SignFailed{"no answer within 60 s (no circuit yet)"};
  const struct {
    const char* name;
    Script script;
    const char* error;
    const char* line;  // begins a warning, or none is written
    const char* line_ends;
    std::uint32_t state_access_failures;
  } cases[] = {
      {"bootstrap failed on the saved state", state_lost, "Tor connection failed: the state file cannot be written",
       nullptr, nullptr, 1},
      {"bootstrap failed otherwise", network_lost, "Tor connection failed: the network went away",
       "tor: step 1/1 (direct) failed after ", " s: the network went away", 0},
      {"no sign of life", lifeless,
       "Tor connection failed: no sign of life through direct: no answer within 60 s (no circuit yet)",
       "tor: step 1/1 (direct): bootstrapped after ",
       " s, but no sign of life through it: no answer within 60 s (no circuit yet) — giving the step up", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder own;
    folder = own.path();
    ConnectSettings direct;
    direct.mode = ConnectMode::Direct;
    save(direct);
    backend_->scripts[Route::Direct] = {c.script};
    const std::size_t before = backend_->built().size();
    log::ScopedCapture logs;
    auto r = attempt();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.error);
    EXPECT_EQ(connection_status().state, StatusState::Failed);
    EXPECT_EQ(connection_status().text, connect_failure_text(ConnectMode::Direct));
    if (c.line) {
      EXPECT_TRUE(has_line(logs, c.line, c.line_ends));
    }
    EXPECT_FALSE(logs.contains("failed after") && !c.line) << "a state failure is not logged as a failed step";
    EXPECT_EQ(folder_bootstrap_record(folder).state_access_failures, c.state_access_failures);
    ASSERT_EQ(backend_->built().size(), before + 1);
    EXPECT_TRUE(backend_->client(before)->net_switch()->is_off()) << "the step's client is cut off";
  }
}

// The setting changed while the step connected: the client is given up, not
// used, and the status is left as the step had it.
TEST_F(ConnectMachineTest, ClientThatConnectedAfterTheSettingChangedIsNotUsed) {
  const struct {
    ConnectMode mode;
    Route route;
    const char* given_up;
  } cases[] = {
      {ConnectMode::Direct, Route::Direct, "tor: a client given up on is cut off the network: 0 connection(s) shut"},
      {ConnectMode::Obfs4, Route::Obfs4,
       "tor: the obfs4 client is left (the setting changed while it connected): its gate is closed for good"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(route_name(c.route));
    ConnectSettings s;
    s.mode = c.mode;
    save(s);
    Script changes = finishes();
    changes.on_sign_check = [] { raise_connect_settings_generation(); };
    backend_->scripts[c.route] = {changes};
    const std::size_t before = backend_->built().size();
    log::ScopedCapture logs;
    auto r = attempt();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "Tor connection failed: the connection setting changed");
    EXPECT_TRUE(logs.contains(fmt::format("tor: connected via {}, but the setting changed meanwhile — not using it",
                                          route_name(c.route))));
    EXPECT_TRUE(logs.contains(c.given_up));
    ASSERT_EQ(backend_->built().size(), before + 1);
    EXPECT_TRUE(backend_->client(before)->net_switch()->is_off());
    EXPECT_EQ(connection_status().state, StatusState::Connecting) << "the status is not touched";
    EXPECT_FALSE(find_bridge_client({tor_folder_key(folder), c.route}).has_value());
  }
}

// A new bridge client starts from its own copy of the directory seed. A copy
// it cannot start or bootstrap on costs the seed; one that only stalled
// keeps it.
TEST_F(ConnectMachineTest, ASeedCopyThatFailsItsClientIsDropped) {
  Script boot_fails;
  boot_fails.boot = Script::Boot::Fail;
  boot_fails.boot_error = TorClientError{"the bridge went away", {}};
  const struct {
    const char* name;
    std::deque<Script> scripts;
    bool connects;
    bool seed_stays;
    const char* line;
  } cases[] = {
      {"bootstrap failed", {boot_fails}, false, false,
       "tor: the step failed on a copy of the directory seed — the seed is dropped"},
      {"stalled", {stalls()}, false, true, "tor: step 1/1 (obfs4) gave up after "},
      {"the build failed on the copy", {build_fails("the cache cannot be read"), finishes()}, true, false,
       "tor: step 1/1 (obfs4) could not start on its copy of the directory seed — the seed is dropped and the step "
       "starts without it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder own;
    folder = own.path();
    reset_bridge_clients_for_testing();
    ConnectSettings obfs4;
    obfs4.mode = ConnectMode::Obfs4;
    save(obfs4);
    std::filesystem::create_directories(folder / "dirseed");
    std::ofstream(folder / "dirseed" / "cached-microdesc-consensus") << "consensus";
    std::ofstream(folder / "dirseed" / "cached-certs") << "certs";
    backend_->scripts[Route::Obfs4] = c.scripts;
    log::ScopedCapture logs;
    auto r = attempt();
    EXPECT_EQ(r.has_value(), c.connects) << text_of(r);
    EXPECT_TRUE(logs.contains("tor: step 1/1 (obfs4) starts from its own copy of the directory seed"));
    EXPECT_TRUE(logs.contains(c.line));
    // After a success a new seed is taken in the background: only a failed
    // attempt shows whether the old one stayed.
    if (!c.connects) {
      EXPECT_EQ(std::filesystem::exists(folder / "dirseed"), c.seed_stays);
    }
  }
}

TEST_F(ConnectMachineTest, MissingBridgeProgramMakesOnlyTheDirectStep) {
  set_bridge_program_path(std::nullopt);
  backend_->scripts[Route::Direct] = {stalls()};
  auto r = attempt();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "Tor connection failed: bridges cannot be used: the transport program was not set up");
  EXPECT_EQ(backend_->built(), std::vector<Route>{Route::Direct});
  EXPECT_EQ(connection_status().text,
            "Bridges cannot be used right now: the transport program was not set up. Qen did not try a direct "
            "connection instead. See Settings → Connection.");
}

TEST_F(ConnectMachineTest, CorruptedStateIsRemovedOnceThenEndsTheAttempt) {
  ConnectSettings direct;
  direct.mode = ConnectMode::Direct;
  save(direct);
  std::filesystem::create_directories(folder / "state");
  std::ofstream(folder / "state" / "state") << "Guard in=default\n";
  const Script broken = build_fails("the saved state is damaged", TorClientError::Kind::StateCorrupted);
  backend_->scripts[Route::Direct] = {broken};
  log::ScopedCapture logs;

  auto r = attempt();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "Tor connection failed: the saved state is damaged");
  EXPECT_EQ(backend_->built(), (std::vector<Route>{Route::Direct, Route::Direct})) << "built once more, not again";
  EXPECT_FALSE(std::filesystem::exists(folder / "state" / "state"));
  EXPECT_TRUE(logs.contains("tor: the saved Tor state cannot be parsed (the saved state is damaged) — removing it and "
                            "starting without"));
  EXPECT_EQ(connection_status().state, StatusState::Failed);
  EXPECT_EQ(connection_status().text, connect_failure_text(ConnectMode::Direct));
  EXPECT_TRUE(folder_bootstrap_record(folder).state_unusable);
}

TEST_F(ConnectMachineTest, DirectClientThatCannotBeCreatedLeavesTheMemoryAlone) {
  backend_->scripts[Route::Direct] = {build_fails("no such program")};
  backend_->scripts[Route::Obfs4] = {finishes()};
  auto r = attempt();
  ASSERT_TRUE(r.has_value()) << text_of(r);
  EXPECT_EQ(r->route, Route::Obfs4);
  EXPECT_FALSE(second_direct_try_running());
  auto settings = load_connect_settings(folder);
  ASSERT_TRUE(settings.has_value());
  EXPECT_FALSE(settings->last_bridge.has_value()) << "a direct step that never ran does not count as failed";
}

TEST_F(ConnectMachineTest, ConnectedBridgeClientIsReusedByTheNextAttempt) {
  ConnectSettings obfs4;
  obfs4.mode = ConnectMode::Obfs4;
  save(obfs4);
  backend_->scripts[Route::Obfs4] = {finishes()};
  auto first = attempt();
  ASSERT_TRUE(first.has_value()) << text_of(first);
  log::ScopedCapture logs;
  auto second = attempt();
  ASSERT_TRUE(second.has_value()) << text_of(second);
  EXPECT_EQ(backend_->built().size(), 1u) << "not rebuilt";
  EXPECT_TRUE(logs.contains("tor: step 1/1 (obfs4) continues with this route's client in use"));
  EXPECT_FALSE(logs.contains("may be tried once more")) << "nothing was paused";
  EXPECT_EQ(backend_->client(0)->woken.load(), 1);
  EXPECT_EQ(program_starts_.load(), 2) << "the bridge program is made sure of each time";
}

TEST_F(ConnectMachineTest, BridgeProgramThatDoesNotStartEndsTheSteps) {
  ConnectSettings obfs4;
  obfs4.mode = ConnectMode::Obfs4;
  save(obfs4);
  program_fails_ = true;
  auto r = attempt();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "Tor connection failed: bridges cannot be used: the bridge program did not start");
  EXPECT_TRUE(backend_->built().empty());
  EXPECT_EQ(connection_status().text,
            "Bridges cannot be used right now: the bridge program did not start. Qen did not try a direct connection "
            "instead. See Settings → Connection.");
}

TEST_F(ConnectMachineTest, TooManySetAsideNeedsARestart) {
  ConnectSettings obfs4;
  obfs4.mode = ConnectMode::Obfs4;
  save(obfs4);
  backend_->scripts[Route::Obfs4] = {stalls()};
  // Every failed obfs4 step sets its client aside.
  for (int i = 0; i < 12; ++i) {
    auto r = attempt({}, 5s);
    ASSERT_FALSE(r.has_value());
  }
  ASSERT_FALSE(may_set_aside_another());
  log::ScopedCapture logs;
  auto r = attempt();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(),
            "Tor connection failed: bridges cannot be used: Qen has set aside several bridge connections already. "
            "Restart Qen to try a bridge again");
  EXPECT_TRUE(connection_status().restart_needed);
  EXPECT_EQ(backend_->built().size(), 12u);
  EXPECT_TRUE(logs.contains("tor: step 1/1 (obfs4) cannot start: too many bridge clients set aside — a restart is "
                            "needed"));
}

TEST_F(ConnectMachineTest, DroppedAttemptCutsOffItsStepClient) {
  backend_->scripts[Route::Direct] = {stalls()};
  auto run = [](ConnectEnvironment env, std::filesystem::path folder) -> asio::awaitable<void> {
    (void)co_await tor_step_machine(45s, std::move(folder), std::move(env));
  };
  log::ScopedCapture logs;
  TaskHandle task = spawn(rt_.executor(), run(environment(), folder));
  ASSERT_TRUE(eventually([&] { return backend_->client(0) != nullptr; }));
  task.cancel();
  ASSERT_TRUE(eventually([&] { return task.finished(); }));
  EXPECT_TRUE(backend_->client(0)->net_switch()->is_off());
  EXPECT_TRUE(logs.contains("tor: a step stopped from outside is cut off the network: 0 connection(s) shut"));
}

// Whether a SOCKS5 greeting to `at` gets an answer: a closed gate ends the
// connection unread, and a gate that is gone refuses it.
bool gate_answers(const asio::ip::tcp::endpoint& at) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  asio::error_code ec;
  socket.connect(at, ec);
  if (ec) return false;
  const timeval limit{5, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const std::array<std::uint8_t, 3> greeting{5, 1, 0};
  asio::write(socket, asio::buffer(greeting), ec);
  std::array<std::uint8_t, 2> reply{};
  const std::size_t n = socket.read_some(asio::buffer(reply), ec);
  return !ec && n > 0;
}

TEST_F(ConnectMachineTest, AttemptDroppedWhileItBuildsABridgeClientClosesTheClientsGate) {
  ConnectSettings obfs4;
  obfs4.mode = ConnectMode::Obfs4;
  save(obfs4);
  Script hangs = finishes();
  hangs.build_hangs = true;
  backend_->scripts[Route::Obfs4] = {hangs};
  auto run = [](ConnectEnvironment env, std::filesystem::path folder) -> asio::awaitable<void> {
    (void)co_await tor_step_machine(45s, std::move(folder), std::move(env));
  };
  TaskHandle task = spawn(rt_.executor(), run(environment(), folder));
  ASSERT_TRUE(eventually([&] { return backend_->builds_begun() == 1; }));
  asio::ip::tcp::endpoint gate;
  {
    std::lock_guard lock(backend_->mutex);
    ASSERT_FALSE(backend_->configs[0].transports.empty());
    gate = backend_->configs[0].transports.front().proxy;
  }
  ASSERT_TRUE(gate_answers(gate)) << "the gate serves while its client is built";
  task.cancel();
  ASSERT_TRUE(eventually([&] { return task.finished(); }));
  EXPECT_FALSE(gate_answers(gate));
  EXPECT_FALSE(find_bridge_client({tor_folder_key(folder), Route::Obfs4}).has_value());
}

}  // namespace
}  // namespace corvane::network

namespace corvane::network {
namespace {

TEST_F(ConnectMachineTest, ChangedSettingCutsOffEveryLeftClient) {
  ConnectSettings s;
  s.mode = ConnectMode::Direct;
  save(s);
  backend_->scripts[Route::Direct] = {finishes()};
  auto direct = attempt();
  ASSERT_TRUE(direct.has_value()) << text_of(direct);
  s.mode = ConnectMode::Obfs4;
  save(s);
  backend_->scripts[Route::Obfs4] = {finishes()};
  auto obfs4 = attempt();
  ASSERT_TRUE(obfs4.has_value()) << text_of(obfs4);

  log::ScopedCapture logs;
  cut_off_all_left_clients();
  EXPECT_TRUE(logs.contains("tor: the obfs4 client is left (Tor shut down or the setting changed): its gate is "
                            "closed for good, 0 connection(s) shut, and it is not used again"));
  EXPECT_TRUE(logs.contains("more client(s) of this process cut off the network"));
  EXPECT_TRUE(direct->step_client->net_switch()->is_off());
  EXPECT_TRUE(obfs4->step_client->net_switch()->is_off());
  EXPECT_FALSE(find_bridge_client({tor_folder_key(folder), Route::Obfs4}).has_value());

  logs.clear();
  direct = std::unexpected(CryptoError(CryptoError::Kind::Tor, "let go"));
  EXPECT_FALSE(logs.contains("a left client is cut off")) << "its switch was off already";
}

TEST_F(ConnectMachineTest, LetGoDirectClientIsCutOff) {
  ConnectSettings s;
  s.mode = ConnectMode::Direct;
  save(s);
  backend_->scripts[Route::Direct] = {finishes()};
  auto direct = attempt();
  ASSERT_TRUE(direct.has_value()) << text_of(direct);
  auto client = direct->step_client;
  EXPECT_EQ(folder_bootstrap_record(folder).clients_alive, 1u);
  log::ScopedCapture logs;
  direct = std::unexpected(CryptoError(CryptoError::Kind::Tor, "let go"));
  EXPECT_TRUE(client->net_switch()->is_off());
  EXPECT_TRUE(logs.contains("tor: a left client is cut off the network (its handle was let go): 0 connection(s) "
                            "shut, no new ones"));
  EXPECT_EQ(folder_bootstrap_record(folder).clients_alive, 0u);
}

}  // namespace
}  // namespace corvane::network

namespace corvane::network {
namespace {

TEST_F(ConnectMachineTest, SecondDirectTryRunsOnceAndAChangedSettingStopsIt) {
  backend_->scripts[Route::Direct] = {stalls()};
  log::ScopedCapture logs;
  SecondTryEnvironment env{backend_, [] { return true; }};
  const std::uint64_t generation = connect_settings_generation();
  note_bridge_success(rt_.executor(), env, folder, 45s, Route::Obfs4, generation, false);
  ASSERT_TRUE(eventually([&] { return backend_->client(0) != nullptr; }));
  note_bridge_success(rt_.executor(), env, folder, 45s, Route::Obfs4, generation, false);
  EXPECT_TRUE(logs.contains("tor: a second direct try is already running — not starting another"));
  EXPECT_EQ(backend_->built().size(), 1u);

  raise_connect_settings_generation();
  pass(2s, [] { return !second_direct_try_running(); });
  EXPECT_FALSE(second_direct_try_running()) << "stopped within the watch's tick";
  EXPECT_TRUE(backend_->client(0)->net_switch()->is_off());
  EXPECT_FALSE(logs.contains("tor: the second direct try failed too"));
  auto settings = load_connect_settings(folder);
  ASSERT_TRUE(settings.has_value());
  EXPECT_FALSE(settings->last_bridge.has_value()) << "a stopped try changes nothing";
}

TEST_F(ConnectMachineTest, RememberedBridgeIsRefreshedWithoutASecondTry) {
  ConnectSettings s;
  s.last_bridge = Route::Obfs4;
  s.bridge_needed_since_ms = 0;
  s.direct_failed_ms = 0;
  save(s);
  log::ScopedCapture logs;
  SecondTryEnvironment env{backend_, [] { return true; }};
  note_bridge_success(rt_.executor(), env, folder, 45s, Route::Obfs4, connect_settings_generation(), true);
  EXPECT_TRUE(logs.contains("tor: direct failed again — obfs4 stays remembered (date refreshed)"));
  EXPECT_FALSE(second_direct_try_running());
  auto settings = load_connect_settings(folder);
  ASSERT_TRUE(settings.has_value());
  EXPECT_GT(settings->direct_failed_ms.value_or(0), 0u);
  EXPECT_EQ(settings->bridge_needed_since_ms, std::optional<std::uint64_t>(0)) << "the first day stays";
}

}  // namespace
}  // namespace corvane::network
