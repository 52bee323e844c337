// The mailbox client's share of the engine record: the transport, what the
// server said about itself, how the shared-sending circuits fare, the request
// clock, the poll loop's and the publisher's bookkeeping, the wake-up signals
// and the services of the rest of the engine. One per engine, shared by every
// task that talks to the mailbox.
//
// Concurrency: every part that a lock guards is reachable only through that
// lock (`Guarded`, `AsyncGuarded`). The route-health, boot-marker, long-poll
// and bundle-gate locks are short-held, never across an await and never
// together; the counters are atomics. `poll` and `publish` are held across
// requests (lock order: the publish lock, then the store mutex).
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "corvane/async/mutex.hpp"
#include "corvane/async/notify.hpp"
#include "corvane/clock.hpp"
#include "corvane/secret.hpp"
#include "qen/engine/mailbox/answer.hpp"
#include "qen/engine/mailbox/bundle_verdicts.hpp"
#include "qen/engine/mailbox/guarded.hpp"
#include "qen/engine/mailbox/services.hpp"
#include "qen/engine/transport/transport.hpp"

namespace qen::engine {

// Bookkeeping of the shared-sending circuits, and which domains are being warmed.
struct RouteHealth {
  std::optional<corvane::SteadyClock::time_point> last_ok;
  std::optional<corvane::SteadyClock::time_point> last_fail;
  std::chrono::milliseconds rewarm_after{0};
  std::vector<CircuitDomain> preparing;
  // Raised with every new Tor client: what a request on an older client
  // found says nothing about the new client's circuits.
  std::uint64_t generation = 0;

  // Forgets what the last client's circuits showed.
  void new_client() noexcept;
};

struct RequestTicket {
  corvane::SteadyClock::time_point started;
  std::uint64_t generation = 0;
};

// Timestamps of signed requests, shifted by the offset the server's
// clock-skew answer taught. No timestamp repeats one the server may have
// taken: they increase strictly, and a correction takes them back only past
// timestamps the server refused for skew (a refused request is never
// recorded, so its timestamp may come again).
class RequestClock {
 public:
  // max(now_ms + offset, the floor + 1), saturating; 0 stands for a time not above 0.
  std::int64_t next_timestamp() noexcept;
  // The server refused `refused` for skew and told its clock, which counts
  // as the truth from now on.
  std::int64_t correct_to(std::uint64_t server_time_ms, std::int64_t refused) noexcept;
  std::int64_t offset() const noexcept { return offset_.load(); }
  std::int64_t last() const noexcept;

 private:
  // Enough for every request in flight at once; older ones count as taken.
  static constexpr std::size_t kRecent = 64;

  mutable std::mutex mutex_;
  std::int64_t last_ = 0;
  std::deque<std::int64_t> recent_;  // issued, newest last; refused ones leave it
  std::int64_t older_ = 0;           // the highest timestamp that left `recent_` by age
  std::atomic<std::int64_t> offset_{0};
};

enum class LongPoll : std::uint8_t { Off, On, Unknown };

// The poll loop's bookkeeping; lost when the program ends.
struct PollState {
  std::deque<std::string> handled_queue;  // oldest first
  std::unordered_set<std::string> handled_set;
  std::vector<std::string> pending_acks;
  std::uint64_t handled_limit = 2000;
  std::uint64_t base_wait_ms = 50'000;
  std::uint64_t last_wait_ms = 50'000;
  std::uint64_t quiet_pause_ms = 600'000;
  std::uint64_t trouble_pause_ms = 120'000;
  std::uint64_t quiet_until_ms = 0;    // engine uptime
  std::uint64_t trouble_until_ms = 0;  // engine uptime
  std::uint32_t long_poll_failure_limit = 3;
  std::uint32_t long_poll_failures = 0;
  LongPoll long_poll = LongPoll::Unknown;
  std::uint64_t generation = 0;
  std::uint32_t failed_passes = 0;
  LongPoll shown_long_poll = LongPoll::Unknown;
  // Shown as the connection detail while received envelopes cannot be saved
  // (a full disk): they wait on the server until a later save works.
  std::string unsaved_detail;

