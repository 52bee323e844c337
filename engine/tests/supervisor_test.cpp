// The connection supervisor over a scripted connect machine: the waits after
// failures, the attempt budget, which client ends up in the transport's slot
// when the settings change or the mailbox reports trouble, and what the user
// interface is told along the way.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <thread>

#include "qen/engine/engine/supervisor.hpp"

#include "corvane/async.hpp"
#include "corvane/clock.hpp"
#include "corvane/log.hpp"
#include "qen/test_support/fake_tor_backend.hpp"
#include "qen/test_support/temp_folder.hpp"

namespace qen::engine {

// Found by the test framework next to the type.
inline void PrintTo(const ConnectionEvent& e, std::ostream* os) {
  *os << connection_state_text(e.state) << " / " << e.detail.value_or("(none)");
}

namespace {

using namespace std::chrono_literals;
namespace net = corvane::network;
using Result = std::expected<net::ConnectedClient, corvane::CryptoError>;

// Sets a flag when the attempt's frame goes, finished or stopped.
struct ExitFlag {
  // A reference, because the flag has to outlive the coroutine frame that this object is destroyed
  // with.
  std::atomic<bool>& flag;
  ~ExitFlag() { flag = true; }
};

// Runs the real supervise_connection on its own runtime, with every outside decision replaced by a
// callback. The callbacks run on runtime threads while the test body looks on, so the lists they
// share are guarded by mutex_ and the counters are atomic.
class SupervisorTest : public ::testing::Test {
 protected:
  // The info filter lets log_ see the lines that the tests search for. The settings go into the
  // same folder that transport_ is given; with Direct saved there, the budget of an attempt is 250
  // s.
  SupervisorTest() {
    corvane::log::set_filter(corvane::log::Filter::parse("info"));
    net::ConnectSettings direct;
    direct.mode = net::ConnectMode::Direct;
    EXPECT_TRUE(net::save_connect_settings(folder_.path(), direct));
  }
  // The callbacks hold this, so the task has to be stopped and the runtime shut down while the
  // members they use still exist.
  ~SupervisorTest() override {
    task_.cancel();
    rt_.shutdown();
  }

  // ---- the scripted connect machine; an attempt past the script waits forever
  using Step = std::function<asio::awaitable<Result>()>;
  // Each of these makers returns a coroutine lambda. Its captures live in the closure and not in
  // the coroutine frame, so whoever calls the step must keep the Step until the coroutine has
  // ended.
  Step gives_client() {
    return [this]() -> asio::awaitable<Result> { co_return new_client(); };
  }
  Step fails(std::string reason) {
    return [reason]() -> asio::awaitable<Result> {
      co_return std::unexpected(corvane::CryptoError(corvane::CryptoError::Kind::Tor, reason));
    };
  }
  // The settings change while the machine finishes its client.
  Step settings_change_then_client() {
    // The count goes up before the client is returned, so the supervisor receives a client from an
    // attempt that began under an older generation.
    return [this]() -> asio::awaitable<Result> {
      settings_generation_.fetch_add(1);
      co_return new_client();
    };
  }
  Step client_once_released() {
    return [this]() -> asio::awaitable<Result> {
      co_await release_.notified();
      co_return new_client();
    };
  }
  // No test notifies never_, so the wait ends only when the attempt is stopped. Destroying the
  // frame then runs ExitFlag, which is how a test learns that the attempt is really gone.
  asio::awaitable<Result> hangs() {
    ExitFlag on_exit{hung_attempt_ended_};
    co_await never_.notified();
    co_return new_client();
  }

  // Only a weak pointer is recorded, so the test itself does not keep a client alive. The position
  // in clients_ is the order of making: alive(0) asks about the first.
  net::ConnectedClient new_client() {
    net::ConnectedClient c;
    auto tor = std::make_shared<test_support::NoStreams>();
    {
      std::lock_guard lock(mutex_);
      clients_.push_back(tor);
    }
    c.tor_client = std::move(tor);
    return c;
  }
  // Whether the n-th client made is still held by someone (the slot).
  bool alive(std::size_t n) {
    // False for a client that was released and also for one not made yet, so a false answer means
    // something only once an attempt is known to have made it.
    std::lock_guard lock(mutex_);
    return n < clients_.size() && !clients_[n].expired();
  }

