#include "corvane/phrase.hpp"

#include <openssl/sha.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "corvane/random.hpp"
#include "identity/nfkd.hpp"
#include "corvane/word_list.hpp"

namespace corvane {
namespace {

constexpr int kEntropyDraws = 4;
constexpr auto kDrawRetryDelay = std::chrono::milliseconds(100);
constexpr std::size_t kBitsPerWord = 11;
// 256 bits of entropy and 8 of checksum: 24 words of 11 bits.
constexpr std::size_t kEncodedBytes = kRecoveryEntropyBytes + 1;
static_assert(kEncodedBytes * 8 == kRecoveryWordCount * kBitsPerWord);

std::uint8_t checksum_of(std::span<const std::uint8_t, kRecoveryEntropyBytes> entropy) {
  SecretArray<SHA256_DIGEST_LENGTH> digest;
  SHA256(entropy.data(), entropy.size(), digest.data());
  return digest[0];
}

}  // namespace

RecoveryWords::RecoveryWords(std::initializer_list<std::string_view> words) {
  words_.reserve(words.size());
  for (std::string_view w : words) push_back(w);
}

RecoveryWords::RecoveryWords(RecoveryWords&& other) noexcept : words_(std::move(other.words_)) { other.wipe(); }

RecoveryWords& RecoveryWords::operator=(RecoveryWords&& other) noexcept {
  if (this != &other) {
    wipe();
    words_.swap(other.words_);
  }
  return *this;
}

RecoveryWords RecoveryWords::clone() const {
  RecoveryWords copy;
  copy.words_.reserve(words_.size());
  for (const SecretBytes& w : words_) copy.words_.push_back(w.clone());
  return copy;
}

void RecoveryWords::push_back(std::string_view word) { words_.emplace_back(as_byte_view(word)); }

std::string_view RecoveryWords::operator[](std::size_t i) const noexcept {
  const SecretBytes& w = words_[i];
  return {reinterpret_cast<const char*>(w.data()), w.size()};
}

void RecoveryWords::wipe() noexcept {
  // Destroying each word wipes its bytes; releasing the vector through its
  // allocator wipes the list's own storage.
  std::vector<SecretBytes, WipingAllocator<SecretBytes>>().swap(words_);
}

RecoveryWords encode_recovery_phrase(std::span<const std::uint8_t, kRecoveryEntropyBytes> entropy) {
  SecretArray<kEncodedBytes> bits;
  std::copy(entropy.begin(), entropy.end(), bits.data());
  bits[kRecoveryEntropyBytes] = checksum_of(entropy);

  const auto list = english_words();
  RecoveryWords words;
  std::uint32_t index = 0;
  for (std::size_t w = 0; w < kRecoveryWordCount; ++w) {
    index = 0;
    for (std::size_t b = w * kBitsPerWord; b < (w + 1) * kBitsPerWord; ++b) {
      index = (index << 1) | ((bits[b / 8] >> (7 - b % 8)) & 1u);
    }
    words.push_back(list[index]);
  }
  secure_wipe(&index, sizeof index);
  return words;
}

std::expected<SecretArray<kRecoveryEntropyBytes>, CryptoError> decode_recovery_phrase(const RecoveryWords& words) {
  const auto invalid = std::unexpected(CryptoError(CryptoError::Kind::InvalidMnemonic));
  if (words.size() != kRecoveryWordCount) return invalid;

  SecretBytes joined;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) joined.push_back(' ');
    joined.append(as_byte_view(words[i]));
  }
  auto normal = detail::nfkd_utf8(joined.view());
  joined.wipe();
  if (!normal) return invalid;

  // Split the normalised text on single spaces, as a typed phrase is read: a
  // word that decomposes to contain a space, or an empty word, leaves a count
  // other than 24 or an empty piece that is no list word.
  SecretArray<kEncodedBytes> bits;
  std::string_view text(reinterpret_cast<const char*>(normal->data()), normal->size());
  std::size_t bit = 0;
  std::size_t pieces = 0;
  std::size_t start = 0;
  bool ok = true;
  while (ok) {
    std::size_t end = text.find(' ', start);
    std::string_view piece = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    ++pieces;
    auto index = english_word_index(piece);
    if (!index || pieces > kRecoveryWordCount) {
      ok = false;
      break;
    }
    for (std::size_t b = kBitsPerWord; b-- > 0;) {
      if ((*index >> b) & 1u) bits[bit / 8] |= static_cast<std::uint8_t>(0x80u >> (bit % 8));
      ++bit;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  normal->wipe();
  if (!ok || pieces != kRecoveryWordCount) {
    bits.wipe();
    return invalid;
  }

  SecretArray<kRecoveryEntropyBytes> entropy(std::span<const std::uint8_t, kRecoveryEntropyBytes>(
      bits.data(), kRecoveryEntropyBytes));
  bool checksum_ok = checksum_of(entropy.view()) == bits[kRecoveryEntropyBytes];
  bits.wipe();
  if (!checksum_ok) return invalid;
  return entropy;
}

bool is_valid_recovery_phrase(RecoveryWords words) {
  bool valid = decode_recovery_phrase(words).has_value();
  wipe_word_list(words);
  return valid;
}

GeneratedPhrase generate_recovery_phrase() {
  SecretArray<kRecoveryEntropyBytes> entropy;
  bool drawn = false;
  for (int draw = 0; draw < kEntropyDraws && !drawn; ++draw) {
    if (draw > 0) std::this_thread::sleep_for(kDrawRetryDelay);
    drawn = os_random().fill(entropy.span()).has_value();
  }
  if (!drawn) {
    entropy.wipe();
    std::fputs("corvane-core: CRITICAL — entropy source unavailable\n", stderr);
    return {};
  }

  GeneratedPhrase phrase;
  phrase.words = encode_recovery_phrase(entropy.view());
  entropy.wipe();
  // Hand back what the words say, so the two can never disagree.
  auto decoded = decode_recovery_phrase(phrase.words);
  if (!decoded) return {};
  phrase.entropy = SecretBytes(decoded->view());
  return phrase;
}

std::expected<SecretArray<kMasterSeedBytes>, CryptoError> master_seed_from_phrase(RecoveryWords words,
                                                                                  SecretBytes passphrase) {
  if (!decode_recovery_phrase(words)) {
    wipe_word_list(words);
    passphrase.wipe();
    return std::unexpected(CryptoError(CryptoError::Kind::InvalidMnemonic));
  }
  SecretBytes seed = argon2id_seed(words, passphrase.view());
  wipe_word_list(words);
  passphrase.wipe();

  bool usable = seed.size() == kMasterSeedBytes;
  if (usable) {
    std::uint8_t any = 0;
    for (std::uint8_t b : seed) any |= b;
    usable = any != 0;
  }
  if (!usable) {
    seed.wipe();
    return std::unexpected(CryptoError::crypto("Seed derivation produced all-zero output — Argon2id may have failed"));
  }
  SecretArray<kMasterSeedBytes> out(std::span<const std::uint8_t, kMasterSeedBytes>(seed.data(), kMasterSeedBytes));
  seed.wipe();
  return out;
}

}  // namespace corvane
