// Turning something to send in a one-to-one conversation into a stored
// outgoing message, and pushing again what did not go out: the held
// messages of a session, or one failed message. None of these touches the
// network; the outbound pass sends what they queue once woken.
//
// Every operation saves its working copy whatever the outcome, so session
// steps queued while checking (and an acceptance made by writing to a
// request) are kept even when the send is refused.
//
// Concurrency: each takes the store lock itself and must not be called with
// it held; several may run at once and meet at the lock. Events are
// published and `outbound_wakeup` raised with no lock held: the contact
// events of a send before its message event, the wake-up last.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/secret.hpp"
#include "qen/engine/common/error.hpp"
#include "qen/engine/message_view.hpp"
#include "qen/engine/records/message.hpp"
#include "qen/engine/records/state.hpp"

namespace qen::engine {

struct Engine;

inline constexpr std::string_view kWriteToBlockedRefusal = "You blocked this contact. Unblock them to write to them.";
inline constexpr std::string_view kNothingHeldNoun = "messages waiting to be sent again";
inline constexpr std::string_view kNoFailedMessageNoun = "failed message";

struct SendRequest {
  std::string conversation_id;
  corvane::Bytes payload;  // what is sealed for the contact
  std::string text;        // what this user's own history shows
  std::int32_t msg_type = 0;
  std::optional<StoredAttachment> attachment;
};

// Why nothing can be sent to this conversation at all (no such one-to-one
// conversation, a blocked contact); none when the send core may try. Lets a
// caller refuse before costly work such as an upload. Call under the store lock.
[[nodiscard]] std::optional<EngineError> conversation_send_refusal(const State& state,
                                                                   std::string_view conversation_id);

// The new message's view, in status "sending" (sealed now, or held for the session).
[[nodiscard]] asio::awaitable<std::expected<MessageView, EngineError>> send_conversation_message(Engine& engine,
                                                                                                 SendRequest request);

// A typed text, checked and sent exactly as received.
[[nodiscard]] asio::awaitable<std::expected<MessageView, EngineError>> send_text(Engine& engine,
                                                                                 std::string conversation_id,
                                                                                 std::string text);

// Marks the conversation's session so its next step seals and sends the held
// messages again; publishes the contact's view. NotFound when nothing is held
// or the conversation cannot send.
[[nodiscard]] asio::awaitable<std::expected<void, EngineError>> send_again(Engine& engine,
                                                                           std::string conversation_id);

// Seals one failed outgoing message again and puts it back to "sending".
// NotFound "failed message" when it cannot be.
[[nodiscard]] asio::awaitable<std::expected<void, EngineError>> retry_message(Engine& engine,
                                                                              std::string message_id);

}  // namespace qen::engine
