// What the engine tells the user interface: the `EngineEvent` kinds, their
// fields, and the texts of the small enumerations they carry. The event
// bridge of the shell turns each event into an object whose "type" is the
// kind's name (`event_type_text`) and whose keys are the field names below.
//
// The variant's index is the event's tag (0 to 12); `NoEvent` (tag 13) is
// what a routine that may or may not yield an event gives for none, and
// publishing stops at it.
//
// Plain owned values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "qen/engine/message_view.hpp"
#include "qen/engine/records/message.hpp"

namespace qen::engine {

enum class ConnectionState : std::uint8_t { Offline = 0, Connecting = 1, Connected = 2 };

struct ConnectionEvent {
  ConnectionState state = ConnectionState::Offline;
  std::optional<std::string> detail;
  bool operator==(const ConnectionEvent&) const = default;
};
struct LongPollEvent {
  bool active = false;
  bool operator==(const LongPollEvent&) const = default;
};
struct MessageEvent {
  MessageView message;
  bool operator==(const MessageEvent&) const = default;
};
struct MessageStatusEvent {
  std::string message_id;
  std::string conversation_id;
  MessageStatus status = MessageStatus::Sending;
  bool operator==(const MessageStatusEvent&) const = default;
};
struct MessageChangedEvent {
  MessageView message;
  bool operator==(const MessageChangedEvent&) const = default;
};
// The contact and team views are written by their own code; the event
// carries the object they built.
struct ContactEvent {
  nlohmann::json contact;
  bool operator==(const ContactEvent&) const = default;
};
struct TeamEvent {
  nlohmann::json team;
  bool operator==(const TeamEvent&) const = default;
};
struct PresenceEvent {
  std::string key;
  std::string status;
  std::uint64_t since_ms = 0;
  bool operator==(const PresenceEvent&) const = default;
};
struct MissedCallEvent {
  std::string contact_id;
  std::string name;
  bool operator==(const MissedCallEvent&) const = default;
};
struct MissedCallOlderFormatEvent {
  std::string contact_id;
  std::string name;
  std::string text;
  bool operator==(const MissedCallOlderFormatEvent&) const = default;
};
struct NoticeEvent {
  std::string text;
  bool operator==(const NoticeEvent&) const = default;
};
struct CallEvent {
  nlohmann::json payload;
  bool operator==(const CallEvent&) const = default;
};
struct PhraseEvent {
  std::string run_id;
  std::string stage;
  std::vector<std::string> words;
  std::string peer_id;
  std::string peer_name;
  std::string failure;
  bool operator==(const PhraseEvent&) const = default;
};
struct NoEvent {
  bool operator==(const NoEvent&) const = default;
};

// Alternatives in tag order: the index is the tag.
using EngineEvent =
    std::variant<ConnectionEvent, LongPollEvent, MessageEvent, MessageStatusEvent, MessageChangedEvent, ContactEvent,
                 TeamEvent, PresenceEvent, MissedCallEvent, MissedCallOlderFormatEvent, NoticeEvent, CallEvent,
                 PhraseEvent, NoEvent>;

inline constexpr std::uint8_t kNoEventTag = 13;

[[nodiscard]] inline std::uint8_t event_tag(const EngineEvent& event) noexcept {
  return static_cast<std::uint8_t>(event.index());
}

// The kind's name, such as "message_status"; empty for tag 13.
[[nodiscard]] std::string_view event_type_text(std::uint8_t tag) noexcept;
// "offline", "connecting", "connected".
[[nodiscard]] std::string_view connection_state_text(ConnectionState state) noexcept;
// "sending", "sent", "delivered", "failed", "received".
[[nodiscard]] std::string_view message_status_text(MessageStatus status) noexcept;

// The object the web view gets for an event: "type" and the event's fields.
// The message views inside `message` and `message_changed` are the shell's to
// write, so `message_json` writes them; none is written for tag 13.
using MessageViewWriter = nlohmann::json (*)(const MessageView&);
[[nodiscard]] std::optional<nlohmann::json> event_ui_json(const EngineEvent& event, MessageViewWriter message_json);

}  // namespace qen::engine
