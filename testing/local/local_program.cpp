// qen-teams-local: the program as the local run starts it. It is the product's
// own program; only what a release build names (the server's onion address and
// the link pins) and the options its tor programs start with come from a
// private Tor network that tornet.sh brought up on this machine. A release
// fixes those values when it is compiled, while that network gets a new onion
// name each time it starts, so they are read at start-up here instead. Test
// code only: nothing that ships links it.
//
// QEN_LOCAL_MEDIA_HOST, when set, names the test media server the run started
// (host:port on 127.0.0.1) in place of the release's media server, both for
// the meetings the engine hands the page and for the page's policy.
//
// Its drivers attach over the web engine's debugging port and give fake
// media devices, so the web engine takes the switches it is given, as the
// shipped program does not.
//
// Several of these share one desktop, so each window names its profile (the
// name of the --data-dir folder) in its title and takes its place among the
// others, and each saves files into a folder of its own; the line "window
// open" on standard error tells the local run that the window came up.
//
//   qen-teams-local --network <folder> [--side-by-side <place>/<count>]
//                   [--saved-files <folder>] [the program's own arguments]
#include "qen/desktop/app.hpp"
#include "qen/engine/common/helpers.hpp"
#include "tornet/private_network.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

// "1/2" is the second of two windows.
bool read_place(const std::string& text, qen::desktop::SideBySide& side) {
  int place = 0, count = 0;
  char end = 0;
  if (std::sscanf(text.c_str(), "%d/%d%c", &place, &count, &end) != 2 || count < 1 || place < 0 || place >= count)
    return false;
  side.place = place;
  side.count = count;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || std::string_view(argv[1]) != "--network") {
    std::fprintf(stderr, "usage: qen-teams-local --network <folder> [--side-by-side <place>/<count>] "
                         "[--saved-files <folder>] [--data-dir <profile>] ...\n");
    return 2;
  }
  auto described = qen::testing::read_network_description(argv[2]);
  if (!described) {
    std::fprintf(stderr, "qen-teams-local: %s\n", described.error().c_str());
    return 1;
  }
  // The whole command line goes on, --network included: the program ignores
  // what it does not know, and a restart it asks for starts the same way.
  qen::desktop::BuiltInNetwork network = qen::desktop::release_network();
  network.server_onion = described->onion + ".onion";
  network.link_pins = described->pins;
  network.tor_start_options = std::move(described->client_options);
  if (const char* media = std::getenv("QEN_LOCAL_MEDIA_HOST"); media != nullptr && *media != '\0')
    network.media_host = media;

  const std::vector<std::string> args(argv, argv + argc);
  std::optional<qen::desktop::SideBySide> side;
  if (auto saved = qen::engine::find_arg_value(args, "--saved-files")) {
    side.emplace();
    side->saved_files = *saved;
    if (auto profile = qen::engine::find_arg_value(args, "--data-dir"))
      side->profile_name = std::filesystem::path(*profile).filename().string();
    if (auto place = qen::engine::find_arg_value(args, "--side-by-side"); place && !read_place(*place, *side)) {
      std::fprintf(stderr, "qen-teams-local: --side-by-side takes <place>/<count>, as 0/2, not %s\n", place->c_str());
      return 2;
    }
    side->window_shown = [] {
      std::fputs("qen-teams-local: window open\n", stderr);
      std::fflush(stderr);
    };
  }
  qen::desktop::run_app(argc, argv, std::move(network), std::move(side), qen::desktop::EngineSwitches::AlsoGiven);
}
