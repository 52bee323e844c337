// Session steps: which control step a pairwise session needs next (a first
// start, a rekey into a new epoch, the kept start again, or a reseal of
// waiting messages), the tie-break resend ladder that runs while both sides'
// fresh starts have crossed, and the small changes to a session blob that the
// layers above ask for.
//
// The session starts themselves are session_start.hpp's; the step builder
// plugs in through `SessionFrameBuilder` and the start checker through
// `SessionStartVerifier` (its real form is `SessionStartChecker`); `prepare_session_frame`
// and `accept_session_start` do the blob and bundle work around them, so that
// a decoded state never outlives the call and every blob change comes back
// encoded.
//
// Pure; any thread. The decisions read the state only; the blob operations
// hand back a new blob (empty: nothing changed) that the caller stores in the
// same store transaction as any frame it queues. An empty blob where a state
// is needed is NoSession, a damaged one the decoder's code.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "corvane/errors.hpp"
#include "corvane/identity.hpp"
#include "corvane/secret.hpp"
#include "qen/proto/prekey.hpp"
#include "qen/proto/session_state.hpp"

namespace qen::proto {

// The capability bit without which a contact gets no session step at all.
inline constexpr std::uint32_t kCapSessions = 0x04;
// The capability sets whose presence on both sides changes how starts are made.
inline constexpr std::uint32_t kCapsFullSessions = 0x8E;
inline constexpr std::uint32_t kCapsProtocolV4 = 0x18E;

// What the caller knows about one contact at the moment of deciding.
struct StepContext {
  bool unconfirmed = false;                 // outgoing messages the contact has not confirmed yet
  std::uint64_t oldest_unconfirmed_ms = 0;  // when the oldest of them was taken for sending
  std::uint64_t now_ms = 0;
  std::uint32_t peer_caps = 0;
  bool allowed = false;           // steps may be made for this contact at all
  bool active = false;            // periodic rekeys, restarts after silence and the hourly resend
  bool suppress_restart = false;  // a first start without state carries no restart mark
  bool forced = false;            // the caller insists on a step, so a missing bundle is wanted even without one due
};

enum class StepKind : std::uint8_t { None = 0, Start = 1, Rekey = 2, Resend = 3, Reseal = 4 };

enum class StepReason : std::uint8_t {
  Routine = 0,
  WritesWithoutConfirming = 1,  // the contact keeps writing but does not confirm
  Unanswered = 2,               // unanswered for the back-off time
  Silence = 3,                  // long silence, or our start is too old
  TieBreak = 4,                 // the tie-break resend ladder
};

struct SessionStep {
  StepKind kind = StepKind::None;
  StepReason reason = StepReason::Routine;
  bool restart = false;
  bool escalated = false;

  bool operator==(const SessionStep&) const = default;
};

// The step due for a contact; `state` is null when there is no session state.
SessionStep decide_session_step(const SessionState* state, const StepContext& context);

// How long an unanswered session waits before the next escalation: a day,
// doubling per level, at most seven days.
std::uint64_t session_backoff_ms(std::uint8_t backoff_level) noexcept;

// What the frame builder writes into the new state once it made `step` at
// `now_ms`: the time of the last rekey, the back-off, and the ladder's count
// when the kept start went out again (`kept_start_resent`), which stops at
// `kMaxTieResends`.
void record_session_step(SessionState& state, const SessionStep& step, std::uint64_t now_ms,
                         bool kept_start_resent) noexcept;

// ---- tie-break resend ladder ------------------------------------------------

// Our fresh start crossed the contact's, is still unconfirmed, and the ladder
// has rungs left.
bool tie_resend_pending(const SessionState& state) noexcept;

// When resend number `count` of the kept start is due: `tie_since_ms` plus 2,
// 5, 15 or 60 minutes (the last for every count from 3 on), times a factor of
// 0.75 to 1.25 taken from a hash of the kept start and the count. The two
// sides of a tie hold different starts, so their resends drift apart.
std::uint64_t tie_resend_delay(const SessionState& state, std::uint8_t count) noexcept;

// The next ladder resend, never sooner than a minute after the last frame;
// no time for an empty blob or when no ladder runs.
std::expected<std::optional<std::uint64_t>, ProtoError> tie_resend_due(ByteView session_blob);

// ---- the layer that makes and checks session starts -------------------------

// Both sides' capabilities, as the start builder and checker need them.
struct CapabilityMarks {
  bool full = false;  // both sides have every bit of kCapsFullSessions
  bool v4 = false;    // both sides have every bit of kCapsProtocolV4
};

// What is kept about a contact for its session: its post-quantum keys and both
// sides' announced capabilities.
struct ContactProtocolInputs {
  PeerBundleKeys keys;
  std::uint32_t own_caps = 0;
  std::uint32_t peer_caps = 0;
};

CapabilityMarks capability_marks(std::uint32_t own_caps, std::uint32_t peer_caps) noexcept;

// The frame of one step as the builder made it.
struct SessionFrame {
  Bytes start;                        // empty when the step sends nothing
  Bytes signature;                    // travels after the start
  std::optional<SessionState> state;  // none when the state is unchanged
  std::uint32_t epoch = 0;
  SessionStep step;
  std::uint32_t marks = 0;  // the builder's own marks for its caller, passed through untouched
};

// Builds the frame of the step due (it calls `decide_session_step` itself and
// records the step with `record_session_step`). An implementation carries the
// conversation's own inputs and its random source; `bundle` is the contact's
// verified bundle, absent when it is missing or failed its checks.
class SessionFrameBuilder {
 public:
  virtual std::expected<SessionFrame, ProtoError> build_session_frame(const Identity& identity, ByteView contact_block,
                                                                      const SessionState* state,
                                                                      const StepContext& context,
                                                                      const std::optional<VerifiedBundle>& bundle,
                                                                      CapabilityMarks marks) = 0;

