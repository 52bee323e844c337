// Bytes of a text, for test inputs: one definition for every fixture that
// offers it, so that fixtures can be read together.
#pragma once

#include <string_view>

#include "corvane/secret.hpp"

namespace qen::engine::testing {

inline corvane::Bytes bytes_of(std::string_view s) { return corvane::Bytes(s.begin(), s.end()); }

}  // namespace qen::engine::testing
