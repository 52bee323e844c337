// The engine's session code for tests that run whole contacts: the real
// session code with this engine's own Qen-ID clash test, and no team frames
// or attachments (those neighbours have tests of their own).
#pragma once

#include <optional>
#include <string>

#include "qen/engine/engine/contacts/add_contact.hpp"
#include "qen/engine/engine/session_code.hpp"

namespace qen::engine::testing {

class ContactSessions final : public SessionCode {
 public:
  TeamFrameResult handle_team_frame(StoreBatch&, const corvane::Identity&, const std::string&, const ParsedFrame&,
                                    std::uint64_t) override {
    return {};
  }
  std::optional<StoredAttachment> decode_attachment(corvane::ByteView) override { return std::nullopt; }
  bool has_id_clash(const State& state, const corvane::Identity& me, const PublicIdentity& offered) override {
    return find_id_clash(state, me, offered);
  }
};

}  // namespace qen::engine::testing
