// The attachment commands: sending a file to a conversation or a channel
// (raw-body commands whose file description arrives in the "x-qen-file"
// header), fetching a received file, showing a picture and saving a file.
// Saving and showing also serve a profile opened read-only.
//
// Concurrency: the bodies run as tasks on the scheduler; the engine takes
// its own locks. `app` must outlive every task.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "qen/desktop/app_state.hpp"
#include "qen/desktop/commands.hpp"

namespace qen::desktop {

// Saved files go into `saved_files` (the user's Downloads folder for Qen
// Desktop, or the folder a harness chose).
void add_attachment_routes(std::map<std::string, Body, std::less<>>& routes, const AppState& app,
                           std::filesystem::path saved_files);

}  // namespace qen::desktop
