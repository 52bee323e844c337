// The one-to-one conversations as the web view lists and opens them: the
// rows of the conversation list, putting a contact's conversation into it,
// and the typing notice that keeps the route to the contact warm.
//
// Concurrency: each takes the store lock itself, briefly, and must not be
// called with it held. `chat_typing` takes the "warmth lock" only after the
// store lock is released; the two are never held together. None publishes an
// event or raises a wake-up.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "qen/engine/common/error.hpp"
#include "qen/engine/engine/conversation_rows.hpp"

namespace qen::engine {

struct Engine;

// An activity notice keeps the route warm this long, drawn anew for each new entry.
inline constexpr std::uint64_t kTypingSpanMinMs = 180'000;
inline constexpr std::uint64_t kTypingSpanMaxMs = 600'000;

// The listed conversations whose contact is shown, newest activity first;
// equal times keep their stored order.
[[nodiscard]] asio::awaitable<std::vector<ConversationView>> list_conversation_rows(Engine& engine);

// The id of the contact's conversation, which is listed from now on, also
// in a kept retired identity: reading its history is what it is kept for.
// NotFound "contact" without one; the store is saved either way.
[[nodiscard]] asio::awaitable<std::expected<std::string, EngineError>> open_conversation(Engine& engine,
                                                                                        std::string contact_id);

// Notes that the user is typing; starts at most one warm-up per activity span.
[[nodiscard]] asio::awaitable<void> chat_typing(std::shared_ptr<Engine> engine, std::string conversation_id);

}  // namespace qen::engine