  // Call it after script_ is filled: the tests push steps without the lock, and the connect
  // callback starts taking them as soon as the task runs.
  void start() {
    SupervisorParts parts{.transport = transport_,
                          .events = events_,
                          .outbound_wakeup = outbound_wakeup_,
                          .poll_wakeup = poll_wakeup_,
                          .mailbox_trouble = mailbox_trouble_,
                          .client_generation = client_generation_};
    parts.connect = [this]() -> asio::awaitable<Result> {
      // Counted before the step is chosen, so a test that sees attempts_ reach 2 knows that the
      // second attempt has begun, not that it has finished.
      attempts_.fetch_add(1);
      Step step;
      {
        // The lock ends with this block. Held across the co_await below, it would block alive()
        // and waits() for as long as the step hangs, and the coroutine might resume on another
        // thread than the one that locked.
        std::lock_guard lock(mutex_);
        if (!script_.empty()) {
          step = std::move(script_.front());
          script_.pop_front();
        }
      }
      // The local step keeps the closure and its captures alive while its coroutine is suspended.
      if (step) co_return co_await step();
      co_return co_await hangs();
    };
    parts.after_connect = [this] { after_connects_.fetch_add(1); };
    parts.settings_generation = [this] { return settings_generation_.load(); };
    parts.tor_status = [this] {
      std::lock_guard lock(mutex_);
      return tor_status_;
    };
    // Notes the wait and returns at once, so the tests check how long the supervisor meant to wait
    // without spending that time.
    parts.backoff_wait = [this](std::chrono::seconds wait) -> asio::awaitable<void> {
      std::lock_guard lock(mutex_);
      waits_.push_back(wait);
      co_return;
    };
    task_ = corvane::spawn(rt_.executor(), supervise_connection(std::move(parts)));
  }

  // Polls in real time for at least 20 s before giving up, and evaluates done once more for the
  // assertion, so a predicate with side effects must bear extra calls. ASSERT_TRUE returns from
  // this helper only; the calling test goes on.
  template <class F>
  void wait_until(F done, const char* what) {
    for (int i = 0; i < 20'000 && !done(); ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(done()) << "never happened: " << what;
  }
  std::vector<std::chrono::seconds> waits() {
    std::lock_guard lock(mutex_);
    return waits_;
  }
  void set_tor_status(net::StatusState state, std::string text) {
    std::lock_guard lock(mutex_);
    tor_status_.state = state;
    tor_status_.text = std::move(text);
  }
  // Empties the receiver, so each call gives only what came since the previous one. Other kinds of
  // engine event are dropped.
  std::vector<ConnectionEvent> connection_events() {
    std::vector<ConnectionEvent> out;
    for (auto next = rx_.try_recv(); next; next = rx_.try_recv())
      if (auto* c = std::get_if<ConnectionEvent>(&*next)) out.push_back(*c);
    return out;
  }

  test_support::TempFolder folder_{"qen-supervisor"};
  corvane::log::ScopedCapture log_;
  // The order of the members matters from here on: events_ is built from rt_ and outbound_wakeup_,
  // and rx_ from events_, so each has to be declared after what it uses.
  corvane::Runtime rt_{2, 1};
  corvane::Notify outbound_wakeup_, poll_wakeup_, mailbox_trouble_, release_, never_;
  std::atomic<std::uint64_t> client_generation_{0};
  std::atomic<std::uint64_t> settings_generation_{0};
  EngineEvents events_{rt_.executor(), outbound_wakeup_, corvane::steady_ms()};
  corvane::Broadcast<EngineEvent>::Receiver rx_ = events_.subscribe();
  TorTransport transport_{"server.onion", folder_.path()};

  std::mutex mutex_;
  std::deque<Step> script_;
  std::vector<std::weak_ptr<net::TorClient>> clients_;
  std::vector<std::chrono::seconds> waits_;
  net::ConnectionStatus tor_status_;
  std::atomic<int> attempts_{0};
  std::atomic<int> after_connects_{0};
  std::atomic<bool> hung_attempt_ended_{false};
  corvane::TaskHandle task_;
};

// The floor and the margin meet at 150 s: 150 + 30 is exactly 180, while 151 + 30 gives 181 and is
// the first estimate to rise above the floor.
TEST(AttemptBudget, NeverBelowOneHundredEightySecondsAndThirtyOverTheEstimate) {
  const std::vector<std::pair<std::chrono::seconds, std::chrono::seconds>> cases = {
      {0s, 180s}, {100s, 180s}, {150s, 180s}, {151s, 181s}, {220s, 250s}, {730s, 760s}};
  for (auto [estimate, budget] : cases) EXPECT_EQ(attempt_budget(estimate), budget) << estimate.count();

  net::ConnectSettings settings;
  settings.mode = net::ConnectMode::Automatic;
  // The same result as an estimate of 730 s in the table; the 250 s for Direct below matches an
  // estimate of 220 s.
  EXPECT_EQ(attempt_budget(settings), 760s) << "direct, obfs4 and meek";
  settings.mode = net::ConnectMode::Direct;
  EXPECT_EQ(attempt_budget(settings), 250s);
}

TEST_F(SupervisorTest, FailuresWaitLongerUpToAMinuteAndASuccessStartsOverAtFiveSeconds) {
  // Six failures are one more than needed to reach the cap, so the last two waits show that it
  // holds.
  for (int i = 0; i < 6; ++i) script_.push_back(fails("no route " + std::to_string(i)));
  script_.push_back(gives_client());
  script_.push_back(fails("after trouble"));
  start();

  wait_until([&] { return after_connects_ == 1; }, "a client after six failures");
  // The wait doubles from 5 s to 40 s; the next doubling would be 80 s and is cut to 60 s.
  EXPECT_EQ(waits(), (std::vector<std::chrono::seconds>{5s, 10s, 20s, 40s, 60s, 60s}));
  EXPECT_TRUE(log_.contains("Tor did not start: " +
                            corvane::CryptoError(corvane::CryptoError::Kind::Tor, "no route 0").text()));
  EXPECT_TRUE(log_.contains("Tor connected in "));
  EXPECT_TRUE(transport_.has_client());
  EXPECT_EQ(client_generation_, 1u);
  // The wake-up may come slightly after after_connect has run, hence a wait instead of a plain
  // check. The outbound permit is checked directly afterwards and has to be there by then.
  wait_until([&] { return poll_wakeup_.has_permit(); }, "the poll wake-up");
  EXPECT_TRUE(outbound_wakeup_.has_permit());
  auto seen = connection_events();
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen[0], (ConnectionEvent{ConnectionState::Connecting, std::nullopt}));
  EXPECT_EQ(seen[1], (ConnectionEvent{ConnectionState::Offline,
                                      corvane::CryptoError(corvane::CryptoError::Kind::Tor, "no route 0").text()}));
  EXPECT_EQ(seen.back(), (ConnectionEvent{ConnectionState::Connected, std::nullopt}));

