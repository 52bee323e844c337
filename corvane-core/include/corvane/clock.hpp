// The program's clocks, all replaceable so tests can step time instead of sleeping.
//
// - `now_ms`: the wall clock in milliseconds since 1970-01-01 UTC that every
//   stored time uses (CLOCK_REALTIME; a time before 1970 reads 0).
// - `SteadyClock` and `steady_ms`: the monotonic clock for uptime, deadlines and
//   timers (its zero is arbitrary; only differences mean anything). `SteadyTimer`
//   follows it when a test steps it forward with `ScopedSteadyStepping`.
//
// All are safe from any thread. Tests may put a `ManualClock` in place of the
// millisecond reads with `ScopedClockOverride` (overrides nest), or step the
// steady clock and its timers with `ScopedSteadyStepping`; installing overrides
// from several threads at once is not supported (test bodies only).
#pragma once

#include <asio/basic_waitable_timer.hpp>
#include <asio/wait_traits.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>

namespace corvane {

// A day, in the milliseconds the clocks below give.
inline constexpr std::uint64_t kDayMs = 86'400'000;

std::uint64_t now_ms() noexcept;
std::uint64_t steady_ms() noexcept;

// Milliseconds since the epoch for a system time of `seconds` and
// `nanoseconds` (0..999999999) since it; a time before 1970 gives 0.
std::uint64_t unix_ms_from(std::int64_t seconds, std::int64_t nanoseconds) noexcept;

class ClockSource {
 public:
  virtual ~ClockSource() = default;
  virtual std::uint64_t now_ms() noexcept = 0;
  virtual std::uint64_t steady_ms() noexcept = 0;
};

// A clock a test steps by hand. Reads and steps may come from any thread.
class ManualClock final : public ClockSource {
 public:
  explicit ManualClock(std::uint64_t wall_ms = 0, std::uint64_t steady_ms = 0) noexcept
      : wall_(wall_ms), steady_(steady_ms) {}
  std::uint64_t now_ms() noexcept override { return wall_.load(); }
  std::uint64_t steady_ms() noexcept override { return steady_.load(); }
  // Sets the wall clock only, as a user changing the system time would.
  void set_now_ms(std::uint64_t ms) noexcept { wall_.store(ms); }
  // Lets time pass: both clocks move forward.
  void advance_ms(std::uint64_t ms) noexcept {
    wall_.fetch_add(ms);
    steady_.fetch_add(ms);
  }

 private:
  std::atomic<std::uint64_t> wall_;
  std::atomic<std::uint64_t> steady_;
};

// Replaces both clocks while alive.
class ScopedClockOverride {
 public:
  explicit ScopedClockOverride(ClockSource& clock) noexcept;
  ~ScopedClockOverride();
  ScopedClockOverride(const ScopedClockOverride&) = delete;
  ScopedClockOverride& operator=(const ScopedClockOverride&) = delete;

 private:
  ClockSource* previous_;
};

// std::chrono::steady_clock plus an offset that only tests move.
struct SteadyClock {
  using duration = std::chrono::steady_clock::duration;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<SteadyClock, duration>;
  static constexpr bool is_steady = true;

  static time_point now() noexcept;
};

// Lets a test move `SteadyClock` (and `steady_ms`) forward. While one is alive,
// timers re-check the clock at least every millisecond so that a step wakes the
// timers it passes; without one, timers sleep for their full wait as usual.
class ScopedSteadyStepping {
 public:
  ScopedSteadyStepping() noexcept;
  ~ScopedSteadyStepping();
  ScopedSteadyStepping(const ScopedSteadyStepping&) = delete;
  ScopedSteadyStepping& operator=(const ScopedSteadyStepping&) = delete;

  void advance(SteadyClock::duration by) noexcept;
};

namespace detail {
bool steady_stepping_active() noexcept;

struct SteadyWaitTraits {
  static SteadyClock::duration to_wait_duration(const SteadyClock::duration& d) {
    if (steady_stepping_active() && d > std::chrono::milliseconds(1)) return std::chrono::milliseconds(1);
    return d;
  }
  static SteadyClock::duration to_wait_duration(const SteadyClock::time_point& t) {
    return to_wait_duration(t - SteadyClock::now());
  }
};
}  // namespace detail

// The timer every deadline in the program uses.
using SteadyTimer = asio::basic_waitable_timer<SteadyClock, detail::SteadyWaitTraits>;

}  // namespace corvane
