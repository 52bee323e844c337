// AsyncMutex, AsyncRwLock and AsyncSemaphore: exclusion, fairness, counts, and
// what a cancelled waiter leaves behind.
#include "async_test_support.hpp"

#include <atomic>
#include <mutex>
#include <vector>

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testing::AsyncTest;
using testing::eventually;
using testing::yield_now;

using MutexTest = AsyncTest;

TEST_F(MutexTest, KeepsOutEveryoneElseAcrossSuspensions) {
  AsyncMutex m("store lock");
  int counter = 0;  // deliberately not atomic: the mutex is what protects it
  std::atomic<int> finished{0};
  constexpr int kTasks = 64;
  constexpr int kRounds = 20;
  for (int t = 0; t < kTasks; ++t) {
    start([](AsyncMutex& m, int& counter, std::atomic<int>& finished) -> asio::awaitable<void> {
      for (int i = 0; i < kRounds; ++i) {
        auto guard = co_await m.lock();
        int seen = counter;
        co_await yield_now();  // another thread runs other tasks meanwhile
        counter = seen + 1;
      }
      ++finished;
    }(m, counter, finished));
  }
  ASSERT_TRUE(eventually([&] { return finished == kTasks; }));
  EXPECT_EQ(counter, kTasks * kRounds);
  EXPECT_FALSE(m.is_locked());
  EXPECT_EQ(m.name(), "store lock");
}

TEST_F(MutexTest, ServesWaitersInArrivalOrderAndHandsOverWithoutBarging) {
  AsyncMutex m;
  auto holder = m.try_lock();
  ASSERT_TRUE(holder);

  std::mutex order_mutex;
  std::vector<int> order;
  std::atomic<int> finished{0};
  // Holding every waiter until the newcomer has tried keeps the queue from
  // draining first on a slow machine, which would let the newcomer in fairly.
  std::atomic<bool> release{false};
  constexpr int kWaiters = 8;
  for (int i = 0; i < kWaiters; ++i) {
    start([](AsyncMutex& m, int i, std::mutex& om, std::vector<int>& order, std::atomic<int>& finished,
             std::atomic<bool>& release) -> asio::awaitable<void> {
      auto guard = co_await m.lock();
      {
        std::lock_guard lock(om);
        order.push_back(i);
      }
      while (!release) co_await yield_now();
      ++finished;
    }(m, i, order_mutex, order, finished, release));
    // Each waiter is queued before the next one starts, so arrival order is known.
    ASSERT_TRUE(eventually([&] { return m.waiting() == static_cast<std::size_t>(i + 1); }));
  }

  holder->unlock();
  // The lock went straight to the first waiter: a newcomer cannot take it.
  EXPECT_FALSE(m.try_lock().has_value());
  release = true;
  ASSERT_TRUE(eventually([&] { return finished == kWaiters; }));
  std::vector<int> expected;
  for (int i = 0; i < kWaiters; ++i) expected.push_back(i);
  EXPECT_EQ(order, expected);
  // The last waiter counts itself finished a moment before its guard goes.
  EXPECT_TRUE(eventually([&] { return m.try_lock().has_value(); }));
}

TEST_F(MutexTest, TimedOutWaiterLeavesTheLockFree) {
  AsyncMutex m;
  auto holder = m.try_lock();
  auto outcome = rt.block_on(with_timeout(m.lock(), 20ms));
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(m.waiting(), 0u);
  holder->unlock();
  EXPECT_FALSE(m.is_locked());  // nobody holds it on behalf of the gone waiter
  EXPECT_TRUE(m.try_lock().has_value());
}

// Deadlines racing hand-overs: whichever wins, a guard is either delivered
// (and released) or never taken. A lock lost to a cancelled waiter would leave
// the mutex locked at the end.
TEST_F(MutexTest, CancellationRacingHandOverNeverLosesTheLock) {
  AsyncMutex m;
  std::atomic<int> finished{0};
  std::atomic<int> got{0};
  constexpr int kTasks = 32;
  for (int t = 0; t < kTasks; ++t) {
    start([](AsyncMutex& m, std::atomic<int>& finished, std::atomic<int>& got, int t) -> asio::awaitable<void> {
      for (int i = 0; i < 50; ++i) {
        if (t % 2 == 0) {
          auto g = co_await m.lock();
          co_await yield_now();
        } else {
          auto r = co_await with_timeout(m.lock(), std::chrono::microseconds(50 * (i % 5)));
          if (r) ++got;
        }
      }
      ++finished;
    }(m, finished, got, t));
  }
  ASSERT_TRUE(eventually([&] { return finished == kTasks; }, 20s));
  EXPECT_EQ(m.waiting(), 0u);
  EXPECT_FALSE(m.is_locked());
}

using RwLockTest = AsyncTest;

