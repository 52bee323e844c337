// The installer this build makes (the qen_installer_package target), installed
// into a prefix of the test's own: it carries the program, its verifier, its
// helper and, where the build found one, the bridge program with its licence,
// at the names the installed program looks for them.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>

#include "platform/install_layout.hpp"
#include "platform/process.hpp"
#include "qen/test_support/temp_folder.hpp"

namespace qen::installer {
namespace {

namespace fs = std::filesystem;
namespace layout = platform::layout;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(BuildPackage, CarriesTheBridgeProgramTheBuildFound) {
  test_support::TempFolder root("qen-build-package");
  const fs::path prefix = root.path() / "prefix";
  platform::SpawnOptions spawn{.program = QEN_INSTALLER_PACKAGE, .args = {"--prefix", prefix.string()}, .env = {}};
  spawn.stdin_mode = spawn.stdout_mode = spawn.stderr_mode = platform::StdioMode::Null;
  auto child = platform::Child::spawn(spawn);
  ASSERT_TRUE(child);
  const auto status = child->wait();
  ASSERT_TRUE(status && status->success());

  const fs::path folder = layout::program_folder(prefix);
  std::set<std::string> files;
  for (const auto& e : fs::directory_iterator(folder)) files.insert(e.path().filename());
  std::set<std::string> expected = {"qen-teams", "qen-update-verify", "qen-install-helper"};
  const fs::path bridge = QEN_BUILD_BRIDGE_PROGRAM;
  if (!bridge.empty()) {
    expected.insert({"qen-pt", "qen-pt-LICENSES.txt"});
    EXPECT_EQ(read_all(folder / "qen-pt"), read_all(bridge));
    EXPECT_EQ(fs::status(folder / "qen-pt").permissions(), fs::perms(0755));
    EXPECT_FALSE(read_all(folder / "qen-pt-LICENSES.txt").empty());
  }
  EXPECT_EQ(files, expected);
}

}  // namespace
}  // namespace qen::installer
