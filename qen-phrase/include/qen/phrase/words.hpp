// The pairing phrase's view of the English word list: finding a typed word,
// exactly or by a unique prefix of four letters or more, and turning the nine
// bytes of the short authentication string into the six words both people
// compare.
// Pure; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace qen::phrase {

inline constexpr std::size_t kSasBytes = 9;
inline constexpr std::size_t kSasWordCount = 6;

using SasWords = std::array<std::string_view, kSasWordCount>;

// The list word at an index (only its low 11 bits count).
[[nodiscard]] std::string_view word_at(std::uint16_t index) noexcept;

// The index of a word as typed (already lower-cased): the list word itself,
// or else, for four or more letters a-z, the one list word that starts with it.
[[nodiscard]] std::optional<std::uint16_t> find_typed_word(std::string_view word) noexcept;

// Six 11-bit numbers read most significant bit first; the last six bits are unused.
[[nodiscard]] SasWords bytes_to_words(std::span<const std::uint8_t, kSasBytes> bytes) noexcept;

}  // namespace qen::phrase
