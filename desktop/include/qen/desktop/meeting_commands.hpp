// The commands of meetings and group calls: starting one, declining an
// invitation, joining and leaving, the host's admission ticket and its guest
// links. Each takes the engine through the application state's guard and
// answers the engine's result, or its sentence.
//
// Concurrency: the task bodies run on the scheduler; the engine takes its own
// locks. `app` must outlive every task.
#pragma once

#include <map>
#include <string>

#include "qen/desktop/app_state.hpp"
#include "qen/desktop/commands.hpp"

namespace qen::desktop {

void add_meeting_routes(std::map<std::string, Body, std::less<>>& routes, const AppState& app);

}  // namespace qen::desktop
