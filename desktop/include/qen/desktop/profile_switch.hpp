// Finishing a switch to a new identity at start-up: the old identity moves
// into a retired archive beside the profile folder, two preference files are
// carried over, and the prepared new identity moves into the profile's place.
// The marker file `switch-to-new-identity` is the only state between the run
// that prepared the switch and the start that finishes it, so a start that is
// cut off at any step finishes the switch at the next one.
//
// Another process may still have a folder open while it is renamed (Linux
// renames open folders without complaint), so each folder's lock is held,
// taken with the same retry as the rename, while it moves.
//
// Concurrency: once, on the main thread, before the store is opened.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace qen::desktop {

inline constexpr std::string_view kSwitchMarker = "switch-to-new-identity";

struct SwitchOutcome {
  enum class Kind { Nothing, Switched, Failed };
  Kind kind = Kind::Nothing;
  std::string text;  // the archive's folder name, or the failure
  bool fatal = false;
};

// The waits between lock attempts; tests step them.
struct SwitchClock {
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  std::function<void(std::chrono::milliseconds)> sleep;
};

[[nodiscard]] SwitchOutcome finish_identity_switch(const std::filesystem::path& profile,
                                                   const SwitchClock& clock = {});

}  // namespace qen::desktop
