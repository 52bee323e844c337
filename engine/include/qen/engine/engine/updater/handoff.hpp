// Handing a staged update to its installer: nothing from the download is
// trusted, so the record, the installer's digest, both signatures and its
// version block are all checked again, with the installer file and the update
// folder held from their checks until the start. Then the installer is started
// through an `InstallerLauncher`, which is handed the bytes that were checked
// (not only their path) with this platform's update arguments.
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
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/elevated.hpp"
#include "platform/unique_fd.hpp"
#include "platform/words.hpp"
#include "qen/engine/updater/error.hpp"
#include "qen/engine/updater/folder.hpp"
#include "qen/engine/updater/signatures.hpp"

namespace qen::engine::updater {

class Updater;

inline constexpr std::string_view kInstallerParameters = platform::words::kInstallerUpdateArguments;

struct LaunchResult {
  enum class Kind : std::uint8_t { Launched, Declined, NotStarted };
  Kind kind = Kind::NotStarted;
  int error = 0;  // the system's code, for NotStarted
  // For Launched: the installer starts the program again once it has ended.
  // False when the update is installed by now and nothing starts it again.
  bool starts_again = true;
};

struct HandOffInputs {
  std::optional<UpdateKeys> keys;
  std::filesystem::path update_folder;
  std::uint32_t running_code = 0;
  std::uint64_t build_issued = 0;
  std::string platform;
  VerifierTiming verifier_timing;
};

// An installer that passed every check, as the launcher is given it.
struct VerifiedInstaller {
  std::filesystem::path path;  // where it is staged, for a platform that starts it by its path
  int file = -1;               // that file, held open since its checks
  corvane::ByteView bytes;     // exactly the bytes that were hashed and checked
  const Ready* record = nullptr;  // the staged record they were checked against
  std::string_view parameters = kInstallerParameters;
};

// Starts the installer; the user may decline a permission prompt. Called on
// the blocking pool.
class InstallerLauncher {
 public:
  virtual ~InstallerLauncher() = default;
  virtual LaunchResult launch(const VerifiedInstaller& installer) = 0;
};

// How the program's launcher starts an installer on this system. A program
// installed for its user alone (its folder belongs to that user) starts the
// checked bytes from a sealed copy, without elevation. A program installed
// for everyone (its folder belongs to root) asks the system's authorization
// helper to run the installation's own helper program, fixed and root-owned,
// and hands that helper the bytes and the staged record on its standard
// input; it checks them again before it runs them. Nothing the user can
// write to is ever started with elevation.
struct SystemLaunchOptions {
  enum class Mode : std::uint8_t { ByOwner, ForUser, Elevated };
  Mode mode = Mode::ByOwner;
  // The installation's folder: empty for the running program's own.
  std::filesystem::path program_folder;
  // Whom the authorization helper, the elevated helper and their folders must
  // belong to (besides root); it overrides the one in `elevation`.
  uid_t trusted_owner = 0;
  platform::ElevationOptions elevation;
};
[[nodiscard]] std::unique_ptr<InstallerLauncher> make_system_launcher(SystemLaunchOptions options);
// How a program folder of `folder_owner` is updated by `user`: their own
// folder as theirs, root's through elevation, anyone else's not at all.
[[nodiscard]] SystemLaunchOptions::Mode launch_mode_for(uid_t folder_owner, uid_t user);
// The program's launcher, with the options above at their defaults.
[[nodiscard]] InstallerLauncher& system_installer_launcher();

// What the elevated helper reads on its standard input: the staged record's
// JSON after its length (32-bit big-endian), then the installer's bytes to
// the end.
struct HelperInput {
  Ready record;
  corvane::Bytes installer;
};
[[nodiscard]] std::optional<corvane::Bytes> elevated_helper_input(const Ready& record, corvane::ByteView installer);
[[nodiscard]] std::optional<HelperInput> parse_elevated_helper_input(corvane::ByteView input);

// The staged record's own checks, before any file is touched: the version
// fields, the issue time, the size and the three hex texts; the installer's
// digest when they pass.
[[nodiscard]] std::expected<corvane::Digest32, UpdateFailure> check_ready_record(const Ready& record,
                                                                                const HandOffInputs& inputs);
// The checks of the installer's bytes against the record: their digest, both
// signatures over the update message, and the version block.
[[nodiscard]] std::expected<void, UpdateFailure> check_installer_bytes(const Ready& record,
                                                                       const corvane::Digest32& digest,
                                                                       corvane::ByteView bytes,
                                                                       const HandOffInputs& inputs);

// A hand-off that passed every check. The installer file and both folders stay
// held until it is dropped.
struct InstallOutcome {
  LaunchResult result;
  std::string version_name;
  platform::UniqueFd installer;
  FolderHold folders;
};

[[nodiscard]] std::expected<InstallOutcome, UpdateFailure> install_ready_update(const HandOffInputs& inputs,
                                                                              InstallerLauncher& launcher);

// The canonical path lies in the redirected storage of a packaged app.
[[nodiscard]] bool is_packaged_app_path(const std::filesystem::path& path);

// What the person is told before the program ends when the update is
// installed and nothing starts the program again.
[[nodiscard]] std::string installed_notice(std::string_view version_name);

// Ends the program; `notice`, when not empty, is to be shown to the person
// first, since the program will not come back by itself.
using QuitProgram = std::function<void(int exit_code, const std::string& notice)>;

// The command: the state's JSON, or the error "The update could not be
// started." when the hand-off ends without a result. `quit` ends the program
// with exit code 0 once the installer has started. The launcher must outlive
// the task.
[[nodiscard]] asio::awaitable<std::expected<std::string, std::string>> update_restart(Updater& updater,
                                                                                    InstallerLauncher& launcher,
                                                                                    QuitProgram quit);

}  // namespace qen::engine::updater
