// The waits before a retry: a pause that doubles with each failure up to a
// cap, and the jitter that keeps many clients from retrying in step. Jitter
// is a factor from 0.75 to 1.25, drawn uniformly from the operating system's
// random source; a schedule that states its own factor scales `doubled_ms`
// itself.
// Safe from any thread.
#pragma once

#include <cstdint>
#include <limits>

namespace corvane {

// base × 2^doublings, at most `cap_ms`; a product that does not fit counts as the cap.
constexpr std::uint64_t doubled_ms(std::uint64_t base_ms, unsigned doublings,
                                   std::uint64_t cap_ms = std::numeric_limits<std::uint64_t>::max()) noexcept {
  std::uint64_t ms = 0;
  if (doublings >= 64 || __builtin_mul_overflow(base_ms, std::uint64_t{1} << doublings, &ms) || ms > cap_ms) {
    return cap_ms;
  }
  return ms;
}

// A whole percent from 75 to 125, both included; 75 when the random source fails.
std::uint64_t jitter_percent();

// `ms` times a factor from 0.75 to 1.25, in whole milliseconds, both ends
// included; the low end when the random source fails.
std::uint64_t jittered_ms(std::uint64_t ms);

}  // namespace corvane
