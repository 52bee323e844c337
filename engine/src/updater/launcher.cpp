/*
 * Starts a program with elevated rights through the platform layer and reports the outcome in the
 * updater's own terms. The parameter text is split at white space, so "/a /b" becomes two words
 * and quotes do not hold words together.
 */
#include <sstream>

#include "platform/elevated.hpp"
#include "qen/engine/updater/handoff.hpp"

namespace qen::engine::updater {
namespace {

class ElevatedLauncher final : public InstallerLauncher {
 public:
  LaunchResult launch(const std::filesystem::path& program, std::string_view parameters) override {
    std::vector<std::string> words;
    std::istringstream in{std::string(parameters)};
    for (std::string word; in >> word;) words.push_back(std::move(word));
    const platform::ElevatedLaunch got = platform::launch_elevated(program, words);
    switch (got.kind) {
      case platform::ElevatedLaunch::Kind::Started: return {LaunchResult::Kind::Launched, 0};
      case platform::ElevatedLaunch::Kind::Declined: return {LaunchResult::Kind::Declined, 0};
      // Left to the return below, since this outcome carries an error code.
      case platform::ElevatedLaunch::Kind::NotStarted: break;
    }
    return {LaunchResult::Kind::NotStarted, got.error};
  }
};

}  // namespace

InstallerLauncher& system_installer_launcher() {
  static ElevatedLauncher launcher;
  return launcher;
}

}  // namespace qen::engine::updater
