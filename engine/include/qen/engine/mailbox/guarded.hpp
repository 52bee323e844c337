// State shared between tasks that is reachable only through the lock that
// guards it: `lock()` hands out an access that holds the lock for as long as
// it lives, so the rule "only with the lock held" is kept by the type rather
// than by a comment.
//
// Concurrency: `Guarded` is a short-held mutex, taken on any thread and never
// held across an await; `AsyncGuarded` is a fair asynchronous mutex that a
// task may hold across awaits (its access may be released on any thread).
#pragma once

#include <asio/awaitable.hpp>
#include <mutex>
#include <optional>
#include <utility>

#include "corvane/async/mutex.hpp"

namespace qen::engine {

template <class T>
class Guarded {
 public:
  class Access {
   public:
    T& operator*() const noexcept { return *value_; }
    T* operator->() const noexcept { return value_; }

   private:
    friend class Guarded;
    Access(std::mutex& mutex, T& value) : lock_(mutex), value_(&value) {}
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  Guarded() = default;
  explicit Guarded(T initial) : value_(std::move(initial)) {}

  [[nodiscard]] Access lock() { return Access(mutex_, value_); }

 private:
  std::mutex mutex_;
  T value_{};
};

template <class T>
class AsyncGuarded {
 public:
  class Access {
   public:
    T& operator*() const noexcept { return *value_; }
    T* operator->() const noexcept { return value_; }
    // Lets the lock go early; the access is empty afterwards.
    void unlock() noexcept {
      guard_.unlock();
      value_ = nullptr;
    }

   private:
    friend class AsyncGuarded;
    Access(corvane::AsyncMutex::Guard guard, T& value) : guard_(std::move(guard)), value_(&value) {}
    corvane::AsyncMutex::Guard guard_;
    T* value_;
  };

  explicit AsyncGuarded(const char* name) : mutex_(name) {}
  AsyncGuarded(const char* name, T value) : mutex_(name), value_(std::move(value)) {}

  [[nodiscard]] asio::awaitable<Access> lock() {
    corvane::AsyncMutex::Guard guard = co_await mutex_.lock();
    co_return Access(std::move(guard), value_);
  }
  [[nodiscard]] std::optional<Access> try_lock() {
    auto guard = mutex_.try_lock();
    if (!guard) return std::nullopt;
    return Access(std::move(*guard), value_);
  }
  bool is_locked() const { return mutex_.is_locked(); }

 private:
  corvane::AsyncMutex mutex_;
  T value_{};
};

}  // namespace qen::engine
