/*
 * Turns an engine event into the JSON object that the UI reads. The event's tag picks the "type"
 * text from a table, then a visitor adds the fields belonging to that kind of event. Enum values
 * are written as fixed words, and messages are rendered by a writer the caller passes in, so their
 * layout is decided elsewhere. An event that stands for nothing gives no object at all.
 */
#include "qen/engine/common/engine_event.hpp"

#include <array>

namespace qen::engine {

namespace {

// A text's position is its tag, so tag 0 reads "connection" and tag 3 "message_status". Keep the
// order in step with the tags: a swap still compiles and labels events wrongly. Too many texts for
// kNoEventTag fail to compile, while too few leave empty ones at the end.
constexpr std::array<std::string_view, kNoEventTag> kTypeTexts = {
    "connection", "long_poll", "message",  "message_status",           "message_changed",
    "contact",    "team",      "presence", "missed_call",              "missed_call_older_format",
    "notice",     "call",      "phrase"};

// Merges several lambdas into one callable. The using line brings all their call operators into
// one overload set, so std::visit can choose by the type of the event.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
// clang 16 does not deduce an aggregate's arguments from its bases without the guide.
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace

std::string_view event_type_text(std::uint8_t tag) noexcept {
  // The bound check makes kNoEventTag and anything above it an empty text instead of a read past
  // the table.
  return tag < kTypeTexts.size() ? kTypeTexts[tag] : std::string_view{};
}

std::string_view connection_state_text(ConnectionState state) noexcept {
  switch (state) {
    case ConnectionState::Offline: return "offline";
    case ConnectionState::Connecting: return "connecting";
    case ConnectionState::Connected: return "connected";
  }
  // Reached only if the value is none of the enumerators. Leaving out a default case lets a
  // compiler warn when a new state has no text.
  return "offline";
}

std::string_view message_status_text(MessageStatus status) noexcept {
  switch (status) {
    case MessageStatus::Sending: return "sending";
    case MessageStatus::Sent: return "sent";
    case MessageStatus::Delivered: return "delivered";
    case MessageStatus::Failed: return "failed";
    case MessageStatus::Received: return "received";
  }
  return "sending";
}

// message_json is called during the visit and not kept, so it needs to live only as long as this
// call.
std::optional<nlohmann::json> event_ui_json(const EngineEvent& event, MessageViewWriter message_json) {
  // Must come before the type lookup, since this tag lies just past the table and would give an
  // object with an empty type.
  if (event_tag(event) == kNoEventTag) return std::nullopt;
  nlohmann::json out = nlohmann::json::object();
  out["type"] = std::string(event_type_text(event_tag(event)));
  // std::visit needs a handler for each alternative, which is why NoEvent has an empty one despite
  // the early return. A new event kind needs a lambda here and a text in kTypeTexts.
  std::visit(Overload{
                 [&](const ConnectionEvent& e) {
                   out["state"] = std::string(connection_state_text(e.state));
                   // The key is present even without a detail, as an explicit null, so a reader
                   // need not tell a missing key from an empty one.
                   out["detail"] = e.detail ? nlohmann::json(*e.detail) : nlohmann::json(nullptr);
                 },
                 [&](const LongPollEvent& e) { out["active"] = e.active; },
                 [&](const MessageEvent& e) { out["message"] = message_json(e.message); },
                 [&](const MessageStatusEvent& e) {
                   out["message_id"] = e.message_id;
                   out["conversation_id"] = e.conversation_id;
                   out["status"] = std::string(message_status_text(e.status));
                 },
                 [&](const MessageChangedEvent& e) { out["message"] = message_json(e.message); },
                 [&](const ContactEvent& e) { out["contact"] = e.contact; },
                 [&](const TeamEvent& e) { out["team"] = e.team; },
                 [&](const PresenceEvent& e) {
                   out["key"] = e.key;
                   out["status"] = e.status;
                   out["since_ms"] = e.since_ms;
                 },
                 [&](const MissedCallEvent& e) {
                   out["contact_id"] = e.contact_id;
                   out["name"] = e.name;
                 },
                 [&](const MissedCallOlderFormatEvent& e) {
                   out["contact_id"] = e.contact_id;
                   out["name"] = e.name;
                   out["text"] = e.text;
                 },
                 [&](const NoticeEvent& e) { out["text"] = e.text; },
                 [&](const CallEvent& e) { out["payload"] = e.payload; },
                 [&](const PhraseEvent& e) {
                   out["run_id"] = e.run_id;
                   out["stage"] = e.stage;
                   out["words"] = e.words;
                   out["peer_id"] = e.peer_id;
                   out["peer_name"] = e.peer_name;
                   out["failure"] = e.failure;
                 },
                 [](const NoEvent&) {},
             },
             event);
  return out;
}

}  // namespace qen::engine
