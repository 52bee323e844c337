#include "corvane/word_list.hpp"

#include <algorithm>
#include <array>

namespace corvane {
namespace {

constexpr std::string_view kText =
#include "identity/english_words.inc"
    ;

consteval std::size_t count_lines() {
  return static_cast<std::size_t>(std::count(kText.begin(), kText.end(), '\n'));
}
static_assert(!kText.empty() && kText.back() == '\n', "the word list must end with a line break");
static_assert(count_lines() == kEnglishWordCount, "the word list must have 2048 lines");

consteval std::array<std::string_view, kEnglishWordCount> split_lines() {
  std::array<std::string_view, kEnglishWordCount> out{};
  std::size_t start = 0;
  std::size_t n = 0;
  for (std::size_t i = 0; i < kText.size(); ++i) {
    if (kText[i] == '\n') {
      out[n++] = kText.substr(start, i - start);
      start = i + 1;
    }
  }
  return out;
}

constexpr std::array<std::string_view, kEnglishWordCount> kWords = split_lines();

// A stray carriage return or capital would make a typed word silently unknown,
// and an unsorted list would break the binary search: refuse to build instead.
consteval bool lower_case_and_sorted() {
  for (std::size_t i = 0; i < kWords.size(); ++i) {
    if (kWords[i].empty()) return false;
    for (char c : kWords[i]) {
      if (c < 'a' || c > 'z') return false;
    }
    if (i > 0 && !(kWords[i - 1] < kWords[i])) return false;
  }
  return true;
}
static_assert(lower_case_and_sorted(), "the word list must be lower-case a-z, sorted, without repeats");

}  // namespace

std::string_view english_word_list_text() noexcept { return kText; }

std::span<const std::string_view, kEnglishWordCount> english_words() noexcept { return kWords; }

std::optional<std::uint16_t> english_word_index(std::string_view word) noexcept {
  auto it = std::lower_bound(kWords.begin(), kWords.end(), word);
  if (it == kWords.end() || *it != word) return std::nullopt;
  return static_cast<std::uint16_t>(it - kWords.begin());
}

}  // namespace corvane