 protected:
  ~SessionFrameBuilder() = default;
};

// The checker's word on a received start.
struct StartVerdict {
  bool taken = false;                 // the start opened a new session; `state` holds it
  std::optional<SessionState> state;  // the new or updated state; none leaves the old one
  std::uint8_t outcome = 0;           // the checker's own outcome, reported as it is
  std::optional<ProtoError> code;     // why the check failed, when it did
  std::optional<std::uint8_t> reason;  // the checker's own refusal reason, reported as it is
};

class SessionStartVerifier {
 public:
  // `full_caps`: both sides have every bit of kCapsFullSessions.
  virtual StartVerdict verify_session_start(const Identity& identity, ByteView contact_block, const SessionState* state,
                                            ByteView start, ByteView signature, const PeerBundleKeys& keys,
                                            std::span<const ParsedPrekeySecret> prekey_secrets, bool full_caps,
                                            std::uint64_t now_ms) = 0;

 protected:
  ~SessionStartVerifier() = default;
};

// ---- blob operations ----------------------------------------------------------

struct PreparedFrame {
  Bytes frame;        // the start followed by its signature; empty when no step is due
  SecretBytes state;  // the new blob; empty when unchanged
  std::uint32_t epoch = 0;
  SessionStep step;
  std::uint32_t marks = 0;
};

// Checks the contact's stored bundle, decodes the blob (empty: no state) and
// lets `builder` make the frame of the due step. Only the decoder's and the
// builder's codes come back as errors.
std::expected<PreparedFrame, ProtoError> prepare_session_frame(SessionFrameBuilder& builder, const Identity& identity,
                                                               ByteView contact_block, ByteView session_blob,
                                                               const ContactProtocolInputs& contact,
                                                               const StepContext& context);

struct AcceptedStart {
  SecretBytes state;        // the new blob; empty when nothing changed
  std::uint32_t epoch = 0;  // of the session taken, else of the state that stands (0 without)
  bool taken = false;
  std::uint8_t outcome = 0;        // the checker's outcome
  std::optional<ProtoError> code;  // the checker's code, when the start was refused
  std::optional<std::uint8_t> reason;  // the checker's refusal reason
};

// Hands a received start and its signature to `verifier` with our usable
// prekey secrets (records that do not parse are skipped) and the decoded
// state (empty blob: none). The error is the decoder's code; whatever the
// checker says is in the result.
std::expected<AcceptedStart, ProtoError> accept_session_start(SessionStartVerifier& verifier, const Identity& identity,
                                                              ByteView contact_block, ByteView session_blob,
                                                              ByteView start, ByteView signature,
                                                              const ContactProtocolInputs& contact,
                                                              std::span<const ByteView> prekey_secrets,
                                                              std::uint64_t now_ms);

// "Send again": held messages are released into a reseal, and a previous
// session whose time is up is dropped. Without held messages nothing changes.
std::expected<SecretBytes, ProtoError> mark_session_for_resend(ByteView session_blob, std::uint64_t now_ms);

// A call signal of the current epoch from the contact shows it holds the
// session: our unconfirmed start counts as confirmed. Anything else changes nothing.
std::expected<SecretBytes, ProtoError> update_session_after_signal(ByteView session_blob, std::uint32_t epoch,
                                                                   std::uint64_t now_ms);

// The session key of the current epoch, or of the previous one while it is
// kept; none for any other epoch.
std::expected<std::optional<SecretArray<32>>, ProtoError> session_key_for_epoch(ByteView session_blob,
                                                                                std::uint32_t epoch,
                                                                                std::uint64_t now_ms);

}  // namespace qen::proto
