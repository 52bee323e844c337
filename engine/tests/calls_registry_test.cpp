/*
 * Tests the table of calls with its notes on nonces, ended calls and rings, and then the
 * coroutines that wait on calls. The registry tests work on a local CallsState and pass the time
 * as plain milliseconds, so an hour passes without waiting. The timer tests run coroutines on a
 * Runtime while the test thread steps the steady clock, so the state sits behind CallsLock and
 * events are collected under a mutex. The stepped clock drives the waits; a separate callback
 * supplies the time under which an ended call is noted.
 */
#include "qen/engine/calls/registry.hpp"
#include "qen/engine/engine/calls/waits.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "corvane/async/runtime.hpp"
#include "corvane/clock.hpp"

namespace qen::engine::calls {
namespace {

using namespace std::chrono_literals;

// is_caller and answered keep their defaults, which makes this an incoming call nobody has picked
// up.
CallRecord ringing(std::string contact_id) {
  CallRecord r;
  r.contact_id = std::move(contact_id);
  r.created_ms = 1000;
  return r;
}

TEST(CallRegistry, RecordsAreInsertedReplacedFoundAndRemoved) {
  CallsState s;
  CallRecord mine = ringing("bob");
  mine.is_caller = true;
  EXPECT_FALSE(insert_call(s, "c1", mine).has_value());
  CallRecord other = ringing("carol");
  // Inserting under a known id overwrites the record and hands back the old one; a new id gives an
  // empty result.
  auto replaced = insert_call(s, "c1", other);
  ASSERT_TRUE(replaced.has_value());
  EXPECT_EQ(*replaced, mine);
  EXPECT_EQ(find_call(s, "c1")->contact_id, "carol");

  // Only a call this side started, with that very contact, is its own call.
  (void)insert_call(s, "c1", mine);
  EXPECT_NE(find_own_call(s, "c1", "bob"), nullptr);
  EXPECT_EQ(find_own_call(s, "c1", "carol"), nullptr);
  EXPECT_EQ(find_own_call(s, "c2", "bob"), nullptr);
  (void)insert_call(s, "c2", ringing("bob"));
  // The id and the contact match here, but the call is incoming, so it is not this side's own.
  EXPECT_EQ(find_own_call(s, "c2", "bob"), nullptr);

  EXPECT_EQ(clone_call_record(find_call(s, "c1")), mine);
  // A failed lookup gives a null pointer, which clone_call_record turns into an empty optional, so
  // the two can be chained without a check.
  EXPECT_FALSE(clone_call_record(find_call(s, "none")).has_value());
  EXPECT_EQ(remove_call(s, "c1"), mine);
  EXPECT_FALSE(remove_call(s, "c1").has_value());
}

TEST(CallRegistry, NotesAgeOutAtTheirLimitsAndAFutureTimeIsAgeZero) {
  struct Case {
    const char* name;
    std::uint64_t noted_at, now;
    bool still_there;
  };
  // Nonces are kept under 240,000 ms, ended calls under 600,000 ms.
  const std::vector<Case> nonces = {
      {"239,999 ms ago: a replay", 1'000'000, 1'239'999, true},
      {"240,000 ms ago: swept, new", 1'000'000, 1'240'000, false},
      {"noted in the future", 2'000'000, 1'000'000, true},
  };
  for (const auto& c : nonces) {
    CallsState s;
    EXPECT_FALSE(note_replay_nonce(s, "n", c.noted_at)) << c.name;
    // Old notes are swept before the lookup: at 1,240,000 the age is exactly 240,000, so the note
    // is dropped and the nonce counts as new. A note from the future has age zero and stays.
    EXPECT_EQ(note_replay_nonce(s, "n", c.now), c.still_there) << c.name;
    // The second note renews the time: from now on it is kept from `now`.
    EXPECT_EQ(s.replay_nonces.at("n"), c.now) << c.name;
  }
  const std::vector<Case> ended = {
      {"599,999 ms ago: recent", 1'000'000, 1'599'999, true},
      {"600,000 ms ago: forgotten", 1'000'000, 1'600'000, false},
      {"noted in the future", 2'000'000, 1'000'000, true},
  };
  for (const auto& c : ended) {
    CallsState s;
    remember_recent_call(s, "c", c.noted_at);
    // Asked before the next insert, so it is the lookup itself that applies the limit, not a
    // sweep.
    EXPECT_EQ(is_recent_call(s, "c", c.now), c.still_there) << c.name;
    // An insert sweeps what the membership test already treats as gone.
    remember_recent_call(s, "other", c.now);
    EXPECT_EQ(s.recent_calls.contains("c"), c.still_there) << c.name;
  }
}

TEST(CallRegistry, APendingContactRingsOnceAnHourAndTheNotesStopAt1024) {
  CallsState s;
  EXPECT_EQ(note_request_ring(s, "stranger", 0), RingNote::New);
  // This renews the note at 3,599,999, so the next offer at 7,199,998 is again 3,599,999 ms later,
  // one short of an hour.
  EXPECT_EQ(note_request_ring(s, "stranger", 3'599'999), RingNote::Seen);
  // Each offer renews the note, so a steady caller never rings again...
  EXPECT_EQ(note_request_ring(s, "stranger", 7'199'998), RingNote::Seen);
  // ...until an hour passes without one.
  EXPECT_EQ(note_request_ring(s, "stranger", 7'199'998 + 3'600'000), RingNote::New);

  CallsState full;
  for (std::size_t i = 0; i < kRequestRingsLimit; ++i) {
    // Each contact is noted one millisecond after the one before, so that later the notes age out
    // one at a time.
    ASSERT_EQ(note_request_ring(full, "p" + std::to_string(i), 1'000 + i), RingNote::New);
  }
  EXPECT_EQ(note_request_ring(full, "late", 2'000), RingNote::Full);
  EXPECT_FALSE(full.request_rings.contains("late"));
  // Sweeps make room: the first note ages out an hour after it was made.
  EXPECT_EQ(note_request_ring(full, "late", 1'000 + 3'600'000), RingNote::New);
  // At 3,601,000 only p0 has reached the full hour; p1 is 3,599,999 ms old and stays. One note
  // leaves and "late" takes its place.
  EXPECT_EQ(full.request_rings.size(), kRequestRingsLimit);
}

TEST(CallRegistry, OnlyAnUnansweredRingingCallEndsAtTheTimeout) {
  CallsState s;
  (void)insert_call(s, "ring", ringing("bob"));
  CallRecord answered = ringing("bob");
  answered.answered = true;
  (void)insert_call(s, "taken", answered);
  EXPECT_TRUE(end_unanswered_call(s, "ring", 5'000));
  EXPECT_EQ(find_call(s, "ring"), nullptr);
  EXPECT_TRUE(is_recent_call(s, "ring", 5'000));
  EXPECT_FALSE(end_unanswered_call(s, "taken", 5'000));
  EXPECT_NE(find_call(s, "taken"), nullptr);
  // An unknown id ends nothing and must leave no recent-call note either, or a call that never
  // existed would look recently ended.
  EXPECT_FALSE(end_unanswered_call(s, "gone", 5'000));
  EXPECT_FALSE(is_recent_call(s, "gone", 5'000));
}

// Steps the steady clock until the task is done; events are kept in order.
class TimerTest : public ::testing::Test {
 protected:
  // The sink is called from the runtime's threads, hence the lock. It captures this, so the
  // fixture must outlive the tasks that hold it.
  EventSink sink() {
    return [this](EngineEvent e) {
      std::lock_guard lock(mutex);
      events.push_back(std::move(e));
    };
  }
  std::size_t event_count() {
    std::lock_guard lock(mutex);
    return events.size();
  }
  // Advances a second at a time until `done`; gives the seconds advanced.
  template <class Done>
  int step_until(Done done, int limit_s = 600) {
    // Gives up after limit_s steps and returns normally, so callers must check for themselves that
    // the task finished.
    int advanced = 0;
    while (!done() && advanced < limit_s) {
      steady.advance(1s);
      ++advanced;
      // A short real pause lets the runtime's threads wake and run before the next step. They may
      // still lag, so the count can exceed the exact delay.
      std::this_thread::sleep_for(1ms);
    }
    return advanced;
  }

  // Declared before the runtime, so stepping is in force before any task starts and until the
  // runtime has stopped.
  corvane::ScopedSteadyStepping steady;
  CallsLock calls;
  std::mutex mutex;
  std::vector<EngineEvent> events;
  // Last, so that it stops before anything its tasks use goes.
  corvane::Runtime runtime{2, 1};
};

TEST_F(TimerTest, AnUnansweredCallEndsAfterSixtySecondsWithOneMissedCall) {
  (void)insert_call(*calls.lock(), "c1", ringing("bob"));
  auto task = corvane::spawn(runtime.executor(),
                             call_timeout_task(calls, "c1", "bob", "Bob", sink(), [] { return std::uint64_t{9'000}; }));
  const int advanced = step_until([&] { return task.finished(); });
  // Only the lower bound is exact: the call must not end early, while thread delays may add steps.
  EXPECT_GE(advanced, 60);
  ASSERT_EQ(event_count(), 2u);
  // Read without the mutex because the task has finished and nothing adds events any more. The
  // order matters too: the call ends first, then it is reported as missed.
  EXPECT_EQ(std::get<CallEvent>(events[0]).payload,
            (nlohmann::json{{"kind", "call_ended"}, {"call_id", "c1"}, {"reason", "timeout"}}));
  EXPECT_EQ(std::get<MissedCallEvent>(events[1]), (MissedCallEvent{"bob", "Bob"}));
  EXPECT_EQ(find_call(*calls.lock(), "c1"), nullptr);
  EXPECT_TRUE(is_recent_call(*calls.lock(), "c1", 9'000));
}

TEST_F(TimerTest, AnAnsweredOrAlreadyEndedCallIsLeftAlone) {
  (void)insert_call(*calls.lock(), "c1", ringing("bob"));
  (void)insert_call(*calls.lock(), "c2", ringing("bob"));
  auto answered = corvane::spawn(runtime.executor(), call_timeout_task(calls, "c1", "bob", "Bob", sink(),
                                                                       [] { return std::uint64_t{9'000}; }));
  auto hung_up = corvane::spawn(runtime.executor(), call_timeout_task(calls, "c2", "bob", "Bob", sink(),
                                                                      [] { return std::uint64_t{9'000}; }));
  // The condition is never true, so this advances exactly 59 seconds, one short of the timeout,
  // and both tasks are still waiting when the calls change.
  step_until([] { return false; }, 59);
  calls.lock()->calls.at("c1").answered = true;
  (void)remove_call(*calls.lock(), "c2");
  step_until([&] { return answered.finished() && hung_up.finished(); });
  // Without this check, zero events could merely mean that the tasks had not got that far.
  ASSERT_TRUE(answered.finished() && hung_up.finished());
  EXPECT_EQ(event_count(), 0u);
  EXPECT_NE(find_call(*calls.lock(), "c1"), nullptr);
}

// Stands in for the relay request: waits on the stepped clock, then gives success or an error of
// its own.
asio::awaitable<std::expected<void, EngineError>> pass_after(std::chrono::seconds wait, bool ok) {
  co_await corvane::sleep_for(wait);
  if (!ok) co_return std::unexpected(EngineError::other("no pass"));
  co_return std::expected<void, EngineError>{};
}

// Parameters live in the coroutine's frame, so nothing it uses dangles.
asio::awaitable<void> await_deadline(std::chrono::seconds takes, bool ok, std::optional<RelayPassOutcome>* outcome,
                                     std::atomic<bool>* done) {
  *outcome = co_await relay_pass_deadline(pass_after(takes, ok));
  *done = true;
}

TEST_F(TimerTest, TheRelayPassDeadlineGivesTheRequestsOwnResultOrTimedOut) {
  struct Case {
    const char* name;
    std::chrono::seconds takes;
    bool ok;
    bool timed_out;
  };
  const std::vector<Case> cases = {
      {"answered at once", 0s, true, false},
      {"refused at once", 0s, false, false},
      {"no answer within 20 s", 3600s, true, true},
  };
  for (const auto& c : cases) {
    // There are layers to tell apart: the outer optional is filled once the coroutine ends, the
    // outcome inside is empty on a timeout, and otherwise it holds the request's own success or
    // error.
    std::optional<RelayPassOutcome> outcome;
    std::atomic<bool> done{false};
    auto task = corvane::spawn(runtime.executor(), await_deadline(c.takes, c.ok, &outcome, &done));
    // done is set after the outcome is written, so once it reads true this thread can read the
    // outcome without a lock.
    const int advanced = step_until([&] { return done.load(); });
    ASSERT_TRUE(done) << c.name;
    if (c.timed_out) {
      EXPECT_FALSE(outcome->has_value()) << c.name;
      EXPECT_GE(advanced, 20) << c.name;
      // The request would take 3,600 s, so finishing sooner shows that the deadline ended the wait
      // and not the request.
      EXPECT_LT(advanced, 3600) << c.name;
    } else {
      ASSERT_TRUE(outcome->has_value()) << c.name;
      // A refusal is still a result: the outcome has a value, and that value holds the error.
      EXPECT_EQ((*outcome)->has_value(), c.ok) << c.name;
    }
  }
}

}  // namespace
}  // namespace qen::engine::calls
