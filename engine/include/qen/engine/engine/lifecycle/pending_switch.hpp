// Finishing a switch to a new identity at start-up: the old identity moves
// into a retired archive beside the profile folder, two preference files are
// carried over, and the prepared new identity moves into the profile's place.
// The marker file `switch-to-new-identity` is the only state between the run
// that prepared the switch and the start that finishes it, so a start that is
// cut off at any step finishes the switch at the next one, and at every
// moment one of the two folders holds each identity.
//
// Another process may still have a folder open while it is renamed (Linux
// renames open folders without complaint), so each folder's lock is held,
// taken with the same retry as the rename, while it moves.
//
// Concurrency: once, on the start-up thread, before the store is opened.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "qen/engine/store/folders.hpp"

namespace qen::engine {

struct SwitchOutcome {
  enum class Kind { Nothing, Switched, Failed };
  Kind kind = Kind::Nothing;
  std::string text;  // the archive's folder name, or the failure
  bool fatal = false;  // the profile folder is gone: the store must not be opened
};

// The moments after which the folders on disk have changed; a start cut off
// at any of them must still end in one identity or the other.
enum class SwitchPoint : std::uint8_t {
  OldMoved,         // the profile is now the archive
  CarriedOver,      // the preference files are in the new identity's folder
  EmptyRemoved,     // the empty profile folder left behind is gone
  NewMoved,         // the new identity is the profile
  MarkerRemoved,    // the archive no longer names a pending switch
};

// The waits between lock and rename attempts, and the points passed; tests
// step the first and stop the process at the second.
struct SwitchClock {
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<void(SwitchPoint)> reached;
};

// Nothing for a profile that is itself an archive or a waiting identity.
[[nodiscard]] SwitchOutcome finish_pending_switch(const std::filesystem::path& profile,
                                                  const SwitchClock& clock = {});

}  // namespace qen::engine
