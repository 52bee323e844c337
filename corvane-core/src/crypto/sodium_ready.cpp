#include "crypto/sodium_ready.hpp"

#include <sodium.h>

#include "corvane/fatal.hpp"

namespace corvane::detail {

void ensure_sodium() noexcept {
  // A function-local static is initialised exactly once even under concurrent first calls.
  static const bool ready = [] {
    if (sodium_init() < 0) {
      fatal("corvane-core: libsodium could not be initialised");
    }
    return true;
  }();
  (void)ready;
}

}  // namespace corvane::detail
