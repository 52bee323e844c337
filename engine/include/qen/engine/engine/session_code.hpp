// The session parts of `SessionServices` over the real code: opening a
// parked envelope again with the envelope opener, checking a received start
// with the start checker, and building the frame of a session step with the
// step builder (`build_step_frame`, for implementations that bring their own
// random source). The team code's
// frames, attachment descriptors and the Qen-ID clash test stay with the
// engine's own implementation, which derives from this one.
//
// Envelopes are opened with the keys of the prekeys kept for the life of this
// object (so an envelope costs one ML-KEM decapsulation): a key goes when its
// prekey leaves the records handed in, or with `prekeys_kept`.
//
// Concurrency: as SessionServices (store lock held); envelopes may also be
// opened without it, from any thread: the kept keys have a lock of their own.
#pragma once

#include "corvane/random.hpp"
#include "qen/engine/engine/session_services.hpp"
#include "qen/proto/envelope.hpp"

namespace qen::engine {

// The frame of the step due for a contact, over the real step builder; the
// conversation's older session fields are read for the call only.
std::expected<StepFrame, corvane::ProtoError> build_step_frame(corvane::RandomSource& random,
                                                               const corvane::Identity& me,
                                                               corvane::ByteView contact_block,
                                                               corvane::ByteView session_blob,
                                                               const qen::proto::ContactProtocolInputs& contact,
                                                               const StoredConversation& conversation,
                                                               const qen::proto::StepContext& context);

class SessionCode : public SessionServices {
 public:
  std::expected<inbound::OpenedEnvelope, std::string> open_envelope(
      corvane::ByteView raw, const corvane::Identity& me, std::span<const corvane::ByteView> prekey_secrets) override;
  std::expected<StartResult, corvane::ProtoError> accept_start(
      const corvane::Identity& me, corvane::ByteView contact_block, corvane::ByteView session_blob,
      corvane::ByteView start, corvane::ByteView signature, const qen::proto::ContactProtocolInputs& contact,
      const StoredConversation& conversation, std::span<const corvane::ByteView> prekey_secrets,
      std::uint64_t now_ms) override;
  std::expected<StepFrame, corvane::ProtoError> prepare_frame(const corvane::Identity& me,
                                                              corvane::ByteView contact_block,
                                                              corvane::ByteView session_blob,
                                                              const qen::proto::ContactProtocolInputs& contact,
                                                              const StoredConversation& conversation,
                                                              const qen::proto::StepContext& context) override;
  void prekeys_kept(std::span<const corvane::ByteView> prekey_secrets) override;

 private:
  qen::proto::KeptPrekeys kept_prekeys_;
};

}  // namespace qen::engine
