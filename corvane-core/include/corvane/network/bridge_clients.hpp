// What outlives one connect attempt besides the Tor folder: the registry of
// bridge clients that a later attempt may reuse, the list of clients set
// aside (kept, switched off, until the process ends), the cut-offs that
// switch given-up clients off the network, the two process-wide generation
// counters, and the decision whether a bridge that worked is remembered
// (`note_bridge_success` and the second direct try).
//
// Concurrency: any thread. The registry and the set-aside list each sit
// behind a process-wide mutex held only for a look-up, an insert, a removal
// or a short walk; leaving, switching off and logging happen after it is
// released. Cut-offs may run inside drops. The generations and the running
// flag of the second direct try are atomics. Log lines carry the target
// `corvane::network`.
#pragma once

#include <asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/async/runtime.hpp"
#include "corvane/network/censorship.hpp"
#include "corvane/network/pt_gate.hpp"
#include "corvane/network/step_client.hpp"
#include "corvane/network/tor_folder.hpp"

namespace corvane::network {

// Raised whenever the user saves a connection setting; a running attempt
// stops once it differs from the value it noted at its start.
std::uint64_t connect_settings_generation() noexcept;
void raise_connect_settings_generation() noexcept;
// Raised by cut_off_all_left_clients.
std::uint64_t cut_off_generation() noexcept;

struct BridgeClientKey {
  std::string folder;  // tor_folder_key
  Route route = Route::Obfs4;
  auto operator<=>(const BridgeClientKey&) const = default;
};

struct BridgeClientEntry {
  std::shared_ptr<StepClient> client;
  std::shared_ptr<TransportGate> gate;
  // The gate's accept loop; it lives as long as the gate.
  TaskHandle gate_listener;
  ClientFolders folders;
  std::vector<std::string> lines;
  std::uint64_t number = 0;
  bool connected = false;
};

std::optional<BridgeClientEntry> find_bridge_client(const BridgeClientKey& key);
// Answers the entry it replaced, for the caller to drop.
std::optional<BridgeClientEntry> register_bridge_client(BridgeClientKey key, BridgeClientEntry entry);
void mark_bridge_client_connected(const BridgeClientKey& key);
// Closes the gate for good, switches the client off, sets it aside and stops
// the bridge program when no bridge client is left.
void leave_bridge_client(const BridgeClientKey& key, std::string_view reason);
// Leaves every client of the folder whose route is not `keep` (all with none).
void leave_other_bridge_clients(const std::filesystem::path& tor_folder, std::optional<Route> keep,
                                std::string_view reason);
bool any_bridge_client_registered();

// The number of the next new bridge client: 1, 2, 3, ... within the process.
std::uint64_t next_bridge_client_number() noexcept;

// Whether one more client may be set aside: fewer than 12 items, fewer than 4
// of them clients that had connected.
bool may_set_aside_another();
// A gate whose client could not be built.
void set_aside_gate(std::shared_ptr<TransportGate> gate, TaskHandle listener);

// After the user changed the setting: every registered client is left and
// every other client of this process made before now is switched off.
void cut_off_all_left_clients();
// A connected client that was let go (its handle dropped).
void cut_off_left_client(const std::shared_ptr<StepClient>& client);

// Holds the client of a running step; dropped while it still holds it (the
// attempt was dropped), it cuts the client off.
class StepClientGuard {
 public:
  StepClientGuard(std::shared_ptr<StepClient> client, std::optional<BridgeClientKey> key)
      : client_(std::move(client)), key_(std::move(key)) {}
  ~StepClientGuard();
  StepClientGuard(const StepClientGuard&) = delete;
  StepClientGuard& operator=(const StepClientGuard&) = delete;

  // Takes the client back; a second call is an internal error.
  std::shared_ptr<StepClient> release_step_client();

 private:
  std::shared_ptr<StepClient> client_;
  std::optional<BridgeClientKey> key_;
};

// What the second direct try needs of its surroundings.
struct SecondTryEnvironment {
  std::shared_ptr<TorBackend> backend;
  // Whether the device has a network; has_network unless a test says otherwise.
  std::function<bool()> has_network;
};

// After a bridge route connected in automatic mode where the direct step had
// failed: refreshes a remembered bridge, or starts the second direct try as a
// task of its own on `executor`.
void note_bridge_success(const asio::any_io_executor& executor, SecondTryEnvironment env,
                         const std::filesystem::path& tor_folder, std::chrono::seconds connect_timeout, Route route,
                         std::uint64_t settings_generation, bool bridge_was_remembered);
bool second_direct_try_running() noexcept;

// Forgets the registry and the set-aside list (tests only, between cases).
void reset_bridge_clients_for_testing();

}  // namespace corvane::network
