/*
 * Connects the English word list with numbers: an index to its word, a typed word or clear prefix
 * to its index, and a byte string to comparison words.
 */
#include "qen/phrase/words.hpp"

#include <algorithm>

#include "corvane/word_list.hpp"

namespace qen::phrase {
namespace {

// Shorter typed words are too easily a prefix of a word the user did not mean.
constexpr std::size_t kMinPrefixLength = 4;
constexpr unsigned kBitsPerWord = 11;

bool all_ascii_lower(std::string_view word) noexcept {
  return std::all_of(word.begin(), word.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

}  // namespace

std::string_view word_at(std::uint16_t index) noexcept {
  // The mask keeps any index inside the list, which works only while the word count is a power of
  // two.
  return corvane::english_words()[index & (corvane::kEnglishWordCount - 1)];
}

std::optional<std::uint16_t> find_typed_word(std::string_view word) noexcept {
  // An exact match goes first, so a listed word that also begins longer words is still found.
  if (auto exact = corvane::english_word_index(word)) return exact;
  if (word.size() < kMinPrefixLength || !all_ascii_lower(word)) return std::nullopt;
  const auto list = corvane::english_words();
  // Relies on the list being sorted: all words with this prefix then follow each other from here.
  // A second match makes the prefix ambiguous, and nothing is returned.
  const auto first = std::lower_bound(list.begin(), list.end(), word);
  std::optional<std::uint16_t> found;
  for (auto it = first; it != list.end() && it->size() >= word.size() && it->starts_with(word); ++it) {
    if (found) return std::nullopt;
    found = static_cast<std::uint16_t>(it - list.begin());
  }
  return found;
}

SasWords bytes_to_words(std::span<const std::uint8_t, kSasBytes> bytes) noexcept {
  SasWords words;
  for (std::size_t j = 0; j < kSasWordCount; ++j) {
    std::uint16_t index = 0;
    for (unsigned b = 0; b < kBitsPerWord; ++b) {
      const std::size_t bit = j * kBitsPerWord + b;
      // Bits are read from the highest of each byte down. Word 1 starts at bit 11, which is byte 1
      // shifted right by 4.
      const unsigned value = (bytes[bit / 8] >> (7 - bit % 8)) & 1U;
      index = static_cast<std::uint16_t>((index << 1) | value);
    }
    words[j] = word_at(index);
  }
  return words;
}

}  // namespace qen::phrase
