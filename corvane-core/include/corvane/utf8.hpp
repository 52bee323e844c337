// The one check of well-formed UTF-8 that every text reader and writer uses,
// and the walk by code points that text cleaning shares.
// Pure; any thread.
#pragma once

#include <cstddef>
#include <string>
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

// The first `n` code points of `text` (all of it when shorter), counted as
// next_code_point counts them.
std::string_view first_code_points(std::string_view text, std::size_t n) noexcept;

// Appends the UTF-8 form of the scalar value `cp`.
void append_utf8(std::string& out, char32_t cp);

// A C0 or C1 control character, or DEL.
constexpr bool is_control_char(char32_t c) noexcept { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

}  // namespace corvane
