// The loggers of the feature cores and of the engine's flows, one accessor
// for each target: every file writing to a target reaches it by one name,
// and the name no longer depends on which file it is written in (the
// mailbox's is in mailbox/mailbox_log.hpp, the transport's in
// transport/transport_log.hpp).
#pragma once

#include "corvane/log.hpp"

namespace qen::engine {

// The local static binds on the first call, and C++ makes that initialization happen once even
// when threads race for it. Later calls return the same reference without another lookup by name.
// Being inline, the function shares that one static across all files that include it.
inline corvane::log::Logger& engine_log() {
  static corvane::log::Logger& log = corvane::log::get("qen_teams_engine::engine");
  return log;
}
inline corvane::log::Logger& inbound_log() {
  // The target is a plain string, so the compiler cannot notice a misspelling; it would simply ask
  // for another logger name.
  static corvane::log::Logger& log = corvane::log::get("qen_teams_engine::engine::inbound");
  return log;
}
inline corvane::log::Logger& outbound_log() {
  static corvane::log::Logger& log = corvane::log::get("qen_teams_engine::engine::outbound");
  return log;
}
inline corvane::log::Logger& v3_log() {
  static corvane::log::Logger& log = corvane::log::get("qen_teams_engine::engine::v3");
  return log;
}
inline corvane::log::Logger& v4_log() {
  static corvane::log::Logger& log = corvane::log::get("qen_teams_engine::engine::v4");
  return log;
}
inline corvane::log::Logger& calls_log() {
  static corvane::log::Logger& log = corvane::log::get("qen_teams_engine::engine::calls");
  return log;
}
// Differs from meetings_log by the "engine::" segment in its target. The two are separate names,
// so choose by whether the code belongs to the engine's flow or to the meetings core.
inline corvane::log::Logger& meeting_flows_log() {
  static corvane::log::Logger& log = corvane::log::get("qen_teams_engine::engine::meetings");
  return log;
}
// From here on, targets without the "engine::" segment belong to feature cores; retire_flow_log is
// the exception.
inline corvane::log::Logger& meetings_log() {
  static corvane::log::Logger& log = corvane::log::get("qen_teams_engine::meetings");
  return log;
}
// Pairs with retire_log as the meeting loggers pair: this one carries "engine::retire", the other
// just "retire".
inline corvane::log::Logger& retire_flow_log() {
  static corvane::log::Logger& log = corvane::log::get("qen_teams_engine::engine::retire");
  return log;
}
inline corvane::log::Logger& retire_log() {
  static corvane::log::Logger& log = corvane::log::get("qen_teams_engine::retire");
  return log;
}
inline corvane::log::Logger& teams_log() {
  static corvane::log::Logger& log = corvane::log::get("qen_teams_engine::teams");
  return log;
}
inline corvane::log::Logger& phrase_log() {
  static corvane::log::Logger& log = corvane::log::get("qen_teams_engine::phrase");
  return log;
}
inline corvane::log::Logger& media_log() {
  static corvane::log::Logger& log = corvane::log::get("qen_teams_engine::media");
  return log;
}
inline corvane::log::Logger& files_log() {
  static corvane::log::Logger& log = corvane::log::get("qen_teams_engine::files");
  return log;
}
inline corvane::log::Logger& updater_log() {
  static corvane::log::Logger& log = corvane::log::get("qen_teams_engine::updater");
  return log;
}
// Add a further logger in the same shape, with its own function: the static inside belongs to one
// function, and a target passed as a parameter would bind only on the first call.
inline corvane::log::Logger& profile_switch_log() {
  static corvane::log::Logger& log = corvane::log::get("qen_teams_engine::profile_switch");
  return log;
}
inline corvane::log::Logger& new_identity_log() {
  static corvane::log::Logger& log = corvane::log::get("qen_teams_engine::new_identity");
  return log;
}

}  // namespace qen::engine
