// Trimming of Unicode white space at both ends, for the media texts.
// Pure; any thread.
#pragma once

#include <string_view>

#include "corvane/utf8.hpp"

namespace qen::engine::media {

inline std::string_view trim_white_space(std::string_view text) noexcept {
  std::size_t first = std::string_view::npos;
  std::size_t last = 0;
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const std::size_t n = corvane::next_code_point(text, i, cp);
    if (!corvane::is_white_space(cp)) {
      if (first == std::string_view::npos) first = i;
      last = i + n;
    }
    i += n;
  }
  return first == std::string_view::npos ? std::string_view{} : text.substr(first, last - first);
}

}  // namespace qen::engine::media
