// The `Engine`: the one shared record through which every command and every
// background task reaches the store, the network, the mailbox client and the
// event channel. `open_engine` runs the one-time start-up maintenance over
// the opened store and builds it; no network traffic happens while opening,
// and the engine lives until the process ends.
//
// Concurrency: share it by `std::shared_ptr`. The store is reached only
// through its asynchronous mutex, which a batched write holds from its first
// read to its commit; `cycle_lock` is held by the engine loop for a whole
// cycle. The named mutexes guard in-memory values only and are never held
// across a wait. Counters and flags are atomics.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "corvane/async/mutex.hpp"
#include "corvane/async/semaphore.hpp"
#include "qen/engine/calls/registry.hpp"
#include "qen/engine/engine/attachments/file_host.hpp"
#include "qen/engine/engine/calls/relay.hpp"
#include "qen/engine/engine/event_routing.hpp"
#include "qen/engine/engine/warmth.hpp"
#include "qen/engine/mailbox/context.hpp"
#include "qen/engine/mailbox/guarded.hpp"
#include "qen/engine/meetings/registry.hpp"
#include "qen/engine/store/store.hpp"
#include "qen/engine/transport/transport.hpp"

namespace qen::engine {

class SessionServices;

// The code of other parts that the engine calls into, given by the setup
// step. The session code seals, opens and steps sessions; the signal
// handlers take meeting signals (call signals go to the engine's own call
// code); the contact view is what a `contact` event carries; the file host
// is where attachments go (the pinning service at the release settings'
// addresses when none is given).
struct EngineNeighbours {
  std::shared_ptr<SessionServices> sessions;
  std::shared_ptr<SignalHandlers> signals;
  std::function<nlohmann::json(const State&, const StoredContact&)> contact_view;
  std::shared_ptr<FileHost> file_host;
};

// Where meetings point their guests and media: the web host of group links
// and the media server's host. The release's settings unless a test or the
// shell sets others before the first meeting starts.
struct MeetingHosts {
  std::string group_link_host;
  std::string media_host;
};

// All ten capability bits this version announces.
inline constexpr std::uint32_t kAnnouncedCaps = 1023;
inline constexpr std::size_t kDownloadSlots = 2;

struct Engine {
  Engine(Store opened, std::shared_ptr<Transport> transport, bool server_configured, asio::any_io_executor executor,
         EngineNeighbours neighbours = {});

  // Base of the engine uptime.
  const std::uint64_t started_steady_ms;
  const std::shared_ptr<Transport> transport;
  // The mailbox client's record; it also holds the wake-up signals, the poll
  // state, the "long poll lock", the "bundle gate lock" and the count of new
  // Tor clients that the rest of the engine shares.
  const std::shared_ptr<MailboxContext> mailbox;
  EngineEvents events;
  // Attachment uploads and downloads.
  const std::shared_ptr<FileHost> file_host;

  AsyncGuarded<Store> store;
  corvane::AsyncMutex cycle_lock{"cycle lock"};
  // The relay fetch gate: one relay-pass fetch at a time, taken before "relay lock".
  corvane::AsyncMutex relay_fetch_lock{"relay fetch lock"};
  corvane::AsyncSemaphore download_slots{kDownloadSlots};

  Guarded<Warmth> warmth;  // the "warmth lock"
  // Message ids whose attachment is being fetched.
  Guarded<std::set<std::string>> download_state;  // the "downloads lock"
  // Conversation id -> engine uptime of its last session step.
  Guarded<std::map<std::string, std::uint64_t>> stepped_sessions;  // the "v3 lock"
  // When the last retirement report to the server started.
  Guarded<std::optional<std::uint64_t>> retire_report;  // the "retire lock"
  calls::CallsLock calls;                                // the "calls lock"
  calls::RelayLock relay;                                // the "relay lock"
  MeetingRegistry meetings;                              // the "meetings lock"
  MeetingHosts meeting_hosts;
  // Where TURN_PASS requests go: the mailbox client's signed requests.
  const std::shared_ptr<calls::RelayRequests> relay_requests;

  const EngineNeighbours neighbours;
  // What the signal routing hands call and meeting signals to; set once by
  // `open_engine`, before any task runs.
  std::shared_ptr<SignalHandlers> signal_handlers;

  const std::uint32_t announced_caps = kAnnouncedCaps;
  const bool server_configured;
  const bool tickle_enabled;
  std::atomic<bool> first_poll_done{false};

  corvane::Notify& outbound_wakeup() noexcept { return mailbox->outbound_wakeup; }
  corvane::Notify& poll_wakeup() noexcept { return mailbox->poll_wakeup; }
  corvane::Notify& mailbox_trouble() noexcept { return mailbox->mailbox_trouble; }
  std::atomic<std::uint64_t>& client_generation() noexcept { return mailbox->connection_generation; }
  // The prekey publication's and the bundle probes' schedule.
  AsyncGuarded<PrekeyPublishState>& v4_gate() noexcept { return mailbox->publish; }
  std::uint64_t uptime_ms() const noexcept;
};

// The start-up maintenance over an opened store that nothing else uses yet:
// this identity's proofs are built (they are never stored), the meeting
// status left from the last run is cleared, contact flags that
// older records lack are filled, queued rows of conversations that no
// longer exist are removed and unfinished downloads' temporary files go. Each step is its own save; a failed one is
// logged, leaves the State as it was and is tried again at the next start.
void run_startup_maintenance(Store& store);

// Runs the maintenance and builds the engine over `opened`, with the
// engine's own services in its mailbox client and, unless the neighbours
// bring one, the contact view of the contact rules. Never fails.
[[nodiscard]] std::shared_ptr<Engine> open_engine(Store opened, std::shared_ptr<Transport> transport,
                                                  bool server_configured, asio::any_io_executor executor,
                                                  EngineNeighbours neighbours = {});

}  // namespace qen::engine
