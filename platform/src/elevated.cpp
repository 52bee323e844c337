#include "platform/elevated.hpp"

#include <unistd.h>

#include <thread>

#include "platform/process.hpp"

extern char** environ;

namespace qen::platform {
namespace {

namespace fs = std::filesystem;

// The program a running process executes now; empty once it is gone.
fs::path running_program(pid_t pid) {
  std::error_code ec;
  fs::path exe = fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "exe", ec);
  return ec ? fs::path() : exe;
}

}  // namespace

ElevatedLaunch launch_elevated(const fs::path& program, const std::vector<std::string>& args,
                               const ElevationOptions& options) {
  using Kind = ElevatedLaunch::Kind;
  std::error_code ec;
  const fs::path target = fs::canonical(program, ec);
  if (ec) return {Kind::NotStarted, ec.value()};

  SpawnOptions spawn;
  spawn.program = options.helper;
  spawn.args.push_back(target.string());
  spawn.args.insert(spawn.args.end(), args.begin(), args.end());
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) spawn.env.emplace_back(*e);
  spawn.stdin_mode = spawn.stdout_mode = spawn.stderr_mode = StdioMode::Null;
  spawn.new_session = true;
  auto child = Child::spawn(spawn);
  if (!child) return {Kind::NotStarted, child.error().error()};
  // What the helper runs as before it decided; an installer that is a script
  // runs under its interpreter, so any change counts as well as the target.
  const fs::path helper_image = running_program(child->pid());

  const auto deadline = std::chrono::steady_clock::now() + options.decision_limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto ended = child->try_wait();
    if (!ended) return {Kind::NotStarted, ended.error().error()};
    if (*ended) {
      const ExitStatus& status = **ended;
      if (status.exited && status.code == kElevationDismissed) return {Kind::Declined, 0};
      if (status.exited && status.code == kElevationRefused) return {Kind::NotStarted, kElevationRefused};
      // Any other end is the program's own: it ran.
      return {Kind::Started, 0};
    }
    // Once allowed, the helper replaces itself with the program in the same process.
    if (const fs::path now = running_program(child->pid()); now == target || (!now.empty() && now != helper_image)) {
      child->release();
      return {Kind::Started, 0};
    }
    std::this_thread::sleep_for(options.poll);
  }
  (void)child->kill();
  return {Kind::NotStarted, ETIMEDOUT};
}

}  // namespace qen::platform
