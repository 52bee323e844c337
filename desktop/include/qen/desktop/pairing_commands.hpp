// The commands of pairing by phrase: a new phrase, the check of a typed one,
// starting, cancelling and confirming a run, and warming the relay's
// circuit. Starting, confirming and warming need a writable profile; the
// others answer in a retired one too. Problems with a typed phrase are part
// of the check's answer, never its error.
//
// Concurrency: the bodies run as tasks on the scheduler; the engine's phrase
// code takes its own locks. `app` must outlive every task.
#pragma once

#include <map>
#include <string>

#include "qen/desktop/app_state.hpp"
#include "qen/desktop/commands.hpp"

namespace qen::desktop {

void add_pairing_routes(std::map<std::string, Body, std::less<>>& routes, const AppState& app);

}  // namespace qen::desktop
