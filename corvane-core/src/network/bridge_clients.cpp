/*
 * Keeps the bridge clients of the process in a registry, cuts them off when they are no longer
 * wanted, and decides whether a bridge is remembered. A client leaves by being taken out of the
 * map under its lock, after which leave_entry switches off its network, closes its gate and moves
 * it to the aside list. Raising a generation counter tells work already under way that its setting
 * is outdated. When a bridge connects after direct failed, note_bridge_success starts one
 * background direct try, whose outcome decides what is remembered for the next start.
 */
#include "corvane/network/bridge_clients.hpp"

#include <asio/this_coro.hpp>

#include <atomic>
#include <map>
#include <mutex>
#include <variant>

#include "corvane/clock.hpp"
#include "corvane/fatal.hpp"
#include "corvane/log.hpp"
#include "corvane/network/bootstrap_watch.hpp"
#include "corvane/network/pt_process.hpp"
#include "corvane/network/route_plan.hpp"
#include "network/network_log.hpp"

namespace corvane::network {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Limits on the aside list, read by may_set_aside_another. Connected clients count towards both.
constexpr std::size_t kMaxSetAside = 12;
constexpr std::size_t kMaxConnectedSetAside = 4;

std::atomic<std::uint64_t> g_settings_generation{0};
// Raised by cut_off_all_left_clients; a running second try compares it with the value from its
// start.
std::atomic<std::uint64_t> g_cut_off_generation{0};
std::atomic<std::uint64_t> g_bridge_client_counter{0};
std::atomic<bool> g_second_try_running{false};

// Holds what a left client was made of, so its objects live on after the entry is gone from the
// map.
struct SetAside {
  std::shared_ptr<StepClient> client;  // none: a gate alone
  std::shared_ptr<TransportGate> gate;
  TaskHandle listener;
  ClientFolders folders;
  bool had_connected = false;
};

// The two mutexes guard one container each and are not held together: an entry is out of the map
// and the first lock released before the second is taken.
struct Registry {
  std::mutex mutex;
  std::map<BridgeClientKey, BridgeClientEntry> entries;
  std::mutex aside_mutex;
  std::vector<SetAside> aside;
};

Registry& registry() {
  static Registry* r = [] {
    // Made on first use and never deleted, so code that runs during process exit can still reach
    // it.
    auto* made = new Registry;
    // The bridge program runs while any bridge client is registered.
    set_bridge_clients_registered([] { return any_bridge_client_registered(); });
    return made;
  }();
  return *r;
}

// The caller must already have taken the entry out of the map and released the registry lock,
// since the work here takes its own lock and shuts connections. An entry may lack a client or a
// gate.
void leave_entry(const BridgeClientKey& key, BridgeClientEntry entry, std::string_view reason) {
  std::size_t shut = 0;
  if (entry.client) {
    // The switch closes the gate itself and counts what the gate still carried.
    shut = entry.client->net_switch()->switch_off();
    entry.client->put_away();
  }
  if (entry.gate) close_gate(*entry.gate);
  network_log().info(
      "tor: the {} client is left ({}): its gate is closed for good, {} connection(s) shut, and it is not "
      "used again",
      route_name(key.route), reason, shut);
  {
    Registry& r = registry();
    std::lock_guard lock(r.aside_mutex);
    r.aside.push_back(SetAside{std::move(entry.client), std::move(entry.gate), std::move(entry.gate_listener),
                               std::move(entry.folders), entry.connected});
  }
  // Comes last, when the entry has left the map and any_bridge_client_registered no longer counts
  // it.
  stop_bridge_program();
}

}  // namespace

std::uint64_t connect_settings_generation() noexcept { return g_settings_generation.load(); }
void raise_connect_settings_generation() noexcept { g_settings_generation.fetch_add(1); }
std::uint64_t cut_off_generation() noexcept { return g_cut_off_generation.load(); }

