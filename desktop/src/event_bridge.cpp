/*
 * Carries engine events to the interface as JSON. run_event_bridge takes them from the broadcast
 * one at a time, and forward_event asks for attention, notifies, then writes and emits the event.
 * When events were missed or one cannot be written, a resync event goes out in its place. Objects
 * are built as ordered_json, so keys keep the order in which they are assigned. Single messages
 * and message events share message_object and so have the same shape.
 */
#include "qen/desktop/event_bridge.hpp"

#include <nlohmann/json.hpp>

#include <stdexcept>

#include "corvane/json/record.hpp"
#include "qen/engine/contacts/contact_view.hpp"
#include "qen/engine/teams/team_view.hpp"

namespace qen::desktop {
namespace {

using Ordered = nlohmann::ordered_json;

Ordered message_object(const engine::MessageView& m) {
  Ordered o = Ordered::object();
  o["id"] = m.id;
  o["conversation_id"] = m.conversation_id;
  o["outgoing"] = m.outgoing;
  o["timestamp_ms"] = m.timestamp_ms;
  o["status"] = std::string(engine::message_status_text(m.status));
  o["kind"] = m.kind;
  o["text"] = m.text;
  o["author_key"] = m.author_key;
  o["author_name"] = m.author_name;
  // A missing author id is written as an empty string, unlike a missing attachment, which is null.
  // Both keys are present either way.
  o["author_id"] = m.author_id.value_or("");
  o["thread"] = m.thread;
  o["late"] = m.late;
  o["failed_copies"] = m.failed_copies;
  if (m.attachment) {
    const auto& a = *m.attachment;
    Ordered att = Ordered::object();
    att["mime"] = a.mime;
    att["name"] = a.name;
    att["size"] = a.size;
    att["available"] = a.available;
    att["preview"] = a.preview;
    att["remote"] = a.remote;
    att["locked"] = a.locked;
    o["attachment"] = std::move(att);
  } else {
    o["attachment"] = nullptr;
  }
  o["from_request"] = m.from_request;
  o["sent_earlier"] = m.sent_earlier;
  o["older_format"] = m.older_format;
  return o;
}

// The engine hands contact and team views over as parsed objects, whose keys
// have lost their order; read back into the view, they are written in it.
template <class View>
Ordered in_view_order(const nlohmann::json& given) {
  // The round trip goes from parsed object to text, to the typed view, and back to text in the
  // view's own order. Both throws are caught in dump, so a bad view becomes a write error.
  auto view = corvane::json::read<View>(given.dump());
  if (!view) throw std::runtime_error("the view does not read back");
  auto text = corvane::json::write(*view);
  if (!text) throw std::runtime_error("the view cannot be written");
  auto bytes = text->view();
  // Parsing into Ordered keeps the key order of the text; a plain json object would sort the keys
  // again.
  return Ordered::parse(bytes.begin(), bytes.end());
}

// Joins the lambdas' call operators into one object so that std::visit can choose by event type.
// An event type with no matching lambda fails to compile, so a new one cannot be forgotten here.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
// clang 16 does not deduce an aggregate's arguments from its bases without the guide.
template <class... F>
Overload(F...) -> Overload<F...>;

// Each object begins with "type", and the fields after it depend on the event. NoEvent adds
// nothing; write_event turns it away before it gets here.
Ordered event_object(const engine::EngineEvent& event) {
  Ordered o = Ordered::object();
  o["type"] = std::string(engine::event_type_text(engine::event_tag(event)));
  std::visit(Overload{
                 [&](const engine::ConnectionEvent& e) {
                   o["state"] = std::string(engine::connection_state_text(e.state));
                   o["detail"] = e.detail ? Ordered(*e.detail) : Ordered(nullptr);
                 },
                 [&](const engine::LongPollEvent& e) { o["active"] = e.active; },
                 [&](const engine::MessageEvent& e) { o["message"] = message_object(e.message); },
                 [&](const engine::MessageStatusEvent& e) {
                   o["message_id"] = e.message_id;
                   o["conversation_id"] = e.conversation_id;
                   o["status"] = std::string(engine::message_status_text(e.status));
                 },
                 [&](const engine::MessageChangedEvent& e) { o["message"] = message_object(e.message); },
                 [&](const engine::ContactEvent& e) { o["contact"] = in_view_order<engine::ContactView>(e.contact); },
                 [&](const engine::TeamEvent& e) { o["team"] = in_view_order<engine::TeamView>(e.team); },
                 [&](const engine::PresenceEvent& e) {
                   o["key"] = e.key;
                   o["status"] = e.status;
                   o["since_ms"] = e.since_ms;
                 },
                 [&](const engine::MissedCallEvent& e) {
                   o["contact_id"] = e.contact_id;
                   o["name"] = e.name;
                 },
                 [&](const engine::MissedCallOlderFormatEvent& e) {
                   o["contact_id"] = e.contact_id;
                   o["name"] = e.name;
                   o["text"] = e.text;
                 },
                 [&](const engine::NoticeEvent& e) { o["text"] = e.text; },
                 [&](const engine::CallEvent& e) { o["payload"] = Ordered(e.payload); },
                 [&](const engine::PhraseEvent& e) {
                   o["run_id"] = e.run_id;
                   o["stage"] = e.stage;
                   o["words"] = e.words;
                   o["peer_id"] = e.peer_id;
                   o["peer_name"] = e.peer_name;
                   o["failure"] = e.failure;
                 },
                 [](const engine::NoEvent&) {},
             },
             event);
  return o;
}

// Texts that are not valid UTF-8 cannot be written as JSON: that is the
// writer's failure, not a reason to end the bridge.
template <class Make>
std::expected<std::string, std::string> dump(Make make) {
  // make runs inside the try as well, so exceptions from building the object are caught along with
  // those from writing it.
  try {
    return make().dump();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// Incoming messages and both kinds of missed call ask for attention without being critical. A call
// event does so only when its kind is "call_incoming", and is then critical; a call event of
// another kind gives false for both.
bool wants_attention(const engine::EngineEvent& event, bool& critical) {
  critical = false;
  if (const auto* m = std::get_if<engine::MessageEvent>(&event)) return !m->message.outgoing;
  if (std::holds_alternative<engine::MissedCallEvent>(event)) return true;
  if (std::holds_alternative<engine::MissedCallOlderFormatEvent>(event)) return true;
  if (const auto* call = std::get_if<engine::CallEvent>(&event)) {
    const auto& p = call->payload;
    if (!p.is_object()) return false;
    auto kind = p.find("kind");
    // The order of the tests matters: the iterator must not be read at the end, and get would
    // throw on a kind that is not a string.
    critical = kind != p.end() && kind->is_string() && kind->get<std::string>() == "call_incoming";
    return critical;
  }
  return false;
}

}  // namespace

std::expected<std::string, std::string> write_message_view(const engine::MessageView& view) {
  return dump([&] { return message_object(view); });
}

std::expected<std::string, std::string> write_event(const engine::EngineEvent& event) {
  // Gives callers an error for the placeholder event, which has no form the interface could use.
  if (engine::event_tag(event) == engine::kNoEventTag) return std::unexpected(std::string("no event"));
  return dump([&] { return event_object(event); });
}

void forward_event(Shell& shell, Notifier* notifier, const engine::EngineEvent& event) {
  bool critical = false;
  if (wants_attention(event, critical)) {
    // Attention is asked for only when a main window exists and is known to be out of focus.
    if (auto window = shell.main_window(); window && window->focused == false) shell.request_attention(critical);
  }
  notify_for_event(shell, notifier, event);
  // Without this return, the error write_event gives for a placeholder event would look like a
  // failed write and set off a needless resync.
  if (engine::event_tag(event) == engine::kNoEventTag) return;
  auto written = write_event(event);
  if (written) {
    shell.emit_event(kEventName, *written);
  } else {
    // The interface would otherwise miss this change until its next reload.
    shell.emit_event(kResyncName, "null");
  }
}

// The receiver is held by value in the coroutine's frame, but shell and notifier are not owned, so
// both must outlive the bridge.
asio::awaitable<void> run_event_bridge(Shell& shell, Notifier* notifier,
                                       corvane::Broadcast<engine::EngineEvent>::Receiver receiver) {
  for (;;) {
    auto next = co_await receiver.recv();
    if (!next) {
      // Lagging means the receiver fell behind and events were lost. They cannot be fetched again,
      // so the interface is told to resync and the loop goes on; any other receive error ends the
      // bridge.
      if (next.error().kind == corvane::RecvError::Kind::lagged) {
        shell.emit_event(kResyncName, "null");
        continue;
      }
      co_return;
    }
    forward_event(shell, notifier, *next);
  }
}

}  // namespace qen::desktop
