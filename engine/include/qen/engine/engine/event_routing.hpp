// The engine's event side: the broadcast channel the shell's event bridge
// listens on, the connection state the `connection` event carries, and the
// routing of what a fetched batch produced, where call and meeting signals go
// to their handlers instead of the user interface and repeated older-format
// missed-call notices are held back.
//
// Producers publish only after their store transaction committed, so the order
// on the channel is the order of the commits.
//
// Concurrency: every member from any thread or task. "connection lock" and
// "older-format calls lock" are held only while their values are read or
// replaced, never across a send. Sending never fails: with no receiver the
// events are lost. The signal groups of one batch run in their own tasks,
// each strictly in arrival order; tasks of different batches may overlap.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/async/broadcast.hpp"
#include "corvane/async/notify.hpp"
#include "qen/engine/common/engine_event.hpp"

namespace qen::engine {

inline constexpr std::size_t kEventChannelCapacity = 1024;
// How long one contact's older-format missed call holds back the next one.
inline constexpr std::uint64_t kOlderFormatCallQuietMs = 600'000;
inline constexpr std::size_t kOlderFormatCallsKept = 1024;

// The call and meeting code the signals are handed to; it keeps its own
// reference to the engine. Each handler finishes before the next signal of
// its group is handed over; its failures are its own.
class SignalHandlers {
 public:
  virtual ~SignalHandlers() = default;
  virtual asio::awaitable<void> handle_meeting_frame(nlohmann::json payload) = 0;
  virtual asio::awaitable<void> handle_call_frame(nlohmann::json payload) = 0;
};

enum class SignalGroup : std::uint8_t { Meetings, Calls };

// What a fetched batch hands to the routing: its events in arrival order and
// whether it queued outgoing work.
struct RoutedBatch {
  std::vector<EngineEvent> events;
  bool outbound_queued = false;
};

struct ConnectionStatus {
  ConnectionState state = ConnectionState::Offline;
  std::optional<std::string> detail;
  bool operator==(const ConnectionStatus&) const = default;
};

class EngineEvents {
 public:
  // `created_steady_ms` is the steady time the engine was created at: the
  // older-format call map runs on engine uptime. `outbound_wakeup` must
  // outlive this.
  EngineEvents(asio::any_io_executor executor, corvane::Notify& outbound_wakeup, std::uint64_t created_steady_ms);

  corvane::Broadcast<EngineEvent>::Receiver subscribe() { return channel_.subscribe(); }

  // Sends in list order and stops at the first `NoEvent`.
  void publish(std::vector<EngineEvent> events);
  void publish(EngineEvent event);

  void set_connection_state(ConnectionState state, std::optional<std::string> detail);
  // While connected, replaces the detail (the empty text clears it) and
  // publishes the change; otherwise, or when nothing changes, does nothing.
  void set_connected_detail(std::string_view text);
  [[nodiscard]] ConnectionStatus connection_status() const;

  // Publishes the batch's events except its call and meeting signals, which
  // go to `handlers` in background tasks (meetings first), and raises the
  // outbound wake-up when the batch queued outgoing work. Does not wait for
  // the handlers.
  void route(RoutedBatch batch, std::shared_ptr<SignalHandlers> handlers);

 private:
  std::uint64_t uptime_ms() const;
  void hold_back_repeated_older_format_calls(std::vector<EngineEvent>& events);

  asio::any_io_executor executor_;
  corvane::Notify& outbound_wakeup_;
  std::uint64_t created_steady_ms_;
  corvane::Broadcast<EngineEvent> channel_{kEventChannelCapacity};

  mutable std::mutex connection_lock_;
  ConnectionStatus connection_;

  std::mutex older_format_calls_lock_;
  std::map<std::string, std::uint64_t> older_format_calls_;  // contact id -> uptime last let through
};

// Hands each `call` event of `events` to the group's handler in order, waiting
// for each; other events are dropped.
asio::awaitable<void> signal_dispatch_task(std::vector<EngineEvent> events, std::shared_ptr<SignalHandlers> handlers,
                                           SignalGroup group);

}  // namespace qen::engine
