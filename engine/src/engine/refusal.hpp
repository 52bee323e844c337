// The answer of a flow that refuses a command: an Other error carrying the
// refusal's text, as the interface shows it.
#pragma once

#include <string>
#include <string_view>

#include "qen/engine/common/error.hpp"

namespace qen::engine {

inline EngineError refusal(std::string_view text) { return EngineError::other(std::string(text)); }

}  // namespace qen::engine
