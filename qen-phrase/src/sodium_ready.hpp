// libsodium is initialised once before the first use of its primitives here.
// Safe from any thread.
#pragma once

#include <sodium.h>

namespace qen::phrase::detail {

inline void ensure_sodium() noexcept {
  static const bool ready = sodium_init() >= 0;
  (void)ready;
}

}  // namespace qen::phrase::detail
