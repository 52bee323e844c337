// The English word list (2048 words), compiled in from english_words.txt. The
// recovery phrase and the pairing phrase both draw their words from it.
// Pure; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace corvane {

inline constexpr std::size_t kEnglishWordCount = 2048;

// The committed file's bytes exactly as built in (one word per line, LF, final LF).
std::string_view english_word_list_text() noexcept;
// The words in list order; the order is alphabetical, which the lookups rely on.
std::span<const std::string_view, kEnglishWordCount> english_words() noexcept;
// The 11-bit index of an exact (already normalised) word.
std::optional<std::uint16_t> english_word_index(std::string_view word) noexcept;

}  // namespace corvane
