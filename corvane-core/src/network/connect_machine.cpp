#include "corvane/network/connect_machine.hpp"

#include <asio/this_coro.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <variant>

#include "corvane/async/runtime.hpp"
#include "corvane/clock.hpp"
#include "corvane/log.hpp"
#include "corvane/network/bootstrap_watch.hpp"
#include "corvane/network/dir_seed.hpp"
#include "network/network_log.hpp"

namespace corvane::network {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kSettingChanged = "the connection setting changed";
constexpr std::string_view kNoWayConfigured = "no way to reach Tor configured";
constexpr std::string_view kTooManySetAside =
    "Qen has set aside several bridge connections already. Restart Qen to try a bridge again";

struct ConnectStep {
  std::size_t index = 0;
  Route route = Route::Direct;
  RouteBridges bridges;
};

// How a step ended, for the loop over the steps.
enum class StepEnd { Next, NoFurther, StateFailure, Connected };

std::string error_text(const TorClientError& e) {
  std::string out = e.text;
  for (const auto& c : e.causes) out += ": " + c;
  return out;
}

std::string seconds_text(SteadyClock::duration d) {
  return fmt::format("{:.1f}", std::chrono::duration<double>(d).count());
}

bool is_state_kind(TorClientError::Kind k) { return k != TorClientError::Kind::Other; }
StateFailure state_failure_of(TorClientError::Kind k) {
  return k == TorClientError::Kind::StateAccess ? StateFailure::Access : StateFailure::Corrupted;
}

// The observer of one attempt, removed however the attempt ends.
struct SinkGuard {
  explicit SinkGuard(StatusObserver sink) : installed(static_cast<bool>(sink)) {
    if (installed) set_connection_status_observer(std::move(sink));
  }
  ~SinkGuard() {
    if (installed) set_connection_status_observer(nullptr);
  }
  bool installed;
};

struct Success {
  std::shared_ptr<StepClient> client;
  Route route = Route::Direct;
  bool uses_bridges = false;
  std::optional<BridgeClientKey> key;
};

// A gate opened for a new bridge client, with its accept loop, until the
// registry or the set-aside list takes it. An attempt dropped before that
// (while the seed is copied or the client is built) closes the gate for good
// and ends its loop, so nothing is left listening for a client never made.
struct NewGate {
  std::shared_ptr<TransportGate> gate;
  TaskHandle listener;
  ~NewGate() {
    if (!gate) return;
    close_gate(*gate);
    listener.cancel();
  }
  // Hands the gate on; this guard then holds nothing.
  std::pair<std::shared_ptr<TransportGate>, TaskHandle> take() {
    return {std::exchange(gate, nullptr), std::exchange(listener, {})};
  }
};

// A client ready to bootstrap in a step.
struct StepStart {
  std::shared_ptr<StepClient> client;
  std::optional<BridgeClientKey> key;
  std::shared_ptr<TransportGate> gate;
  bool from_seed = false;
  fs::path seed_source;
};

class Attempt {
 public:
  Attempt(std::chrono::seconds timeout, fs::path folder, ConnectEnvironment env)
      : timeout_(timeout), folder_(std::move(folder)), env_(std::move(env)) {}

  asio::awaitable<std::expected<ConnectedClient, CryptoError>> run();

