// The installation's elevated helper as the update test ships it: the
// product's helper with the test's release settings, which it takes from the
// environment (the test's authorization double passes it through). Test code
// only: the shipped helper has its settings built in.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/folders.hpp"
#include "qen/installer/helper.hpp"

namespace {
std::string env_or(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}
}  // namespace

int main(int argc, char** argv) {
  const auto folder = qen::platform::own_program_folder();
  if (!folder) return 1;
  const qen::installer::HelperSettings settings{QEN_E2E_VERSION, env_or("QEN_E2E_KEYS"),
                                                env_or("QEN_E2E_VERIFIER_DIGEST"), env_or("QEN_E2E_ISSUED"),
                                                *folder};
  const std::vector<std::string> args(argv + 1, argv + argc);
  return qen::installer::run_install_helper(settings, args);
}
