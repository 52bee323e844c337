/*
 * Starts a verified update installer and reports the outcome as a LaunchResult with an errno-style
 * code. The owner of the program folder normally decides the way: a folder of this user's gets the
 * installer run directly from a sealed copy, and one of root's gets it through an elevated helper.
 * The helper takes its data as one block, so the function that builds the block and the one that
 * parses it must keep to the same layout.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "corvane/wire.hpp"
#include "platform/elevated.hpp"
#include "platform/folders.hpp"
#include "platform/install_layout.hpp"
#include "platform/process.hpp"
#include "qen/engine/engine/updater/handoff.hpp"

extern char** environ;

namespace qen::engine::updater {
namespace {

namespace fs = std::filesystem;
using Kind = LaunchResult::Kind;

// Size of the big-endian length that stands before the JSON record; the builder and the parser
// both rely on it.
constexpr std::size_t kRecordLengthBytes = 4;

// Splits on whitespace only. Quotes have no meaning here, so a parameter with a space in it
// arrives as two arguments, and empty text gives none.
std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> words;
  std::istringstream in{std::string(text)};
  for (std::string word; in >> word;) words.push_back(std::move(word));
  return words;
}

class SystemLauncher final : public InstallerLauncher {
 public:
  explicit SystemLauncher(SystemLaunchOptions options) : options_(std::move(options)) {}

  LaunchResult launch(const VerifiedInstaller& installer) override {
    const auto folder = options_.program_folder.empty() ? platform::own_program_folder() : options_.program_folder;
    const auto prefix = folder ? platform::layout::prefix_of(*folder) : std::nullopt;
    // A program that was not installed has no installation to update.
    if (!prefix) return {Kind::NotStarted, ENOENT};
    switch (mode_for(*folder)) {
      case SystemLaunchOptions::Mode::ForUser: return start_for_user(installer, *prefix);
      case SystemLaunchOptions::Mode::Elevated: return start_elevated(installer, *folder);
      case SystemLaunchOptions::Mode::ByOwner: break;
    }
    return {Kind::NotStarted, EPERM};
  }

 private:
  // A mode fixed in the options wins; otherwise the folder's owner is compared with the effective
  // user. ByOwner as the result means that no way to start was found, also when stat fails, and
  // launch turns it into EPERM.
  SystemLaunchOptions::Mode mode_for(const fs::path& folder) const {
    if (options_.mode != SystemLaunchOptions::Mode::ByOwner) return options_.mode;
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return SystemLaunchOptions::Mode::ByOwner;
    return launch_mode_for(st.st_uid, ::geteuid());
  }

  // The installer waits for this program to end before it starts the new one.
  static LaunchResult start_for_user(const VerifiedInstaller& installer, const fs::path& prefix) {
    // What runs is made from the bytes in memory, not from the file at installer.path, so a later
    // change to that file does not alter the program started.
    auto sealed = platform::sealed_program(installer.bytes, "qen-installer");
    if (!sealed) return {Kind::NotStarted, sealed.error()};
    platform::SpawnOptions spawn;
    spawn.program = installer.path;  // only its name, for the process list
    spawn.args = words_of(installer.parameters);
    // These follow the installer's own parameters. With parameters "-q", prefix /opt/p and process
    // 4242 the arguments are: -q --prefix /opt/p --restart-after 4242.
    spawn.args.insert(spawn.args.end(), {"--prefix", prefix.string(), "--restart-after", std::to_string(::getpid())});
    // The environment list ends with a null entry, and the list pointer itself can be null once
    // the environment was cleared.
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) spawn.env.emplace_back(*e);
    spawn.stdin_mode = spawn.stdout_mode = spawn.stderr_mode = platform::StdioMode::Null;
    spawn.new_session = true;
    auto child = platform::Child::spawn_open_file(*sealed, spawn);
    if (!child) return {Kind::NotStarted, child.error().error()};
    // The child must outlive this handle, because it waits for this very process to end.
    child->release();
    return {Kind::Launched, 0};
  }

  LaunchResult start_elevated(const VerifiedInstaller& installer, const fs::path& folder) const {
    const fs::path helper = folder / platform::layout::kHelperName;
    // The helper is going to run with more rights than this program, so its ownership is checked
    // before anything is prepared for it.
    if (!platform::closed_to_others(helper, options_.trusted_owner)) return {Kind::NotStarted, EPERM};
    if (installer.record == nullptr) return {Kind::NotStarted, EINVAL};
    auto input = elevated_helper_input(*installer.record, installer.bytes);
    if (!input) return {Kind::NotStarted, EINVAL};
    platform::ElevationOptions elevation = options_.elevation;
    // Overrides whatever owner the elevation options carry, so the launch goes by the same owner
    // as the check above.
    elevation.trusted_owner = options_.trusted_owner;
    const auto got = platform::launch_elevated(helper, {installer.record->sha256_hex}, *input, elevation);
    switch (got.kind) {
      // The helper ended once the installer had ended: root's installer
      // cannot start the user's program again, so the user is told to.
      case platform::ElevatedLaunch::Kind::Started: return {Kind::Launched, 0, false};
      case platform::ElevatedLaunch::Kind::Declined: return {Kind::Declined, 0};
      case platform::ElevatedLaunch::Kind::NotStarted: break;
    }
    return {Kind::NotStarted, got.error};
  }

  SystemLaunchOptions options_;
};

}  // namespace

std::optional<corvane::Bytes> elevated_helper_input(const Ready& record, corvane::ByteView installer) {
  auto text = write_ready_json(record);
  if (!text) return std::nullopt;
  corvane::Bytes out;
  out.reserve(kRecordLengthBytes + text->size() + installer.size());
  // A 300-byte record gives the length bytes 00 00 01 2C, then the 300 bytes of JSON, then the
  // installer up to the end.
  corvane::put_u32_be(out, static_cast<std::uint32_t>(text->size()));
  out.insert(out.end(), text->begin(), text->end());
  out.insert(out.end(), installer.begin(), installer.end());
  return out;
}

std::optional<HelperInput> parse_elevated_helper_input(corvane::ByteView input) {
  if (input.size() < kRecordLengthBytes) return std::nullopt;
  // Each high byte is widened before its shift: a plain byte would become a signed int, and 0x80
  // or more shifted by 24 does not fit in one.
  const std::uint32_t length = static_cast<std::uint32_t>(input[0]) << 24 | static_cast<std::uint32_t>(input[1]) << 16 |
                               static_cast<std::uint32_t>(input[2]) << 8 | input[3];
  // The subtraction cannot wrap, since the size was checked above to be at least four. An input of
  // 10 bytes that claims a length of 7 is refused, as only 6 follow.
  if (length > kMaxReadyBytes || input.size() - kRecordLengthBytes < length) return std::nullopt;
  const auto text = input.subspan(kRecordLengthBytes, length);
  auto record = parse_ready_json(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
  if (!record) return std::nullopt;
  const auto bytes = input.subspan(kRecordLengthBytes + length);
  return HelperInput{std::move(*record), corvane::Bytes(bytes.begin(), bytes.end())};
}

// No one here may replace a folder that belongs to neither this user nor root.
SystemLaunchOptions::Mode launch_mode_for(uid_t folder_owner, uid_t user) {
  // Tested first, so root updating its own folder needs no helper: owner 0 and user 0 give
  // ForUser, owner 0 and user 1000 give Elevated, owner 1001 and user 1000 give ByOwner.
  if (folder_owner == user) return SystemLaunchOptions::Mode::ForUser;
  if (folder_owner == 0) return SystemLaunchOptions::Mode::Elevated;
  return SystemLaunchOptions::Mode::ByOwner;
}

std::unique_ptr<InstallerLauncher> make_system_launcher(SystemLaunchOptions options) {
  return std::make_unique<SystemLauncher>(std::move(options));
}

InstallerLauncher& system_installer_launcher() {
  // Built on the first call and shared by every later caller.
  static SystemLauncher launcher{SystemLaunchOptions{}};
  return launcher;
}

}  // namespace qen::engine::updater
