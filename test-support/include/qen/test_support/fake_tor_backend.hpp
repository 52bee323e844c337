// A backend of connect-step clients that do as each route's script says:
// bootstrap at once, stall, or fail, to build or to bootstrap. Clients reach
// no network (their streams fail at once); their switches are real, so a test
// sees which were cut off. For the connect machine's tests and for tests that
// take a client from it.
//
// Concurrency: the backend's lists are read and written under its mutex.
#pragma once

#include "corvane/async/timeout.hpp"
#include "corvane/network/step_client.hpp"

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qen::test_support {

using corvane::network::BootstrapEvent;
using corvane::network::BootstrapTask;
using corvane::network::BridgeClientConfig;
using corvane::network::NetSwitch;
using corvane::network::Route;
using corvane::network::SignOfLife;
using corvane::network::SignPassed;
using corvane::network::StepClient;
using corvane::network::StopCheck;
using corvane::network::TorBackend;
using corvane::network::TorClient;
using corvane::network::TorClientError;

// How one client of a route behaves.
struct Script {
  enum class Boot { Finish, Stall, Fail };
  Boot boot = Boot::Stall;
  double fraction = 0.1;  // reported once at the start
  std::optional<TorClientError> build_error;
  // The build waits (for an hour) before it goes on.
  bool build_hangs = false;
  std::optional<TorClientError> boot_error;
  SignOfLife sign = SignPassed{};
  // Runs as the sign-of-life check is asked, before it answers.
  std::function<void()> on_sign_check;
};

class NoStreams final : public TorClient {
 public:
  std::shared_ptr<TorClient> isolated_clone() override { return std::make_shared<NoStreams>(); }
  asio::awaitable<std::expected<std::unique_ptr<corvane::network::ByteStream>, TorClientError>> open_stream(std::string,
                                                                                          std::uint16_t) override {
    co_return std::unexpected(TorClientError{"no streams here", {}});
  }
};

class FakeClient final : public StepClient {
 public:
  FakeClient(std::shared_ptr<NetSwitch> sw, Script script, Route route)
      : StepClient(std::move(sw)), script_(std::move(script)), route_(route) {}

  std::shared_ptr<TorClient> tor_client() override { return tor_; }
  BootstrapTask bootstrap() override {
    events_.send(BootstrapEvent{script_.fraction, std::nullopt});
    if (script_.boot == Script::Boot::Finish) co_return std::expected<void, TorClientError>{};
    if (script_.boot == Script::Boot::Fail) co_return std::unexpected(*script_.boot_error);
    co_await corvane::sleep_for(std::chrono::hours(1000));
    co_return std::expected<void, TorClientError>{};
  }
  // Also the watch's starting point, so that a slow event pump cannot change
  // the percent a limit reports.
  BootstrapEvent bootstrap_status() const override { return {script_.fraction, std::nullopt}; }
  corvane::Broadcast<BootstrapEvent>::Receiver bootstrap_events() override { return events_.subscribe(); }
  asio::awaitable<SignOfLife> check_sign_of_life(corvane::SteadyClock::duration, bool, StopCheck) override {
    if (script_.on_sign_check) script_.on_sign_check();
    co_return script_.sign;
  }
  asio::awaitable<void> set_dormant(bool dormant) override {
    if (!dormant) ++woken;
    co_return;
  }
  void put_away() override { ++put_away_calls; }

  Route route() const { return route_; }
  std::atomic<int> woken{0};
  std::atomic<int> put_away_calls{0};

 private:
  Script script_;
  Route route_;
  corvane::Broadcast<BootstrapEvent> events_{16};
  std::shared_ptr<TorClient> tor_ = std::make_shared<NoStreams>();
};

inline Route route_of(const BridgeClientConfig& c) {
  for (const auto& t : c.transports) {
    if (t.name == "obfs4") return Route::Obfs4;
    if (t.name == "meek_lite") return Route::Meek;
  }
  return c.use_bridges ? Route::Custom : Route::Direct;
}

class FakeBackend final : public TorBackend {
 public:
  // Each build of a route takes the next script; the last one repeats.
  std::map<Route, std::deque<Script>> scripts;

  asio::awaitable<std::expected<std::shared_ptr<StepClient>, TorClientError>> build(BridgeClientConfig config,
                                                                                    std::shared_ptr<NetSwitch> sw) override {
    const Route route = route_of(config);
    Script script;
    {
      std::lock_guard lock(mutex);
      auto& queue = scripts[route];
      if (!queue.empty()) {
        script = queue.front();
        if (queue.size() > 1) queue.pop_front();
      }
      configs.push_back(config);
    }
    if (script.build_hangs) co_await corvane::sleep_for(std::chrono::hours(1));
    if (script.build_error) {
      std::lock_guard lock(mutex);
      builds.push_back(route);
      co_return std::unexpected(*script.build_error);
    }
    auto client = std::make_shared<FakeClient>(std::move(sw), script, route);
    std::lock_guard lock(mutex);
    builds.push_back(route);
    clients.push_back(client);
    co_return client;
  }

  std::vector<Route> built() {
    std::lock_guard lock(mutex);
    return builds;
  }
  std::size_t builds_begun() {
    std::lock_guard lock(mutex);
    return configs.size();
  }
  std::shared_ptr<FakeClient> client(std::size_t i) {
    std::lock_guard lock(mutex);
    return i < clients.size() ? clients[i] : nullptr;
  }

  std::mutex mutex;
  std::vector<Route> builds;
  std::vector<BridgeClientConfig> configs;
  std::vector<std::shared_ptr<FakeClient>> clients;
};

inline Script finishes() {
  Script s;
  s.boot = Script::Boot::Finish;
  return s;
}
inline Script stalls(double fraction = 0.1) {
  Script s;
  s.fraction = fraction;
  return s;
}
inline Script build_fails(std::string text, TorClientError::Kind kind = TorClientError::Kind::Other) {
  Script s;
  s.build_error = TorClientError{std::move(text), {}, kind};
  return s;
}

}  // namespace qen::test_support
