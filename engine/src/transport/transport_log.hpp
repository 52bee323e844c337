// The transport's logger and the way its lines give durations.
#pragma once

#include "corvane/clock.hpp"
#include "corvane/log.hpp"

#include <chrono>

namespace qen::engine {

inline corvane::log::Logger& transport_log() {
  static corvane::log::Logger& log = corvane::log::get("qen_teams_engine::transport");
  return log;
}

// Seconds as a double, for "{:.1f}".
inline double seconds_of(corvane::SteadyClock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace qen::engine
