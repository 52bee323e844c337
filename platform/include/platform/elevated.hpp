// Starting an installer: the bytes that were checked, never a path that could
// name other bytes by the time it starts.
//
// `launch_elevated` runs a fixed helper program with administrator rights
// through the system's authorization helper (pkexec), which asks the user
// first. It is looked for only in the absolute folders of the PATH, and taken
// only where `closed_to_others` holds for it: a relative entry names a folder
// below wherever the program was started, and a program there could show a
// false password prompt. The helper gets the bytes on its standard input, not a
// file name, and is told the rest in its arguments; pkexec keeps standard
// input and drops every other descriptor. The helper leads a session of its
// own with our environment; standard output and error go to the null device.
// Its outcome is its exit code once it has ended: 0 is a start that did its
// work, pkexec's code for a dismissed prompt is a decline, anything else
// (a refusal, pkexec's own failure, the helper's refusal, no decision within
// the bound) is "not started" with a code.
//
// `closed_to_others` tells whether a path may be given to an elevated start:
// the file and every folder above it belong to the trusted owner (root) and no
// one else may write to them, so no one but that owner can put other bytes
// there, now or later.
//
// Concurrency: `launch_elevated` blocks until the helper ended (at most
// `decision_limit`): call it on the blocking pool. Any thread.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "platform/unique_fd.hpp"

namespace qen::platform {

inline constexpr int kElevationDismissed = 126;  // pkexec's code for a dismissed prompt
inline constexpr int kElevationRefused = 127;    // not authorized, or pkexec failed

struct ElevatedLaunch {
  enum class Kind { Started, Declined, NotStarted };
  Kind kind = Kind::NotStarted;
  int error = 0;  // for NotStarted: the errno, or the helper's exit code
};

struct ElevationOptions {
  // A name without a slash is looked for on the PATH (`find_trusted_on_path`).
  std::filesystem::path authorizer = "pkexec";
  // Whom the authorization helper and its folders must belong to (besides root).
  uid_t trusted_owner = 0;
  std::chrono::milliseconds decision_limit = std::chrono::minutes(10);
  std::chrono::milliseconds poll = std::chrono::milliseconds(20);
};

// The first program file of a name in an absolute folder of this PATH value
// that is closed to others but `owner` (and root): empty when there is none.
// An absolute path is taken as it is, when it is closed to others; another
// name with a slash is never taken.
[[nodiscard]] std::filesystem::path find_trusted_on_path(const std::filesystem::path& name,
                                                         std::string_view path_value, uid_t owner = 0);

// True when `path` and each folder above it belong to `owner` and are
// writable by it alone; a folder writable by others counts only when it is
// sticky (then only the owner of an entry may move it) and the entry below it
// belongs to `owner`.
[[nodiscard]] bool closed_to_others(const std::filesystem::path& path, uid_t owner = 0);

[[nodiscard]] ElevatedLaunch launch_elevated(const std::filesystem::path& helper, const std::vector<std::string>& args,
                                             std::span<const std::uint8_t> input,
                                             const ElevationOptions& options = {});

}  // namespace qen::platform
