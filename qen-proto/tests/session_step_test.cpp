/*
 * Pins the session layer's timing and state rules with tables of small states, mostly one change
 * away from a shared base. The decision tests call decide_session_step directly, while the frame
 * and accept tests go through a fake builder or verifier that records what it was handed and
 * returns scripted results. States cross the other entry points as encoded blobs, so those tests
 * encode a state, make the call and decode what comes back. An empty returned blob means that
 * nothing changed and the stored one stays valid. Times are absolute milliseconds around kNow, and
 * many cases sit exactly on a limit or one millisecond short of it.
 */
#include "qen/proto/session_step.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "corvane/crypto.hpp"
#include "prekey_fixtures.hpp"
#include "session_fakes.hpp"
#include "session_fixtures.hpp"

namespace qen::proto {
namespace {

using testing::BundleOwner;
using testing::bytes_of;
using testing::FakeFrameBuilder;
using testing::FakeStartVerifier;
using testing::key_of_byte;
using testing::kNow;
using testing::start_of;

// These are milliseconds, the unit of every _ms field, in 64 bits so that they can be added to and
// subtracted from clock values without narrowing.
constexpr std::uint64_t kSecond = 1'000;
constexpr std::uint64_t kMinute = 60 * kSecond;
constexpr std::uint64_t kHour = 60 * kMinute;
constexpr std::uint64_t kDay = 24 * kHour;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// The decision cases depend on whether this prekey is present, not on its bytes. The two fills
// differ, so the halves can be told apart.
PeerSessionPrekey peer_prekey() {
  PeerSessionPrekey k;
  k.x25519_public.fill(0x21);
  k.mlkem_public.fill(0x22);
  return k;
}

// A quiet, confirmed session of the contact's fresh start, which holds the
// contact's next prekey: nothing is due, and the periodic rekey waits because
// the epoch is ten minutes old.
SessionState settled() {
  SessionState s;
  // Role 1 is a session from a fresh start and role 2 one from a rekey. Several rules below differ
  // on this value alone.
  s.role = 1;
  s.confirmed = true;
  s.epoch = 7;
  // Three messages are far below the twenty that make an epoch busy, so the count triggers nothing
  // until a case raises it.
  s.message_count = 3;
  s.epoch_started_ms = kNow - 10 * kMinute;
  // Two hours is past the one-minute gap required between most frames, so a case that expects no
  // step must be stopped by some other rule.
  s.last_frame_ms = kNow - 2 * kHour;
  s.last_rekey_ms = kNow - 2 * kHour;
  s.session_key = key_of_byte(0x10);
  s.peer_session_prekey = peer_prekey();
  return s;
}

// Our own fresh start of yesterday, sent again ten minutes ago, unconfirmed.
SessionState own_start() {
  // Builds on settled() and turns it into the other side's view: we are the initiator, the contact
  // has not answered, and so there is no prekey of theirs to rekey with.
  SessionState s = settled();
  s.initiator = true;
  s.confirmed = false;
  s.peer_session_prekey.reset();
  // The second argument is the kind of start, 1 for fresh and 2 for a rekey. A resend needs these
  // kept bytes, because it sends the same start again instead of making a new one.
  s.kept_start = start_of(false, 1);
  s.start_made_ms = kNow - kDay;
  // Ten minutes is past the one-minute gap but short of the hour after which an active session
  // resends by itself, so the base state has nothing due.
  s.last_frame_ms = kNow - 10 * kMinute;
  return s;
}

// Our start crossed the contact's three minutes ago: the first ladder rung
// (at most two and a half minutes) has come.
SessionState on_ladder() {
  SessionState s = own_start();
  // A nonzero tie_since_ms is what puts a start on the ladder; zero means there is none. The last
  // frame stays ten minutes back, so the one-minute gap does not delay the rung.
  s.tie_since_ms = kNow - 3 * kMinute;
  return s;
}

// The permissive default: stepping is allowed, the session is active and no message is waiting.
// Cases switch off one permission or add a waiting message, so a changed result can be traced to
// that one field.
StepContext context() {
  StepContext c;
  c.now_ms = kNow;
  // The sessions bit is 0x04: the table below clears it with 0x18B, which is 0x18F without 0x04,
  // and expects no step even though a start is owed.
  c.peer_caps = 0x18F;
  c.allowed = true;
  c.active = true;
  return c;
}

// Prints the enum values as numbers and names the flags only when they are set, so a failed row
// shows which part of the step differs.
std::string describe(const SessionStep& s) {
  return "kind " + std::to_string(static_cast<int>(s.kind)) + " reason " + std::to_string(static_cast<int>(s.reason)) +
         (s.restart ? " restart" : "") + (s.escalated ? " escalated" : "");
}

// The fields are kind, reason, restart and escalated, in that order. A value-initialised step is
// the answer for nothing to do, and fields left out of the shorter constants keep their defaults.
constexpr SessionStep kNone{};
constexpr SessionStep kRekey{StepKind::Rekey};
constexpr SessionStep kResend{StepKind::Resend};
constexpr SessionStep kReseal{StepKind::Reseal};
constexpr SessionStep kFirstStart{StepKind::Start, StepReason::Routine, true, false};
// Differs from kFirstStart in the restart flag alone: suppress_restart does not stop the start, it
// only clears that flag.
constexpr SessionStep kQuietStart{StepKind::Start, StepReason::Routine, false, false};
constexpr SessionStep kOwedStart{StepKind::Start, StepReason::Routine, true, true};
constexpr SessionStep kSilenceStart{StepKind::Start, StepReason::Silence, true, true};
constexpr SessionStep kUnansweredResend{StepKind::Resend, StepReason::Unanswered, false, true};
constexpr SessionStep kUnansweredRekey{StepKind::Rekey, StepReason::Unanswered, false, true};
constexpr SessionStep kUnconfirmingRekey{StepKind::Rekey, StepReason::WritesWithoutConfirming, false, true};
constexpr SessionStep kUnconfirmingReseal{StepKind::Reseal, StepReason::WritesWithoutConfirming, false, true};
// The reason stays Routine here, but the step is escalated, unlike the plain kReseal that an owed
// reseal gives.
constexpr SessionStep kHeldReseal{StepKind::Reseal, StepReason::Routine, false, true};
constexpr SessionStep kTieResend{StepKind::Resend, StepReason::TieBreak};

// Holds factories instead of finished values: the state is built when its row runs, and the
// context function edits a fresh default, so no row can leak changes into another.
struct StepCase {
  const char* name;
  std::function<std::optional<SessionState>()> state;
  std::function<void(StepContext&)> context;
  SessionStep want;
};

// Gives no state at all, which reaches the decision as a null pointer. That is a different input
// from a default SessionState, which exists but holds no session yet.
auto none_state = [] { return std::optional<SessionState>{}; };
// Captures a base function and an optional edit, and applies them when the row runs. With no edit
// given, the std::function is empty and must be tested before it is called.
auto from(SessionState (*base)(), std::function<void(SessionState&)> change = {}) {
  return [base, change] {
    std::optional<SessionState> s = base();
    if (change) change(*s);
    return s;
  };
}
// Sets the flag and the time together, because the waiting rules need both: that something is
// unconfirmed and since when. Calling the result on a context adds a waiting message without
// touching other fields.
auto unconfirmed_since(std::uint64_t ms) {
  return [ms](StepContext& c) {
    c.unconfirmed = true;
    c.oldest_unconfirmed_ms = ms;
  };
}
void as_is(StepContext&) {}

// Rows follow the order of the rules, from permission through starts and owed work to waiting and
// idle sessions. Where two rules could apply, the earlier one must win: with rekey and reseal both
// owed, the rekey is expected as long as the contact's prekey is there.
TEST(DecideSessionStep, FirstMatchingRuleWins) {
  const std::vector<StepCase> cases = {
      // The contact and the caller decide whether there are steps at all.
      {"no sessions bit, even with a start owed", from(settled, [](SessionState& s) { s.owed = kOwedFreshStart; }),
       [](StepContext& c) { c.peer_caps = 0x18B; }, kNone},
      {"no sessions bit and no state", none_state, [](StepContext& c) { c.peer_caps = 0; }, kNone},
      {"not allowed", none_state, [](StepContext& c) { c.allowed = false; }, kNone},
      // Starts.
      {"no state", none_state, as_is, kFirstStart},
      {"no state, restart suppressed", none_state, [](StepContext& c) { c.suppress_restart = true; }, kQuietStart},
      {"fresh start owed, even right after a frame",
       from(settled,
            [](SessionState& s) {
              // An owed fresh start ignores the one-minute gap: a frame one second ago does not
              // hold it back. The quiet variant below does wait for the gap.
              s.owed = kOwedFreshStart;
              s.last_frame_ms = kNow - kSecond;
            }),
       as_is, kOwedStart},
      {"quiet start owed, last frame a minute back",
       from(settled,
            [](SessionState& s) {
              s.owed = kOwedStartWhenQuiet;
              // Exactly one minute counts as quiet, so the limit is inclusive. The row with kNow -
              // kMinute + 1 is 59,999 ms back and must wait.
              s.last_frame_ms = kNow - kMinute;
            }),
       as_is, kOwedStart},
      {"quiet start owed, last frame ahead of the clock",
       from(settled,
            [](SessionState& s) {
              s.owed = kOwedStartWhenQuiet;
              // A last frame in the future, as after the clock was set back, counts as long enough
              // ago. Otherwise the owed start would be blocked until the clock caught up, here for
              // an hour.
              s.last_frame_ms = kNow + kHour;
            }),
       as_is, kOwedStart},
      {"quiet start owed, last frame under a minute back",
       from(settled,
            [](SessionState& s) {
              s.owed = kOwedStartWhenQuiet;
              s.last_frame_ms = kNow - kMinute + 1;
            }),
       as_is, kNone},
      {"no session yet", [] { return std::optional<SessionState>(SessionState{}); }, as_is, kFirstStart},
      {"no session yet, restart suppressed", [] { return std::optional<SessionState>(SessionState{}); },
       [](StepContext& c) { c.suppress_restart = true; }, kQuietStart},
      // Owed steps, in their order.
      {"rekey owed with the contact's prekey",
       from(settled, [](SessionState& s) { s.owed = kOwedRekey | kOwedReseal; }), as_is, kRekey},
      {"rekey owed without a prekey falls through to the reseal",
       from(settled,
            [](SessionState& s) {
              s.owed = kOwedRekey | kOwedReseal;
              // A rekey is made to the contact's prekey, so without one it cannot be built. The
              // owed bit must not block the work behind it, and the reseal is chosen instead.
              s.peer_session_prekey.reset();
            }),
       as_is, kReseal},
      {"resend owed for our open start", from(own_start, [](SessionState& s) { s.owed = kOwedResend | kOwedReseal; }),
       as_is, kResend},
      {"resend owed but the session is confirmed",
       from(settled, [](SessionState& s) { s.owed = kOwedResend | kOwedReseal; }), as_is, kReseal},
      {"held messages to a rekeyed session",
       from(settled,
            [](SessionState& s) {
              s.owed = kOwedHeld;
              // Only the role separates this row from the next one: held messages are resealed at
              // once in a rekeyed session, but wait in a fresh one.
              s.role = 2;
            }),
       unconfirmed_since(kNow - kMinute), kHeldReseal},
      {"held messages to a fresh session wait", from(settled, [](SessionState& s) { s.owed = kOwedHeld; }),
       unconfirmed_since(kNow - kMinute), kNone},
      // Our own start waits for the contact.
      {"own start: a frame went out under a minute ago",
       from(own_start,
            [](SessionState& s) {
              // The message has waited three days and the last rekey time is zero, so the
              // unanswered rule would fire. The frame of thirty seconds ago is what stops it,
              // which shows that the gap is checked first.
              s.last_frame_ms = kNow - 30 * kSecond;
              s.last_rekey_ms = 0;
            }),
       unconfirmed_since(kNow - 3 * kDay), kNone},
      {"own start: unanswered for a day", from(own_start, [](SessionState& s) { s.last_rekey_ms = kNow - kDay; }),
       unconfirmed_since(kNow - kDay), kUnansweredResend},
      {"own start: unanswered, but the last rekey was an hour ago",
       from(own_start, [](SessionState& s) { s.last_rekey_ms = kNow - kHour; }), unconfirmed_since(kNow - 2 * kDay),
       kNone},
      {"own start: unanswered under the doubled back-off",
       from(own_start,
            [](SessionState& s) {
              // Level 1 doubles the wait from one day to two. The message is one millisecond short
              // of two days old, so nothing is due, although at level 0 it would be.
              s.backoff_level = 1;
              s.last_rekey_ms = 0;
            }),
       unconfirmed_since(kNow - 2 * kDay + 1), kNone},
      {"own start: unanswered and 21 days old",
       from(own_start,
            [](SessionState& s) {
              // At 21 days a start is too old to send again, so the unanswered case gives a new
              // start with reason Silence instead of a resend. The rows after this one show that
              // age alone is enough when active, and not when inactive.
              s.start_made_ms = kNow - 21 * kDay;
              s.last_rekey_ms = 0;
            }),
       unconfirmed_since(kNow - kDay), kSilenceStart},
      {"own start: 21 days old and active",
       from(own_start, [](SessionState& s) { s.start_made_ms = kNow - 21 * kDay; }), as_is, kSilenceStart},
      {"own start: 21 days old but not active",
       from(own_start, [](SessionState& s) { s.start_made_ms = kNow - 21 * kDay; }),
       [](StepContext& c) { c.active = false; }, kNone},
      {"own start: a millisecond under 21 days",
       from(own_start, [](SessionState& s) { s.start_made_ms = kNow - 21 * kDay + 1; }), as_is, kNone},
      {"own start: on the tie-break ladder, rung due", from(on_ladder), as_is, kTieResend},
      {"own start: on the tie-break ladder, rung not due yet",
       from(on_ladder, [](SessionState& s) { s.tie_since_ms = kNow - kMinute; }), as_is, kNone},
      {"own start: the contact wrote three times since our frame",
       from(own_start,
            [](SessionState& s) {
              // Three messages received after our frame suggest that the contact did not get it.
              // The frame went out ten minutes ago, so the earliest message came two minutes after
              // it, and all three count.
              s.recv_times_ms = {kNow - 8 * kMinute, kNow - 5 * kMinute, kNow - kMinute};
            }),
       as_is, kResend},
      {"own start: one of the three came too soon after our frame",
       from(own_start,
            [](SessionState& s) {
              // The earliest message now came only one minute after our frame, and may have been
              // written before the contact saw it. That leaves two that count, one too few.
              s.recv_times_ms = {kNow - 9 * kMinute, kNow - 5 * kMinute, kNow - kMinute};
            }),
       as_is, kNone},
      {"own start: an hour since the last frame",
       from(own_start, [](SessionState& s) { s.last_frame_ms = kNow - kHour; }), as_is, kResend},
      {"own start: an hour since the last frame, not active",
       from(own_start, [](SessionState& s) { s.last_frame_ms = kNow - kHour; }),
       [](StepContext& c) { c.active = false; }, kNone},
      // A confirmed session with messages waiting.
      {"the contact writes but does not confirm",
       from(settled,
            [](SessionState& s) {
              // All three messages, at 90, 60 and 30 seconds back, are newer than the one waiting
              // since 120 seconds. The contact is plainly active yet confirms nothing, so the
              // session is rekeyed without waiting for the daily limit.
              s.recv_times_ms = {kNow - 90 * kSecond, kNow - 60 * kSecond, kNow - 30 * kSecond};
            }),
       unconfirmed_since(kNow - 2 * kMinute), kUnconfirmingRekey},
      {"the same right after a frame reseals",
       from(settled,
            [](SessionState& s) {
              s.recv_times_ms = {kNow - 90 * kSecond, kNow - 60 * kSecond, kNow - 30 * kSecond};
              // The gap after a frame rules out a rekey but not this answer: the step becomes a
              // reseal and keeps the reason and the escalated flag.
              s.last_frame_ms = kNow - 10 * kSecond;
            }),
       unconfirmed_since(kNow - 2 * kMinute), kUnconfirmingReseal},
      {"the same without the contact's prekey reseals",
       from(settled,
            [](SessionState& s) {
              s.recv_times_ms = {kNow - 90 * kSecond, kNow - 60 * kSecond, kNow - 30 * kSecond};
              // A missing prekey leads to the same fallback as a recent frame, because a reseal
              // does not need one.
              s.peer_session_prekey.reset();
            }),
       unconfirmed_since(kNow - 2 * kMinute), kUnconfirmingReseal},
      {"the same, one message older than the waiting one",
       from(settled,
            [](SessionState& s) {
              // The message of three minutes ago precedes the waiting one of two minutes ago, so
              // it says nothing about whether ours arrived. Two remain, and three are needed.
              s.recv_times_ms = {kNow - 3 * kMinute, kNow - 60 * kSecond, kNow - 30 * kSecond};
            }),
       unconfirmed_since(kNow - 2 * kMinute), kNone},
      {"the same, rekeyed ten minutes ago",
       from(settled,
            [](SessionState& s) {
              s.recv_times_ms = {kNow - 90 * kSecond, kNow - 60 * kSecond, kNow - 30 * kSecond};
              // A rekey ten minutes ago holds this rule back altogether, without even the reseal
              // fallback, so a contact who keeps writing cannot cause one step after another.
              s.last_rekey_ms = kNow - 10 * kMinute;
            }),
       unconfirmed_since(kNow - 20 * kMinute), kNone},
      {"waiting, right after a frame",
       from(settled,
            [](SessionState& s) {
              s.last_frame_ms = kNow - 10 * kSecond;
              // Both the waiting time and the last rekey are past the one-day back-off, so without
              // the frame of ten seconds ago this row would give an unanswered rekey.
              s.last_rekey_ms = kNow - 2 * kDay;
            }),
       unconfirmed_since(kNow - 3 * kDay), kNone},
      {"waiting a week without the contact's prekey",
       from(settled,
            [](SessionState& s) {
              // With no prekey a rekey is impossible, and after a full week of waiting the way out
              // is a new start. One millisecond less, in the next row, still waits.
              s.peer_session_prekey.reset();
              s.last_rekey_ms = kNow - 8 * kDay;
            }),
       unconfirmed_since(kNow - 7 * kDay), kSilenceStart},
      {"waiting under a week without the contact's prekey",
       from(settled,
            [](SessionState& s) {
              s.peer_session_prekey.reset();
              s.last_rekey_ms = kNow - 8 * kDay;
            }),
       unconfirmed_since(kNow - 7 * kDay + 1), kNone},
      {"waiting a day", from(settled, [](SessionState& s) { s.last_rekey_ms = kNow - 2 * kDay; }),
       unconfirmed_since(kNow - kDay), kUnansweredRekey},
      {"waiting a day under the doubled back-off",
       from(settled,
            [](SessionState& s) {
              s.last_rekey_ms = kNow - 2 * kDay;
              // The last rekey lies two days back, but the message has waited only one. The
              // doubled back-off applies to the waiting time too, so the row gives no step.
              s.backoff_level = 1;
            }),
       unconfirmed_since(kNow - kDay), kNone},
      {"waiting, busy epoch, not active", from(settled, [](SessionState& s) { s.message_count = 20; }),
       [](StepContext& c) {
         // Runs the helper's function on the same context and then clears active, since a row has
         // only one context function.
         unconfirmed_since(kNow - kMinute)(c);
         c.active = false;
       },
       kNone},
      {"waiting, busy epoch", from(settled, [](SessionState& s) { s.message_count = 20; }),
       unconfirmed_since(kNow - kMinute), kRekey},
      {"waiting, epoch of fifteen minutes",
       from(settled, [](SessionState& s) { s.epoch_started_ms = kNow - 15 * kMinute; }),
       unconfirmed_since(kNow - kMinute), kRekey},
      {"waiting, epoch started ahead of the clock",
       from(settled, [](SessionState& s) { s.epoch_started_ms = kNow + kMinute; }), unconfirmed_since(kNow - kMinute),
       kRekey},
      // Nothing waiting.
      {"quiet: a young epoch", from(settled), as_is, kNone},
      {"quiet: a busy epoch", from(settled, [](SessionState& s) { s.message_count = 20; }), as_is, kRekey},
      {"quiet: nineteen messages are not busy", from(settled, [](SessionState& s) { s.message_count = 19; }), as_is,
       kNone},
      {"quiet: a busy epoch without the contact's prekey",
       from(settled,
            [](SessionState& s) {
              s.message_count = 20;
              s.peer_session_prekey.reset();
            }),
       as_is, kNone},
      {"quiet: a busy epoch right after a frame",
       from(settled,
            [](SessionState& s) {
              s.message_count = 20;
              s.last_frame_ms = kNow - 10 * kSecond;
            }),
       as_is, kNone},
      {"quiet: a busy epoch, not active", from(settled, [](SessionState& s) { s.message_count = 20; }),
       [](StepContext& c) { c.active = false; }, kNone},
  };
  for (const StepCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The optional must outlive the call, because the decision receives a pointer into it, or null
    // when the row has no state.
    const std::optional<SessionState> state = c.state();
    StepContext ctx = context();
    c.context(ctx);
    const SessionStep got = decide_session_step(state ? &*state : nullptr, ctx);
    EXPECT_EQ(got, c.want) << "got " << describe(got) << ", want " << describe(c.want);
  }
}

// Plain doubling would give eight days at level 3; the cap makes it seven. Level 255 checks that a
// large level is capped too and does not overflow a shift.
TEST(SessionBackoff, OneTwoFourDaysThenAWeek) {
  const std::vector<std::pair<std::uint8_t, std::uint64_t>> cases = {{0, kDay},     {1, 2 * kDay}, {2, 4 * kDay},
                                                                     {3, 7 * kDay}, {6, 7 * kDay}, {255, 7 * kDay}};
  for (const auto& [level, want] : cases) EXPECT_EQ(session_backoff_ms(level), want) << int(level);
}

// Bookkeeping depends on the reason, not on the kind of step: a routine rekey leaves last_rekey_ms
// alone, while an unanswered resend sets it. Unanswered raises the back-off by one and Silence
// lifts it to at least three. The tie count grows only when the frame was really resent.
TEST(RecordSessionStep, EachReasonLeavesItsMark) {
  struct Case {
    const char* name;
    SessionStep step;
    bool resent;
    std::uint8_t backoff_before;
    // Stops at 4, the end of the ladder. The back-off level stops at 255 instead, since wrapping
    // to 0 would bring back the shortest wait.
    std::uint8_t tie_before;
    bool rekey_time_set;
    std::uint8_t backoff_after;
    std::uint8_t tie_after;
  };
  const std::vector<Case> cases = {
      {"routine", kRekey, false, 1, 0, false, 1, 0},
      {"writes without confirming", kUnconfirmingRekey, false, 1, 0, true, 1, 0},
      {"unanswered", kUnansweredRekey, false, 1, 0, true, 2, 0},
      {"unanswered saturates", kUnansweredResend, false, 255, 0, true, 255, 0},
      {"silence raises to three", kSilenceStart, false, 1, 0, true, 3, 0},
      {"silence keeps a higher level", kSilenceStart, false, 5, 0, true, 5, 0},
      {"tie-break resend", kTieResend, true, 1, 2, false, 1, 3},
      {"tie-break resend on the last rung", kTieResend, true, 1, 3, false, 1, 4},
      {"no count past the ladder's end", kTieResend, true, 1, 4, false, 1, 4},
      {"tie-break step without a resend", kTieResend, false, 1, 2, false, 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionState s = own_start();
    s.backoff_level = c.backoff_before;
    s.tie_resends = c.tie_before;
    const std::uint64_t before = s.last_rekey_ms;
    // The time passed differs from kNow by five milliseconds, so the check below can tell that
    // this argument was stored and not some other time from the fixture.
    record_session_step(s, c.step, kNow + 5, c.resent);
    EXPECT_EQ(s.last_rekey_ms, c.rekey_time_set ? kNow + 5 : before);
    EXPECT_EQ(s.backoff_level, c.backoff_after);
    EXPECT_EQ(s.tie_resends, c.tie_after);
  }
}

// ---- tie-break ladder ---------------------------------------------------------

TEST(TieResendPending, NeedsOurUnconfirmedFreshStartOnALadderWithRungsLeft) {
  // Each edit breaks one condition of a state that passes on its own, so a row fails only if that
  // condition is no longer checked. The last row keeps nothing but a four-byte tag, which is not
  // enough to count as a start.
  const std::vector<std::pair<const char*, std::function<void(SessionState&)>>> refusals = {
      {"no ladder", [](SessionState& s) { s.tie_since_ms = 0; }},
      {"four resends made", [](SessionState& s) { s.tie_resends = 4; }},
      {"a rekey session", [](SessionState& s) { s.role = 2; }},
      {"not the initiator", [](SessionState& s) { s.initiator = false; }},
      {"confirmed", [](SessionState& s) { s.confirmed = true; }},
      {"no kept start", [](SessionState& s) { s.kept_start.reset(); }},
      {"a kept rekey start", [](SessionState& s) { s.kept_start = start_of(false, 2); }},
      {"a kept start of four bytes", [](SessionState& s) { s.kept_start = SecretBytes(testing::text("QNS3")); }},
  };
  EXPECT_TRUE(tie_resend_pending(on_ladder()));
  SessionState last_rung = on_ladder();
  // The count is of resends already made, so three still leaves the last rung open, and four ends
  // the ladder.
  last_rung.tie_resends = 3;
  EXPECT_TRUE(tie_resend_pending(last_rung));
  SessionState qns4 = on_ladder();
  // The other start format, which carries a prekey id, must be accepted on the ladder as well.
  qns4.kept_start = start_of(true, 1, PrekeyId{1, 2, 3, 4, 5, 6, 7, 8});
  EXPECT_TRUE(tie_resend_pending(qns4));
  for (const auto& [name, change] : refusals) {
    SessionState s = on_ladder();
    change(s);
    EXPECT_FALSE(tie_resend_pending(s)) << name;
  }
}

// The delay worked out from its definition, with the hash over one buffer.
std::uint64_t expected_delay(const SessionState& s, std::uint8_t count) {
  Bytes input(testing::text("qen-tie-resend|").begin(), testing::text("qen-tie-resend|").end());
  // Without a kept start, the hash covers just the label and the count. The result is still
  // defined, and the test below checks that case too.
  if (s.kept_start) input.insert(input.end(), s.kept_start->begin(), s.kept_start->end());
  input.push_back(count);
  const corvane::Digest32 h = corvane::sha256_digest(input);
  // Two hash bytes modulo 501 give 0 to 500, so the factor runs from 750 to 1250 thousandths, a
  // quarter either way. The bytes 1 and 2 make 258, the factor is then 1008, and the first rung
  // falls at 2 * 60 * 1008 = 120,960 ms.
  const std::uint64_t factor = 750 + (std::uint64_t{h[0]} * 256 + h[1]) % 501;
  const std::uint64_t minutes[] = {2, 5, 15, 60};
  // The thousandths cancel against the milliseconds in a second, so minutes * 60 * factor is
  // already in milliseconds. A count past the table uses the sixty-minute rung.
  return s.tie_since_ms + minutes[std::min<int>(count, 3)] * 60 * factor;
}

TEST(TieResendDelay, RungsOfTwoFiveFifteenAndSixtyMinutesWithARepeatableJitter) {
  const SessionState a = on_ladder();
  SessionState b = on_ladder();
  b.kept_start = start_of(true, 1, PrekeyId{9, 9, 9, 9, 9, 9, 9, 9});
  SessionState none = on_ladder();
  none.kept_start.reset();
  const std::vector<const SessionState*> states = {&a, &b, &none};
  // Lowest and highest offset for each count, at 0.75 and 1.25 of the rung: two minutes give
  // 90,000 to 150,000 ms. The last pair repeats because count 4 stays on the sixty-minute rung.
  const std::uint64_t bands[][2] = {
      {90'000, 150'000}, {225'000, 375'000}, {675'000, 1'125'000}, {2'700'000, 4'500'000}, {2'700'000, 4'500'000}};
  // Different kept starts should give different jitter, so that two sides do not resend in step.
  // One rung may coincide by chance, since there are only 501 factors, so a difference on any of
  // the five counts is enough.
  bool sides_differ = false;
  for (std::uint8_t n = 0; n <= 4; ++n) {
    SCOPED_TRACE(int(n));
    for (const SessionState* s : states) {
      // Despite the word delay in its name, the result is an absolute time, which is why
      // tie_since_ms is subtracted before the bands are compared.
      const std::uint64_t due = tie_resend_delay(*s, n);
      EXPECT_EQ(due, expected_delay(*s, n));
      EXPECT_EQ(due, tie_resend_delay(*s, n));
      EXPECT_GE(due - s->tie_since_ms, bands[n][0]);
      EXPECT_LE(due - s->tie_since_ms, bands[n][1]);
    }
    sides_differ |= tie_resend_delay(a, n) != tie_resend_delay(b, n);
  }
  EXPECT_TRUE(sides_differ);

  SessionState late = on_ladder();
  // Even the shortest rung adds 90,000 ms, far more than the 1,000 left below the maximum. The sum
  // must stop at the maximum, because a wrapped value would look long overdue.
  late.tie_since_ms = kMax - 1000;
  EXPECT_EQ(tie_resend_delay(late, 0), kMax);
}

TEST(TieResendDue, TheRungButNeverWithinAMinuteOfTheLastFrame) {
  SessionState early_frame = on_ladder();
  // The first rung comes at least ninety seconds after tie_since_ms, which is later than this
  // frame plus one minute, so the rung decides the due time.
  early_frame.last_frame_ms = early_frame.tie_since_ms;
  SessionState late_frame = on_ladder();
  // The rung would fall ten seconds after this frame. The gap pushes it to a full minute after the
  // frame, fifty seconds later than the rung.
  late_frame.last_frame_ms = tie_resend_delay(late_frame, 0) - 10 * kSecond;
  SessionState second_rung = on_ladder();
  second_rung.tie_resends = 1;
  second_rung.last_frame_ms = 0;
  SessionState saturated = on_ladder();
  // Adding a minute to this frame time would overflow too, so the gap has to stop at the maximum
  // just as the rung does.
  saturated.last_frame_ms = kMax - 10;

  EXPECT_EQ(tie_resend_due(testing::blob_of(early_frame)).value(), tie_resend_delay(early_frame, 0));
  EXPECT_EQ(tie_resend_due(testing::blob_of(late_frame)).value(), late_frame.last_frame_ms + kMinute);
  EXPECT_EQ(tie_resend_due(testing::blob_of(second_rung)).value(), tie_resend_delay(second_rung, 1));
  EXPECT_EQ(tie_resend_due(testing::blob_of(saturated)).value(), kMax);

  SessionState spent = on_ladder();
  spent.tie_resends = 4;
  EXPECT_EQ(tie_resend_due(testing::blob_of(spent)).value(), std::nullopt);
  EXPECT_EQ(tie_resend_due(testing::blob_of(own_start())).value(), std::nullopt);
  // An empty blob means no session and so no due time, which is an ordinary answer here. The blob
  // operations further down report NoSession for the same input.
  EXPECT_EQ(tie_resend_due({}).value(), std::nullopt);
  const Bytes blob = testing::blob_of(on_ladder());
  EXPECT_EQ(tie_resend_due(ByteView(blob).first(blob.size() - 1)).error(), ProtoError::WrongLength);
}

// The ladder as the session layer runs it: at each due time the kept start
// goes out again, a moment earlier nothing does, and after the fourth resend
// the ladder is over.
TEST(TieResendLadder, FourResendsOfTheKeptStartAtTheirDueTimesThenNoMore) {
  const testing::Party bob = testing::party_of_byte(0x0b);
  const Identity alice = testing::identity_of_byte(0x0a);
  FakeFrameBuilder builder;
  SessionState start = on_ladder();
  start.tie_since_ms = kNow;
  // With the frame sent at the same moment as the tie, the first rung is the first thing due.
  // Neighbouring rungs lie at least 75 seconds apart, from 150,000 to 225,000 ms at the closest,
  // so the one-minute gap does not move any of them.
  start.last_frame_ms = kNow;
  Bytes blob = testing::blob_of(start);
  // The first 2442 bytes are the part that goes on the wire, and the frame is compared with these
  // bytes followed by a signature.
  const Bytes kept(start.kept_start->begin(), start.kept_start->begin() + 2442);
  StepContext ctx = context();
  ctx.active = false;  // no hourly resend in between

  std::uint64_t previous_due = kNow;
  for (std::uint8_t rung = 0; rung < 4; ++rung) {
    SCOPED_TRACE(int(rung));
    const std::optional<std::uint64_t> due = tie_resend_due(blob).value();
    ASSERT_TRUE(due.has_value());
    EXPECT_GT(*due, previous_due);
    previous_due = *due;

    // One millisecond early must give neither a frame nor a new state, which shows that
    // tie_resend_due and the decision agree on the exact moment.
    ctx.now_ms = *due - 1;
    auto early = prepare_session_frame(builder, alice, bob.block, blob, {}, ctx);
    ASSERT_TRUE(early.has_value());
    EXPECT_EQ(early->step, kNone);
    EXPECT_TRUE(early->frame.empty());
    EXPECT_TRUE(early->state.empty());

    ctx.now_ms = *due;
    auto sent = prepare_session_frame(builder, alice, bob.block, blob, {}, ctx);
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(sent->step, kTieResend);
    ASSERT_EQ(sent->frame.size(), kept.size() + testing::kFakeSignatureBytes);
    EXPECT_TRUE(std::equal(kept.begin(), kept.end(), sent->frame.begin()));
    const SessionState after = decode_session_state(sent->state.view()).value();
    EXPECT_EQ(after.tie_resends, rung + 1);
    EXPECT_EQ(after.last_frame_ms, *due);
    // The next round has to start from the returned state. With the old blob the count and the
    // frame time would not advance, and the same rung would be due again.
    blob = bytes_of(sent->state.view());
  }
  EXPECT_EQ(tie_resend_due(blob).value(), std::nullopt);
  // The start was a day old at kNow and the fourth rung comes at most 75 minutes later, so the
  // start is now a little over eight days old, well under the 21 days that would call for a new
  // one.
  ctx.now_ms = previous_due + 7 * kDay - 1;  // long after, still inside the start's life
  auto after_ladder = prepare_session_frame(builder, alice, bob.block, blob, {}, ctx);
  ASSERT_TRUE(after_ladder.has_value());
  EXPECT_EQ(after_ladder->step, kNone);
}

// ---- the frame around the builder ---------------------------------------------

class SessionFrames : public ::testing::Test {
 protected:
  // The owner is made once for each suite and shared by its tests through a const reference. The
  // derived AcceptedStarts suite runs this again and gets its own, after which the matching
  // teardown frees it.
  static void SetUpTestSuite() { bob_ = new BundleOwner(BundleOwner::make(0x0b)); }
  static void TearDownTestSuite() { delete bob_; }
  static const BundleOwner& bob() { return *bob_; }

  // Pairs Bob's bundle with the hash of his own signing key, so the bundle passes unless a test
  // replaces one of them. The capabilities default to the full set on both sides.
  ContactProtocolInputs bob_inputs(std::uint32_t own_caps = 0x18F, std::uint32_t peer_caps = 0x18F) const {
    return {{bob().prekey.bundle, bob().dsa_hash(), {}}, own_caps, peer_caps};
  }

  Identity alice = testing::identity_of_byte(0x0a);
  FakeFrameBuilder builder;

 private:
  static inline BundleOwner* bob_ = nullptr;
};

// A bundle that fails its check is not an error: the call still succeeds and the builder runs, but
// without a bundle. The three failing inputs cover a missing bundle, one flipped bit, and a good
// bundle set against another key's hash.
TEST_F(SessionFrames, TheBuilderGetsTheVerifiedBundleOnlyWhenItPasses) {
  ASSERT_TRUE(prepare_session_frame(builder, alice, bob().key_block, {}, bob_inputs(), context()).has_value());
  ASSERT_TRUE(builder.seen.bundle_prekey_id.has_value());
  EXPECT_EQ(*builder.seen.bundle_prekey_id, bob().prekey.prekey_id);
  EXPECT_EQ(builder.seen.contact_block, bob().key_block);

  Bytes damaged = bob().prekey.bundle;
  damaged[200] ^= 1;
  const Bytes other_hash(32, 0x44);
  const std::vector<std::pair<const char*, ContactProtocolInputs>> failing = {
      {"no bundle", {{{}, bob().dsa_hash(), {}}, 0x18F, 0x18F}},
      {"damaged bundle", {{damaged, bob().dsa_hash(), {}}, 0x18F, 0x18F}},
      {"another pinned key hash", {{bob().prekey.bundle, other_hash, {}}, 0x18F, 0x18F}},
  };
  for (const auto& [name, inputs] : failing) {
    ASSERT_TRUE(prepare_session_frame(builder, alice, bob().key_block, {}, inputs, context()).has_value()) << name;
    EXPECT_TRUE(builder.seen.called) << name;
    EXPECT_FALSE(builder.seen.bundle_prekey_id.has_value()) << name;
  }
  // A bundle checked against a key block that is not the contact's whole block is no bundle.
  ASSERT_TRUE(prepare_session_frame(builder, alice, ByteView(bob().key_block).first(1247), {}, bob_inputs(), context())
                  .has_value());
  EXPECT_FALSE(builder.seen.bundle_prekey_id.has_value());
}

// Marks come from the bits both sides share. Full needs 0x08 and 0x80: 0x186 lacks the first and
// 0x10E the second. The v4 mark needs 0x100 on top of those, so 0x8E gives full without v4, and
// 0x10E gives neither even though it has 0x100. Bit 0x01 does not matter, as 0x18E shows.
TEST_F(SessionFrames, CapabilityMarksNeedEveryBitOnBothSides) {
  struct Case {
    std::uint32_t own, peer;
    bool full, v4;
  };
  const std::vector<Case> cases = {
      {0x18F, 0x18F, true, true},   {0x8E, 0x18F, true, false},   {0x18F, 0x8E, true, false},
      {0x18F, 0x10E, false, false}, {0x186, 0x18F, false, false}, {0xFFFFFFFF, 0x18E, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.own) + " " + std::to_string(c.peer));
    ASSERT_TRUE(
        prepare_session_frame(builder, alice, bob().key_block, {}, bob_inputs(c.own, c.peer), context()).has_value());
    EXPECT_EQ(builder.seen.marks.full, c.full);
    EXPECT_EQ(builder.seen.marks.v4, c.v4);
  }
}

TEST_F(SessionFrames, TheFrameIsTheStartThenItsSignatureAndTheNewStateComesBackEncoded) {
  // A value the call would not produce by itself, so finding it in the result shows that the
  // builder's marks are passed through.
  builder.marks_to_report = 0x0105;
  StepContext ctx = context();
  auto first = prepare_session_frame(builder, alice, bob().key_block, {}, bob_inputs(), ctx);
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(builder.seen.state.has_value());
  EXPECT_EQ(first->step, kFirstStart);
  EXPECT_EQ(first->epoch, 1u);
  EXPECT_EQ(first->marks, 0x0105u);
  const SecretBytes kept = start_of(false, 1);
  Bytes want(kept.begin(), kept.begin() + 2442);
  // The fake signs with a fixed fill, so the whole frame can be compared byte for byte: the start
  // first and the signature directly after it.
  want.insert(want.end(), testing::kFakeSignatureBytes, 0x5A);
  EXPECT_EQ(first->frame, want);
  const SessionState made = decode_session_state(first->state.view()).value();
  EXPECT_TRUE(made.initiator);
  // Sending stamps the state with the current time. The one-minute gap depends on this stamp, and
  // the second call below relies on it.
  EXPECT_EQ(made.last_frame_ms, kNow);

  // The stored blob is what the builder sees next time; a quiet minute later nothing is due.
  ctx.now_ms = kNow + kMinute - 1;
  auto next = prepare_session_frame(builder, alice, bob().key_block, first->state.view(), bob_inputs(), ctx);
  ASSERT_TRUE(next.has_value());
  ASSERT_TRUE(builder.seen.state.has_value());
  EXPECT_EQ(testing::blob_of(*builder.seen.state), bytes_of(first->state.view()));
  EXPECT_EQ(next->step, kNone);
  EXPECT_TRUE(next->frame.empty());
  // An empty state goes with an empty frame and tells the caller to keep the blob it has. It must
  // not be stored as if the session had ended.
  EXPECT_TRUE(next->state.empty());
}

TEST_F(SessionFrames, OnlyTheDecoderAndTheBuilderAnswerCodes) {
  const Bytes blob = testing::blob_of(settled());
  Bytes unknown_version = blob;
  // The first byte of a blob is its format version. It is checked before the builder runs, so an
  // unknown version never reaches it.
  unknown_version[0] = 9;
  auto cut = prepare_session_frame(builder, alice, bob().key_block, ByteView(blob).first(40), bob_inputs(), context());
  EXPECT_EQ(cut.error(), ProtoError::WrongLength);
  EXPECT_FALSE(builder.seen.called);
  auto unknown = prepare_session_frame(builder, alice, bob().key_block, unknown_version, bob_inputs(), context());
  EXPECT_EQ(unknown.error(), ProtoError::UnsupportedVersion);
  EXPECT_FALSE(builder.seen.called);

  // Nothing is due in this settled state, yet the builder is still called, and its error comes
  // back unchanged.
  builder.fail_with = ProtoError::Exhausted;
  auto refused = prepare_session_frame(builder, alice, bob().key_block, blob, bob_inputs(), context());
  EXPECT_EQ(refused.error(), ProtoError::Exhausted);
  EXPECT_TRUE(builder.seen.called);
}

// ---- a received start ---------------------------------------------------------

class AcceptedStarts : public SessionFrames {
 protected:
  FakeStartVerifier verifier;
  // Only the length resembles a start. The fake verifier does not look inside, and the distinct
  // fills show that start and signature are not swapped on the way.
  const Bytes start = Bytes(2442, 0x33);
  const Bytes signature = Bytes(64, 0x44);

  std::expected<AcceptedStart, ProtoError> accept(ByteView blob, std::span<const ByteView> prekeys = {},
                                                  const ContactProtocolInputs* inputs = nullptr) {
    // Kept in a local so that the reference passed below stays valid for the whole call, whichever
    // inputs are chosen.
    const ContactProtocolInputs fallback = bob_inputs();
    return accept_session_start(verifier, alice, bob().key_block, blob, start, signature, inputs ? *inputs : fallback,
                                prekeys, kNow);
  }
};

TEST_F(AcceptedStarts, TheCheckerGetsTheStartTheStateAndOnlyTheSecretsThatParse) {
  const BundleOwner own = BundleOwner::make(0x0a);
  const Bytes damaged(own.prekey.secret.view().begin(), own.prekey.secret.view().end() - 1);
  // The damaged secret, cut short by one byte, comes first. If reading stopped at the first
  // failure, the good one behind it would be lost and the count below would be zero.
  const std::vector<ByteView> secrets = {damaged, own.prekey.secret.view()};
  const Bytes blob = testing::blob_of(settled());
  ASSERT_TRUE(accept(blob, secrets).has_value());
  ASSERT_TRUE(verifier.seen.called);
  EXPECT_EQ(verifier.seen.start, start);
  EXPECT_EQ(verifier.seen.signature, signature);
  EXPECT_EQ(verifier.seen.bundle, bob().prekey.bundle);
  EXPECT_EQ(verifier.seen.now_ms, kNow);
  ASSERT_TRUE(verifier.seen.state.has_value());
  EXPECT_EQ(testing::blob_of(*verifier.seen.state), blob);
  ASSERT_EQ(verifier.seen.prekey_ids.size(), 1u);
  EXPECT_EQ(verifier.seen.prekey_ids[0], own.prekey.prekey_id);
  EXPECT_TRUE(verifier.seen.full_caps);

  // 0x0F lacks 0x80, one of the bits needed for the full mark, so full_caps must be false. The
  // empty blob in the same call checks that no state is handed over.
  const ContactProtocolInputs older = bob_inputs(0x18F, 0x0F);
  ASSERT_TRUE(accept({}, {}, &older).has_value());
  EXPECT_FALSE(verifier.seen.state.has_value());
  EXPECT_FALSE(verifier.seen.full_caps);
}

// A refusal is still a successful call: the verdict, outcome and code travel inside the result.
// The epoch is that of the new state if there is one, otherwise that of the stored state, and zero
// if there is neither.
TEST_F(AcceptedStarts, TheVerdictIsReportedWithTheStateItLeaves) {
  const Bytes blob = testing::blob_of(settled());

  verifier.taken = true;
  verifier.new_state = [](const SessionState*) {
    SessionState s = settled();
    s.epoch = 8;
    s.owed = kOwedRekey;
    return std::optional<SessionState>(std::move(s));
  };
  auto taken = accept(blob);
  ASSERT_TRUE(taken.has_value());
  EXPECT_TRUE(taken->taken);
  EXPECT_EQ(taken->epoch, 8u);
  EXPECT_FALSE(taken->code.has_value());
  EXPECT_EQ(decode_session_state(taken->state.view()).value().owed, kOwedRekey);

  // Refused, with the state marked for a start of ours.
  verifier.taken = false;
  verifier.outcome = 1;
  verifier.new_state = [](const SessionState* old) {
    // The old state arrives as a pointer to const, so the change is made on a clone. The refusal
    // then comes with a new blob that must be stored, or the owed start would be forgotten.
    SessionState s = old->clone();
    s.owed |= kOwedFreshStart;
    return std::optional<SessionState>(std::move(s));
  };
  auto owed = accept(blob);
  ASSERT_TRUE(owed.has_value());
  EXPECT_FALSE(owed->taken);
  EXPECT_EQ(owed->outcome, 1);
  EXPECT_EQ(owed->epoch, 7u);
  EXPECT_EQ(decode_session_state(owed->state.view()).value().owed, kOwedFreshStart);

  // Refused outright: nothing changes, and the checker's code comes back.
  verifier.outcome = 5;
  verifier.code = ProtoError::BadSignature;
  // No new state means nothing to store: the returned blob is empty, while the epoch still reads 7
  // from the blob that was passed in.
  verifier.new_state = [](const SessionState*) { return std::optional<SessionState>{}; };
  auto refused = accept(blob);
  ASSERT_TRUE(refused.has_value());
  EXPECT_FALSE(refused->taken);
  EXPECT_EQ(refused->outcome, 5);
  EXPECT_EQ(refused->code, ProtoError::BadSignature);
  EXPECT_EQ(refused->epoch, 7u);
  EXPECT_TRUE(refused->state.empty());
  auto refused_without_state = accept({});
  ASSERT_TRUE(refused_without_state.has_value());
  EXPECT_EQ(refused_without_state->epoch, 0u);
}

TEST_F(AcceptedStarts, ADamagedBlobIsItsCodeAndReachesNoChecker) {
  const Bytes blob = testing::blob_of(settled());
  Bytes extra = blob;
  // One extra byte at the end is refused just like a missing one, so the length has to match
  // exactly.
  extra.push_back(0);
  EXPECT_EQ(accept(extra).error(), ProtoError::WrongLength);
  EXPECT_FALSE(verifier.seen.called);
}

// ---- small changes to a blob --------------------------------------------------

TEST(SessionBlobOperations, AnEmptyBlobIsNoSessionAndADamagedOneItsDecodingCode) {
  const Bytes blob = testing::blob_of(settled());
  Bytes unknown_version = blob;
  unknown_version[0] = 0;
  Bytes bad_role = blob;
  // The second byte is the role, and 3 is outside the values used. The length and version are
  // still right, so this reaches the content check and gives BadFormat.
  bad_role[1] = 3;
  const std::vector<std::pair<Bytes, ProtoError>> blobs = {
      {{}, ProtoError::NoSession},
      {Bytes(blob.begin(), blob.end() - 1), ProtoError::WrongLength},
      {unknown_version, ProtoError::UnsupportedVersion},
      {bad_role, ProtoError::BadFormat},
  };
  // All three operations must give the same code for the same damage. Epoch 7 is the epoch in the
  // blob, so a mismatch cannot be the reason for a refusal.
  for (const auto& [b, want] : blobs) {
    SCOPED_TRACE(static_cast<int>(want));
    EXPECT_EQ(mark_session_for_resend(b, kNow).error(), want);
    EXPECT_EQ(update_session_after_signal(b, 7, kNow).error(), want);
    EXPECT_EQ(session_key_for_epoch(b, 7, kNow).error(), want);
  }
}

// Epoch 6 is the one before settled()'s 7, and the fill bytes differ from the current key's 0x10,
// so a test can tell which key it was given.
PrevSession prev_expiring_at(std::uint64_t t) {
  PrevSession p;
  p.prev_epoch = 6;
  p.prev_expires_ms = t;
  p.prev_session_key = key_of_byte(0x90);
  p.prev_receiving_chain = key_of_byte(0x91);
  return p;
}

TEST(MarkSessionForResend, ReleasesHeldMessagesIntoAResealAndDropsAnExpiredPreviousEpoch) {
  SessionState held = settled();
  held.owed = kOwedHeld | kOwedRekey | kOwedResend | kOwedReseal | kOwedReleased;
  // Expiring exactly now already counts as expired, and the previous epoch is dropped. An expiry
  // one millisecond later, in the second state, keeps it.
  held.prev = prev_expiring_at(kNow);
  auto released = mark_session_for_resend(testing::blob_of(held), kNow).value();
  ASSERT_FALSE(released.empty());
  const SessionState after = decode_session_state(released.view()).value();
  // Only the held bit goes. Releasing sets the reseal and released bits, and the other owed work
  // survives.
  EXPECT_EQ(after.owed, kOwedRekey | kOwedResend | kOwedReseal | kOwedReleased);
  EXPECT_FALSE(after.prev.has_value());

  SessionState held_alone = settled();
  held_alone.owed = kOwedHeld;
  held_alone.prev = prev_expiring_at(kNow + 1);
  const SessionState kept =
      decode_session_state(mark_session_for_resend(testing::blob_of(held_alone), kNow).value().view()).value();
  EXPECT_EQ(kept.owed, kOwedReseal | kOwedReleased);
  EXPECT_TRUE(kept.prev.has_value());

  SessionState not_held = settled();
  not_held.owed = kOwedReseal;
  not_held.prev = prev_expiring_at(kNow);
  // Without held messages there is nothing to release, and the blob comes back empty even though
  // the previous epoch has expired. Expiry alone does not cause a write.
  EXPECT_TRUE(mark_session_for_resend(testing::blob_of(not_held), kNow).value().empty());
}

// Confirming ends everything that served the unanswered start: the kept bytes go, the owed resend
// goes with them since it has nothing left to send, and the back-off returns to zero. The expired
// previous epoch is dropped in the same write.
TEST(UpdateSessionAfterSignal, ASignalOfTheCurrentEpochConfirmsOurStart) {
  SessionState ours = own_start();
  ours.backoff_level = 2;
  ours.owed = kOwedResend;
  ours.prev = prev_expiring_at(kNow);
  auto confirmed = update_session_after_signal(testing::blob_of(ours), 7, kNow).value();
  ASSERT_FALSE(confirmed.empty());
  const SessionState after = decode_session_state(confirmed.view()).value();
  EXPECT_TRUE(after.confirmed);
  EXPECT_FALSE(after.kept_start.has_value());
  EXPECT_EQ(after.owed, 0);
  EXPECT_EQ(after.backoff_level, 0);
  EXPECT_FALSE(after.prev.has_value());

  SessionState confirmed_before = own_start();
  confirmed_before.confirmed = true;
  confirmed_before.kept_start.reset();
  // In these cases the signal proves nothing new about a start of ours. The last one asks for
  // epoch 0 on a state without a session, which must not pass as a match.
  const std::vector<std::tuple<const char*, Bytes, std::uint32_t>> unchanged = {
      {"another epoch", testing::blob_of(own_start()), 6},
      {"the contact's session", testing::blob_of(settled()), 7},
      {"already confirmed", testing::blob_of(confirmed_before), 7},
      {"no session yet", testing::blob_of(SessionState{}), 0},
  };
  for (const auto& [name, blob, epoch] : unchanged) {
    EXPECT_TRUE(update_session_after_signal(blob, epoch, kNow).value().empty()) << name;
  }
}

TEST(SessionKeyForEpoch, TheCurrentKeyOrTheKeptPreviousOneAndNothingElse) {
  SessionState s = settled();
  s.prev = prev_expiring_at(kNow + 1);
  const Bytes blob = testing::blob_of(s);
  struct Case {
    const char* name;
    std::uint32_t epoch;
    std::uint64_t now;
    // The byte that fills the expected key, or nothing when no key may be returned.
    std::optional<std::uint8_t> key_of;
  };
  const std::vector<Case> cases = {
      {"current", 7, kNow, 0x10},
      {"previous, still kept", 6, kNow, 0x90},
      {"previous, at its expiry", 6, kNow + 1, std::nullopt},
      {"an older epoch", 5, kNow, std::nullopt},
      {"a later epoch", 8, kNow, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = session_key_for_epoch(blob, c.epoch, c.now);
    ASSERT_TRUE(key.has_value());
    // Must be an ASSERT: if the two disagreed, the comparison below would read a key that is not
    // there. An epoch without a key is an empty answer inside a successful result, not an error.
    ASSERT_EQ(key->has_value(), c.key_of.has_value());
    if (c.key_of) {
      EXPECT_EQ(bytes_of((*key)->view()), bytes_of(key_of_byte(*c.key_of).view()));
    }
  }
  // A blob can decode correctly and still hold no session. Asking it for epoch 0 must find no key.
  EXPECT_EQ(session_key_for_epoch(testing::blob_of(SessionState{}), 0, kNow).value(), std::nullopt);
}

}  // namespace
}  // namespace qen::proto
