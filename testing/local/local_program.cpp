// qen-teams-local: the program as the local run starts it. It is the product's
// own program; only what a release build names (the server's onion address and
// the link pins) and the options its tor programs start with come from a
// private Tor network that tornet.sh brought up on this machine. A release
// fixes those values when it is compiled, while that network gets a new onion
// name and new authorities each time it starts, so they are read at start-up
// here instead. Test code only: nothing that ships links it.
//
// QEN_LOCAL_MEDIA_HOST, when set, names the test media server the run started
// (host:port on 127.0.0.1) in place of the release's media server, both for
// the meetings the engine hands the page and for the page's policy.
//
//   qen-teams-local --network <folder> [the program's own arguments]
#include "qen/desktop/app.hpp"
#include "tornet/private_network.hpp"

#include <cstdio>
#include <cstdlib>
#include <string_view>

int main(int argc, char** argv) {
  if (argc < 3 || std::string_view(argv[1]) != "--network") {
    std::fprintf(stderr, "usage: qen-teams-local --network <folder> [--data-dir <profile>] ...\n");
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
  qen::desktop::run_app(argc, argv, std::move(network));
}
