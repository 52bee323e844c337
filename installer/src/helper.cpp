/*
 * Takes an update record and an installer from standard input, checks both, and replaces its own
 * process with that installer. The record is checked first, because that check yields the digest
 * the installer's bytes are then held against. Keys, version and prefix come from the settings and
 * not from the input. A return from here is a failure, since a successful start replaces the
 * process.
 */
#include "qen/installer/helper.hpp"

#include <unistd.h>

#include <cstdio>

#include "platform/elevated.hpp"
#include "platform/install_layout.hpp"
#include "platform/process.hpp"
#include "platform/words.hpp"
#include "qen/engine/engine/updater/handoff.hpp"
#include "qen/engine/engine/updater/updater.hpp"
#include "qen/engine/updater/message.hpp"

namespace qen::installer {
namespace {

namespace fs = std::filesystem;
namespace updater = engine::updater;

// The record's length, the record, the largest installer and one byte more.
constexpr std::size_t kMaxInput = 4 + updater::kMaxReadyBytes + updater::kMaxInstallerBytes + 1;
// What root needs to find the few programs an installer may call.
constexpr const char* kRootPath = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";

// A refusal exits with kHelperRefusedBase plus the error's number, so the caller can tell the
// reasons apart; other failures share code 1 with an installer that did not start.
int refuse(const updater::UpdateFailure& failure) {
  std::fprintf(stderr, "qen-install-helper: refused: %s\n", failure.text().c_str());
  return failure.kind() == updater::UpdateFailure::Kind::Refused
             ? kHelperRefusedBase + static_cast<int>(failure.error())
             : 1;
}

}  // namespace

int run_install_helper(const HelperSettings& settings, std::span<const std::string> args) {
  if (args.size() != 1 || !updater::parse_hex32(args[0])) {
    std::fputs("usage: qen-install-helper <installer sha256> < record and installer\n", stderr);
    return kHelperUsage;
  }
  auto input = platform::read_to_end(STDIN_FILENO, kMaxInput);
  if (!input) return kHelperUsage;
  auto handed = updater::parse_elevated_helper_input(*input);
  // The parsed result is used long after this, so it must own its bytes and not view the input.
  input->clear();
  if (!handed) return kHelperUsage;
  const updater::Ready& record = handed->record;

  updater::HandOffInputs inputs;
  inputs.keys = updater::update_keys_from(settings.key_text, settings.verifier_digest_hex, settings.program_folder);
  const auto running = updater::parse_version_code(settings.package_version);
  // An unreadable version of our own counts as the highest 32-bit code, so no record can look
  // newer than it.
  inputs.running_code = running ? *running : UINT32_MAX;
  inputs.build_issued = updater::parse_issue_time(settings.issue_time_text);
  inputs.platform = std::string(updater::kUpdatePlatform);
  if (!inputs.keys) return refuse(updater::UpdateFailure::refused(updater::UpdateError::NoKeys));
  const auto digest = updater::check_ready_record(record, inputs);
  if (!digest) return refuse(digest.error());
  // The digest the user was shown in the prompt is the one checked.
  if (record.sha256_hex != args[0] || handed->installer.size() != record.size) {
    return refuse(updater::UpdateFailure::refused(updater::UpdateError::FileMismatch));
  }
  if (auto checked = updater::check_installer_bytes(record, *digest, handed->installer, inputs); !checked) {
    return refuse(checked.error());
  }
  const auto prefix = platform::layout::prefix_of(settings.program_folder);
  if (!prefix) return refuse(updater::UpdateFailure::refused(updater::UpdateError::MisplacedFile));

  auto sealed = platform::sealed_program(handed->installer, "qen-installer");
  if (!sealed) return 1;
  const std::string name = updater::installer_file_name(record.version_name);
  std::vector<std::string> words{name};
  for (const auto& w : {std::string(platform::words::kInstallerUpdateArguments), std::string("--prefix"),
                        prefix->string()}) {
    words.push_back(w);
  }
  // argv points into the strings of `words`, so `words` must not grow or change from here on.
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  // The installer gets this one variable and nothing from the caller's environment.
  char* envp[] = {const_cast<char*>(kRootPath), nullptr};
  ::fexecve(sealed->get(), argv.data(), envp);
  // Reached only when fexecve failed.
  std::perror("qen-install-helper: cannot start the installer");
  return 1;
}

}  // namespace qen::installer
