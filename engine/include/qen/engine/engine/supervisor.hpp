// The connection supervisor: the one task that keeps the engine connected to
// Tor. It runs the connect machine within a time budget, puts each fresh
// client into the transport's slot (only when the connection settings did not
// change meanwhile), shows the connection state, wakes the outbound and poll
// loops, and starts over when the settings change or the mailbox reports
// trouble. After a failure it waits 5 s, doubling up to 60 s.
//
// Concurrency: run one `supervise_connection` per engine, as one task; it never
// ends by itself (cancel its task to stop it). Its progress reporter is a task
// of its own that never outlives its attempt and never reports after the
// attempt's outcome. The slot's lock is held only while the client is swapped;
// a replaced or unwanted client is cut off after the lock is released.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include "corvane/async/notify.hpp"
#include "corvane/errors.hpp"
#include "corvane/network/censorship.hpp"
#include "corvane/network/connect_machine.hpp"
#include "corvane/network/route_plan.hpp"
#include "qen/engine/engine/event_routing.hpp"
#include "qen/engine/mailbox/context.hpp"
#include "qen/engine/transport/tor_transport.hpp"

namespace qen::engine {

inline constexpr std::chrono::seconds kFirstBackoff{5};
inline constexpr std::chrono::seconds kLongestBackoff{60};
// How often the settings generation is looked at while connected.
inline constexpr std::chrono::seconds kSettingsCheckEvery{1};
inline constexpr std::chrono::milliseconds kProgressEvery{500};
// What each client's configuration lets a stream wait.
inline constexpr std::chrono::seconds kConnectTimeout{45};

// An attempt's budget for a plan estimated to take `estimate`: never below
// the 150 s that a slow but working bootstrap needs, plus 30 s to hand over.
[[nodiscard]] std::chrono::seconds attempt_budget(std::chrono::seconds estimate) noexcept;
[[nodiscard]] std::chrono::seconds attempt_budget(const corvane::network::ConnectSettings& settings);

using ConnectAttempt =
    std::function<asio::awaitable<std::expected<corvane::network::ConnectedClient, corvane::CryptoError>>()>;

// The connect machine on the transport's Tor folder.
[[nodiscard]] ConnectAttempt tor_connect_attempt(std::filesystem::path tor_folder,
                                                 corvane::network::ConnectEnvironment env);

// What the supervisor works on. The references must outlive the task.
struct SupervisorParts {
  TorTransport& transport;
  EngineEvents& events;
  corvane::Notify& outbound_wakeup;
  corvane::Notify& poll_wakeup;
  corvane::Notify& mailbox_trouble;
  // Raised by one for every client put into the slot.
  std::atomic<std::uint64_t>& client_generation;
  ConnectAttempt connect = {};
  // Runs after each new client went in, before the wake-ups: the mailbox's
  // circuit preparation and prekey publisher. May be empty.
  std::function<void()> after_connect = {};
  // The process-wide connection-settings generation unless replaced.
  std::function<std::uint64_t()> settings_generation = corvane::network::connect_settings_generation;
  // The connect machine's live status unless replaced.
  std::function<corvane::network::ConnectionStatus()> tor_status = [] {
    return corvane::network::connection_status();
  };
  // The wait after a failure; a steady-clock timer when empty.
  std::function<asio::awaitable<void>(std::chrono::seconds)> backoff_wait = {};
};

// What a new client means for the mailbox client: its prepared circuits and
// their schedule belonged to the old client and are forgotten, a shared
// warm-up starts when due, and the prekey publisher starts in the background.
[[nodiscard]] std::function<void()> mailbox_after_connect(std::shared_ptr<MailboxContext> mailbox);

asio::awaitable<void> supervise_connection(SupervisorParts parts);

}  // namespace qen::engine
