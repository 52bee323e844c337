// What a user does with this identity and one contact beside the chat: this
// identity's own contact code to hand out, the safety number two people
// compare (or the note that it waits for the contact's post-quantum key), and
// the record that the note on changed verification words was seen.
//
// Concurrency: each takes the store lock itself and must not be called with
// it held. `make_own_contact_code` never holds the lock while it waits for
// the prekey publisher, which takes the lock itself.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include "qen/engine/common/error.hpp"

namespace qen::engine {

struct Engine;

// How long a first contact code waits for this identity's first stored
// bundle, whose bits the code's statement then carries.
inline constexpr std::chrono::seconds kFirstBundleWait{15};

// The code with `pk`, `id`, then `s` and `p` when the proofs hold them.
[[nodiscard]] asio::awaitable<std::expected<std::string, EngineError>> make_own_contact_code(
    std::shared_ptr<Engine> engine);

// The number text, or "Waiting for {name}'s post-quantum key" after marking
// the key as wanted (the first time it was found missing is kept) and
// waking the poll loop. NotFound "contact".
[[nodiscard]] asio::awaitable<std::expected<std::string, EngineError>> safety_number(Engine& engine,
                                                                                     std::string contact_id);

// An unknown contact changes nothing and is no error.
[[nodiscard]] asio::awaitable<std::expected<void, EngineError>> words_note_seen(Engine& engine,
                                                                                std::string contact_id);

}  // namespace qen::engine
