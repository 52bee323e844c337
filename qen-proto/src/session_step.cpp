/*
 * Chooses the next action for a session (nothing, start, resend, rekey or reseal) and records what
 * was done. decide_session_step settles the debts in the owed bits first, then hands over to a
 * helper for an open start of our own, for unconfirmed messages or for the periodic check. It
 * changes nothing; record_session_step must be given the step afterwards, since the time and
 * backoff level it stores hold back the next attempt. The tie functions work out when a start that
 * met the contact's own is sent again.
 */
#include "qen/proto/session_step.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "bytes.hpp"
#include "corvane/crypto.hpp"
#include "corvane/numbers.hpp"

namespace qen::proto {
namespace {

constexpr std::uint64_t kDayMs = 86'400'000;
constexpr std::uint64_t kMaxBackoffMs = 7 * kDayMs;
constexpr std::uint64_t kRecentFrameMs = 60'000;
// Our own start is given up for a new one after 21 days, the life of a bundle.
constexpr std::uint64_t kStartLifeMs = 1'814'400'000;
// Three messages from the contact this long after our last frame show that
// ours did not arrive.
constexpr std::uint64_t kAnsweredAfterFrameMs = 120'000;
constexpr std::uint64_t kHourlyResendMs = 3'600'000;
constexpr std::uint64_t kWritesWithoutConfirmingMs = 120'000;
constexpr std::uint64_t kMinRekeySpacingMs = 900'000;
constexpr std::uint64_t kNoPrekeyRestartMs = 7 * kDayMs;
constexpr std::uint64_t kEpochMinAgeMs = 900'000;
constexpr std::uint32_t kRekeyMessageCount = 19;
// Level 3 would be 8 days and is capped at 7, so after a restart for silence the next backoff is
// already the longest one.
constexpr std::uint8_t kBackoffAfterSilence = 3;
// The last index of the ladder below; the two must change together.
constexpr std::uint8_t kLastTieRung = 3;
constexpr std::array<std::uint64_t, 4> kTieLadderMinutes = {2, 5, 15, 60};
constexpr std::string_view kTieResendLabel = "qen-tie-resend|";

// The clock readings a decision compares. A stored time later than now
// counts as no time passed, so a clock set back never makes a span negative.
struct Clock {
  std::uint64_t now;

