#include "corvane/backoff.hpp"

#include "corvane/numbers.hpp"
#include "corvane/random.hpp"

namespace corvane {

std::uint64_t jitter_percent() { return uniform_draw(75, 125); }

std::uint64_t jittered_ms(std::uint64_t ms) {
  // floor(3 ms / 4) and floor(5 ms / 4), written so that neither can overflow.
  const std::uint64_t quarter_up = ms / 4 + (ms % 4 != 0 ? 1 : 0);
  return uniform_draw(ms - quarter_up, saturating_add(ms, ms / 4));
}

}  // namespace corvane
