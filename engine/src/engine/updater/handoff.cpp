/*
 * Checks a downloaded installer once more and starts it. update_restart takes the updater's check
 * lock, runs install_ready_update as a blocking job, and turns the result into a new update state
 * or a quit. The job goes from the record to the held folder, then to the bytes read through one
 * open descriptor, and launches last. The descriptor and the folder holds travel back in the
 * outcome, so they stay open beyond the start.
 */
#include "qen/engine/engine/updater/handoff.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <limits>

#include "corvane/async/runtime.hpp"
#include "corvane/log.hpp"
#include "corvane/release_settings.hpp"
#include "corvane/text.hpp"
#include "platform/words.hpp"
#include "qen/engine/engine/updater/updater.hpp"
#include "qen/engine/updater/installer_version.hpp"
#include "qen/engine/updater/message.hpp"
#include "common/engine_logs.hpp"

namespace qen::engine::updater {

namespace {

using platform::UniqueFd;

// Counts decoded bytes, the length of an Ed25519 signature; as hex text that is 128 digits.
constexpr std::size_t kHexSignatureBytes = 64;

std::unexpected<UpdateFailure> refused(UpdateError e) { return std::unexpected(UpdateFailure::refused(e)); }

// At most one byte past the largest installer, which tells a file that grew.
std::expected<corvane::Bytes, UpdateFailure> read_installer(int fd) {
  corvane::Bytes bytes;
  std::vector<std::uint8_t> buffer(1024 * 1024);
  for (;;) {
    // Reading at an explicit offset leaves the descriptor's own position alone. The offset is the
    // amount held so far, so a short read simply goes on from there.
    const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(bytes.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(file_error_errno(errno));
    if (n == 0) return bytes;
    bytes.insert(bytes.end(), buffer.begin(), buffer.begin() + n);
    // Leaving the loop here keeps a file that goes on growing from filling memory.
    if (bytes.size() > kMaxInstallerBytes) return bytes;
  }
}

// Looks from both sides: the open descriptor must still resolve to the path, and the folder must
// hold the installer and its record and nothing else.
bool still_in_place(int installer, const std::filesystem::path& path, int folder, const std::string& name) {
  return is_same_final_path(installer, path) && folder_holds_exactly(folder, name, kReadyFileName);
}

std::string not_started_message(int code, const std::filesystem::path& folder) {
  std::string m = "The installer could not be started (" + std::string(platform::words::kStartErrorWord) +
                  std::to_string(code) + ").";
  if (is_packaged_app_path(folder)) {
    m += " Qen Desktop was started from inside another app, so Windows keeps its files there. Quit Qen Desktop and "
         "start it from the Start menu.";
  }
  return m + " You can also download Qen Desktop from " + std::string(corvane::release::kDownloadPage) + ".";
}

}  // namespace

// These checks need no installer file, so they come before the folder is held. The parsed digest
// is returned for check_installer_bytes to use.
std::expected<corvane::Digest32, UpdateFailure> check_ready_record(const Ready& r, const HandOffInputs& in) {
  // Name and code must agree because the file name is built from the one and the comparison below
  // uses the other.
  if (parse_version_code(r.version_name) != r.version_code) return refused(UpdateError::VersionMismatch);
  // An equal version is refused too: running 120 with a record of 120 is not newer.
  if (in.running_code >= r.version_code) return refused(UpdateError::NotNewer);
  // Zero needs its own test, since it would pass the next one if build_issued were 0 as well.
  if (r.issued == 0) return refused(UpdateError::UnexpectedAnswer);
  if (r.issued < in.build_issued) return refused(UpdateError::IssuedBeforeBuild);
  if (r.size < 1 || r.size > kMaxInstallerBytes) return refused(UpdateError::TooLarge);
  const auto digest = parse_hex32(r.sha256_hex);
  if (!digest) return refused(UpdateError::UnexpectedAnswer);
  // Just the form of both signatures is tested here. Whether they verify is decided in
  // check_installer_bytes, which relies on both texts being decodable.
  const auto signature = corvane::from_hex(r.signature_hex);
  if (!signature || signature->size() != kHexSignatureBytes) return refused(UpdateError::Ed25519Failed);
  if (!corvane::from_hex(r.signature_pq_hex)) return refused(UpdateError::SlhDsaFailed);
  return *digest;
}

std::expected<void, UpdateFailure> check_installer_bytes(const Ready& r, const corvane::Digest32& digest,
                                                         corvane::ByteView bytes, const HandOffInputs& in) {
  if (!in.keys) return refused(UpdateError::NoKeys);
  // Ties the bytes to the record first. The signed message below is built from this digest and not
  // from the bytes themselves.
  if (!corvane::bytes_equal_ct(corvane::sha256_digest(bytes), digest)) return refused(UpdateError::FileMismatch);
  // Digest, version code, version name, platform and issue value go into one message, so the
  // signatures are checked against the record's claims together with the file.
  const auto message = build_update_message(digest, r.version_code, r.version_name, in.platform, r.issued);
  if (!message) return refused(UpdateError::UnexpectedAnswer);
  // The record passed check_ready_record, so both hex texts decode.
  const auto signature = signature_from_hex(*corvane::from_hex(r.signature_hex));
  const auto slh_signature = *corvane::from_hex(r.signature_pq_hex);
  if (auto ok = verify_update_signatures(*in.keys, *message, *signature, slh_signature, in.verifier_timing); !ok) {
    return refused(ok.error());
  }
  // The version inside the installer must agree as well, not just the one in the record.
  if (!installer_version_matches(bytes, r.version_name)) return refused(UpdateError::InstallerVersion);
  return {};
}

bool is_packaged_app_path(const std::filesystem::path& path) {
  std::error_code ec;
  const auto canonical = std::filesystem::canonical(path, ec);
  if (ec) return false;
  const std::string text = corvane::ascii_lowered(canonical.string());
  return text.find("\\appdata\\local\\packages\\") != std::string::npos &&
         text.find("\\localcache\\") != std::string::npos;
}

std::expected<InstallOutcome, UpdateFailure> install_ready_update(const HandOffInputs& in,
                                                                  InstallerLauncher& launcher) {
  if (!in.keys) return refused(UpdateError::NoKeys);
  const auto record = read_ready_json(in.update_folder);
  if (!record) return refused(UpdateError::UnexpectedAnswer);
  const auto digest = check_ready_record(*record, in);
  if (!digest) return std::unexpected(digest.error());

  // From here on the folders are held, and the later steps work from the held descriptor. The hold
  // has to come before the folder's content is checked, or the check would say nothing about the
  // moment of the launch.
  auto hold = hold_update_folders(in.update_folder);
  if (!hold) return std::unexpected(hold.error());
  const std::string name = installer_file_name(record->version_name);
  const std::filesystem::path path = in.update_folder / name;
  if (!folder_holds_exactly(hold->folder.get(), name, kReadyFileName)) return refused(UpdateError::MisplacedFile);
  auto installer = open_guarded_file_at(hold->folder.get(), name);
  if (!installer) return std::unexpected(installer.error());
  struct stat st {};
  if (::fstat(installer->get(), &st) != 0) return std::unexpected(file_error_errno(errno));
  // The size is taken from the open descriptor, so a wrong file is turned away before it is read
  // in full.
  if (static_cast<std::uint64_t>(st.st_size) != record->size) return refused(UpdateError::FileMismatch);
  const auto bytes = read_installer(installer->get());
  if (!bytes) return std::unexpected(bytes.error());
  if (auto checked = check_installer_bytes(*record, *digest, *bytes, in); !checked) {
    return std::unexpected(checked.error());
  }
  // Asked after the long read and hashing, during which the path could have come to mean another
  // file.
  if (!is_same_final_path(installer->get(), path)) return refused(UpdateError::MisplacedFile);
  updater_log().info("update: {} verified and held", record->version_name);

  // Once more right before the start: nothing may have moved meanwhile.
  if (!still_in_place(installer->get(), path, hold->folder.get(), name)) return refused(UpdateError::MisplacedFile);
  // This points to the local record, so the launcher must be finished with it when launch returns.
  const VerifiedInstaller verified{path, installer->get(), *bytes, &*record, kInstallerParameters};
  // Braced initialisers run from left to right: launch is called while installer and hold still
  // own their descriptors, and they are moved into the outcome afterwards. Putting the moves first
  // would break that.
  InstallOutcome outcome{launcher.launch(verified), record->version_name, std::move(*installer),
                         std::move(*hold)};
  return outcome;
}

std::string installed_notice(std::string_view version_name) {
  return "Qen Desktop " + std::string(version_name) + " is installed. Start Qen Desktop again to use it.";
}

// Refusals and declined prompts come back as state JSON. The error text is returned just when the
// job itself threw. updater and launcher are references and must outlive the coroutine.
asio::awaitable<std::expected<std::string, std::string>> update_restart(Updater& updater,
                                                                       InstallerLauncher& launcher,
                                                                       QuitProgram quit) {
  if (!updater.has_running_version() || !updater.update_folder()) {
    co_return update_state_json(UpdateState::off());
  }
  // Taken before the inputs are read and kept until the job has ended, so that other holders of
  // this lock stay out during the hand-off.
  auto guard = co_await updater.check_lock().lock();
  HandOffInputs inputs{updater.keys(), *updater.update_folder(), updater.context().running_code,
                       updater.context().build_issued, updater.context().platform, updater.verifier_timing()};
  // The job may outlive a cancelled task's frame: it keeps its own inputs.
  auto job = [inputs, &launcher] { return install_ready_update(inputs, launcher); };
  // Two levels: an empty optional means the job threw, while an error inside it means the update
  // was refused for a stated reason.
  std::optional<std::expected<InstallOutcome, UpdateFailure>> handed;
  try {
    handed = co_await corvane::spawn_blocking(std::move(job));
  } catch (const std::exception&) {
  }
  guard.unlock();
  if (!handed) co_return std::unexpected(std::string("The update could not be started."));

  if (!*handed) {
    const UpdateFailure& failure = handed->error();
    updater_log().info("updater: hand-off refused: {}", failure.text());
    std::error_code ignored;
    // A refused hand-off clears the whole folder, so the same files are not tried again and a
    // later update starts with a fresh download. An error of the removal itself is ignored.
    std::filesystem::remove_all(*updater.update_folder(), ignored);
    updater.set_update_state(UpdateState::failed(update_failure_text(failure)));
    co_return update_state_json(updater.get_update_state());
  }
  // A reference into `handed`, which keeps the installer descriptor and the folder holds open
  // until this coroutine ends.
  const InstallOutcome& outcome = **handed;
  switch (outcome.result.kind) {
    case LaunchResult::Kind::Launched:
      // If the installer starts the program again, quitting needs no words. Otherwise the notice
      // tells the user to start it. An empty quit callback is allowed and skipped.
      if (outcome.result.starts_again) {
        updater_log().info("updater: installer {} started; quitting", outcome.version_name);
        if (quit) quit(0, {});
      } else {
        updater_log().info("updater: update {} installed; quitting, to be started again by the user",
                           outcome.version_name);
        if (quit) quit(0, installed_notice(outcome.version_name));
      }
      break;
    case LaunchResult::Kind::Declined:
      updater_log().info("updater: administrator prompt declined");
      // The folder is left alone here, unlike after a refusal, so the checked installer remains
      // for another try.
      updater.set_update_state(UpdateState::declined(
          outcome.version_name, std::string(platform::words::kInstallDeclined)));
      break;
    case LaunchResult::Kind::NotStarted:
      updater_log().warn("updater: the installer did not start ({}{})", platform::words::kStartErrorWord,
                         outcome.result.error);
      // The message depends on the folder as well as the code: inside packaged app storage it adds
      // how to start the program properly.
      updater.set_update_state(
          UpdateState::failed(not_started_message(outcome.result.error, *updater.update_folder())));
      break;
  }
  co_return update_state_json(updater.get_update_state());
}

}  // namespace qen::engine::updater