 private:
  bool changed() const { return connect_settings_generation() != generation_; }
  void note_setting_changed() {
    last_error_ = std::string(kSettingChanged);
    setting_changed_ = true;
  }
  void note_error(std::string text) {
    last_error_ = std::move(text);
    setting_changed_ = false;
  }
  StopCheck stop_check() const {
    const std::uint64_t g = generation_;
    return [g] { return connect_settings_generation() != g; };
  }
  std::string name(const ConnectStep& s) const {
    return fmt::format("step {}/{} ({})", s.index + 1, plan_.size(), route_name(s.route));
  }
  static std::unexpected<CryptoError> fail(std::string_view text) {
    return std::unexpected(CryptoError(CryptoError::Kind::Tor, std::string(text)));
  }
  void publish_failed(std::string text, std::optional<ConnectMode> mode = std::nullopt) {
    ConnectionStatus s = connection_status();
    s.state = StatusState::Failed;
    s.text = std::move(text);
    if (mode) s.mode = *mode;
    set_connection_status(std::move(s));
  }
  void publish_head(const ConnectStep& step) {
    ConnectionStatus s;
    s.state = StatusState::Connecting;
    s.text = step_progress_text(settings_.mode, step.route, step.index, plan_, direct_failed_);
    s.step = static_cast<std::uint32_t>(step.index + 1);
    s.steps = static_cast<std::uint32_t>(plan_.size());
    s.percent = 0;
    s.route = step.route;
    s.mode = settings_.mode;
    s.bridge_needed = settings_.last_bridge.has_value();
    s.restart_needed = false;
    set_connection_status(std::move(s));
  }

  asio::awaitable<StepEnd> direct_step(const ConnectStep& step);
  asio::awaitable<StepEnd> bridge_step(const ConnectStep& step);
  asio::awaitable<StepEnd> run_step(const ConnectStep& step, StepStart start);
  asio::awaitable<std::expected<ConnectedClient, CryptoError>> end_with_client();