// Gives a copy, so the caller can use the entry after the lock is released, even if another thread
// removes it from the map.
std::optional<BridgeClientEntry> find_bridge_client(const BridgeClientKey& key) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.entries.find(key);
  if (it == r.entries.end()) return std::nullopt;
  return it->second;
}

// Hands back an entry that held the same key without switching it off or closing its gate; that is
// left to the caller.
std::optional<BridgeClientEntry> register_bridge_client(BridgeClientKey key, BridgeClientEntry entry) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  std::optional<BridgeClientEntry> replaced;
  if (auto it = r.entries.find(key); it != r.entries.end()) {
    replaced = std::move(it->second);
    // Erased first, because emplace would keep an existing key and drop the new entry.
    r.entries.erase(it);
  }
  r.entries.emplace(std::move(key), std::move(entry));
  return replaced;
}

// The flag goes along as had_connected when the client is left, where it counts towards the
// smaller limit. An unknown key is ignored.
void mark_bridge_client_connected(const BridgeClientKey& key) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (auto it = r.entries.find(key); it != r.entries.end()) it->second.connected = true;
}

void leave_bridge_client(const BridgeClientKey& key, std::string_view reason) {
  std::optional<BridgeClientEntry> entry;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.entries.find(key);
    if (it == r.entries.end()) return;
    // Moving the entry out under the lock means that of two callers with the same key only one
    // leaves the client; the other finds nothing and returns.
    entry = std::move(it->second);
    r.entries.erase(it);
  }
  leave_entry(key, std::move(*entry), reason);
}

// Without a route to keep, each client of this folder is left; clients of other folders stay.
void leave_other_bridge_clients(const fs::path& tor_folder, std::optional<Route> keep, std::string_view reason) {
  const std::string folder = tor_folder_key(tor_folder);
  // The keys are collected first, because leave_bridge_client takes the same mutex and erases from
  // the map being walked.
  std::vector<BridgeClientKey> keys;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    for (const auto& [key, entry] : r.entries)
      if (key.folder == folder && (!keep || key.route != *keep)) keys.push_back(key);
  }
  for (const auto& key : keys) leave_bridge_client(key, reason);
}

bool any_bridge_client_registered() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return !r.entries.empty();
}

// fetch_add gives the old value, so the first number is 1.
std::uint64_t next_bridge_client_number() noexcept { return g_bridge_client_counter.fetch_add(1) + 1; }

// Eleven set aside with three connected still allow another; five with four connected do not. The
// answer holds only for the moment of the call, as no place is reserved.
bool may_set_aside_another() {
  Registry& r = registry();
  std::lock_guard lock(r.aside_mutex);
  std::size_t connected = 0;
  for (const auto& item : r.aside)
    if (item.had_connected) ++connected;
  return r.aside.size() < kMaxSetAside && connected < kMaxConnectedSetAside;
}

void set_aside_gate(std::shared_ptr<TransportGate> gate, TaskHandle listener) {
  Registry& r = registry();
  std::lock_guard lock(r.aside_mutex);
  r.aside.push_back(SetAside{nullptr, std::move(gate), std::move(listener), {}, false});
}

void cut_off_all_left_clients() {
  // Raised before anything is shut, so a second direct try sees the change and does not act on a
  // failure caused by the cut.
  g_cut_off_generation.fetch_add(1);
  std::map<BridgeClientKey, BridgeClientEntry> taken;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    // Empties the map in one step, so attempts can register new clients while the old ones are
    // being left.
    taken.swap(r.entries);
  }
  for (auto& [key, entry] : taken) leave_entry(key, std::move(entry), "Tor shut down or the setting changed");

  // Clients that an attempt of the new setting registered meanwhile stay on.
  std::vector<std::shared_ptr<NetSwitch>> spared_switches;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    for (const auto& [key, entry] : r.entries)
      if (entry.client) spared_switches.push_back(entry.client->net_switch());
  }
  std::vector<const NetSwitch*> spared;
  // The raw pointers stay valid because spared_switches shares ownership until the function ends.
  for (const auto& s : spared_switches) spared.push_back(s.get());
  const std::uint64_t before = raise_switch_list_generation();
  const std::size_t n = switch_off_listed(before, spared);
  if (n > 0) network_log().info("tor: {} more client(s) of this process cut off the network", n);
}

