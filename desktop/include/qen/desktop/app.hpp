// The program's main routine: start-up, the single-instance service of the
// default profile, the setup step (records, background tasks, updater, main
// window, tray) and the UI event loop. It does not return: the end of the
// event loop ends the process.
//
// Concurrency: call once, from the process's main thread.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace qen::desktop {

// What whoever built the program chose for it to reach: the release settings
// of the server and of the meeting media server, and the options every tor
// program takes at its start (none for the public Tor network). A harness
// that builds the program against a network of its own gives its own.
struct BuiltInNetwork {
  std::string server_onion;
  std::string link_pins;
  std::vector<std::pair<std::string, std::string>> tor_start_options;
  // The one outside host the page may open a socket to; the engine points
  // meetings at the same host.
  std::string media_host;
};

// The release settings this build was made with.
[[nodiscard]] BuiltInNetwork release_network();

[[noreturn]] void run_app(int argc, char** argv, BuiltInNetwork network = release_network());

}  // namespace qen::desktop
