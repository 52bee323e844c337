#include "corvane/fatal.hpp"

#include "corvane/log.hpp"

#include <cstdio>
#include <exception>

namespace corvane {

void fatal(std::string_view what) noexcept {
  try {
    log::get("corvane::fatal").error("{}", what);
  } catch (...) {
    // Logging must not stand between a broken invariant and the end.
  }
  // The filter may hide error lines; the reason for the end must still show.
  std::fprintf(stderr, "fatal: %.*s\n", static_cast<int>(what.size()), what.data());
  std::fflush(stderr);
  std::terminate();
}

}  // namespace corvane
