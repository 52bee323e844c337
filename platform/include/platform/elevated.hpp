// Starting a program with administrator rights, for the installer of an
// update: the system's authorization helper (pkexec) asks the user and, once
// allowed, turns itself into the program, which then runs on by itself and
// outlives us.
//
// The helper is started in its own session with the standard streams on the
// null device and our environment minus nothing (the authorization agent of
// the user's desktop is found through it). Its outcome is read as it
// happens: the helper becoming the program, or the program already ended with
// a code of its own, is a start; the helper's code for a dismissed prompt is
// a decline; its code for a refusal or its own failure, a helper that cannot
// be started, or no decision within the bound is "not started" with a code.
//
// Concurrency: blocks until the user decided (at most `decision_limit`): call
// it on the blocking pool. Any thread.
#pragma once

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace qen::platform {

inline constexpr int kElevationDismissed = 126;  // the helper's code for a dismissed prompt
inline constexpr int kElevationRefused = 127;    // not authorized, or the helper failed

struct ElevatedLaunch {
  enum class Kind { Started, Declined, NotStarted };
  Kind kind = Kind::NotStarted;
  int error = 0;  // for NotStarted: the errno, or the helper's exit code
};

struct ElevationOptions {
  std::filesystem::path helper = "/usr/bin/pkexec";
  std::chrono::milliseconds decision_limit = std::chrono::minutes(10);
  std::chrono::milliseconds poll = std::chrono::milliseconds(20);
};

[[nodiscard]] ElevatedLaunch launch_elevated(const std::filesystem::path& program, const std::vector<std::string>& args,
                                             const ElevationOptions& options = {});

}  // namespace qen::platform
