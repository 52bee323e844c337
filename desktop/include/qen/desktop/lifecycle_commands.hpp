// The commands of an identity's life after its start: retiring it, adding a
// retired contact's successor, preparing, discarding and switching to a new
// identity, the status of all that, and opening a kept archive read-only in a
// second program.
//
// Concurrency: the bodies run as tasks on the scheduler; the engine takes
// its own locks. `app` and the protector must outlive every task.
#pragma once

#include <sys/types.h>

#include <asio/awaitable.hpp>

#include <chrono>
#include <expected>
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
  // Starts this program on `archive` with `--data-dir`, until its window can be
  // taken to come up; why not when it cannot start or ends at its start.
  std::function<asio::awaitable<std::expected<void, std::string>>(const std::filesystem::path& archive)> open_archive;
};

// Starts `program` with `args`, without waiting, and answers its process id,
// which the caller reaps; in a session of its own when `own_session`. It
// inherits standard input, output and error and no other descriptor: a
// listening socket or a lock of this process would otherwise stay open in the
// new one. It starts with the umask this process was started with, not the
// private one this process creates its own files with.
[[nodiscard]] std::expected<pid_t, std::string> start_program(const std::filesystem::path& program,
                                                              const std::vector<std::string>& args, bool own_session);

// The running executable again with `args`, as `start_program`, collecting
// its exit in the background.
[[nodiscard]] std::expected<void, std::string> start_program_again(const std::vector<std::string>& args,
                                                                   bool own_session);

// The arguments of a program on `archive`: those of the `running` program
// (without its own name), but for its choice of profile, then
// `--data-dir <archive>`.
[[nodiscard]] std::vector<std::string> archive_arguments(const std::vector<std::string>& running,
                                                         const std::filesystem::path& archive);

// Waits up to `bound` for the program `pid`, just started, to end: one that
// ends in that time answers why ("could not open it: ..."), one that runs
// on is left to run and its exit collected in the background.
[[nodiscard]] asio::awaitable<std::expected<void, std::string>> watch_start(pid_t pid, std::chrono::milliseconds bound);

// Starts the running executable on `archive` with the arguments this process
// was started with (`archive_arguments`), and waits a few seconds: a program
// that ends in that time answers why, as its window will not come up.
[[nodiscard]] asio::awaitable<std::expected<void, std::string>> start_program_on_archive(
    std::filesystem::path archive);

void add_lifecycle_routes(std::map<std::string, Body, std::less<>>& routes, const AppState& app,
                          LifecycleShell shell);

}  // namespace qen::desktop
