// How a profile gets its identity: the 24 words of a new recovery phrase, the
// reading of words as the user typed them, the keys those words give, and
// the one store step that makes the keys this profile's identity.
//
// Concurrency: `split_phrase_words` and `new_recovery_phrase` are pure; any
// thread. `identity_from_words` is slow (a memory-hard derivation) and runs
// on the blocking pool only. `create_identity` takes the store lock itself,
// only after the derivation, and must not be called with it held.
#pragma once

#include <asio/awaitable.hpp>
#include <expected>
#include <string>
#include <string_view>

#include "corvane/identity.hpp"
#include "corvane/phrase.hpp"
#include "qen/engine/common/error.hpp"

namespace qen::engine {

struct Engine;

// Every character that is not an ASCII letter separates words; each word in
// ASCII lower case, in the order typed.
[[nodiscard]] corvane::RecoveryWords split_phrase_words(std::string_view text);

// The keys of a valid 24-word phrase: InvalidPhrase for any other words,
// Derivation with the crypto error's text when the stretch fails.
[[nodiscard]] std::expected<corvane::Identity, IdentityError> identity_from_words(corvane::RecoveryWords words);

// 24 fresh words; Derivation "no entropy available" when the system gave none.
[[nodiscard]] std::expected<corvane::RecoveryWords, EngineError> new_recovery_phrase();

// Derives the keys of `phrase` off the scheduler and stores them with the
// cleaned profile name; answers the new display id. HasIdentity when the
// profile holds one (checked again under the lock, since the derivation ran
// without it). Raises `poll_wakeup` only after the save. Nothing is written
// on any failure.
[[nodiscard]] asio::awaitable<std::expected<std::string, EngineError>> create_identity(Engine& engine,
                                                                                      std::string phrase,
                                                                                      std::string name,
                                                                                      bool restored);

}  // namespace qen::engine
