// The commands of an identity's life after its start: retiring it, adding a
// retired contact's successor, preparing, discarding and switching to a new
// identity, the status of all that, and opening a kept archive read-only in a
// second program.
//
// Concurrency: the bodies run as tasks on the scheduler; the engine takes
// its own locks. `app` and the protector must outlive every task.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "qen/desktop/app_state.hpp"
#include "qen/desktop/commands.hpp"
#include "qen/engine/store/key_protector.hpp"

namespace qen::desktop {

// What these commands need of the program around them.
struct LifecycleShell {
  engine::KeyProtector* protector = nullptr;
  // Ends this process and starts the program again on the same profile.
  std::function<void()> restart;
  // Starts this program on `archive` with `--data-dir`; the operating system's
  // sentence when it cannot.
  std::function<std::expected<void, std::string>(const std::filesystem::path& archive)> open_archive;
};

// Starts the running executable again with `args`, without waiting; in a
// session of its own when `own_session`. It inherits standard input, output
// and error and no other descriptor: a listening socket or a lock of this
// process would otherwise stay open in the new one.
[[nodiscard]] std::expected<void, std::string> start_program_again(const std::vector<std::string>& args,
                                                                   bool own_session);

// Starts the running executable with `--data-dir <archive>`, without waiting.
[[nodiscard]] std::expected<void, std::string> start_program_on_archive(const std::filesystem::path& archive);

void add_lifecycle_routes(std::map<std::string, Body, std::less<>>& routes, const AppState& app,
                          LifecycleShell shell);

}  // namespace qen::desktop
