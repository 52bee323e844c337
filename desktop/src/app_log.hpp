// The program's own logger, for the lines that belong to no command.
#pragma once

#include "corvane/log.hpp"

namespace qen::desktop {

inline corvane::log::Logger& app_log() {
  static corvane::log::Logger& log = corvane::log::get("qen_teams_lib");
  return log;
}

}  // namespace qen::desktop
