// The event bridge: the one task that carries the engine's events to the web
// view. For each event, in publication order, it asks for the user's
// attention when something arrived that wants an answer and the window is
// not focused, runs the notification step, and pushes "qen://event" with the
// event as compact JSON, `type` first and every key present. When it fell
// behind the channel, or an event cannot be written, it pushes "qen://resync"
// so the interface reloads what it shows.
//
// Concurrency: one bridge task per engine, on the task scheduler; the writers
// are pure and safe from any thread.
#pragma once

#include <asio/awaitable.hpp>

#include <expected>
#include <string>
#include <string_view>

#include "corvane/async/broadcast.hpp"
#include "qen/desktop/notifier.hpp"
#include "qen/desktop/shell.hpp"
#include "qen/engine/common/engine_event.hpp"

namespace qen::desktop {

inline constexpr std::string_view kEventName = "qen://event";
inline constexpr std::string_view kResyncName = "qen://resync";

// The view's JSON in its fixed key order, or the writer's failure.
[[nodiscard]] std::expected<std::string, std::string> write_message_view(const engine::MessageView& view);
// The "qen://event" payload of one event.
[[nodiscard]] std::expected<std::string, std::string> write_event(const engine::EngineEvent& event);

// Attention, notification and push for one event.
void forward_event(Shell& shell, Notifier* notifier, const engine::EngineEvent& event);

// Until the channel closes.
asio::awaitable<void> run_event_bridge(Shell& shell, Notifier* notifier,
                                       corvane::Broadcast<engine::EngineEvent>::Receiver receiver);

}  // namespace qen::desktop
