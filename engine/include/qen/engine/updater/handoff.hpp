// Handing a staged update to its installer: nothing from the download is
// trusted, so the record, the installer's digest, both signatures and its
// version block are all checked again, with the installer file and the update
// folder held from their checks until the start. Then the installer is started
// with elevation through an `InstallerLauncher`, with the arguments
// "/P /UPDATE".
//
// `install_ready_update` is blocking (file work, the verifier program, the
// launch): run it on the blocking pool. `update_restart` is a task that waits
// for the check lock, so a running check ends first and no check starts
// meanwhile.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/unique_fd.hpp"
#include "qen/engine/updater/error.hpp"
#include "qen/engine/updater/folder.hpp"
#include "qen/engine/updater/signatures.hpp"

namespace qen::engine::updater {

class Updater;

inline constexpr std::string_view kInstallerParameters = "/P /UPDATE";

struct LaunchResult {
  enum class Kind : std::uint8_t { Launched, Declined, NotStarted };
  Kind kind = Kind::NotStarted;
  int error = 0;  // the system's code, for NotStarted
};

// Starts a program elevated; the user may decline the permission prompt.
// Called on the blocking pool.
class InstallerLauncher {
 public:
  virtual ~InstallerLauncher() = default;
  virtual LaunchResult launch(const std::filesystem::path& program, std::string_view parameters) = 0;
};

// The program's launcher: the system's authorization helper asks the user,
// then becomes the installer (platform/elevated.hpp). The parameters are
// handed on as words split at spaces.
[[nodiscard]] InstallerLauncher& system_installer_launcher();

// A hand-off that passed every check. The installer file and both folders stay
// held until it is dropped.
struct InstallOutcome {
  LaunchResult result;
  std::string version_name;
  platform::UniqueFd installer;
  FolderHold folders;
};

struct HandOffInputs {
  std::optional<UpdateKeys> keys;
  std::filesystem::path update_folder;
  std::uint32_t running_code = 0;
  std::uint64_t build_issued = 0;
  std::string platform;
  VerifierTiming verifier_timing;
};

[[nodiscard]] std::expected<InstallOutcome, UpdateFailure> install_ready_update(const HandOffInputs& inputs,
                                                                              InstallerLauncher& launcher);

// The canonical path lies in the redirected storage of a packaged app.
[[nodiscard]] bool is_packaged_app_path(const std::filesystem::path& path);

// The command: the state's JSON, or the error "The update could not be
// started." when the hand-off ends without a result. `quit` ends the program
// with exit code 0 once the installer has started. The launcher must outlive
// the task.
[[nodiscard]] asio::awaitable<std::expected<std::string, std::string>> update_restart(
    Updater& updater, InstallerLauncher& launcher, std::function<void(int exit_code)> quit);

}  // namespace qen::engine::updater
