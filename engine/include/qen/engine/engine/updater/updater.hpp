// The updater: one shared record for the program's whole run, holding the
// pinned keys, the running version, the update folder, the way to the update
// service and the state the user sees; the check (version check, manifest,
// download, staging) and the timer loop that runs it.
//
// The web view hears of the state through the "qen://update" event, pushed
// only when the state changes. The check lock admits one check or hand-off at
// a time: a check that finds it taken returns at once.
//
// Concurrency: `Updater` members are safe from any thread. The state lock is
// held only to compare, copy or replace the state, never across a wait; the
// event is pushed after it is released. The check and the loop are tasks of
// the scheduler; the manifest check runs on the blocking pool.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/async/mutex.hpp"
#include "qen/engine/engine/updater/download.hpp"
#include "qen/engine/updater/error.hpp"
#include "qen/engine/updater/manifest.hpp"
#include "qen/engine/updater/signatures.hpp"

namespace qen::engine::updater {

inline constexpr std::string_view kUpdateEvent = "qen://update";

struct UpdateState {
  enum class Kind : std::uint8_t { Off, Idle, Checking, UpToDate, Downloading, Ready, Failed, Declined };

  Kind kind = Kind::Off;
  std::string version;     // downloading, ready, declined
  std::uint64_t done = 0;  // downloading
  std::uint64_t total = 0;
  std::string message;  // failed, declined

  static UpdateState off() { return {Kind::Off, {}, 0, 0, {}}; }
  static UpdateState idle() { return {Kind::Idle, {}, 0, 0, {}}; }
  static UpdateState checking() { return {Kind::Checking, {}, 0, 0, {}}; }
  static UpdateState up_to_date() { return {Kind::UpToDate, {}, 0, 0, {}}; }
  static UpdateState downloading(std::string v, std::uint64_t done, std::uint64_t total) {
    return {Kind::Downloading, std::move(v), done, total, {}};
  }
  static UpdateState ready(std::string v) { return {Kind::Ready, std::move(v), 0, 0, {}}; }
  static UpdateState failed(std::string m) { return {Kind::Failed, {}, 0, 0, std::move(m)}; }
  static UpdateState declined(std::string v, std::string m) { return {Kind::Declined, std::move(v), 0, 0, std::move(m)}; }

  bool operator==(const UpdateState&) const = default;
};

// Compact JSON, "state" first, then the members of that state.
std::string update_state_json(const UpdateState& state);

// Pushes an event with its JSON payload to the web view; a failed push is the
// sink's own business.
using UpdateEventSink = std::function<void(std::string_view event, const std::string& payload)>;
// Waits a whole number of seconds; the loop's timers go through it.
using UpdateSleep = std::function<asio::awaitable<void>(std::chrono::seconds)>;
// A whole number from low to high, both included.
using UpdateDraw = std::function<std::uint64_t(std::uint64_t low, std::uint64_t high)>;

// What the setup step hands over, and the release's texts.
struct UpdaterSetup {
  std::string package_version;
  std::string key_text;
  std::string verifier_digest_hex;
  std::string issue_time_text;
  std::optional<std::filesystem::path> program_folder;
  std::optional<std::filesystem::path> update_folder;
  std::shared_ptr<UpdateServer> server;  // none: the engine has no transport to give
  UpdateEventSink push;
  VerifierTiming verifier_timing;
  UpdateSleep sleep;  // empty: the steady timer
  UpdateDraw draw;    // empty: the operating system's random source

  // The release settings of this build, the program's own folder and the update
  // folder of the environment.
  static UpdaterSetup from_release(std::string package_version, std::shared_ptr<UpdateServer> server,
                                   UpdateEventSink push);
};

// The issue time of ten decimal digits; anything else counts as the latest
// possible time, so that every update counts as issued before this build.
std::uint64_t parse_issue_time(std::string_view text);

class Updater {
 public:
  explicit Updater(UpdaterSetup setup);
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // On when the keys, the running version, the update folder and the service
  // are all there; off for the whole run otherwise.
  bool is_on() const noexcept { return on_; }

  UpdateState get_update_state() const;
  // Stores the state and pushes it, unless it equals the stored one.
  void set_update_state(UpdateState state);

  corvane::AsyncMutex& check_lock() noexcept { return check_lock_; }
  const std::optional<UpdateKeys>& keys() const noexcept { return keys_; }
  const UpdateContext& context() const noexcept { return context_; }
  bool has_running_version() const noexcept { return running_known_; }
  const std::optional<std::filesystem::path>& update_folder() const noexcept { return update_folder_; }
  UpdateServer* server() const noexcept { return server_.get(); }
  const VerifierTiming& verifier_timing() const noexcept { return verifier_timing_; }
  asio::awaitable<void> sleep(std::chrono::seconds s) const;
  std::uint64_t draw(std::uint64_t low, std::uint64_t high) const;

 private:
  std::optional<UpdateKeys> keys_;
  UpdateContext context_;
  bool running_known_ = false;
  std::optional<std::filesystem::path> update_folder_;
  std::shared_ptr<UpdateServer> server_;
  UpdateEventSink push_;
  VerifierTiming verifier_timing_;
  UpdateSleep sleep_;
  UpdateDraw draw_;
  bool on_ = false;

  mutable std::mutex state_mutex_;
  UpdateState state_;
  corvane::AsyncMutex check_lock_{"update check lock"};
};

// Builds the updater as the setup step does: cleans the update folder, takes
// a staged update as the ready state, and starts the loop on `executor` when
// the updater is on.
std::shared_ptr<Updater> start_updater(UpdaterSetup setup, const asio::any_io_executor& executor);

// One check; returns at once when another check or the hand-off holds the lock.
asio::awaitable<void> check_for_update(Updater& updater, bool manual);
// Never ends: a first check after 10 to 40 minutes, then one every 18 to 30 hours.
asio::awaitable<void> updater_loop(std::shared_ptr<Updater> updater);
// The command: one manual check, answered with the state's JSON.
asio::awaitable<std::string> update_check_now(Updater& updater);

}  // namespace qen::engine::updater
