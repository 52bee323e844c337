// The session services and loop parts the program runs with: the real
// session code, the team code behind team frames and the loop's team upkeep,
// the contact rules' Qen-ID clash test, the reader of the attachments that
// message bodies carry, and the v4 step of each cycle.
//
// Concurrency: as SessionServices (every member is called with the store lock
// held); the loop parts as the engine loop calls them.
#pragma once

#include <memory>

#include "qen/engine/engine/loop.hpp"
#include "qen/engine/engine/session_code.hpp"

namespace qen::engine {

class EngineSessions final : public SessionCode {
 public:
  TeamFrameResult handle_team_frame(StoreBatch& batch, const corvane::Identity& me, const std::string& contact_id,
                                    const ParsedFrame& frame, std::uint64_t now_ms) override;
  std::optional<StoredAttachment> decode_attachment(corvane::ByteView body) override;
  bool has_id_clash(const State& state, const corvane::Identity& me, const PublicIdentity& offered) override;
};

// The loop's parts over `sessions`, which must be the engine's own, with the
// unforced report of a retirement to the mailbox server.
[[nodiscard]] LoopParts engine_loop_parts(std::shared_ptr<SessionServices> sessions);

}  // namespace qen::engine
