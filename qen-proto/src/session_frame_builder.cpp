#include "qen/proto/session_frame_builder.hpp"

#include "bytes.hpp"
#include "corvane/crypto.hpp"
#include "corvane/mldsa.hpp"
#include "session_common.hpp"

namespace qen::proto {
namespace {

constexpr std::uint8_t kStepMarks = kOwedRekey | kOwedFreshStart | kOwedResend;
// Our own start goes again at most once a minute when the bundle moved on.
constexpr std::uint64_t kRestartQuietMs = 59'999;

bool own_open_start(const SessionState* s) noexcept { return s && s->role != 0 && s->initiator && !s->confirmed; }

// What is known about the start we keep, read once.
struct KeptStart {
  StartVersion version = StartVersion::Qns3;
  std::uint8_t kind = 0;
};

std::optional<KeptStart> read_kept(const SessionState* s) {
  if (!s || !s->kept_start) return std::nullopt;
  auto parts = split_kept_start(s->kept_start->view());
  if (!parts) return std::nullopt;
  auto body = parse_session_start(parts->body, parts->version);
  if (!body) return std::nullopt;
  return KeptStart{parts->version, body->kind};
}

// A kept start goes out again only while it still carries our valid signatures:
// a damaged blob must not make us send something the contact will refuse.
bool kept_start_verifies(const Identity& identity, const SessionState& s) {
  auto parts = split_kept_start(s.kept_start->view());
  if (!parts) return false;
  const std::string_view label = parts->version == StartVersion::Qns4 ? kStartLabelV4 : kStartLabelV3;
  if (!corvane::ed25519_verify_labeled(identity.signing_public.view(), label, parts->body, parts->signature)) {
    return false;
  }
  if (parts->version != StartVersion::Qns4) return true;
  if (parts->dsa_signature.size() != corvane::kMlDsa65SignatureBytes) return false;
  auto dsa_key = corvane::derive_mldsa_identity_key(identity);
  if (!dsa_key || dsa_key->public_key.size() != corvane::kMlDsa65PublicKeyBytes) return false;
  const Bytes message = corvane::concat_bytes({detail::as_bytes(kStartLabelV4), parts->body});
  return corvane::mldsa65_verify(dsa_key->public_key, message, detail::as_bytes(kStartDsaContext),
                                 parts->dsa_signature);
}

SessionStep as_fresh_start(SessionStep step) {
  step.kind = StepKind::Start;
  step.restart = true;
  return step;
}

// The due step as the bundle and the kept start allow it; `wanted` tells that
// the contact's bundle must come first.
SessionStep adjust_step(const Identity& identity, const SessionState* state, const StepContext& context,
                        const std::optional<VerifiedBundle>& bundle, CapabilityMarks marks, bool& wanted) {
  SessionStep step = decide_session_step(state, context);
  const std::optional<KeptStart> kept = read_kept(state);
  if (step.kind == StepKind::Resend && (!kept || !kept_start_verifies(identity, *state))) {
    step = as_fresh_start(step);
  }
  if (marks.full) {
    if (step.kind == StepKind::Resend && kept && kept->kind == kStartFresh) {
      if (kept->version == StartVersion::Qns3) {
        step = as_fresh_start(step);
      } else {
        const bool used_prekey = state->kept_start_prekey_id.has_value();
        const bool same_prekey = bundle && used_prekey && bundle->prekey_id == *state->kept_start_prekey_id;
        if (!same_prekey && (bundle.has_value() || used_prekey)) step = as_fresh_start(step);
        if (!bundle) wanted = true;
      }
    } else if (step.kind == StepKind::None && context.allowed && (context.peer_caps & kCapSessions) && bundle &&
               own_open_start(state) && kept && kept->kind == kStartFresh) {
      const std::uint64_t made = state->start_made_ms;
      const bool quiet = made == 0 || made > context.now_ms || context.now_ms - made > kRestartQuietMs;
      const bool stale = kept->version == StartVersion::Qns3 ||
                         !state->kept_start_prekey_id || *state->kept_start_prekey_id != bundle->prekey_id;
      if (quiet && stale) step = as_fresh_start(step);
    }
    if (step.kind == StepKind::Start && !bundle) wanted = true;
  }
  if (!bundle && marks.v4 && (step.kind != StepKind::None || context.forced)) wanted = true;
  return step;
}

std::uint32_t attach_mark(const SessionStep& step, const SessionState* before, const std::optional<KeptStart>& kept,
                          CapabilityMarks marks) {
  if (step.kind == StepKind::Rekey) return 0;
  if (!marks.v4) return kFrameAttachKeys;
  if (step.kind == StepKind::Resend && kept && kept->kind == kStartFresh) return kFrameAttachKeys;
  if (step.kind == StepKind::Start && (before == nullptr || before->role == 0 || step.restart)) {
    return kFrameAttachKeys;
  }
  return 0;
}

// Whether the frame's caller reseals now; the state may take the waiting mark instead.
std::uint32_t reseal_decision(const SessionState* before, SessionState* after, const SessionStep& step,
                              const StepContext& context) {
  const SessionState* result = after ? after : before;
  const bool owed = before && (before->owed & kOwedReseal);
  const bool wanted = owed || step.escalated;
  const bool waiting = result && (result->owed & kOwedResealWaits);
  bool now = false;
  if (!context.unconfirmed) {
    now = wanted;
  } else if (wanted) {
    const bool from_fresh = result && result->role == kStartFresh;
    const bool released = result && (result->owed & kOwedReleased);
    if (from_fresh && !released && (waiting || step.kind == StepKind::Start)) {
      if (after) after->owed |= kOwedResealWaits;
      return 0;
    }
    now = true;
  } else if (waiting && result->role == kStartRekey) {
    now = true;
  }
  if (!now) return 0;
  // The reseal is consumed here; left owed, every later run would reseal again.
  if (after) after->owed &= static_cast<std::uint8_t>(~(kOwedReseal | kOwedReleased));
  return kFrameResealNow;
}

}  // namespace

std::expected<SessionFrame, ProtoError> SessionStepBuilder::build_session_frame(
    const Identity& identity, ByteView contact_block, const SessionState* state, const StepContext& context,
    const std::optional<VerifiedBundle>& bundle, CapabilityMarks marks) {
  bool wanted = false;
  SessionFrame frame;
  frame.step = adjust_step(identity, state, context, bundle, marks, wanted);
  if (wanted) {
    frame.marks = kFrameBundleWanted;
    return frame;
  }
  const std::uint64_t now = context.now_ms;
  const std::optional<KeptStart> kept = read_kept(state);
  const std::uint32_t attach = attach_mark(frame.step, state, kept, marks);

  switch (frame.step.kind) {
    case StepKind::Start:
    case StepKind::Rekey: {
      const bool rekey = frame.step.kind == StepKind::Rekey;
      const StartPlan plan{rekey ? kStartRekey : kStartFresh, frame.step.restart,
                           !rekey && bundle ? &*bundle : nullptr};
      auto built = build_session_start(random_, identity, contact_block, state, conversation_, plan, now);
      if (!built && built.error() == ProtoError::Exhausted) {
        // The epoch is used up: keep the session as it is, without the marks
        // that would ask for the same step again.
        SessionState kept_state = state ? state->clone() : SessionState{};
        const bool reseal_owed = kept_state.owed & kOwedReseal;
        kept_state.owed &= static_cast<std::uint8_t>(~kStepMarks);
        kept_state.epoch_floor = 0;
        detail::drop_expired_prev(kept_state, now);
        frame.step.kind = reseal_owed ? StepKind::Reseal : StepKind::None;
        frame.epoch = kept_state.epoch;
        frame.state = std::move(kept_state);
        frame.marks = reseal_decision(state, &*frame.state, frame.step, context);
        return frame;
      }
      if (!built) return std::unexpected(built.error());
      built->state.last_frame_ms = now;
      record_session_step(built->state, frame.step, now, false);
      frame.start = std::move(built->start);
      frame.signature.assign(built->signature.begin(), built->signature.end());
      frame.epoch = built->epoch;
      frame.state = std::move(built->state);
      break;
    }
    case StepKind::Resend: {
      if (!kept || !own_open_start(state)) return std::unexpected(ProtoError::NoSession);
      auto parts = split_kept_start(state->kept_start->view());
      if (!parts) return std::unexpected(parts.error());
      frame.start.assign(parts->body.begin(), parts->body.end());
      frame.start.insert(frame.start.end(), parts->dsa_signature.begin(), parts->dsa_signature.end());
      frame.signature.assign(parts->signature.begin(), parts->signature.end());
      SessionState next = state->clone();
      next.owed &= static_cast<std::uint8_t>(~kOwedResend);
      next.last_frame_ms = now;
      record_session_step(next, frame.step, now, true);
      frame.epoch = next.epoch;
      frame.state = std::move(next);
      break;
    }
    case StepKind::Reseal:
      if (state) {
        SessionState next = state->clone();
        detail::drop_expired_prev(next, now);
        frame.epoch = next.epoch;
        frame.state = std::move(next);
      }
      break;
    case StepKind::None:
      if (state) {
        frame.epoch = state->epoch;
        if ((state->owed & kOwedResealWaits) && !context.unconfirmed) {
          SessionState next = state->clone();
          next.owed &= static_cast<std::uint8_t>(~kOwedResealWaits);
          frame.state = std::move(next);
        }
      }
      break;
  }
  frame.marks = reseal_decision(state, frame.state ? &*frame.state : nullptr, frame.step, context);
  if (!frame.start.empty()) frame.marks |= attach;
  if (frame.state && (frame.state->owed & kOwedResealWaits)) frame.marks |= kFrameResealWaits;
  return frame;
}

std::expected<PreparedFrame, ProtoError> prepare_session_frame(corvane::RandomSource& random, const Identity& identity,
                                                               ByteView contact_block, ByteView session_blob,
                                                               const ContactProtocolInputs& contact,
                                                               const ConversationSessionInputs& conversation,
                                                               const StepContext& context) {
  SessionStepBuilder builder(random, conversation);
  return prepare_session_frame(builder, identity, contact_block, session_blob, contact, context);
}

}  // namespace qen::proto
