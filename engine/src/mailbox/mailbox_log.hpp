// The mailbox's logger, one for every file that talks to the mailbox.
#pragma once

#include "corvane/log.hpp"

namespace qen::engine {

inline corvane::log::Logger& mailbox_log() {
  static corvane::log::Logger& log = corvane::log::get("qen_teams_engine::mailbox");
  return log;
}

}  // namespace qen::engine
