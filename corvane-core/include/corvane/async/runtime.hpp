// The task scheduler and the blocking pool.
//
// `Runtime` owns one multi-threaded io_context (the scheduler every task runs
// on) and a separate thread pool for work that blocks a thread: key
// derivations, proof of work, file work, copies. Tasks are asio coroutines
// (`asio::awaitable<T>`). `spawn_blocking(fn)` runs fn on the blocking pool of
// the calling task's context and resumes the task on its own executor with
// fn's result, so a blocking call never holds a scheduler thread.
//
// Concurrency: `Runtime` members are safe from any thread except that
// `shutdown` (also run by the destructor) must not be called from one of the
// runtime's own threads. Shutdown stops the scheduler, lets every thread finish
// its current step, waits for running blocking calls, and destroys tasks that
// are still waiting; none of them resumes.
//
// `spawn` starts a task on a strand of its own and answers a `TaskHandle`;
// `TaskHandle::cancel` asks the task to stop at its current wait, from any
// thread. Cancellation reaches the task as asio::error::operation_aborted at
// that wait (raised as asio::system_error), which unwinds it.
//
// `run_together(tasks)` starts each task as `spawn` does and answers once all
// have ended. A cancelled caller cancels each task at its current wait and
// still waits, itself no longer cancellable, until all have ended before it
// unwinds: the tasks may hold plain references to whatever the caller's own
// caller keeps alive only for the length of the call.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

namespace corvane {

class Runtime {
 public:
  // 0 threads means one per hardware thread (at least 2).
  explicit Runtime(std::size_t worker_threads = 0, std::size_t blocking_threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& context() noexcept { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }
  asio::thread_pool& blocking_pool();

  void shutdown();

  // Runs `task` on the scheduler and waits on this thread for its result; an
  // exception leaving the task is raised here. For start-up code and tests,
  // never from a runtime thread.
  template <class T>
  T block_on(asio::awaitable<T> task);

 private:
  void block_on_erased(asio::awaitable<void> task);

  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  bool stopped_ = false;
};

// Lets the blocking pool of `ctx` be sized before its first use; without this
// the pool has one thread per hardware thread (at least 2).
void configure_blocking_pool(asio::execution_context& ctx, std::size_t threads);
asio::thread_pool& blocking_pool_of(asio::execution_context& ctx);
// How many threads that pool has (or will have at its first use).
std::size_t blocking_pool_threads(asio::execution_context& ctx);

class TaskHandle {
 public:
  TaskHandle() = default;
  // Asks the task to stop; harmless after it ended.
  void cancel() const;
  bool finished() const noexcept;

  struct Shared;
  explicit TaskHandle(std::shared_ptr<Shared> s) : shared_(std::move(s)) {}

 private:
  std::shared_ptr<Shared> shared_;
};

TaskHandle spawn(const asio::any_io_executor& ex, asio::awaitable<void> task);

// An exception a task raises ends that task alone; the tasks catch what they
// mean to report. The caller unwinds with its own cancellation once the tasks
// have ended.
asio::awaitable<void> run_together(std::vector<asio::awaitable<void>> tasks);

namespace async_detail {

// Runs `job` on the blocking pool of the caller's context and resumes on the
// caller's executor. A job not yet started when the caller is cancelled is
// skipped; a running one runs to its end and its result is dropped.
asio::awaitable<void> run_blocking(std::move_only_function<void()> job);

template <class R>
struct BlockingResult {
  std::optional<std::conditional_t<std::is_void_v<R>, std::monostate, R>> value;
  std::exception_ptr error;
};

}  // namespace async_detail

// Runs `fn()` on the blocking pool and answers its result. Errors pass as
// values (return a std::expected); an exception fn throws is raised in the
// awaiting task.
//
// g++ 12 destroys a lambda or brace-initialised temporary twice when it is
// created inside a co_await expression, so inside a coroutine name the
// callable first:
//   auto work = [seed] { return derive(seed); };
//   auto key = co_await spawn_blocking(std::move(work));
template <class F>
auto spawn_blocking(F fn) -> asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  // Shared with the job: a cancelled caller's frame may be gone before the
  // job ends.
  auto out = std::make_shared<async_detail::BlockingResult<R>>();
  // Named, not a temporary of the co_await expression: g++ 12 may destroy such
  // a temporary twice.
  std::move_only_function<void()> job = [out, fn = std::move(fn)]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        out->value.emplace();
      } else {
        out->value.emplace(fn());
      }
    } catch (...) {
      out->error = std::current_exception();
    }
  };
  co_await async_detail::run_blocking(std::move(job));
  if (out->error) std::rethrow_exception(out->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*out->value);
}

template <class T>
T Runtime::block_on(asio::awaitable<T> task) {
  if constexpr (std::is_void_v<T>) {
    block_on_erased(std::move(task));
  } else {
    std::optional<T> out;
    block_on_erased([](asio::awaitable<T> t, std::optional<T>& o) -> asio::awaitable<void> {
      o.emplace(co_await std::move(t));
    }(std::move(task), out));
    return std::move(*out);
  }
}

}  // namespace corvane