  std::chrono::seconds timeout_;
  fs::path folder_;
  ConnectEnvironment env_;
  std::uint64_t generation_ = 0;
  ConnectSettings settings_;
  RoutePlan plan_;
  std::vector<ConnectStep> steps_;
  std::optional<std::string> bridge_problem_;
  std::optional<std::string> last_error_;
  // The last error is that the connection setting changed.
  bool setting_changed_ = false;
  std::optional<std::string> state_error_;
  bool direct_failed_ = false;
  bool restart_needed_ = false;
  PreparedFolder prepared_;
  std::optional<Success> success_;
};

asio::awaitable<std::expected<ConnectedClient, CryptoError>> Attempt::run() {
  generation_ = connect_settings_generation();
  auto loaded = load_connect_settings(folder_);
  if (!loaded) {
    network_log().warn("tor: {} — not connecting until the user chooses again in Settings", loaded.error());
    ConnectionStatus s;
    s.state = StatusState::Failed;
    s.text = std::string(kSettingsUnreadableText);
    s.mode = ConnectMode::Automatic;
    set_connection_status(std::move(s));
    co_return fail("the connection setting cannot be read");
  }
  settings_ = std::move(*loaded);
  const bool moved = network_changed();
  const bool direct_first = settings_.mode == ConnectMode::Automatic && settings_.last_bridge &&
                            should_try_direct_first(settings_, moved, now_ms());
  plan_ = plan_routes(settings_.mode, settings_.last_bridge, direct_first);

  const auto program = bridge_program_path();
  for (std::size_t i = 0; i < plan_.size(); ++i) {
    ConnectStep step{i, plan_[i], {}};
    auto bridges = route_bridges(step.route, settings_.custom_bridges, program);
    if (!bridges) {
      network_log().warn("tor: {} cannot start: {} — no further steps", name(step), bridges.error());
      bridge_problem_ = bridges.error();
      break;
    }
    step.bridges = std::move(*bridges);
    steps_.push_back(std::move(step));
  }
  if (steps_.empty()) {
    const std::string p = bridge_problem_.value_or(std::string(kNoWayConfigured));
    publish_failed(bridges_unusable_text(p), settings_.mode);
    co_return fail("bridges cannot be used: " + p);
  }

  auto prepare = [folder = folder_] { return prepare_tor_folder(folder); };
  prepared_ = co_await spawn_blocking(std::move(prepare));

  for (const ConnectStep& step : steps_) {
    if (changed()) {
      note_setting_changed();
      break;
    }
    publish_head(step);
    StepEnd end = StepEnd::Next;
    if (step.route == Route::Direct)
      end = co_await direct_step(step);
    else
      end = co_await bridge_step(step);
    if (end == StepEnd::Connected) co_return co_await end_with_client();
    if (end != StepEnd::Next) break;
  }

  if (state_error_) {
    publish_failed(connect_failure_text(settings_.mode));
    co_return fail(*state_error_);
  }
  if (setting_changed_) co_return fail(kSettingChanged);
  if (!bridge_problem_) {
    publish_failed(connect_failure_text(settings_.mode));
    co_return fail(last_error_.value_or(std::string(kNoWayConfigured)));
  }
  ConnectionStatus s = connection_status();
  s.state = StatusState::Failed;
  s.mode = settings_.mode;
  s.text = bridges_unusable_text(*bridge_problem_);
  if (restart_needed_) s.restart_needed = true;
  set_connection_status(std::move(s));
  co_return fail("bridges cannot be used: " + *bridge_problem_);
}

asio::awaitable<StepEnd> Attempt::direct_step(const ConnectStep& step) {
  const fs::path cache = folder_ / "cache";
  const fs::path state = folder_ / "state";
  std::error_code ignored;
  fs::create_directories(cache, ignored);
  fs::create_directories(state, ignored);
  auto config = configure_bridge_client(state, cache, std::nullopt, timeout_, BridgeSettings{});
  const std::shared_ptr<TransportGate> no_gate;
  if (!config) {
    network_log().warn("tor: {} cannot start: {}", name(step), config.error());
    note_error(config.error());
    co_return StepEnd::Next;
  }
  BridgeClientConfig first_config = *config;
  auto built = co_await build_step_client(*env_.backend, std::move(first_config), no_gate);
  if (!built) {
    const TorClientError& e = built.error();
    if (step.index == 0 && prepared_.sole_user && e.kind == TorClientError::Kind::StateCorrupted) {
      network_log().warn("tor: the saved Tor state cannot be parsed ({}) — removing it and starting without",
                         error_text(e));
      auto remove = [state] { remove_saved_state_files(state); };
      co_await spawn_blocking(std::move(remove));
      BridgeClientConfig second_config = *config;
      built = co_await build_step_client(*env_.backend, std::move(second_config), no_gate);
      if (!built) {
        if (is_state_kind(built.error().kind))
          record_state_failure(prepared_.attempt, state_failure_of(built.error().kind));
        state_error_ = error_text(built.error());
        co_return StepEnd::StateFailure;
      }
    } else if (is_state_kind(e.kind)) {
      record_state_failure(prepared_.attempt, state_failure_of(e.kind));
      state_error_ = error_text(e);
      co_return StepEnd::StateFailure;
    } else {
      network_log().warn("tor: {} cannot start: {}", name(step), error_text(e));
      note_error(error_text(e));
      co_return StepEnd::Next;
    }
  }
  StepStart start{std::move(*built), std::nullopt, nullptr, false, cache};
  co_return co_await run_step(step, std::move(start));
}

asio::awaitable<StepEnd> Attempt::bridge_step(const ConnectStep& step) {
  const BridgeClientKey key{tor_folder_key(folder_), step.route};
  std::optional<BridgeClientEntry> entry = find_bridge_client(key);
  if (entry && entry->lines != step.bridges.lines) {
    leave_bridge_client(key, "its bridge lines changed");
    entry.reset();
  }
  if (!entry && !may_set_aside_another()) {
    network_log().warn("tor: {} cannot start: too many bridge clients set aside — a restart is needed", name(step));
    bridge_problem_ = std::string(kTooManySetAside);
    restart_needed_ = true;
    co_return StepEnd::NoFurther;
  }

  TransportTable table;
  if (step.bridges.program) {
    auto start = [this, program = *step.bridges.program, state = bridge_state_folder(folder_)] {
      if (env_.start_bridge_program) return env_.start_bridge_program(program, state);
      return start_bridge_program(program, state, runnable_transports());
    };
    auto methods = co_await spawn_blocking(std::move(start));
    if (!methods) {
      network_log().warn("tor: {} cannot start: {} — no further steps", name(step), methods.error());
      bridge_problem_ = "the bridge program did not start";
      co_return StepEnd::NoFurther;
    }
    table = std::move(*methods);
  }

  if (entry) {
    set_gate_transports(*entry->gate, std::move(table));
    if (const std::size_t k = release_paused_bridges(*entry->gate); k > 0)
      network_log().info("tor: {}: {} bridge(s) that did not answer may be tried once more", name(step), k);
    co_await entry->client->set_dormant(false);
    network_log().info("tor: {} continues with this route's client in use", name(step));
    StepStart start{entry->client, key, entry->gate, false, entry->folders.cache};
    co_return co_await run_step(step, std::move(start));
  }

  auto ex = co_await asio::this_coro::executor;
  auto opened = open_gate(ex, std::move(table), env_.gate_policy);
  if (!opened) {
    network_log().warn("tor: {} cannot start: no gate: {} — no further steps", name(step), opened.error());
    bridge_problem_ = "Tor could not be set up for bridges";
    co_return StepEnd::NoFurther;
  }
  NewGate gate{*opened, spawn(ex, run_gate_listener(*opened))};
  const std::uint64_t number = next_bridge_client_number();
  const ClientFolders folders = client_folders(folder_, step.route, number);
  std::error_code ignored;
  fs::create_directories(folders.cache, ignored);
  fs::create_directories(folders.state, ignored);
  auto seed = [folder = folder_, cache = folders.cache] { return seed_client_cache(folder, cache); };
  bool from_seed = co_await spawn_blocking(std::move(seed));
  if (from_seed) network_log().info("tor: {} starts from its own copy of the directory seed", name(step));

  std::shared_ptr<StepClient> client;
  for (;;) {
    std::string failure;
    auto config = configure_bridge_client(folders.state, folders.cache, gate.gate->address(), timeout_,
                                          BridgeSettings{true, step.bridges.lines});
    if (!config) {
      failure = "a bridge setting cannot be used";
    } else {
      std::shared_ptr<TransportGate> client_gate = gate.gate;
      auto built = co_await build_step_client(*env_.backend, std::move(*config), std::move(client_gate));
      if (built) {
        client = std::move(*built);
        break;
      }
      network_log().warn("tor: {}: {}", name(step), error_text(built.error()));
      failure = "Tor could not be set up for bridges";
    }
    if (from_seed) {
      network_log().warn(
          "tor: {} could not start on its copy of the directory seed — the seed is dropped and the step "
          "starts without it",
          name(step));
      auto drop = [folder = folder_, cache = folders.cache] { drop_seed_and_client_copy(folder, cache); };
      co_await spawn_blocking(std::move(drop));
      from_seed = false;
      continue;
    }
    auto [failed_gate, listener] = gate.take();
    close_gate(*failed_gate);
    set_aside_gate(std::move(failed_gate), std::move(listener));
    network_log().warn("tor: {} cannot start: {} — no further steps", name(step), failure);
    bridge_problem_ = std::move(failure);
    co_return StepEnd::NoFurther;
  }
  network_log().info("tor: {}: a new client (number {}) behind its own gate", name(step), number);
  auto [client_gate, listener] = gate.take();
  BridgeClientEntry made{client, client_gate, std::move(listener), folders, step.bridges.lines, number, false};
  // A replaced entry is dropped here.
  (void)register_bridge_client(key, std::move(made));
  StepStart start{client, key, std::move(client_gate), from_seed, folders.cache};
  co_return co_await run_step(step, std::move(start));
}

asio::awaitable<StepEnd> Attempt::run_step(const ConnectStep& step, StepStart start) {
  const bool direct = step.route == Route::Direct;
  std::shared_ptr<StepClient> client;
  WatchOutcome watch = WatchStopped{};
  std::optional<SignOfLife> sign;
  SteadyClock::time_point began;
  {
    StepClientGuard guard(start.client, start.key);
    publish_head(step);
    network_log().info("tor: connecting, {} ({}, mode {})", fmt::format("step {}/{}", step.index + 1, plan_.size()),
                       route_name(step.route), mode_log_name(settings_.mode));
    began = SteadyClock::now();
    const double initial = start.client->bootstrap_status().fraction;
    const StepLimits limits = step_limits(step.route, settings_.mode);
    WatchOptions options;
    options.stop = stop_check();
    options.publish = true;
    options.has_network = env_.has_network;
    if (start.gate) {
      std::weak_ptr<TransportGate> weak = start.gate;
      options.gate_bytes = [weak] {
        auto g = weak.lock();
        return g ? g->bridge_bytes() : 0;
      };
    }
    BootstrapTask task = bootstrap_task(start.client);
    Broadcast<BootstrapEvent>::Receiver events = start.client->bootstrap_events();
    watch = co_await wait_for_network(std::move(task), std::move(events), initial, limits.no_progress, limits.total,
                                      std::move(options));
    if (auto* done = std::get_if<WatchDone>(&watch); done && done->result) {
      const auto limit = std::clamp<std::chrono::seconds>(limits.no_progress, 20s, 60s);
      StopCheck stop = stop_check();
      sign = co_await start.client->check_sign_of_life(limit, direct, std::move(stop));
    }
    client = guard.release_step_client();
  }
  start.client.reset();
  const std::string elapsed = seconds_text(SteadyClock::now() - began);

  bool bootstrap_failed = false;
  if (auto* done = std::get_if<WatchDone>(&watch)) {
    if (!done->result) {
      bootstrap_failed = true;
      const TorClientError& e = done->result.error();
      if (is_state_kind(e.kind)) {
        record_state_failure(prepared_.attempt, state_failure_of(e.kind));
        state_error_ = error_text(e);
      } else {
        network_log().warn("tor: {} failed after {} s: {}", name(step), elapsed, error_text(e));
        note_error(error_text(e));
      }
    } else if (sign && std::holds_alternative<SignPassed>(*sign)) {
      network_log().info("tor: connected via {} in {} s ({})", route_name(step.route), elapsed,
                         fmt::format("step {}/{}", step.index + 1, plan_.size()));
      if (start.key) mark_bridge_client_connected(*start.key);
      // A new seed in the background; nothing waits for it.
      auto copy = [folder = folder_, cache = start.seed_source] { copy_directory_seed(folder, cache); };
      auto take_seed = [](decltype(copy) job) -> asio::awaitable<void> { co_await spawn_blocking(std::move(job)); };
      spawn(co_await asio::this_coro::executor, take_seed(std::move(copy)));
      success_ = Success{std::move(client), step.route, !direct, start.key};
      co_return StepEnd::Connected;
    } else if (sign && std::holds_alternative<SignFailed>(*sign)) {
      const std::string& e = std::get<SignFailed>(*sign).text;
      network_log().warn("tor: {}: bootstrapped after {} s, but no sign of life through it: {} — giving the step up",
                         name(step), elapsed, e);
      note_error(fmt::format("no sign of life through {}: {}", route_name(step.route), e));
    } else {
      note_setting_changed();
    }
  } else if (auto* limit = std::get_if<WatchLimitReached>(&watch)) {
    network_log().warn("tor: {} gave up after {} s: {}", name(step), elapsed, limit->message);
    note_error(limit->message);
  } else {
    note_setting_changed();
  }

  if (start.from_seed && bootstrap_failed) {
    network_log().info("tor: the step failed on a copy of the directory seed — the seed is dropped");
    auto drop = [folder = folder_] { drop_directory_seed(folder); };
    co_await spawn_blocking(std::move(drop));
  }
  if (direct) {
    co_await cut_off_given_up_client(std::move(client));
  } else {
    client.reset();
    leave_bridge_client(*start.key, "its step was given up");
  }
  if (state_error_) co_return StepEnd::StateFailure;
  if (setting_changed_) co_return StepEnd::NoFurther;
  if (direct) direct_failed_ = true;
  co_return StepEnd::Next;
}

asio::awaitable<std::expected<ConnectedClient, CryptoError>> Attempt::end_with_client() {
  Success got = std::move(*success_);
  success_.reset();
  if (changed()) {
    network_log().info("tor: connected via {}, but the setting changed meanwhile — not using it",
                       route_name(got.route));
    if (got.key) {
      got.client.reset();
      leave_bridge_client(*got.key, "the setting changed while it connected");
    } else {
      co_await cut_off_given_up_client(std::move(got.client));
    }
    co_return fail(kSettingChanged);
  }
  if (settings_.mode == ConnectMode::Automatic) {
    if (!got.uses_bridges) {
      auto cleared = forget_remembered_bridge(folder_);
      if (!cleared)
        network_log().warn("tor: could not save the connection memory: {}", cleared.error());
      else if (*cleared)
        network_log().info("tor: a direct connection works here — a bridge is no longer remembered");
    } else if (direct_failed_) {
      SecondTryEnvironment second{env_.backend, env_.has_network};
      note_bridge_success(co_await asio::this_coro::executor, std::move(second), folder_, timeout_, got.route,
                          generation_, settings_.last_bridge.has_value());
    }
  }
  leave_other_bridge_clients(folder_, got.uses_bridges ? std::optional<Route>(got.route) : std::nullopt,
                             "another route connected");
  if (!got.uses_bridges) stop_bridge_program();

  const ConnectSettings now = load_connect_settings_or_default(folder_);
  ConnectionStatus s;
  s.state = StatusState::Connected;
  s.text = connected_text(got.route);
  const auto first = std::find(plan_.begin(), plan_.end(), got.route);
  s.step = static_cast<std::uint32_t>(1 + (first - plan_.begin()));
  s.steps = static_cast<std::uint32_t>(plan_.size());
  s.percent = 100;
  s.route = got.route;
  s.mode = settings_.mode;
  s.bridge_needed = now.last_bridge.has_value();
  s.restart_needed = false;
  set_connection_status(std::move(s));

  ConnectedClient out;
  out.tor_client = got.client->tor_client();
  out.step_client = got.client;
  out.route = got.route;
  out.uses_bridges = got.uses_bridges;
  out.alive = note_attempt_success(std::move(prepared_.attempt));
  co_return out;
}

}  // namespace

ConnectedClient& ConnectedClient::operator=(ConnectedClient&& other) noexcept {
  if (this != &other) {
    let_go();
    tor_client = std::move(other.tor_client);
    step_client = std::move(other.step_client);
    route = other.route;
    uses_bridges = other.uses_bridges;
    alive = std::move(other.alive);
  }
  return *this;
}

ConnectedClient::~ConnectedClient() { let_go(); }

void ConnectedClient::let_go() noexcept {
  tor_client.reset();
  if (auto client = std::exchange(step_client, nullptr)) cut_off_left_client(client);
  alive = ClientAlive{};
}

asio::awaitable<std::expected<ConnectedClient, CryptoError>> tor_step_machine(std::chrono::seconds connect_timeout,
                                                                              std::filesystem::path tor_folder,
                                                                              ConnectEnvironment env) {
  if (!env.backend) env.backend = tor_program_backend();
  SinkGuard sink(env.status_sink);
  Attempt attempt(connect_timeout, std::move(tor_folder), std::move(env));
  co_return co_await attempt.run();
}

}  // namespace corvane::network