  // The failed status of the connect machine, when it has a text, is what the user reads.
  set_tor_status(net::StatusState::Failed, "Tor is blocked on this network");
  // The status is set before the trouble is reported, since the supervisor may start and fail the
  // next attempt right after this call.
  mailbox_trouble_.notify_one();
  wait_until([&] { return waits().size() == 7; }, "the failure after the trouble");
  // The seventh wait is 5 s and not another 60 s, because the client in between reset the backoff.
  EXPECT_EQ(waits().back(), 5s);
  // The next attempt may already have said "connecting".
  auto later = connection_events();
  auto offline = std::find_if(later.begin(), later.end(),
                              [](const ConnectionEvent& e) { return e.state == ConnectionState::Offline; });
  ASSERT_NE(offline, later.end());
  EXPECT_EQ(*offline, (ConnectionEvent{ConnectionState::Offline, "Tor is blocked on this network"}));
  EXPECT_TRUE(alive(0)) << "a failed replacement leaves the serving client in the slot";
  EXPECT_TRUE(transport_.has_client());
}

TEST_F(SupervisorTest, AttemptOverBudgetIsStoppedAndProgressIsShownMeanwhile) {
  // Has to be in place before start(), so that the supervisor measures its attempt on the stepped
  // clock. The script stays empty, which makes the first attempt hang.
  corvane::ScopedSteadyStepping clock;
  set_tor_status(net::StatusState::Connecting, "Connecting to Tor directly…");
  start();
  wait_until([&] { return attempts_ == 1; }, "the first attempt");

  std::vector<ConnectionEvent> seen;
  // The clock moves on with each poll because one step could fall before the supervisor has begun
  // to wait. Events are gathered inside the predicate, as reading them removes them from the
  // receiver.
  wait_until(
      [&] {
        clock.advance(kProgressEvery);
        for (auto& e : connection_events()) seen.push_back(e);
        return seen.size() >= 2;
      },
      "a progress report");
  EXPECT_EQ(seen[1], (ConnectionEvent{ConnectionState::Connecting, "Connecting to Tor directly…"}));
  // The status text stays the same over these four periods. The later check that the next event is
  // Offline proves that they added no report.
  for (int i = 0; i < 4; ++i) clock.advance(kProgressEvery);
  EXPECT_FALSE(hung_attempt_ended_);

  // This step alone is as long as the whole Direct budget, so the time already stepped through
  // does not matter.
  clock.advance(250s);
  wait_until([&] { return waits().size() == 1; }, "the failure at the end of the budget");
  // Read as soon as the wait is recorded, so the attempt has to be torn down before the backoff
  // begins.
  EXPECT_TRUE(hung_attempt_ended_) << "the machine is stopped, not left running";
  EXPECT_TRUE(log_.contains("Tor did not start: Tor did not start within 250 s"));
  for (auto& e : connection_events()) seen.push_back(e);
  const std::vector<ConnectionEvent> after_progress(seen.begin() + 2, seen.end());
  ASSERT_GE(after_progress.size(), 1u) << "the same text is not reported twice";
  EXPECT_EQ(after_progress[0], (ConnectionEvent{ConnectionState::Offline, "Tor did not start within 250 s"}));
  EXPECT_FALSE(transport_.has_client());
}

TEST_F(SupervisorTest, SettingChangeDuringAnAttemptCutsItsClientOffAndStartsAgainAtOnce) {
  script_.push_back(settings_change_then_client());
  script_.push_back(gives_client());
  start();

  wait_until([&] { return after_connects_ == 1; }, "the client of the second attempt");
  // The first client did exist, since its step made it before returning, so false here means that
  // it was released.
  EXPECT_FALSE(alive(0)) << "the client made under the old settings is let go";
  EXPECT_TRUE(alive(1));
  EXPECT_EQ(attempts_, 2);
  EXPECT_TRUE(waits().empty()) << "no wait before the new attempt";
  EXPECT_TRUE(log_.contains("the connection setting changed — starting Tor again"));
  // Only the second client counts: the generation moves when a client goes into the slot, not when
  // an attempt produces one.
  EXPECT_EQ(client_generation_, 1u);
}

TEST_F(SupervisorTest, SettingChangeWhileConnectedEmptiesTheSlotWithinASecond) {
  corvane::ScopedSteadyStepping clock;
  script_.push_back(gives_client());
  start();
  wait_until([&] { return after_connects_ == 1; }, "connected");

  settings_generation_.fetch_add(1);
  // The test sends no wake-up with the change, so the supervisor has to notice it as time passes;
  // each poll gives it another 100 ms. The script is used up by then, so the second attempt hangs
  // and the slot can be inspected while empty.
  wait_until(
      [&] {
        clock.advance(100ms);
        return attempts_ == 2;
      },
      "the next attempt");
  EXPECT_FALSE(transport_.has_client()) << "requests fail until the next client is in";
  EXPECT_FALSE(alive(0));
  EXPECT_TRUE(log_.contains("the connection setting changed — starting Tor again"));
  EXPECT_TRUE(waits().empty());
}

TEST_F(SupervisorTest, MailboxTroubleReplacesTheClientWhileTheOldOneKeepsServing) {
  script_.push_back(gives_client());
  // Holds the replacing attempt open until release_ is notified, which gives the checks below a
  // stable moment between the two clients.
  script_.push_back(client_once_released());
  start();
  wait_until([&] { return after_connects_ == 1; }, "connected");

  mailbox_trouble_.notify_one();
  wait_until([&] { return attempts_ == 2; }, "the replacing attempt");
  EXPECT_TRUE(log_.contains("the mailbox has been unreachable for a while — replacing the Tor client"));
  EXPECT_TRUE(transport_.has_client());
  EXPECT_TRUE(alive(0)) << "the old client serves until its replacement is in";

  release_.notify_one();
  wait_until([&] { return after_connects_ == 2; }, "the replacement");
  // Checked right after the second after_connect, so the old client has to be out of the slot and
  // unreferenced before that callback runs.
  EXPECT_FALSE(alive(0));
  EXPECT_TRUE(alive(1));
  EXPECT_EQ(client_generation_, 2u);
}

}  // namespace
}  // namespace qen::engine
