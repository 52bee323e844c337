// The program's main routine: start-up, the single-instance service of the
// default profile, the setup step (records, background tasks, updater, main
// window, tray) and the UI event loop. It does not return: the end of the
// event loop ends the process.
//
// Concurrency: call once, from the process's main thread.
#pragma once

namespace qen::desktop {

[[noreturn]] void run_app(int argc, char** argv);

}  // namespace qen::desktop
