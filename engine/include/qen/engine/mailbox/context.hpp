// The mailbox client's share of the engine record: the transport, what the
// server said about itself, how the shared-sending circuits fare, and the
// request clock. One per engine, shared by every task that talks to the
// mailbox.
//
// Concurrency: the route-health and boot-marker mutexes are short-held, never
// across an await and never together; the counters are atomics.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "corvane/clock.hpp"
#include "corvane/secret.hpp"
#include "qen/engine/mailbox/answer.hpp"
#include "qen/engine/transport/transport.hpp"

namespace qen::engine {

// Bookkeeping of the shared-sending circuits, and which domains are being warmed.
struct RouteHealth {
  std::optional<corvane::SteadyClock::time_point> last_ok;
  std::optional<corvane::SteadyClock::time_point> last_fail;
  std::chrono::milliseconds rewarm_after{0};
  std::vector<CircuitDomain> preparing;
};

struct RequestTicket {
  corvane::SteadyClock::time_point started;
};

// Timestamps of signed requests: strictly increasing across the process, and
// shifted by the offset the server's clock-skew answer taught.
class RequestClock {
 public:
  // max(now_ms + offset, last + 1), saturating; 0 stands for a time not above 0.
  std::int64_t next_timestamp() noexcept;
  // Takes the server's clock as the truth from now on.
  std::int64_t correct_to(std::uint64_t server_time_ms) noexcept;
  std::int64_t offset() const noexcept { return offset_.load(); }
  std::int64_t last() const noexcept { return last_.load(); }

 private:
  std::atomic<std::int64_t> last_{0};
  std::atomic<std::int64_t> offset_{0};
};

struct MailboxContext {
  std::shared_ptr<Transport> transport;
  std::uint16_t mailbox_port = kMailboxPort;
  // A server address is built in; without one TICKLE stays silent.
  bool server_configured = false;
  // Where background tasks (TICKLE) run.
  asio::any_io_executor executor;

  std::mutex boot_mutex;
  std::optional<std::string> boot_marker;
  std::atomic<std::uint32_t> last_version{0};
  std::atomic<bool> server_restarted{false};
  std::atomic<bool> wake_any{false};

  std::mutex route_mutex;
  RouteHealth route_health;

  RequestClock request_clock;

  // The sessions' reader of clear envelopes: the envelope's kind, or none when
  // the bytes are not one. Without it nothing reads as a clear envelope.
  std::function<std::optional<std::string>(corvane::ByteView)> clear_envelope_kind;
  // The wait between attempts; a steady-clock timer when not set. Tests put a recorder here.
  std::function<asio::awaitable<void>(std::chrono::milliseconds)> retry_wait;
};

RequestTicket register_request(MailboxContext& ctx, const CircuitDomain& domain);
void complete_request(MailboxContext& ctx, const CircuitDomain& domain, const RequestTicket& ticket, bool success);

// One exchange on the mailbox port. Succeeds whenever bytes came back, whatever they say.
asio::awaitable<TransportResult> send_mailbox_request(MailboxContext& ctx, corvane::Bytes request,
                                                      std::chrono::milliseconds first_byte_deadline,
                                                      CircuitDomain domain, bool urgent);

// Records the boot marker and protocol version of a parsed answer.
void note_server_state(MailboxContext& ctx, const MailboxAnswer& answer);

// Waits before a resend, through the context's hook when it has one.
asio::awaitable<void> wait_before_retry(MailboxContext& ctx, std::chrono::milliseconds delay);

}  // namespace qen::engine