  bool handled(const std::string& id) const { return handled_set.contains(id); }
  // Keeps at most `handled_limit` ids, forgetting the oldest first.
  void remember(const std::string& id);
};

// The publisher's timers and the bundle gate's schedule, behind the publish lock.
struct PrekeyPublishState {
  std::uint64_t last_published_ms = 0;
  std::uint64_t retry_at_ms = 0;
  bool unknown_answered = false;
  // A server that lost its data has not got our bundle back yet: the pass
  // stays due past the republish interval until the server answers a PUT.
  bool restart_owed = false;
  std::uint64_t recheck_at_ms = 0;
  std::optional<std::vector<std::string>> recheck_ids;
  bool probes_started = false;
};

// What the "bundle gate lock" guards: the contacts whose fetch runs, and the
// verdicts on stored bundles.
struct BundleGateState {
  std::set<std::string> fetches_in_flight;
  BundleVerdicts verdicts;
};

struct MailboxContext {
  std::shared_ptr<Transport> transport;
  std::uint16_t mailbox_port = kMailboxPort;
  // A server address is built in; without one TICKLE stays silent.
  bool server_configured = false;
  // Where background tasks (TICKLE) run.
  asio::any_io_executor executor;

  Guarded<std::optional<std::string>> boot_marker;
  std::atomic<std::uint32_t> last_version{0};
  std::atomic<bool> server_restarted{false};
  std::atomic<bool> wake_any{false};

  Guarded<RouteHealth> route_health;

  RequestClock request_clock;

  // The sessions' reader of clear envelopes: the envelope's kind, or none when
  // the bytes are not one. Without it nothing reads as a clear envelope.
  std::function<std::optional<std::string>(corvane::ByteView)> clear_envelope_kind;
  // The wait between attempts; a steady-clock timer when not set. Tests put a recorder here.
  std::function<asio::awaitable<void>(std::chrono::milliseconds)> retry_wait;

  // ---- the rest of the engine record that the poll loop and the prekey code use
  std::shared_ptr<MailboxServices> services;
  corvane::Notify poll_wakeup;
  corvane::Notify mailbox_trouble;
  corvane::Notify outbound_wakeup;
  // Raised by the connection supervisor each time Tor has connected.
  std::atomic<std::uint64_t> connection_generation{0};
  Guarded<LongPoll> long_poll_flag{LongPoll::Unknown};  // the "long poll lock"
  // Fetched envelopes sealed to prekeys this identity no longer keeps.
  std::atomic<std::uint64_t> stale_prekey_envelopes{0};
  AsyncGuarded<PollState> poll{"poll state"};
  // Added to now_ms by the prekey code; the mailbox client only reads it.
  std::atomic<std::int64_t> engine_clock_offset{0};
  // steady_ms when the engine record was made; engine uptime counts from it.
  std::uint64_t created_steady_ms = corvane::steady_ms();
  std::uint32_t engine_caps = 0;
  AsyncGuarded<PrekeyPublishState> publish{"publish lock"};
  std::atomic<bool> publisher_running{false};
  std::atomic<bool> bundle_gate_running{false};
  Guarded<BundleGateState> bundle_gate;  // the "bundle gate lock"

  std::uint64_t uptime_ms() const noexcept;
  // now_ms plus the engine clock offset, saturating, never below 0.
  std::uint64_t engine_now_ms() const noexcept;
  // now_ms plus the request clock's offset, saturating, never below 0.
  std::uint64_t corrected_now_ms() const noexcept;
};

RequestTicket register_request(MailboxContext& ctx, const CircuitDomain& domain);
void complete_request(MailboxContext& ctx, const CircuitDomain& domain, const RequestTicket& ticket, bool success);

// One exchange on the mailbox port. Succeeds whenever bytes came back, whatever they say.
[[nodiscard]] asio::awaitable<TransportResult> send_mailbox_request(MailboxContext& ctx, corvane::Bytes request,
                                                      std::chrono::milliseconds first_byte_deadline,
                                                      CircuitDomain domain, bool urgent);

// Records the boot marker and protocol version of a parsed answer.
void note_server_state(MailboxContext& ctx, const MailboxAnswer& answer);

// Waits before a resend, through the context's hook when it has one.
asio::awaitable<void> wait_before_retry(MailboxContext& ctx, std::chrono::milliseconds delay);

}  // namespace qen::engine
