/*
 * Forwards the inbound path's requests about team frames, attachments and ID clashes to free
 * functions, so these methods hold no logic of their own. It also gathers steps for the engine's
 * loop: team upkeep, the v4 step and the retirement report.
 */
#include "qen/engine/engine/engine_sessions.hpp"

#include "qen/engine/attachments/received.hpp"
#include "qen/engine/engine/contacts/add_contact.hpp"
#include "qen/engine/engine/engine.hpp"
#include "qen/engine/engine/lifecycle/retire.hpp"
#include "qen/engine/engine/probes.hpp"
#include "qen/engine/engine/teams/team_commands.hpp"

namespace qen::engine {

TeamFrameResult EngineSessions::handle_team_frame(StoreBatch& batch, const corvane::Identity& me,
                                                  const std::string& contact_id, const ParsedFrame& frame,
                                                  std::uint64_t now_ms) {
  return team_frame_result(batch, me, *this, contact_id, frame, now_ms);
}

std::optional<StoredAttachment> EngineSessions::decode_attachment(corvane::ByteView body) {
  return received_attachment(body);
}

bool EngineSessions::has_id_clash(const State& state, const corvane::Identity& me, const PublicIdentity& offered) {
  return find_id_clash(state, me, offered);
}

LoopParts engine_loop_parts(std::shared_ptr<SessionServices> sessions) {
  LoopParts parts;
  parts.teams = make_team_upkeep(std::move(sessions));
  // The engine is taken by value so the coroutine frame keeps it alive across the await; me is a
  // reference and must outlive the step.
  parts.v4_step = [](std::shared_ptr<Engine> engine, const corvane::Identity& me) -> asio::awaitable<void> {
    co_await run_v4_step(*engine, me);
  };
  parts.retirement_report = retirement_report_step();
  return parts;
}

}  // namespace qen::engine
