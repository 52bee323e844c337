// Valid 24-word recovery phrases for tests, each from one repeated entropy
// byte, so that a test can name "the same words" and "other words".
// Pure; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "corvane/phrase.hpp"

namespace qen::test_support {

inline std::string fixed_phrase(std::uint8_t fill) {
  std::array<std::uint8_t, corvane::kRecoveryEntropyBytes> entropy{};
  entropy.fill(fill);
  corvane::RecoveryWords words = corvane::encode_recovery_phrase(entropy);
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) out += (i ? " " : "") + std::string(words[i]);
  return out;
}

}  // namespace qen::test_support