void cut_off_left_client(const std::shared_ptr<StepClient>& client) {
  if (!client) return;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    // Compares the switches, not the client pointers; a client whose switch is registered is left
    // running.
    for (const auto& [key, entry] : r.entries)
      if (entry.client && entry.client->net_switch() == client->net_switch()) return;  // the registry owns it
  }
  // A switch that is already off is not switched or logged again, but the client is still put
  // away.
  if (!client->net_switch()->is_off()) {
    const std::size_t shut = client->net_switch()->switch_off();
    network_log().info("tor: a left client is cut off the network ({}): {} connection(s) shut, no new ones",
                       "its handle was let go", shut);
  }
  client->put_away();
}

// Runs when a step ends without releasing its client, as when its coroutine is dropped. With no
// key the client is cut off directly; with a key it goes through the registry, which also closes
// its gate and sets it aside.
StepClientGuard::~StepClientGuard() {
  if (!client_) return;
  if (!key_) {
    const std::size_t shut = client_->net_switch()->switch_off();
    client_->put_away();
    network_log().info("tor: a step stopped from outside is cut off the network: {} connection(s) shut", shut);
  } else {
    client_->put_away();
    leave_bridge_client(*key_, "its bootstrap was stopped from outside");
  }
  client_.reset();
}

std::shared_ptr<StepClient> StepClientGuard::release_step_client() {
  if (!client_) fatal("step client released twice");
  // Emptying the guard makes its destructor do nothing, so the caller now owns the client.
  return std::exchange(client_, nullptr);
}

// ---------------------------------------------------------------------------
// The second direct try

