#include <vector>

#include "qen/proto/session_step.hpp"
#include "session_common.hpp"

namespace qen::proto {
namespace {

std::unexpected<ProtoError> fail(ProtoError e) { return std::unexpected(e); }

// An empty blob is "no state" for the two operations that may start a session.
std::expected<std::optional<SessionState>, ProtoError> decode_if_any(ByteView blob) {
  if (blob.empty()) return std::optional<SessionState>{};
  auto state = decode_session_state(blob);
  if (!state) return fail(state.error());
  return std::optional<SessionState>(std::move(*state));
}

std::expected<SessionState, ProtoError> decode_required(ByteView blob) {
  if (blob.empty()) return fail(ProtoError::NoSession);
  return decode_session_state(blob);
}

const SessionState* pointer_to(const std::optional<SessionState>& state) noexcept { return state ? &*state : nullptr; }

bool has_all(std::uint32_t caps, std::uint32_t set) noexcept { return (caps & set) == set; }

}  // namespace

CapabilityMarks capability_marks(std::uint32_t own_caps, std::uint32_t peer_caps) noexcept {
  return {has_all(own_caps, kCapsFullSessions) && has_all(peer_caps, kCapsFullSessions),
          has_all(own_caps, kCapsProtocolV4) && has_all(peer_caps, kCapsProtocolV4)};
}

std::expected<PreparedFrame, ProtoError> prepare_session_frame(SessionFrameBuilder& builder, const Identity& identity,
                                                               ByteView contact_block, ByteView session_blob,
                                                               const ContactProtocolInputs& contact,
                                                               const StepContext& context) {
  const std::optional<VerifiedBundle> bundle = check_peer_bundle(contact.keys, contact_block, context.now_ms);
  const CapabilityMarks marks = capability_marks(contact.own_caps, contact.peer_caps);
  auto state = decode_if_any(session_blob);
  if (!state) return fail(state.error());

  auto built = builder.build_session_frame(identity, contact_block, pointer_to(*state), context, bundle, marks);
  if (*state) wipe_session_state(**state);
  if (!built) return fail(built.error());

  auto blob = encode_session_result(std::move(built->state));
  if (!blob) return fail(blob.error());

  PreparedFrame out;
  out.frame.reserve(built->start.size() + built->signature.size());
  out.frame.insert(out.frame.end(), built->start.begin(), built->start.end());
  out.frame.insert(out.frame.end(), built->signature.begin(), built->signature.end());
  out.state = std::move(*blob);
  out.epoch = built->epoch;
  out.step = built->step;
  out.marks = built->marks;
  return out;
}

std::expected<AcceptedStart, ProtoError> accept_session_start(SessionStartVerifier& verifier, const Identity& identity,
                                                              ByteView contact_block, ByteView session_blob,
                                                              ByteView start, ByteView signature,
                                                              const ContactProtocolInputs& contact,
                                                              std::span<const ByteView> prekey_secrets,
                                                              std::uint64_t now_ms) {
  std::vector<ParsedPrekeySecret> secrets = parse_prekey_secrets(prekey_secrets);
  const bool full_caps = capability_marks(contact.own_caps, contact.peer_caps).full;
  auto state = decode_if_any(session_blob);
  if (!state) {
    wipe_prekey_secrets(secrets);
    return fail(state.error());
  }

  StartVerdict verdict = verifier.verify_session_start(identity, contact_block, pointer_to(*state), start, signature,
                                                       contact.keys, secrets, full_caps, now_ms);
  wipe_prekey_secrets(secrets);

  AcceptedStart out;
  if (verdict.state) {
    out.epoch = verdict.state->epoch;
  } else if (*state) {
    out.epoch = (*state)->epoch;
  }
  if (*state) wipe_session_state(**state);
  auto blob = encode_session_result(std::move(verdict.state));
  if (!blob) return fail(blob.error());
  out.taken = verdict.taken;
  out.outcome = verdict.outcome;
  out.reason = verdict.reason;
  out.code = verdict.code;
  out.state = std::move(*blob);
  return out;
}

std::expected<SecretBytes, ProtoError> mark_session_for_resend(ByteView session_blob, std::uint64_t now_ms) {
  auto state = decode_required(session_blob);
  if (!state) return fail(state.error());
  std::optional<SessionState> changed;
  if (state->owed & kOwedHeld) {
    // Held messages go out as a reseal; the released bit tells the step
    // builder that the reseal follows a hold.
    state->owed = static_cast<std::uint8_t>((state->owed & 0x37) | kOwedReseal | kOwedReleased);
    detail::drop_expired_prev(*state, now_ms);
    changed = std::move(*state);
  }
  wipe_session_state(*state);
  return encode_session_result(std::move(changed));
}

std::expected<SecretBytes, ProtoError> update_session_after_signal(ByteView session_blob, std::uint32_t epoch,
                                                                   std::uint64_t now_ms) {
  auto state = decode_required(session_blob);
  if (!state) return fail(state.error());
  std::optional<SessionState> changed;
  if (state->role != 0 && epoch == state->epoch && state->initiator && !state->confirmed) {
    mark_session_confirmed(*state, now_ms);
    detail::drop_expired_prev(*state, now_ms);
    changed = std::move(*state);
  }
  wipe_session_state(*state);
  return encode_session_result(std::move(changed));
}

std::expected<std::optional<SecretArray<32>>, ProtoError> session_key_for_epoch(ByteView session_blob,
                                                                                std::uint32_t epoch,
                                                                                std::uint64_t now_ms) {
  auto state = decode_required(session_blob);
  if (!state) return fail(state.error());
  std::optional<SecretArray<32>> key;
  if (state->role != 0 && epoch == state->epoch) {
    key = state->session_key.clone();
  } else if (state->prev && now_ms < state->prev->prev_expires_ms && epoch == state->prev->prev_epoch) {
    key = state->prev->prev_session_key.clone();
  }
  wipe_session_state(*state);
  return key;
}

}  // namespace qen::proto
