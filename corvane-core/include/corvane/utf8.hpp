// The one check of well-formed UTF-8 that every text reader and writer uses,
// and the walk by code points that text cleaning shares.
// Pure; any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace corvane {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text) noexcept;

// The length of the UTF-8 sequence at `text[i]` and the code point it
// encodes; a malformed byte counts as one byte standing for U+FFFD.
std::size_t next_code_point(std::string_view text, std::size_t i, char32_t& cp) noexcept;

// Unicode White_Space.
bool is_white_space(char32_t c) noexcept;

// The text without White_Space at either end.
std::string_view trim_white_space(std::string_view text) noexcept;

}  // namespace corvane
