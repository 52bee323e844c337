// The step builder that `prepare_session_frame` is given: it takes the due
// step, adjusts it to what the contact's bundle and our kept start allow, and
// makes the frame over the real start builder. The marks it reports tell the
// caller whether to fetch the contact's bundle instead, whether to reseal now
// or only the rows still sending, and whether the queued row carries our keys.
//
// Pure; any thread. One builder serves one call (it carries the
// conversation's older session fields and a random source for it).
#pragma once

#include <cstdint>

#include "corvane/random.hpp"
#include "qen/proto/session_start.hpp"
#include "qen/proto/session_step.hpp"

namespace qen::proto {

// Bits of `SessionFrame::marks` (and `PreparedFrame::marks`) from this builder.
inline constexpr std::uint32_t kFrameBundleWanted = 0x01;  // nothing made: the contact's bundle is needed first
inline constexpr std::uint32_t kFrameResealNow = 0x02;
inline constexpr std::uint32_t kFrameResealWaits = 0x04;  // the state's waiting reseal: only rows still sending
inline constexpr std::uint32_t kFrameAttachKeys = 0x08;   // the row carries our key block and statement

// The owed bit that keeps a reseal waiting for the next fresh start.
inline constexpr std::uint8_t kOwedResealWaits = kOwedStartWhenQuiet;

class SessionStepBuilder final : public SessionFrameBuilder {
 public:
  SessionStepBuilder(corvane::RandomSource& random, const ConversationSessionInputs& conversation)
      : random_(random), conversation_(conversation) {}

  std::expected<SessionFrame, ProtoError> build_session_frame(const Identity& identity, ByteView contact_block,
                                                              const SessionState* state, const StepContext& context,
                                                              const std::optional<VerifiedBundle>& bundle,
                                                              CapabilityMarks marks) override;

 private:
  corvane::RandomSource& random_;
  ConversationSessionInputs conversation_;
};

// `prepare_session_frame` with the real builder.
std::expected<PreparedFrame, ProtoError> prepare_session_frame(corvane::RandomSource& random, const Identity& identity,
                                                               ByteView contact_block, ByteView session_blob,
                                                               const ContactProtocolInputs& contact,
                                                               const ConversationSessionInputs& conversation,
                                                               const StepContext& context);

}  // namespace qen::proto
