// The runtime, the blocking pool and shutdown with tasks still waiting.
#include "async_test_support.hpp"

#include <expected>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testing::AsyncTest;
using testing::eventually;

using BlockingTest = AsyncTest;

TEST_F(BlockingTest, RunsOffTheSchedulerAndResumesOnIt) {
  auto io_ex = rt.context().get_executor();
  auto [on_scheduler_inside, on_scheduler_after, value] = rt.block_on([](auto io_ex) -> asio::awaitable<std::tuple<bool, bool, int>> {
    bool inside = true;
    auto job = [&inside, io_ex] {
      inside = io_ex.running_in_this_thread();
      return 42;
    };
    int v = co_await spawn_blocking(std::move(job));
    co_return std::tuple{inside, io_ex.running_in_this_thread(), v};
  }(io_ex));
  EXPECT_FALSE(on_scheduler_inside);
  EXPECT_TRUE(on_scheduler_after);
  EXPECT_EQ(value, 42);
}

TEST_F(BlockingTest, PassesErrorsAsValuesAndRaisesWhatTheJobThrows) {
  using Result = std::expected<std::string, std::string>;
  auto ok = rt.block_on(spawn_blocking([] { return Result("derived"); }));
  EXPECT_EQ(ok, Result("derived"));
  auto failed = rt.block_on(spawn_blocking([] { return Result(std::unexpected("Proof of work computation failed")); }));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Proof of work computation failed");

  EXPECT_THROW(rt.block_on(spawn_blocking([]() -> int { throw std::runtime_error("job"); })), std::runtime_error);
  rt.block_on(spawn_blocking([] {}));  // void jobs too
}

// A caller that gives up does not wait for the job, and the job finishing
// later writes into nothing that is gone (the sanitizer build checks). A job
// the pool had not begun when the caller gave up is skipped, which a loaded
// machine makes likely within 20 ms: such an attempt is made again.
TEST_F(BlockingTest, CallerThatTimesOutLeavesTheJobToFinishAlone) {
  bool began = false;
  for (int attempt = 0; attempt < 20 && !began; ++attempt) {
    auto gate = std::make_shared<std::latch>(1);
    auto started = std::make_shared<std::atomic<bool>>(false);
    auto ran = std::make_shared<std::atomic<bool>>(false);
    auto r = rt.block_on(with_timeout(spawn_blocking([gate, started, ran] {
                                        started->store(true);
                                        gate->wait();
                                        ran->store(true);
                                        return std::string(1000, 'x');
                                      }),
                                      20ms));
    EXPECT_FALSE(r.has_value());
    gate->count_down();
    // A skipped job never starts; one that did must finish on its own.
    if (!eventually([&] { return started->load(); }, 100ms)) continue;
    began = true;
    ASSERT_TRUE(eventually([&] { return ran->load(); }));
  }
  EXPECT_TRUE(began) << "the job never began before its caller gave up";
}

TEST(RuntimeTest, ShutdownDestroysWaitingTasksWithoutResumingOrLeaking) {
  auto signal = std::make_shared<Notify>();
  std::weak_ptr<Notify> watch = signal;
  std::atomic<int> resumed{0};
  {
    Runtime rt(3, 1);
    for (int i = 0; i < 4; ++i) {
      // Each task holds the very signal it waits on: only the shutdown can end it.
      asio::co_spawn(rt.executor(),
                     [](std::shared_ptr<Notify> n, std::atomic<int>& resumed) -> asio::awaitable<void> {
                       co_await n->notified();
                       ++resumed;
                     }(signal, resumed),
                     asio::detached);
    }
    ASSERT_TRUE(eventually([&] { return signal->waiting() == 4; }));
    signal.reset();
  }
  EXPECT_EQ(resumed, 0);
  EXPECT_TRUE(watch.expired());
}

// The one blocking thread is held, so the second task's call is still queued
// when the runtime goes: its task must be destroyed with it, not kept alive by
// the call it waits on.
TEST(RuntimeTest, ShutdownDestroysTasksWhoseBlockingCallsNeverRan) {
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  std::atomic<bool> queued_ran{false};
  auto gate = std::make_shared<std::latch>(1);
  std::atomic<bool> holding{false};
  std::jthread opener;
  {
    Runtime rt(2, 1);
    asio::co_spawn(rt.executor(),
                   [](std::shared_ptr<std::latch> gate, std::atomic<bool>& holding) -> asio::awaitable<void> {
                     // A local, not a temporary: g++ 12 may destroy a temporary
                     // inside a co_await expression twice.
                     auto hold = [gate, &holding] {
                       holding = true;
                       gate->wait();
                     };
                     co_await spawn_blocking(std::move(hold));
                   }(gate, holding),
                   asio::detached);
    ASSERT_TRUE(eventually([&] { return holding.load(); }));
    asio::co_spawn(rt.executor(),
                   [](std::shared_ptr<int> held, std::atomic<bool>& ran) -> asio::awaitable<void> {
                     auto job = [&ran] { ran = true; };
                     co_await spawn_blocking(std::move(job));
                     ++*held;
                   }(std::move(held), queued_ran),
                   asio::detached);
    // Let the second call reach the pool's queue; the thread is freed only
    // once the runtime is going and its pool has stopped taking calls.
    std::this_thread::sleep_for(20ms);
    opener = std::jthread([gate] {
      std::this_thread::sleep_for(50ms);
      gate->count_down();
    });
  }
  EXPECT_TRUE(watch.expired()) << "the waiting task was kept alive by its queued call";
}

