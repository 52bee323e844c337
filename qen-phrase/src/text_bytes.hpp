// The bytes of a text (labels, words, names) where a byte string is wanted.
// Pure; any thread.
#pragma once

#include <string_view>

#include "corvane/secret.hpp"

namespace qen::phrase::detail {

inline corvane::ByteView bytes_of(std::string_view s) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace qen::phrase::detail
