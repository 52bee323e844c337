// What a phrase and its time slot derive to on both PCs alike: the relay slot
// id (the only thing the relay learns), the CPace password and the exchange
// version. The phrase is stretched once with Argon2id (64 MiB, 3 passes, one
// lane) and the result expanded with HKDF-SHA256.
//
// Pure, but `derive_phrase_keys` blocks for the whole hash and holds 64 MiB
// meanwhile: callers hand it to the blocking pool, never to a thread that
// serves other asynchronous work.
#pragma once

#include <cstdint>
#include <expected>

#include "corvane/argon2id.hpp"
#include "corvane/secret.hpp"
#include "qen/phrase/phrase.hpp"

namespace qen::phrase {

inline constexpr std::uint8_t kVersionFourWords = 2;
inline constexpr std::uint8_t kVersionFiveWords = 3;

inline constexpr corvane::Argon2idCost kPhraseArgon2Cost{.memory_kib = 65536, .passes = 3, .lanes = 1};

// Wiped when dropped.
struct PhraseKeys {
  corvane::SecretArray<32> slot_id;
  corvane::SecretArray<32> password;
  std::uint8_t version = 0;  // 2 for four words, 3 for five
};

// The only failure is a refused reservation of the working memory (kind
// NoMemory). The phrase and every intermediate value are wiped on every path.
[[nodiscard]] std::expected<PhraseKeys, corvane::Argon2idError> derive_phrase_keys(Phrase phrase, std::uint64_t slot);

}  // namespace qen::phrase
