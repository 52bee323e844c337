// Arithmetic on times and counts that must stop at the end of their range
// instead of wrapping: a deadline far in the future stays far in the future.
// Pure; any thread.
#pragma once

#include <concepts>
#include <limits>
#include <type_traits>

namespace corvane {

// a + b, or the nearest end of T's range when the sum does not fit; `b` takes
// a's type, so a literal step needs no cast.
template <std::integral T>
constexpr T saturating_add(T a, std::type_identity_t<T> b) noexcept {
  T sum{};
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > T{0} ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min();
}

// a - b, or 0 when b is the larger: the time since a moment that a stepped
// clock may have put after now.
template <std::unsigned_integral T>
constexpr T saturating_sub(T a, std::type_identity_t<T> b) noexcept {
  return a > b ? a - b : T{0};
}

}  // namespace corvane
