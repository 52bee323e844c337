// The engine events that the session code collects while it works: each names
// what changed, and the engine's event routing turns it into the event the
// user interface gets (building the contact and message views there).
//
// Plain owned values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "qen/engine/records/message.hpp"

namespace qen::engine {

// The numbers are the tags of the engine's event kinds.
enum class EventKind : std::uint8_t {
  Message = 2,
  MessageStatus = 3,
  MessageChanged = 4,
  Contact = 5,
  Team = 6,
  Presence = 7,
  MissedCallOlderFormat = 9,
  Notice = 10,
  Call = 11,
};

struct IntakeEvent {
  EventKind kind = EventKind::Notice;
  std::string contact_id;
  std::string conversation_id;
  std::string message_id;
  MessageStatus status = MessageStatus::Sending;
  std::string text;     // a notice, or the missed call's text
  std::string name;     // the display name a missed call names
  std::string payload;  // the JSON object of a call event
  std::optional<StoredMessage> message;  // the row behind a message or message_changed event
  std::string team_id;                   // the team whose view a team event carries
  std::string key;                       // the member a presence event is about, by signing-key hex
  std::uint64_t since_ms = 0;

  static IntakeEvent contact(std::string id) {
    IntakeEvent e;
    e.kind = EventKind::Contact;
    e.contact_id = std::move(id);
    return e;
  }
  static IntakeEvent notice(std::string text) {
    IntakeEvent e;
    e.kind = EventKind::Notice;
    e.text = std::move(text);
    return e;
  }
};

}  // namespace qen::engine
