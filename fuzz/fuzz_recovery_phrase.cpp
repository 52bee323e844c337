// The recovery phrase as the user types it, and the Unicode decomposition it
// goes through. The first byte picks the reader:
//   0  words typed: the text split at spaces. A phrase that decodes must encode
//      back to its own words in decomposed form; the check and the decoder agree.
//   1  a genuine phrase of the input's entropy with one word swapped for the
//      list word the input names: it decodes back exactly when unchanged, and
//      otherwise only to entropy that encodes to the changed words.
//   2  NFKD: defined exactly on well-formed UTF-8, well-formed itself, a fixed
//      point, and plain ASCII stays as it is.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/phrase.hpp"
#include "corvane/utf8.hpp"
#include "identity/nfkd.hpp"
#include "corvane/word_list.hpp"
#include "proto_inputs.hpp"

using namespace corvane;
using fuzzing::check;

namespace {

std::string_view text_of(ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }
ByteView bytes_of(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// The words as the decoder compares them: decomposed.
bool encodes_to(const SecretArray<kRecoveryEntropyBytes>& entropy, const RecoveryWords& words) {
  const RecoveryWords again = encode_recovery_phrase(entropy.view());
  if (again.size() != words.size()) return false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    auto decomposed = detail::nfkd_utf8(bytes_of(words[i]));
    if (!decomposed || text_of(decomposed->view()) != again[i]) return false;
  }
  return true;
}

void typed(std::string_view text) {
  RecoveryWords words;
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t space = text.find(' ', at);
    if (space == std::string_view::npos) space = text.size();
    words.push_back(text.substr(at, space - at));
    at = space + 1;
  }
  auto decoded = decode_recovery_phrase(words);
  check(is_valid_recovery_phrase(words.clone()) == decoded.has_value());
  if (!decoded) {
    check(decoded.error().kind() == CryptoError::Kind::InvalidMnemonic);
    return;
  }
  check(words.size() == kRecoveryWordCount);
  check(encodes_to(*decoded, words));
}

void swapped(ByteView input) {
  std::array<std::uint8_t, kRecoveryEntropyBytes> entropy{};
  std::copy_n(input.begin(), std::min(input.size(), entropy.size()), entropy.begin());
  input = input.subspan(std::min(input.size(), entropy.size()));
  const RecoveryWords genuine = encode_recovery_phrase(entropy);
  const std::size_t at = input.empty() ? 0 : input[0] % kRecoveryWordCount;
  const std::size_t word = input.size() < 3 ? 0 : ((std::size_t{input[1]} << 8) | input[2]) % kEnglishWordCount;

  RecoveryWords changed;
  for (std::size_t i = 0; i < genuine.size(); ++i)
    changed.push_back(i == at && input.size() >= 3 ? english_words()[word] : genuine[i]);
  const bool same = changed[at] == genuine[at];
  auto decoded = decode_recovery_phrase(changed);
  if (same) {
    check(decoded.has_value() && std::equal(entropy.begin(), entropy.end(), decoded->view().begin()));
  } else if (decoded) {
    check(!std::equal(entropy.begin(), entropy.end(), decoded->view().begin()));
    check(encodes_to(*decoded, changed));
  }
}

void decomposed(ByteView input) {
  const std::string_view text = text_of(input);
  auto once = detail::nfkd_utf8(input);
  check(once.has_value() == is_valid_utf8(text));
  if (!once) {
    check(!once.error().empty());
    return;
  }
  check(is_valid_utf8(text_of(once->view())));
  auto twice = detail::nfkd_utf8(once->view());
  check(twice.has_value() && std::ranges::equal(twice->view(), once->view()));
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    check(text_of(once->view()) == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const ByteView input(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: typed(text_of(input)); break;
    case 1: swapped(input); break;
    default: decomposed(input); break;
  }
  return 0;
}