TEST(RuntimeTest, BlockOnRaisesTheTaskException) {
  Runtime rt(2, 1);
  EXPECT_THROW(rt.block_on([]() -> asio::awaitable<void> {
    throw std::logic_error("task");
    co_return;
  }()),
               std::logic_error);
  EXPECT_EQ(rt.block_on([]() -> asio::awaitable<int> { co_return 7; }()), 7);
}

using TogetherTest = AsyncTest;

TEST_F(TogetherTest, AnswersOnceEveryTaskEndedEvenWhenOneThrows) {
  auto ended = std::make_shared<std::atomic<int>>(0);
  auto go = std::make_shared<Notify>();
  std::vector<asio::awaitable<void>> tasks;
  for (int i = 0; i < 3; ++i)
    tasks.push_back([](std::shared_ptr<Notify> go, std::shared_ptr<std::atomic<int>> ended) -> asio::awaitable<void> {
      co_await go->notified();
      ++*ended;
      go->notify_one();
    }(go, ended));
  tasks.push_back([]() -> asio::awaitable<void> {
    throw std::runtime_error("one task fails");
    co_return;
  }());
  std::atomic<int> seen_at_end{-1};
  start([](std::vector<asio::awaitable<void>> tasks, std::shared_ptr<std::atomic<int>> ended,
           std::atomic<int>& seen) -> asio::awaitable<void> {
    co_await run_together(std::move(tasks));
    seen = ended->load();
  }(std::move(tasks), ended, seen_at_end));
  go->notify_one();
  ASSERT_TRUE(eventually([&] { return seen_at_end.load() != -1; }));
  EXPECT_EQ(seen_at_end.load(), 3);
}

// The tasks may hold references the caller's caller gives up once the caller
// is gone, so a cancelled caller waits, past any further cancel, until the
// last task has ended, and only then unwinds as cancelled.
TEST_F(TogetherTest, CancelledCallerCancelsTheTasksAndOutwaitsThem) {
  struct Shared {
    Notify never;
    Notify release;
    std::atomic<int> cancelled{0};
    std::atomic<bool> caller_aborted{false};
    std::atomic<int> cancelled_at_end{-1};
  };
  auto shared = std::make_shared<Shared>();
  std::vector<asio::awaitable<void>> tasks;
  for (int i = 0; i < 2; ++i)
    tasks.push_back([](std::shared_ptr<Shared> s, bool lingers) -> asio::awaitable<void> {
      bool aborted = false;
      try {
        co_await s->never.notified();
      } catch (const asio::system_error&) {
        aborted = true;
      }
      if (!aborted) co_return;
      if (lingers) {
        // Work a task finishes after it was told to stop.
        co_await asio::this_coro::throw_if_cancelled(false);
        co_await s->release.notified();
      }
      ++s->cancelled;
    }(shared, i == 0));
  auto caller = spawn(rt.executor(), [](std::vector<asio::awaitable<void>> tasks,
                                        std::shared_ptr<Shared> s) -> asio::awaitable<void> {
    try {
      co_await run_together(std::move(tasks));
    } catch (const asio::system_error& e) {
      s->caller_aborted = e.code() == asio::error::operation_aborted;
    }
    s->cancelled_at_end = s->cancelled.load();
  }(std::move(tasks), shared));

  ASSERT_TRUE(eventually([&] { return shared->never.waiting() == 2; }));
  caller.cancel();
  ASSERT_TRUE(eventually([&] { return shared->cancelled == 1 && shared->release.waiting() == 1; }));
  caller.cancel();
  // The second cancel reaches the caller's strand some time after this; a
  // caller it could cut short would end well within the look.
  EXPECT_FALSE(eventually([&] { return caller.finished(); }, 100ms)) << "the caller ended while a task still ran";
  EXPECT_EQ(shared->cancelled_at_end.load(), -1);
  shared->release.notify_one();
  ASSERT_TRUE(eventually([&] { return caller.finished(); }));
  EXPECT_EQ(shared->cancelled_at_end.load(), 2);
  EXPECT_TRUE(shared->caller_aborted);
}

}  // namespace
}  // namespace corvane
