// qen-install-helper: the installation's helper for elevated updates, with
// the keys, the version and the issue time of this release built in
// (qen/installer/helper.hpp).
#include <filesystem>
#include <string>
#include <vector>

#include "corvane/release_settings.hpp"
#include "platform/folders.hpp"
#include "qen/installer/helper.hpp"

int main(int argc, char** argv) {
  const auto folder = qen::platform::own_program_folder();
  if (!folder) return 1;
  const qen::installer::HelperSettings settings{QEN_TEAMS_VERSION, std::string(corvane::release::kUpdateKeys),
                                                std::string(corvane::release::kUpdateVerifierDigest),
                                                std::string(corvane::release::kBuildIssueTime), *folder};
  const std::vector<std::string> args(argv + 1, argv + argc);
  return qen::installer::run_install_helper(settings, args);
}