namespace {

// Says nothing about the direct route, so the remembered choice stays as it was.
struct CouldNotRun {
  std::string text;
};
struct Worked {};
struct FailedToo {};
struct Stopped {};
using TryOutcome = std::variant<CouldNotRun, Worked, FailedToo, Stopped>;

// Clears the running flag however the try ends, a dropped task included.
struct RunningFlag {
  ~RunningFlag() { g_second_try_running.store(false); }
};

// Builds a client of its own with no route and no gate, so it tests the direct way. It uses the
// folder's state but a separate cache, and the client is cut off again whatever the watch and the
// probe found.
asio::awaitable<TryOutcome> run_direct_probe(SecondTryEnvironment& env, const fs::path& tor_folder,
                                             std::chrono::seconds connect_timeout, StopCheck stop) {
  const fs::path cache = tor_folder / "cache-directcheck";
  const fs::path state = tor_folder / "state";
  std::error_code ignored;
  fs::create_directories(cache, ignored);
  auto config = configure_bridge_client(state, cache, std::nullopt, connect_timeout, BridgeSettings{});
  if (!config) co_return CouldNotRun{config.error()};
  const std::shared_ptr<TransportGate> no_gate;
  auto built = co_await build_step_client(*env.backend, std::move(*config), no_gate);
  if (!built) co_return CouldNotRun{built.error().text};
  std::shared_ptr<StepClient> client = std::move(*built);

  // Stands unless something below replaces it: a limit reached, a failed sign of life and an error
  // of kind Other all count as a failed direct try.
  TryOutcome outcome = FailedToo{};
  WatchOptions options;
  options.stop = stop;
  options.has_network = env.has_network;
  BootstrapTask task = bootstrap_task(client);
  const double initial = client->bootstrap_status().fraction;
  Broadcast<BootstrapEvent>::Receiver events = client->bootstrap_events();
  // Gives up after 30 s without progress or 90 s in all. If enough progress raises the first limit
  // to 90 s, the total is what ends the watch.
  WatchOutcome watch =
      co_await wait_for_network(std::move(task), std::move(events), initial, 30s, 90s, std::move(options));
  if (auto* done = std::get_if<WatchDone>(&watch)) {
    if (done->result) {
      // Bootstrap alone is not proof enough; a circuit must also be built, to a relay from the
      // directory.
      SignOfLife sign = co_await client->check_sign_of_life(30s, true, stop);
      if (std::holds_alternative<SignPassed>(sign)) outcome = Worked{};
      else if (std::holds_alternative<SignStopped>(sign)) outcome = Stopped{};
    } else if (done->result.error().kind != TorClientError::Kind::Other) {
      // An error of a kind other than Other is not held against the direct route, so it must not
      // cause the bridge to be remembered.
      outcome = CouldNotRun{"the saved state cannot be used"};
    }
  } else if (std::holds_alternative<WatchStopped>(watch)) {
    outcome = Stopped{};
  }
  // The probe client is never used for traffic.
  co_await cut_off_given_up_client(std::move(client));
  co_return outcome;
}

// Takes its arguments by value, because it goes on running after note_bridge_success has returned.
asio::awaitable<void> second_direct_try(SecondTryEnvironment env, fs::path tor_folder,
                                        std::chrono::seconds connect_timeout, Route route,
                                        std::uint64_t settings_generation, std::uint64_t cut_generation) {
  RunningFlag running;
  // Also serves as the stop check of the probe, so a changed setting ends it early.
  auto changed = [settings_generation, cut_generation] {
    return connect_settings_generation() != settings_generation || cut_off_generation() != cut_generation;
  };
  TryOutcome outcome = co_await run_direct_probe(env, tor_folder, connect_timeout, changed);
  // Asked again after the probe, since a result for an old setting must not change what is
  // remembered.
  if (changed()) co_return;
  if (std::holds_alternative<Worked>(outcome)) {
    network_log().info("tor: the second direct try worked — the bridge is not remembered; the next start goes direct");
    if (auto cleared = forget_remembered_bridge(tor_folder); !cleared)
      network_log().warn("tor: could not save which bridge worked: {}", cleared.error());
  } else if (std::holds_alternative<FailedToo>(outcome)) {
    network_log().info("tor: the second direct try failed too — {} is remembered", route_name(route));
    remember_bridge(tor_folder, route, now_ms());
  } else if (auto* no = std::get_if<CouldNotRun>(&outcome)) {
    network_log().info("tor: the second direct try could not run ({}) — nothing changed", no->text);
  }
}

}  // namespace

void note_bridge_success(const asio::any_io_executor& executor, SecondTryEnvironment env, const fs::path& tor_folder,
                         std::chrono::seconds connect_timeout, Route route, std::uint64_t settings_generation,
                         bool bridge_was_remembered) {
  // Direct has now failed with the bridge already remembered, so no second try is needed.
  if (bridge_was_remembered) {
    network_log().info("tor: direct failed again — {} stays remembered (date refreshed)", route_name(route));
    remember_bridge(tor_folder, route, now_ms());
    return;
  }
  // The exchange tests and sets in one step, so two calls at once cannot both start a try.
  // RunningFlag clears it when the try ends.
  if (g_second_try_running.exchange(true)) {
    network_log().info("tor: a second direct try is already running — not starting another");
    return;
  }
  network_log().info(
      "tor: connected through {} after the direct step failed — trying direct once more before "
      "remembering that",
      route_name(route));
  // Read here and not inside the coroutine, so a cut-off that comes before the coroutine first
  // runs is still noticed.
  const std::uint64_t cut_generation = cut_off_generation();
  spawn(executor, second_direct_try(std::move(env), tor_folder, connect_timeout, route, settings_generation,
                                    cut_generation));
}

bool second_direct_try_running() noexcept { return g_second_try_running.load(); }

// Empties both containers without switching off clients or closing gates, and leaves the counters
// and the running flag as they are.
void reset_bridge_clients_for_testing() {
  Registry& r = registry();
  {
    std::lock_guard lock(r.mutex);
    r.entries.clear();
  }
  std::lock_guard lock(r.aside_mutex);
  r.aside.clear();
}

}  // namespace corvane::network
