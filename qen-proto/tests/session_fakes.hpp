// Stand-ins for the layer that makes and checks session starts, just enough
// to drive the session steps: the builder follows the step decision and
// writes the state changes a real builder would (kept start, frame time, the
// step's record), with frames that are recognisable but carry no keys; the
// checker answers whatever verdict the test sets up. Both remember what they
// were handed.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "qen/proto/session_step.hpp"
#include "session_fixtures.hpp"

namespace qen::proto::testing {

inline constexpr std::size_t kFakeSignatureBytes = 64;

class FakeFrameBuilder final : public SessionFrameBuilder {
 public:
  // What the last call was handed.
  struct Seen {
    bool called = false;
    std::optional<SessionState> state;
    std::optional<PrekeyId> bundle_prekey_id;
    CapabilityMarks marks;
    StepContext context;
    Bytes contact_block;
  };
  Seen seen;
  std::optional<ProtoError> fail_with;
  std::uint32_t marks_to_report = 0;

  std::expected<SessionFrame, ProtoError> build_session_frame(const Identity&, ByteView contact_block,
                                                              const SessionState* state, const StepContext& context,
                                                              const std::optional<VerifiedBundle>& bundle,
                                                              CapabilityMarks marks) override {
    seen = Seen{};
    seen.called = true;
    if (state) seen.state = state->clone();
    if (bundle) seen.bundle_prekey_id = bundle->prekey_id;
    seen.marks = marks;
    seen.context = context;
    seen.contact_block.assign(contact_block.begin(), contact_block.end());
    if (fail_with) return std::unexpected(*fail_with);

    SessionFrame frame;
    frame.step = decide_session_step(state, context);
    frame.marks = marks_to_report;
    const std::uint64_t now = context.now_ms;
    switch (frame.step.kind) {
      case StepKind::None:
      case StepKind::Reseal:
        return frame;
      case StepKind::Start: {
        SessionState next;
        next.role = 1;
        next.initiator = true;
        next.epoch = state ? std::max(state->epoch + 1, state->epoch_floor) : 1;
        next.kept_start = start_of(false, 1);
        next.start_made_ms = now;
        next.epoch_started_ms = now;
        frame.start = Bytes(next.kept_start->begin(), next.kept_start->begin() + 2442);
        frame.state = std::move(next);
        break;
      }
      case StepKind::Rekey: {
        SessionState next = state->clone();
        next.epoch = state->epoch + 1;
        next.owed &= static_cast<std::uint8_t>(~kOwedRekey);
        next.epoch_started_ms = now;
        const SecretBytes rekey = start_of(false, 2);
        frame.start = Bytes(rekey.begin(), rekey.begin() + 2442);
        frame.state = std::move(next);
        break;
      }
      case StepKind::Resend: {
        SessionState next = state->clone();
        next.owed &= static_cast<std::uint8_t>(~kOwedResend);
        frame.start = Bytes(next.kept_start->begin(), next.kept_start->begin() + 2442);
        frame.state = std::move(next);
        break;
      }
    }
    frame.signature.assign(kFakeSignatureBytes, 0x5A);
    frame.state->last_frame_ms = now;
    record_session_step(*frame.state, frame.step, now, frame.step.kind == StepKind::Resend);
    frame.epoch = frame.state->epoch;
    return frame;
  }
};

class FakeStartVerifier final : public SessionStartVerifier {
 public:
  struct Seen {
    bool called = false;
    std::optional<SessionState> state;
    Bytes start;
    Bytes signature;
    Bytes bundle;
    std::vector<PrekeyId> prekey_ids;
    bool full_caps = false;
    std::uint64_t now_ms = 0;
  };
  Seen seen;
  bool taken = false;
  std::uint8_t outcome = 0;
  std::optional<ProtoError> code;
  // The state the verdict carries, made from the state handed in; none by default.
  std::function<std::optional<SessionState>(const SessionState*)> new_state = [](const SessionState*) {
    return std::optional<SessionState>{};
  };

  StartVerdict verify_session_start(const Identity&, ByteView, const SessionState* state, ByteView start,
                                    ByteView signature, const PeerBundleKeys& keys,
                                    std::span<const ParsedPrekeySecret> prekey_secrets, bool full_caps,
                                    std::uint64_t now_ms) override {
    seen = Seen{};
    seen.called = true;
    if (state) seen.state = state->clone();
    seen.start.assign(start.begin(), start.end());
    seen.signature.assign(signature.begin(), signature.end());
    seen.bundle.assign(keys.bundle.begin(), keys.bundle.end());
    for (const ParsedPrekeySecret& s : prekey_secrets) seen.prekey_ids.push_back(s.prekey_id);
    seen.full_caps = full_caps;
    seen.now_ms = now_ms;
    return StartVerdict{taken, new_state(state), outcome, code, std::nullopt};
  }
};

}  // namespace qen::proto::testing
