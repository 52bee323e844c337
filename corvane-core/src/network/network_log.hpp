// The network's loggers, one accessor for each target, shared by every file
// that writes to it, and the way their lines give durations.
#pragma once

#include <chrono>
#include <cstdint>

#include "corvane/clock.hpp"
#include "corvane/log.hpp"

namespace corvane::network {

inline log::Logger& network_log() {
  static log::Logger& logger = log::get("corvane::network");
  return logger;
}

// Where the bridge program's gate and process write.
inline log::Logger& tor_client_log() {
  static log::Logger& logger = log::get("corvane_core::network::tor_client");
  return logger;
}

// Whole seconds, for "{} s"; a span that ended in the past is 0.
inline std::uint64_t whole_seconds(SteadyClock::duration d) {
  return d.count() <= 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

}  // namespace corvane::network
