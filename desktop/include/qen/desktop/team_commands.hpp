// The commands of teams: listing, creating, an owner's changes, answering an
// invitation, leaving, channel posts, pages and read marks, and this user's
// status. Each goes through the application state's guard and answers the
// engine's view in the web view's key order, or the engine's sentence.
//
// Concurrency: the bodies run as tasks on the scheduler; the engine takes
// its own locks. `app` must outlive every task.
#pragma once

#include <map>
#include <string>

#include "qen/desktop/app_state.hpp"
#include "qen/desktop/commands.hpp"

namespace qen::desktop {

void add_team_routes(std::map<std::string, Body, std::less<>>& routes, const AppState& app);

}  // namespace qen::desktop
