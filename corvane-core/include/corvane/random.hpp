// Random sources. The operating system's source is getrandom(2); it can fail,
// and every caller reports that instead of going on with weak values.
//
// `os_random()` and `thread_random()` are safe from any thread. Tests may put a
// scripted source in their place with `ScopedRandomOverride` (not thread-safe
// against concurrent overrides; meant for single-threaded test bodies).
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace corvane {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Fills `out` completely, or answers the reason it could not.
  virtual std::expected<void, std::string> fill(std::span<std::uint8_t> out) noexcept = 0;
};

// The operating system's random source.
RandomSource& os_random() noexcept;
// The per-thread generator the core library draws from; here it is the
// operating system's source as well, so it needs no seeding or reseeding.
RandomSource& thread_random() noexcept;

// A whole number drawn uniformly from low to high, both included, from the
// thread's source; `low` when the source fails or `high` is not above it.
std::uint64_t uniform_draw(std::uint64_t low, std::uint64_t high);

// Replaces both sources above while alive.
class ScopedRandomOverride {
 public:
  explicit ScopedRandomOverride(RandomSource& source) noexcept;
  ~ScopedRandomOverride();
  ScopedRandomOverride(const ScopedRandomOverride&) = delete;
  ScopedRandomOverride& operator=(const ScopedRandomOverride&) = delete;

 private:
  RandomSource* previous_;
};

}  // namespace corvane
