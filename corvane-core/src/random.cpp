/*
 * Random bytes come from the kernel through getrandom unless a process-wide override pointer is
 * set. os_random picks the source on each call, and uniform_draw builds integers from its bytes.
 * ScopedRandomOverride swaps the pointer and puts the old one back when destroyed, so nested
 * overrides must end in reverse order.
 */
#include "corvane/random.hpp"

#include <sys/random.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>

#include "corvane/secret.hpp"

namespace corvane {
namespace {

class GetRandomSource final : public RandomSource {
 public:
  std::expected<void, std::string> fill(std::span<std::uint8_t> out) noexcept override {
    std::size_t done = 0;
    while (done < out.size()) {
      ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        // Saved first, since secure_wipe may change errno; the wipe covers bytes that earlier,
        // shorter reads had already written.
        int err = errno;
        secure_wipe(out.data(), out.size());
        return std::unexpected(std::string(std::strerror(err)));
      }
      done += static_cast<std::size_t>(n);
    }
    return {};
  }
};

GetRandomSource g_os_source;
std::atomic<RandomSource*> g_override{nullptr};

}  // namespace

RandomSource& os_random() noexcept {
  RandomSource* o = g_override.load(std::memory_order_acquire);
  return o != nullptr ? *o : g_os_source;
}

RandomSource& thread_random() noexcept { return os_random(); }

std::uint64_t uniform_draw(std::uint64_t low, std::uint64_t high) {
  if (high <= low) return low;
  const std::uint64_t span = high - low + 1;  // 0: the whole range
  // Rejection keeps the draw exactly uniform.
  const std::uint64_t limit =
      span == 0 ? 0 : std::numeric_limits<std::uint64_t>::max() - std::numeric_limits<std::uint64_t>::max() % span;
  for (;;) {
    std::array<std::uint8_t, 8> raw{};
    if (!thread_random().fill(raw)) return low;
    std::uint64_t x = 0;
    for (std::uint8_t b : raw) x = (x << 8) | b;
    if (span == 0) return x;
    // With a span of 10 the limit is 18446744073709551610; the six values from there up are
    // redrawn, as they would favour remainders 0 to 5.
    if (x < limit) return low + x % span;
  }
}

ScopedRandomOverride::ScopedRandomOverride(RandomSource& source) noexcept
    : previous_(g_override.exchange(&source, std::memory_order_acq_rel)) {}

ScopedRandomOverride::~ScopedRandomOverride() { g_override.store(previous_, std::memory_order_release); }

}  // namespace corvane
