// The session parts of `SessionServices` over the real code: opening a
// parked envelope again with the envelope opener, and checking a received
// start with the start checker. The frame of a session step, the team code's
// frames, attachment descriptors and the Qen-ID clash test stay with the
// engine's own implementation, which derives from this one.
//
// Concurrency: as SessionServices (store lock held; no lock of its own).
#pragma once

#include "qen/engine/engine/session_services.hpp"

namespace qen::engine {

class SessionCode : public SessionServices {
 public:
  std::expected<inbound::OpenedEnvelope, std::string> open_envelope(
      corvane::ByteView raw, const corvane::Identity& me, std::span<const corvane::ByteView> prekey_secrets) override;
  std::expected<StartResult, corvane::ProtoError> accept_start(
      const corvane::Identity& me, corvane::ByteView contact_block, corvane::ByteView session_blob,
      corvane::ByteView start, corvane::ByteView signature, const qen::proto::ContactProtocolInputs& contact,
      const StoredConversation& conversation, std::span<const corvane::ByteView> prekey_secrets,
      std::uint64_t now_ms) override;
};

}  // namespace qen::engine
