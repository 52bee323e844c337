/*
 * Splits a batch of engine events between the published channel and the call-signal handlers, and
 * keeps the current connection status. Routing first thins out repeated older-format missed calls,
 * then publishes what is left and hands the signals to coroutines on the executor. The connection
 * status and the table of recent older-format calls each have their own lock, and neither is held
 * while an event is published.
 */
#include "qen/engine/engine/event_routing.hpp"

#include <utility>

#include "corvane/async/runtime.hpp"
#include "corvane/clock.hpp"

namespace qen::engine {

namespace {

// The group a call signal belongs to; none for events the user interface gets.
std::optional<SignalGroup> signal_group(const EngineEvent& event) {
  const auto* call = std::get_if<CallEvent>(&event);
  if (call == nullptr || !call->payload.is_object()) return std::nullopt;
  auto source = call->payload.find("source");
  if (source == call->payload.end() || !source->is_string()) return std::nullopt;
  const auto& text = source->get_ref<const std::string&>();
  // Team and contact meetings share one group, so their signals stay in one sequence. A missing,
  // non-string or unknown source gives no group, and the event is then published like any other.
  if (text == "team" || text == "contacts") return SignalGroup::Meetings;
  if (text == "one_to_one") return SignalGroup::Calls;
  return std::nullopt;
}

}  // namespace

EngineEvents::EngineEvents(asio::any_io_executor executor, corvane::Notify& outbound_wakeup,
                           std::uint64_t created_steady_ms)
    : executor_(std::move(executor)), outbound_wakeup_(outbound_wakeup), created_steady_ms_(created_steady_ms) {}

std::uint64_t EngineEvents::uptime_ms() const {
  std::uint64_t now = corvane::steady_ms();
  // Clamped at zero because the subtraction is unsigned: created at 5,000 and read at 7,500 gives
  // 2,500, while a reading of 4,999 gives 0 instead of a huge number.
  return now > created_steady_ms_ ? now - created_steady_ms_ : 0;
}

void EngineEvents::publish(std::vector<EngineEvent> events) {
  for (auto& event : events) {
    if (event_tag(event) == kNoEventTag) return;
    (void)channel_.send(std::move(event));
  }
}

void EngineEvents::publish(EngineEvent event) {
  if (event_tag(event) == kNoEventTag) return;
  (void)channel_.send(std::move(event));
}

void EngineEvents::set_connection_state(ConnectionState state, std::optional<std::string> detail) {
  {
    // The status is stored before the event goes out, so a listener that reacts by asking for the
    // status finds the new one. The detail is copied here because the event below takes the
    // original.
    std::lock_guard lock(connection_lock_);
    connection_ = ConnectionStatus{state, detail};
  }
  publish(ConnectionEvent{state, std::move(detail)});
}

void EngineEvents::set_connected_detail(std::string_view text) {
  std::optional<std::string> detail;
  if (!text.empty()) detail.emplace(text);
  {
    std::lock_guard lock(connection_lock_);
    // A detail that arrives in another state is dropped, and an unchanged one sends no second
    // event. Empty text has become no detail by now, which clears an older one.
    if (connection_.state != ConnectionState::Connected || connection_.detail == detail) return;
  }
  set_connection_state(ConnectionState::Connected, std::move(detail));
}

ConnectionStatus EngineEvents::connection_status() const {
  std::lock_guard lock(connection_lock_);
  return connection_;
}

void EngineEvents::hold_back_repeated_older_format_calls(std::vector<EngineEvent>& events) {
  bool any = false;
  for (const auto& event : events) any = any || std::holds_alternative<MissedCallOlderFormatEvent>(event);
  if (!any) return;

  std::uint64_t now = uptime_ms();
  std::lock_guard lock(older_format_calls_lock_);
  // Entries leave the table once their quiet time is over, and a held-back call does not renew its
  // entry, so the quiet time runs from the last call that was let through.
  std::erase_if(older_format_calls_, [now](const auto& entry) {
    std::uint64_t age = now > entry.second ? now - entry.second : 0;
    return age >= kOlderFormatCallQuietMs;
  });
  std::erase_if(events, [&](const EngineEvent& event) {
    const auto* call = std::get_if<MissedCallOlderFormatEvent>(&event);
    if (call == nullptr) return false;
    if (older_format_calls_.contains(call->contact_id)) return true;
    // With the table full, a call from a contact not in it is held back too, which bounds both the
    // memory used and the number of notices.
    if (older_format_calls_.size() >= kOlderFormatCallsKept) return true;
    older_format_calls_.emplace(call->contact_id, now);
    return false;
  });
}

void EngineEvents::route(RoutedBatch batch, std::shared_ptr<SignalHandlers> handlers) {
  std::vector<EngineEvent> rest;
  std::vector<EngineEvent> meetings;
  std::vector<EngineEvent> calls;
  for (auto& event : batch.events) {
    auto group = signal_group(event);
    if (!group)
      rest.push_back(std::move(event));
    else if (*group == SignalGroup::Meetings)
      meetings.push_back(std::move(event));
    else
      calls.push_back(std::move(event));
  }

  hold_back_repeated_older_format_calls(rest);
  publish(std::move(rest));

  // One task per group keeps the order within the group, because the task awaits each handler
  // before the next event, while a slow meeting handler does not hold up calls. The tasks share
  // ownership of the handlers.
  if (!meetings.empty()) corvane::spawn(executor_, signal_dispatch_task(std::move(meetings), handlers, SignalGroup::Meetings));
  if (!calls.empty()) corvane::spawn(executor_, signal_dispatch_task(std::move(calls), handlers, SignalGroup::Calls));
  if (batch.outbound_queued) outbound_wakeup_.notify_one();
}

asio::awaitable<void> signal_dispatch_task(std::vector<EngineEvent> events, std::shared_ptr<SignalHandlers> handlers,
                                           SignalGroup group) {
  for (auto& event : events) {
    auto* call = std::get_if<CallEvent>(&event);
    if (call == nullptr) continue;
    if (group == SignalGroup::Meetings)
      co_await handlers->handle_meeting_frame(std::move(call->payload));
    else
      co_await handlers->handle_call_frame(std::move(call->payload));
  }
}

}  // namespace qen::engine
