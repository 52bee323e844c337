// The commands of one-to-one calls: each takes the engine through the
// application state's guard and answers the engine's result, or its sentence.
// `calls_available` and `call_timing` answer at once and never wait.
//
// Concurrency: the task bodies run on the scheduler; the engine takes its own
// locks. `app` must outlive every task.
#pragma once

#include <map>
#include <string>

#include "qen/desktop/app_state.hpp"
#include "qen/desktop/commands.hpp"

namespace qen::desktop {

void add_call_routes(std::map<std::string, Body, std::less<>>& routes, const AppState& app);

}  // namespace qen::desktop
