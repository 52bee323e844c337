// The program's main routine: start-up, the single-instance service of the
// default profile, the setup step (records, background tasks, updater, main
// window, tray) and the UI event loop. It does not return: the end of the
// event loop ends the process.
//
// Concurrency: call once, from the process's main thread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qen/desktop/web_engine_flags.hpp"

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

// What the local run changes in each of the programs it starts, so that
// several of them can share one desktop: the window's title names its
// profile, the windows stand side by side, and each saves files into a
// folder of its own. Only the local run's program gives one; without it the
// window and the saved files follow the product's own rules.
struct SideBySide {
  // Shown in the title after the product's name.
  std::string profile_name;
  // This window's place among `count` of them, from 0, left to right and
  // then down.
  int place = 0;
  int count = 1;
  // Where saved attachments go instead of the user's Downloads folder.
  std::filesystem::path saved_files;
  // Called once the window has been shown.
  std::function<void()> window_shown;
};

// The release settings this build was made with.
[[nodiscard]] BuiltInNetwork release_network();

// `switches`: a test program lets its harness's switches reach the web
// engine (see web_engine_flags.hpp); the shipped program keeps to its own.
[[noreturn]] void run_app(int argc, char** argv, BuiltInNetwork network = release_network(),
                          std::optional<SideBySide> side_by_side = std::nullopt,
                          EngineSwitches switches = EngineSwitches::OwnOnly);

}  // namespace qen::desktop
