// The program of the update test, installed the way the desktop program is:
// the product's own updater (the check, the download, the hand-off through
// the system's launcher) with test keys, reaching the server double over a
// loopback stand-in for Tor instead of the Tor network, and no window. The
// test builds it twice, as two versions, and packages each in an installer.
//
//   qen-teams --version     prints its version
//   qen-teams               one manual check, then `update_restart` when an
//                           update is ready; its steps go to the report file
//
// From the environment, as only a test program may take them:
//   QEN_E2E_REPORT          a file each step is appended to ("started 1.2.3", ...)
//   QEN_E2E_UPDATE_PORT     the double's local port behind the update port
//   QEN_E2E_KEYS, QEN_E2E_VERIFIER_DIGEST, QEN_E2E_ISSUED  the release settings
//   QEN_E2E_ELEVATE         "1": update as an installation for everyone does,
//                           through the authorization helper, trusting this user
//                           as it would trust root
//   QEN_E2E_OVERWRITE_WITH  a program whose bytes are written over the staged
//                           installer once the hand-off has checked it, just
//                           before the launcher starts it
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "corvane/async/runtime.hpp"
#include "corvane/network/link_stream.hpp"
#include "loopback/loopback_tor.hpp"
#include "platform/folders.hpp"
#include "qen/engine/engine/updater/handoff.hpp"
#include "qen/engine/engine/updater/updater.hpp"
#include "qen/engine/transport/tor_transport.hpp"
#include "qen/engine/updater/folder.hpp"
#include "server/server_double.hpp"
#include "server/updates.hpp"

namespace {

namespace updater = qen::engine::updater;

std::string env_or(const char* name, std::string fallback = {}) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : fallback;
}

void report(const std::string& line) {
  const std::string path = env_or("QEN_E2E_REPORT");
  if (!path.empty()) std::ofstream(path, std::ios::app) << line << "\n";
}

// Writes other bytes into the checked file, in place, then lets the launcher
// start what it was given.
class OverwritingLauncher final : public updater::InstallerLauncher {
 public:
  OverwritingLauncher(updater::InstallerLauncher& inner, std::filesystem::path with)
      : inner_(inner), with_(std::move(with)) {}
  updater::LaunchResult launch(const updater::VerifiedInstaller& installer) override {
    std::ifstream in(with_, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    std::ofstream out(installer.path, std::ios::binary | std::ios::trunc);
    out << bytes;
    out.close();
    if (out) report("overwrote " + installer.path.filename().string());
    return inner_.launch(installer);
  }

 private:
  updater::InstallerLauncher& inner_;
  std::filesystem::path with_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::printf("%s\n", QEN_E2E_VERSION);
    return 0;
  }
  report("started " QEN_E2E_VERSION);
  const std::string port = env_or("QEN_E2E_UPDATE_PORT");
  if (port.empty()) return 0;

  using namespace qen;
  corvane::Runtime rt(2, 2);
  if (auto pinned = corvane::network::parse_link_pins(testing::kDoubleOnion, testing::double_link_pins()); !pinned) {
    report("no link target: " + pinned.error());
    return 1;
  }
  auto net = std::make_shared<testing::LoopbackNetwork>();
  net->route(testing::kDoubleOnion, testing::kDoubleUpdatePort, static_cast<std::uint16_t>(std::stoi(port)));
  auto transport = std::make_shared<engine::TorTransport>(std::string(testing::kDoubleOnion) + ".onion",
                                                          "/nonexistent/tor");
  corvane::network::ConnectedClient client;
  client.tor_client = testing::LoopbackTorClient::create(rt.executor(), net);
  transport->install_client(std::move(client));

  updater::UpdaterSetup setup;
  setup.package_version = QEN_E2E_VERSION;
  setup.key_text = env_or("QEN_E2E_KEYS");
  setup.verifier_digest_hex = env_or("QEN_E2E_VERIFIER_DIGEST");
  setup.issue_time_text = env_or("QEN_E2E_ISSUED");
  setup.program_folder = platform::own_program_folder();
  setup.update_folder = updater::update_folder_of(platform::process_env);
  setup.server = std::make_shared<updater::TransportUpdateServer>(*transport);
  updater::Updater u(std::move(setup));
  if (!u.is_on()) {
    report("updater off");
    return 1;
  }
  updater::prepare_update_folder(*u.update_folder(), u.context().running_code);

  report("checked " + rt.block_on(updater::update_check_now(u)));
  if (u.get_update_state().kind != updater::UpdateState::Kind::Ready) return 0;

  updater::SystemLaunchOptions options;
  if (env_or("QEN_E2E_ELEVATE") == "1") {
    options.mode = updater::SystemLaunchOptions::Mode::Elevated;
    options.trusted_owner = ::geteuid();
  }
  auto system = updater::make_system_launcher(std::move(options));
  OverwritingLauncher overwriting(*system, env_or("QEN_E2E_OVERWRITE_WITH"));
  updater::InstallerLauncher& launcher = env_or("QEN_E2E_OVERWRITE_WITH").empty() ? *system : overwriting;
  bool quit = false;
  std::string notice;
  const auto state = rt.block_on(updater::update_restart(u, launcher, [&](int, const std::string& told) {
    quit = true;
    notice = told;
  }));
  report("restart " + (state ? *state : "error " + state.error()));
  if (!notice.empty()) report("told " + notice);
  if (quit) report("quit");
  return 0;
}
