// Process start-up before the window exists: the profile folder from the
// command line or the environment, the built-in server, the pending identity
// switch, the store, the server link, the request transport and the engine.
// What it computes is the `StartupRecord` the setup step builds the
// application state from. When the profile cannot be opened, start-up does
// not stop: the record keeps the error text instead of an engine, and the
// window still opens on it.
//
// No network traffic flows here. Everything reads its inputs from the
// `StartupInputs` given, so tests choose arguments, environment, release
// settings and key protector.
//
// Concurrency: `open_profile` runs once, on the main thread, before any task
// starts; the helpers are pure over their inputs and safe from any thread.
#pragma once

#include <asio/any_io_executor.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/folders.hpp"
#include "qen/engine/engine/lifecycle/pending_switch.hpp"
#include "qen/engine/engine/engine.hpp"
#include "qen/engine/store/key_protector.hpp"
#include "qen/engine/transport/tor_transport.hpp"

namespace qen::desktop {

inline constexpr std::string_view kNotOnionAddress =
    "the server address must be a v3 onion address (56 characters followed by .onion)";
inline constexpr std::string_view kNoPinnedKey =
    "this build has no pinned key for the Qen server, so it cannot reach it securely";
inline constexpr std::string_view kEmptyDataDir =
    "the profile folder given with --data-dir is empty: name a folder after --data-dir";
inline constexpr std::string_view kProductName = "Qen Desktop";
inline constexpr std::string_view kDefaultProfileName = "QenTeams";
inline constexpr std::string_view kFailedWebviewFolder = "QenTeams-webview";
inline constexpr std::string_view kDataDirOption = "--data-dir";
inline constexpr std::string_view kDataDirVariable = "QEN_TEAMS_DATA_DIR";

[[nodiscard]] std::string switch_failed_text(std::string_view reason);
[[nodiscard]] std::string pins_unusable_text(std::string_view reason);

// What start-up hands to the setup step.
struct StartupRecord {
  std::filesystem::path webview_folder;
  std::optional<std::filesystem::path> profile_folder;
  // Exactly one of the engine and the error is set.
  std::shared_ptr<engine::Engine> engine;
  std::optional<std::string> error;
  // Absent when no server is built in.
  std::shared_ptr<engine::TorTransport> transport;
  std::optional<std::string> tor_folder;
  std::optional<std::string> switched_from;
  bool read_only = false;
  bool single_instance = false;
};

struct StartupInputs {
  // The command line, the program path first.
  std::vector<std::string> args;
  platform::EnvLookup env = platform::process_env;
  // What a relative profile folder is taken relative to.
  std::filesystem::path working_folder;
  // The folder of the running program; none when it cannot be found.
  std::optional<std::filesystem::path> program_folder;
  std::string server_onion;
  std::string link_pins;
  // The meeting media server's host the engine hands the page; the engine's
  // own release setting when empty.
  std::string media_host;
  engine::KeyProtector* protector = nullptr;
  asio::any_io_executor executor;
  // The waits of the identity switch's lock retries.
  engine::SwitchClock switch_clock;
  // Sets the process-wide target of the server link; the core's when empty.
  std::function<std::expected<void, std::string>(std::string_view onion, std::string_view pins)> set_link_pins;
};

// The profile folder and whether it was named, or the refusal of an empty
// --data-dir. A relative folder comes back absolute, against `working_folder`.
struct ProfileChoice {
  std::filesystem::path folder;
  bool named = false;
};
[[nodiscard]] std::expected<ProfileChoice, std::string> choose_profile_folder(std::span<const std::string> args,
                                                                            const platform::EnvLookup& env,
                                                                            const std::filesystem::path& working_folder);

// Only the default profile is guarded by the single-instance service.
[[nodiscard]] bool uses_single_instance(std::span<const std::string> args, const platform::EnvLookup& env);

// The server address to use: none without a built-in one, the refusal when it
// is not a v3 onion address. Logs a named server as ignored.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> choose_server_address(
    std::span<const std::string> args, const platform::EnvLookup& env, std::string_view built_in);

// Deletes the regular files of the web view's crash-dump folders.
void clean_crash_dumps(const std::filesystem::path& webview_folder);

// Removes the variables that would steer the web view from outside.
void remove_webview_overrides();

[[nodiscard]] StartupRecord open_profile(const StartupInputs& inputs);

// Runs `work` on a thread with an 8 MiB stack and waits for it; ends the
// program when no such thread can be made.
void run_on_large_stack(const std::function<void()>& work);

}  // namespace qen::desktop