TEST_F(RwLockTest, ReadersShareAndAWaitingWriterHoldsBackLaterReaders) {
  AsyncRwLock lock("tor client lock");
  auto r1 = lock.try_read();
  auto r2 = lock.try_read();
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(lock.readers(), 2u);
  EXPECT_FALSE(lock.try_write());

  std::atomic<bool> wrote{false};
  start([](AsyncRwLock& l, std::atomic<bool>& wrote) -> asio::awaitable<void> {
    auto w = co_await l.write();
    wrote = true;
  }(lock, wrote));
  ASSERT_TRUE(eventually([&] { return lock.waiting() == 1; }));
  // Fair to the writer: a reader that comes after it waits too.
  EXPECT_FALSE(lock.try_read());

  r1->unlock();
  EXPECT_FALSE(wrote);
  r2->unlock();
  ASSERT_TRUE(eventually([&] { return wrote.load(); }));
  ASSERT_TRUE(eventually([&] { return !lock.is_write_locked(); }));
  EXPECT_TRUE(lock.try_read());
}

TEST_F(RwLockTest, CancelledWriterLetsTheReadersBehindItIn) {
  ScopedSteadyStepping clock;
  AsyncRwLock lock;
  auto reader = lock.try_read();
  std::atomic<bool> writer_done{false};
  std::atomic<bool> timed_out{false};
  start([](AsyncRwLock& l, std::atomic<bool>& done, std::atomic<bool>& timed_out) -> asio::awaitable<void> {
    auto r = co_await with_timeout(l.write(), 60s);
    timed_out = !r.has_value();
    done = true;
  }(lock, writer_done, timed_out));
  ASSERT_TRUE(eventually([&] { return lock.waiting() == 1; }));

  std::atomic<bool> read_done{false};
  start([](AsyncRwLock& l, std::atomic<bool>& done) -> asio::awaitable<void> {
    auto r = co_await l.read();
    done = true;
  }(lock, read_done));
  ASSERT_TRUE(eventually([&] { return lock.waiting() == 2; }));

  EXPECT_FALSE(read_done);
  clock.advance(61s);
  // Once the writer gives up, the queued reader joins the current one.
  ASSERT_TRUE(eventually([&] { return read_done.load(); }));
  ASSERT_TRUE(eventually([&] { return writer_done.load(); }));
  EXPECT_TRUE(timed_out);
  EXPECT_EQ(lock.waiting(), 0u);
}

using SemaphoreTest = AsyncTest;

TEST_F(SemaphoreTest, CountsPermitsOutAndBack) {
  AsyncSemaphore s(3);
  auto two = s.try_acquire(2);
  ASSERT_TRUE(two);
  EXPECT_EQ(s.available(), 1u);
  EXPECT_FALSE(s.try_acquire(2));
  {
    auto one = rt.block_on(s.acquire());
    EXPECT_EQ(one.count(), 1u);
    EXPECT_EQ(s.available(), 0u);
  }
  EXPECT_EQ(s.available(), 1u);
  two->forget();
  EXPECT_EQ(s.available(), 1u);  // forgotten permits stay out
  s.add_permits(4);
  EXPECT_EQ(s.available(), 5u);
  EXPECT_TRUE(s.try_acquire(0));
}

TEST_F(SemaphoreTest, LargeRequestIsServedFirstAndItsCancellationFreesThoseBehind) {
  ScopedSteadyStepping clock;
  AsyncSemaphore s(1);
  std::atomic<int> big{0};
  std::atomic<bool> small{false};
  start([](AsyncSemaphore& s, std::atomic<int>& big) -> asio::awaitable<void> {
    auto r = co_await with_timeout(s.acquire(3), 60s);
    big = r ? 1 : 2;
  }(s, big));
  ASSERT_TRUE(eventually([&] { return s.waiting() == 1; }));
  start([](AsyncSemaphore& s, std::atomic<bool>& small) -> asio::awaitable<void> {
    auto p = co_await s.acquire(1);
    small = true;
  }(s, small));
  ASSERT_TRUE(eventually([&] { return s.waiting() == 2; }));
  // The free permit is not handed past the earlier, larger request.
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(small);

  clock.advance(61s);
  ASSERT_TRUE(eventually([&] { return small.load(); }));
  ASSERT_TRUE(eventually([&] { return big != 0; }));
  EXPECT_EQ(big, 2);  // timed out, holding nothing
  ASSERT_TRUE(eventually([&] { return s.available() == 1; }));
  EXPECT_EQ(s.waiting(), 0u);
}

TEST_F(SemaphoreTest, CancellationRacingReleaseKeepsTheCount) {
  AsyncSemaphore s(2);
  std::atomic<int> finished{0};
  constexpr int kTasks = 24;
  for (int t = 0; t < kTasks; ++t) {
    start([](AsyncSemaphore& s, std::atomic<int>& finished, int t) -> asio::awaitable<void> {
      for (int i = 0; i < 50; ++i) {
        auto r = co_await with_timeout(s.acquire(1 + t % 2), std::chrono::microseconds(40 * (i % 4)));
        if (r) co_await yield_now();
      }
      ++finished;
    }(s, finished, t));
  }
  ASSERT_TRUE(eventually([&] { return finished == kTasks; }, 20s));
  EXPECT_EQ(s.available(), 2u);
  EXPECT_EQ(s.waiting(), 0u);
}

}  // namespace
}  // namespace corvane