  // Zero means "not set". Here a time ahead of the clock counts as unset, so a clock set back does
  // not block a step until it catches up.
  bool unset_or_ahead(std::uint64_t t) const noexcept { return t == 0 || t > now; }
  // Zero gets no special treatment here: elapsed(0) is the whole of now, so an unset time looks
  // very old.
  std::uint64_t elapsed(std::uint64_t t) const noexcept { return t > now ? 0 : now - t; }
  // Unset, ahead, or at least `span` back: the usual test of "long enough ago".
  bool long_ago(std::uint64_t t, std::uint64_t span) const noexcept { return unset_or_ahead(t) || now - t >= span; }
  // The exact opposite of long_ago for the same arguments.
  bool recent(std::uint64_t t, std::uint64_t span) const noexcept { return !unset_or_ahead(t) && now - t < span; }
};

SessionStep step(StepKind kind, StepReason reason = StepReason::Routine, bool restart = false, bool escalated = false) {
  return {kind, reason, restart, escalated};
}

SessionStep restart_start(StepReason reason) { return step(StepKind::Start, reason, true, true); }

bool has(const SessionState& s, std::uint8_t bit) noexcept { return (s.owed & bit) != 0; }

// The message count is tested first, so a busy epoch is rekeyed even before it is 15 minutes old.
SessionStep periodic_check(const SessionState& s, const Clock& clock) {
  if (s.message_count > kRekeyMessageCount) return step(StepKind::Rekey);
  if (clock.recent(s.epoch_started_ms, kEpochMinAgeMs)) return step(StepKind::None);
  return step(StepKind::Rekey);
}

// Handles a start of ours that is still unconfirmed. The order matters: a frame sent within the
// last minute silences all else, and the backoff step comes before the plain resends because it
// alone raises the backoff level.
SessionStep own_start_waiting(const SessionState& s, const StepContext& c, const Clock& clock, std::uint64_t age) {
  const std::uint64_t backoff = session_backoff_ms(s.backoff_level);
  if (clock.recent(s.last_frame_ms, kRecentFrameMs)) return step(StepKind::None);
  // Both the oldest waiting message and our last attempt must be a full backoff old, or each call
  // after the first would trigger another attempt.
  if (c.unconfirmed && age >= backoff && clock.long_ago(s.last_rekey_ms, backoff)) {
    if (clock.elapsed(s.start_made_ms) < kStartLifeMs) {
      return step(StepKind::Resend, StepReason::Unanswered, false, true);
    }
    return restart_start(StepReason::Silence);
  }
  // An expired start is not sent again by the rules below; it is replaced, and only while the
  // contact is active.
  if (clock.elapsed(s.start_made_ms) >= kStartLifeMs) {
    return c.active ? restart_start(StepReason::Silence) : step(StepKind::None);
  }
  if (tie_resend_pending(s) && c.now_ms >= tie_resend_delay(s, s.tie_resends)) {
    return step(StepKind::Resend, StepReason::TieBreak);
  }
  // With a last frame at 1,000,000, all three receive times must be 1,120,000 or later. One older
  // or empty slot is enough to prevent the resend.
  const std::uint64_t answered_after = corvane::saturating_add(s.last_frame_ms, kAnsweredAfterFrameMs);
  if (std::ranges::all_of(s.recv_times_ms, [&](std::uint64_t t) { return t >= answered_after; })) {
    return step(StepKind::Resend);
  }
  if (c.active && clock.long_ago(s.last_frame_ms, kHourlyResendMs)) return step(StepKind::Resend);
  return step(StepKind::None);
}

SessionStep with_unconfirmed(const SessionState& s, const StepContext& c, const Clock& clock, std::uint64_t age) {
  const bool frame_recent = clock.recent(s.last_frame_ms, kRecentFrameMs);
  // The contact answers (three messages since our oldest waiting one and our
  // last rekey) but never confirms: our session is not the one it holds.
  const std::uint64_t since = std::max(c.oldest_unconfirmed_ms, s.last_rekey_ms);
  // Taking the later of the two times keeps answers from before our last rekey from counting
  // again. The zero test rules out empty slots when since is itself 0.
  const bool answered = std::ranges::all_of(s.recv_times_ms, [&](std::uint64_t t) { return t != 0 && t >= since; });
  if (age >= kWritesWithoutConfirmingMs && answered && clock.long_ago(s.last_rekey_ms, kMinRekeySpacingMs)) {
    // A rekey needs the contact's prekey and a quiet minute. If either is lacking, resealing is
    // chosen, which is why this block stands before the general frame_recent exit.
    if (s.peer_session_prekey && !frame_recent) {
      return step(StepKind::Rekey, StepReason::WritesWithoutConfirming, false, true);
    }
    return step(StepKind::Reseal, StepReason::WritesWithoutConfirming, false, true);
  }
  if (frame_recent) return step(StepKind::None);
  // Without a prekey no rekey is possible, so the only way out is a full restart after seven days
  // without confirmation.
  if (!s.peer_session_prekey) {
    if (age >= kNoPrekeyRestartMs && clock.long_ago(s.last_rekey_ms, kNoPrekeyRestartMs)) {
      return restart_start(StepReason::Silence);
    }
    return step(StepKind::None);
  }
  const std::uint64_t backoff = session_backoff_ms(s.backoff_level);
  if (age >= backoff && clock.long_ago(s.last_rekey_ms, backoff)) {
    return step(StepKind::Rekey, StepReason::Unanswered, false, true);
  }
  if (!c.active) return step(StepKind::None);
  return periodic_check(s, clock);
}

}  // namespace

// Levels 0, 1 and 2 give 1, 2 and 4 days; from level 3 on the cap of 7 days applies. Limiting the
// doublings to 6 keeps the shift in range for levels up to 255.
std::uint64_t session_backoff_ms(std::uint8_t backoff_level) noexcept {
  const unsigned doublings = std::min<unsigned>(backoff_level, 6);
  return std::min(kDayMs << doublings, kMaxBackoffMs);
}

// The order of the tests is the priority of the steps. A null state means there is no session yet.
SessionStep decide_session_step(const SessionState* state, const StepContext& c) {
  if ((c.peer_caps & kCapSessions) == 0 || !c.allowed) return step(StepKind::None);
  if (state == nullptr) return step(StepKind::Start, StepReason::Routine, !c.suppress_restart);
  const SessionState& s = *state;
  const Clock clock{c.now_ms};

  // An owed fresh start goes out even right after another frame, whereas the quiet variant below
  // waits until a minute has passed.
  if (has(s, kOwedFreshStart)) return restart_start(StepReason::Routine);
  if (has(s, kOwedStartWhenQuiet)) {
    if (clock.recent(s.last_frame_ms, kRecentFrameMs)) return step(StepKind::None);
    return restart_start(StepReason::Routine);
  }
  if (s.role == 0) return step(StepKind::Start, StepReason::Routine, !c.suppress_restart);
  // If the prekey is missing the debt stays in place and the later rules decide.
  if (has(s, kOwedRekey) && s.peer_session_prekey) return step(StepKind::Rekey);
  const bool own_start_open = s.initiator && !s.confirmed && s.kept_start.has_value();
  if (has(s, kOwedResend) && own_start_open) return step(StepKind::Resend);
  if (has(s, kOwedReseal)) return step(StepKind::Reseal);
  if (has(s, kOwedHeld) && s.role == 2 && c.unconfirmed) {
    return step(StepKind::Reseal, StepReason::Routine, false, true);
  }

  const std::uint64_t age = clock.elapsed(c.oldest_unconfirmed_ms);
  if (own_start_open) return own_start_waiting(s, c, clock, age);
  if (c.unconfirmed) return with_unconfirmed(s, c, clock, age);
  if (!s.peer_session_prekey) return step(StepKind::None);
  if (!clock.recent(s.last_frame_ms, kRecentFrameMs) && c.active) return periodic_check(s, clock);
  return step(StepKind::None);
}

// Only the reason is looked at, not the kind of step, so a Routine step changes nothing here.
void record_session_step(SessionState& s, const SessionStep& step, std::uint64_t now_ms,
                         bool kept_start_resent) noexcept {
  constexpr std::uint8_t kMaxByte = std::numeric_limits<std::uint8_t>::max();
  switch (step.reason) {
    case StepReason::WritesWithoutConfirming:
      s.last_rekey_ms = now_ms;
      break;
    case StepReason::Unanswered:
      s.last_rekey_ms = now_ms;
      // Stops at 255, since wrapping to 0 would bring the wait back to one day.
      if (s.backoff_level < kMaxByte) ++s.backoff_level;
      break;
    case StepReason::Silence:
      s.last_rekey_ms = now_ms;
      s.backoff_level = std::max(s.backoff_level, kBackoffAfterSilence);
      break;
    case StepReason::TieBreak:
      // A resend that did not happen must not use up a rung of the ladder.
      if (kept_start_resent && s.tie_resends < kMaxTieResends) ++s.tie_resends;
      break;
    case StepReason::Routine:
      break;
  }
}

// Counts 0 to 3 are pending, so the ladder allows four resends. The size test protects the read of
// byte 4.
bool tie_resend_pending(const SessionState& s) noexcept {
  return s.tie_since_ms != 0 && s.tie_resends <= kLastTieRung && s.role == 1 && s.initiator && !s.confirmed &&
         s.kept_start && s.kept_start->size() >= 5 && (*s.kept_start)[4] == 1;
}

// Hashing the start and the count gives a spread that is the same on each call, so no chosen time
// has to be stored. The factor runs from 750 to 1250: hash bytes 01 00 give 256, so 1006, and rung
// 0 falls 2 * 60 * 1006 = 120,720 ms after tie_since_ms. Each rung is measured from that time, not
// from the previous resend.
std::uint64_t tie_resend_delay(const SessionState& s, std::uint8_t count) noexcept {
  const std::array<std::uint8_t, 1> n = {count};
  const ByteView kept = s.kept_start ? s.kept_start->view() : ByteView{};
  const corvane::Digest32 h = corvane::sha256_parts({detail::as_bytes(kTieResendLabel), kept, n});
  const std::uint64_t per_mille = 750 + ((static_cast<std::uint64_t>(h[0]) << 8 | h[1]) % 501);
  const std::uint64_t minutes = kTieLadderMinutes[std::min<std::uint8_t>(count, kLastTieRung)];
  return corvane::saturating_add(s.tie_since_ms, minutes * 60 * per_mille);
}

// An empty blob is no error: it simply has nothing due.
std::expected<std::optional<std::uint64_t>, ProtoError> tie_resend_due(ByteView session_blob) {
  if (session_blob.empty()) return std::optional<std::uint64_t>{};
  auto state = decode_session_state(session_blob);
  if (!state) return std::unexpected(state.error());
  std::optional<std::uint64_t> due;
  if (tie_resend_pending(*state)) {
    // own_start_waiting stays silent for a minute after a frame, so an earlier time would wake the
    // caller for nothing.
    due = std::max(tie_resend_delay(*state, state->tie_resends), corvane::saturating_add(state->last_frame_ms, kRecentFrameMs));
  }
  // The decoded copy holds session keys, while the result is only a time, so the copy is wiped
  // before returning.
  wipe_session_state(*state);
  return due;
}

}  // namespace qen::proto
