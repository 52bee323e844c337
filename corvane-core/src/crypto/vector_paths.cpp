#include "crypto/vector_paths.hpp"

#include <atomic>

namespace corvane::vector_paths {
namespace {

bool cpu_has_avx2() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  // The compiler's probe also checks that the system saves the wide registers.
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
#else
  return false;
#endif
}

bool cpu_has_bit_ops() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("bmi") != 0 && __builtin_cpu_supports("bmi2") != 0;
#else
  return false;
#endif
}

std::atomic<bool> enabled_flag{true};

}  // namespace

bool avx2() noexcept {
  static const bool present = cpu_has_avx2();
  return present && enabled();
}

bool bit_ops() noexcept {
  static const bool present = cpu_has_bit_ops();
  return present && enabled();
}

bool enabled() noexcept { return enabled_flag.load(std::memory_order_relaxed); }

void enable(bool on) noexcept { enabled_flag.store(on, std::memory_order_relaxed); }

}  // namespace corvane::vector_paths
