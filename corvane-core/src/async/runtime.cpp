#include "corvane/async/runtime.hpp"

#include "corvane/async/notify.hpp"
#include "pending_handler.hpp"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/error.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <future>
#include <mutex>

namespace corvane {
namespace {

std::size_t default_threads() { return std::max(2u, std::thread::hardware_concurrency()); }

// The blocking pool lives with the scheduler's context, so a task finds it
// from its own executor, and the pool ends (after its running jobs) when the
// context shuts down.
class BlockingPool final : public asio::execution_context::service {
 public:
  inline static asio::execution_context::id id;
  explicit BlockingPool(asio::execution_context& ctx) : service(ctx) {}

  void configure(std::size_t threads) {
    std::lock_guard lock(mutex_);
    if (!pool_) threads_ = threads;
  }
  std::size_t threads() {
    std::lock_guard lock(mutex_);
    return threads_ == 0 ? default_threads() : threads_;
  }
  asio::thread_pool& pool() {
    std::lock_guard lock(mutex_);
    if (!pool_) pool_ = std::make_unique<asio::thread_pool>(threads_ == 0 ? default_threads() : threads_);
    return *pool_;
  }
  void shutdown() override {
    std::unique_ptr<asio::thread_pool> pool;
    {
      std::lock_guard lock(mutex_);
      pool = std::move(pool_);
    }
    if (pool) {
      pool->stop();
      pool->join();
    }
  }

 private:
  std::mutex mutex_;
  std::size_t threads_ = 0;
  std::unique_ptr<asio::thread_pool> pool_;
};

// Owned by its queued job alone (the cancellation slot holds it weakly), so a
// job the pool drops unrun at shutdown takes the waiting task with it: were
// the task's frame to own the call too, the call's handler, which owns that
// frame, would keep both alive for good.
struct BlockingCall {
  std::mutex mutex;
  std::unique_ptr<async_detail::PendingHandler> handler;  // until completed or cancelled
  std::atomic<bool> cancelled{false};
  std::move_only_function<void()> job;

  void finish(std::error_code ec) {
    std::lock_guard lock(mutex);
    if (ec) cancelled.store(true, std::memory_order_release);
    if (auto h = std::move(handler)) h->complete(ec);
  }
};

struct CancelBlocking {
  std::weak_ptr<BlockingCall> call;
  void operator()(asio::cancellation_type_t) const {
    if (auto c = call.lock()) c->finish(asio::error::operation_aborted);
  }
};

// Holds plain pointers: g++ 12 may destroy a temporary with a destructor twice
// when it sits inside a co_await expression.
struct BlockingInitiation {
  std::move_only_function<void()>* job;
  asio::thread_pool* pool;

  template <class Handler>
  void operator()(Handler&& handler) const {
    auto call = std::make_shared<BlockingCall>();
    call->job = std::move(*job);
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.template emplace<CancelBlocking>(CancelBlocking{call});
    {
      std::lock_guard lock(call->mutex);
      call->handler = async_detail::erase_handler(std::forward<Handler>(handler));
    }
    asio::post(*pool, [c = call]() {
      if (!c->cancelled.load(std::memory_order_acquire)) c->job();
      c->job = nullptr;
      c->finish({});
    });
  }
};

}  // namespace

void configure_blocking_pool(asio::execution_context& ctx, std::size_t threads) {
  asio::use_service<BlockingPool>(ctx).configure(threads);
}

asio::thread_pool& blocking_pool_of(asio::execution_context& ctx) { return asio::use_service<BlockingPool>(ctx).pool(); }

std::size_t blocking_pool_threads(asio::execution_context& ctx) {
  return asio::use_service<BlockingPool>(ctx).threads();
}

asio::awaitable<void> async_detail::run_blocking(std::move_only_function<void()> job) {
  auto ex = co_await asio::this_coro::executor;
  asio::thread_pool& pool = blocking_pool_of(asio::query(ex, asio::execution::context));
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::error_code)>(
      BlockingInitiation{&job, &pool}, asio::use_awaitable);
}

Runtime::Runtime(std::size_t worker_threads, std::size_t blocking_threads)
    : io_(static_cast<int>(worker_threads == 0 ? default_threads() : worker_threads)) {
  configure_blocking_pool(io_, blocking_threads);
  work_.emplace(io_.get_executor());
  std::size_t n = worker_threads == 0 ? default_threads() : worker_threads;
  threads_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() { shutdown(); }

asio::thread_pool& Runtime::blocking_pool() { return blocking_pool_of(io_); }

void Runtime::shutdown() {
  if (stopped_) return;
  stopped_ = true;
  work_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
  threads_.clear();
  // Waiting tasks and queued blocking calls are destroyed with the context,
  // when this Runtime is destroyed.
}

void Runtime::block_on_erased(asio::awaitable<void> task) {
  std::promise<void> done;
  auto result = done.get_future();
  asio::co_spawn(io_, std::move(task), [&done](std::exception_ptr e) {
    if (e) {
      done.set_exception(e);
    } else {
      done.set_value();
    }
  });
  result.get();
}

struct TaskHandle::Shared {
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;
  std::atomic<bool> finished{false};
};

namespace {

template <class OnEnd>
TaskHandle spawn_then(const asio::any_io_executor& ex, asio::awaitable<void> task, OnEnd on_end) {
  auto shared = std::make_shared<TaskHandle::Shared>(asio::make_strand(ex));
  // The signal is only touched on the task's strand, where the task's own
  // steps run, so emitting never races with the task installing a handler.
  asio::co_spawn(shared->strand, std::move(task),
                 asio::bind_cancellation_slot(shared->signal.slot(), [shared, on_end](std::exception_ptr) {
                   shared->finished.store(true, std::memory_order_release);
                   on_end();
                 }));
  return TaskHandle(shared);
}

struct Together {
  std::atomic<std::size_t> left{0};
  Notify ended;
};

}  // namespace

TaskHandle spawn(const asio::any_io_executor& ex, asio::awaitable<void> task) {
  return spawn_then(ex, std::move(task), [] {});
}

asio::awaitable<void> run_together(std::vector<asio::awaitable<void>> tasks) {
  if (tasks.empty()) co_return;
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto together = std::make_shared<Together>();
  together->left = tasks.size();
  std::vector<TaskHandle> handles;
  handles.reserve(tasks.size());
  for (auto& task : tasks)
    handles.push_back(spawn_then(ex, std::move(task), [together] {
      if (together->left.fetch_sub(1, std::memory_order_acq_rel) == 1) together->ended.notify_one();
    }));

  std::exception_ptr stopped;
  try {
    co_await together->ended.notified();
  } catch (...) {
    stopped = std::current_exception();
  }
  if (!stopped) co_return;

  for (const TaskHandle& handle : handles) handle.cancel();
  // The caller stays cancelled for whoever awaits it next; only this wait is
  // shielded, on a slot no signal reaches, so a second cancel cannot cut it short.
  const bool throws = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  auto shielded = asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
  asio::awaitable<void> all_ended = asio::co_spawn(ex, together->ended.notified(), std::move(shielded));
  co_await std::move(all_ended);
  co_await asio::this_coro::throw_if_cancelled(throws);
  std::rethrow_exception(stopped);
}

void TaskHandle::cancel() const {
  if (!shared_) return;
  asio::dispatch(shared_->strand, [s = shared_] {
    if (!s->finished.load(std::memory_order_acquire)) s->signal.emit(asio::cancellation_type::terminal);
  });
}

bool TaskHandle::finished() const noexcept { return shared_ && shared_->finished.load(std::memory_order_acquire); }

}  // namespace corvane
