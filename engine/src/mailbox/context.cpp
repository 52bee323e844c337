/*
 * Keeps the state that mailbox requests share: timestamps that follow the server's clock, the
 * health of the shared sending route, the ids of handled envelopes and what the server last said
 * about itself. send_mailbox_request takes a ticket before the exchange and hands it to
 * complete_request afterwards. The ticket's generation lets a result that arrives after a change
 * of client be ignored.
 */
#include "qen/engine/mailbox/context.hpp"

#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <algorithm>
#include <limits>

#include "corvane/backoff.hpp"
#include "corvane/log.hpp"
#include "corvane/numbers.hpp"
#include "qen/engine/mailbox/request.hpp"
#include "mailbox/mailbox_log.hpp"

namespace qen::engine {

namespace {

// Clamps to the signed maximum, so the result is never negative and can be negated without
// overflow.
std::int64_t now_signed() noexcept {
  const std::uint64_t now = corvane::now_ms();
  return now > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
             ? std::numeric_limits<std::int64_t>::max()
             : static_cast<std::int64_t>(now);
}

}  // namespace

// Keeps timestamps rising even when the clock stands still or steps back: with last_ at 1000 and a
// corrected clock of 990, two calls give 1001 and 1002. A value pushed out of recent_ is folded
// into older_, so correct_to still treats it as used.
std::int64_t RequestClock::next_timestamp() noexcept {
  std::int64_t t = corvane::saturating_add(now_signed(), offset_.load());
  if (t < 0) t = 0;
  std::lock_guard lock(mutex_);
  last_ = t > last_ ? t : corvane::saturating_add(last_, 1);
  recent_.push_back(last_);
  if (recent_.size() > kRecent) {
    older_ = std::max(older_, recent_.front());
    recent_.pop_front();
  }
  return last_;
}

// Adopts the server's clock and forgets the refused timestamp, which would otherwise hold last_
// up. If 5000 and 9000 were issued, 9000 was refused and the server says 6000, last_ falls to 5000
// and the next timestamp is about 6000 instead of 9001.
std::int64_t RequestClock::correct_to(std::uint64_t server_time_ms, std::int64_t refused) noexcept {
  const std::int64_t server =
      server_time_ms > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
          ? std::numeric_limits<std::int64_t>::max()
          : static_cast<std::int64_t>(server_time_ms);
  const std::int64_t offset = corvane::saturating_add(server, -now_signed());
  std::lock_guard lock(mutex_);
  offset_.store(offset);
  if (auto it = std::find(recent_.begin(), recent_.end(), refused); it != recent_.end()) recent_.erase(it);
  // Everything still here may be in flight or taken; a clock that ran ahead
  // of the server's comes back as far as that allows.
  std::int64_t floor = older_;
  for (std::int64_t t : recent_) floor = std::max(floor, t);
  last_ = floor;
  return offset;
}

std::int64_t RequestClock::last() const noexcept {
  std::lock_guard lock(mutex_);
  return last_;
}

// A known id returns early and keeps its place, so the set and the queue hold the same ids. With a
// limit of 3, remembering a, b, c and d forgets a.
void PollState::remember(const std::string& id) {
  if (!handled_set.insert(id).second) return;
  handled_queue.push_back(id);
  while (handled_queue.size() > handled_limit) {
    handled_set.erase(handled_queue.front());
    handled_queue.pop_front();
  }
}

namespace {

// Stops at zero instead of wrapping: 1000 shifted by -1500 gives 0.
std::uint64_t shifted(std::uint64_t now, std::int64_t offset) noexcept {
  if (offset >= 0) {
    const auto up = static_cast<std::uint64_t>(offset);
    return corvane::saturating_add(now, up);
  }
  // The smallest int64 has no positive counterpart, so its magnitude, 2^63, is written out.
  const std::uint64_t down = offset == std::numeric_limits<std::int64_t>::min()
                                 ? std::uint64_t{1} << 63
                                 : static_cast<std::uint64_t>(-offset);
  return now > down ? now - down : 0;
}

}  // namespace

std::uint64_t MailboxContext::uptime_ms() const noexcept {
  const std::uint64_t now = corvane::steady_ms();
  return now > created_steady_ms ? now - created_steady_ms : 0;
}

std::uint64_t MailboxContext::engine_now_ms() const noexcept {
  return shifted(corvane::now_ms(), engine_clock_offset.load());
}

std::uint64_t MailboxContext::corrected_now_ms() const noexcept {
  return shifted(corvane::now_ms(), request_clock.offset());
}

// Raising the generation makes earlier tickets stale: complete_request and end_preparation compare
// it and leave the new client's entries alone.
void RouteHealth::new_client() noexcept {
  last_ok.reset();
  last_fail.reset();
  preparing.clear();
  ++generation;
}

RequestTicket register_request(MailboxContext& ctx, const CircuitDomain&) {
  auto health = ctx.route_health.lock();
  return RequestTicket{corvane::SteadyClock::now(), health->generation};
}

void complete_request(MailboxContext& ctx, const CircuitDomain& domain, const RequestTicket& ticket, bool success) {
  if (domain.kind != CircuitDomain::Kind::SharedSending) return;
  const auto rewarm = std::chrono::milliseconds(corvane::jittered_ms(240'000));
  auto health = ctx.route_health.lock();
  RouteHealth& h = *health;
  if (ticket.generation != h.generation) return;
  const auto now = corvane::SteadyClock::now();
  if (!success) {
    // Without a last success, prepare_circuits_if_due finds a warm-up due at its next call.
    h.last_ok.reset();
    h.last_fail = now;
    return;
  }
  // A failure seen after this request started tells more about the route than its late success.
  if (h.last_fail && ticket.started < *h.last_fail) return;
  // A request started at second 10 that succeeds at second 30 does not get here if another failed
  // at second 20.
  h.last_ok = now;
  h.rewarm_after = rewarm;
}

asio::awaitable<TransportResult> send_mailbox_request(MailboxContext& ctx, corvane::Bytes request,
                                                      std::chrono::milliseconds first_byte_deadline,
                                                      CircuitDomain domain, bool urgent) {
  const RequestTicket ticket = register_request(ctx, domain);
  MailboxExchangeOptions options;
  options.first_byte_deadline = first_byte_deadline;
  if (urgent) options.hedge_delay = std::chrono::seconds(6);
  options.keep_alive = true;
  options.urgent = urgent;
  TransportResult result = co_await ctx.transport->exchange_mailbox(domain, ctx.mailbox_port, std::move(request),
                                                                    options);
  complete_request(ctx, domain, ticket, result.has_value());
  co_return result;
}

void note_server_state(MailboxContext& ctx, const MailboxAnswer& answer) {
  if (answer.boot && !answer.boot->empty()) {
    bool restarted = false;
    {
      auto marker = ctx.boot_marker.lock();
      // The first marker seen is no restart; only a change from one known marker to another is.
      // Empty markers are skipped above and leave the stored one alone.
      restarted = marker->has_value() && **marker != *answer.boot;
      *marker = *answer.boot;
    }
    if (restarted) {
      mailbox_log().info("the mailbox server started without its saved state (new boot marker)");
      ctx.server_restarted.store(true);
    }
  }
  // The exchange hands back the previous version, so the protocol line is logged on a change and
  // not on each answer.
  const std::uint32_t old = ctx.last_version.exchange(answer.v);
  if (old != answer.v) {
    if (answer.v < 2)
      mailbox_log().info("mailbox server speaks protocol v1: separate ACKs, TICKLE and base64 JSON as before");
    else
      mailbox_log().info(
          "mailbox server speaks protocol v{}: keep-alive streams, ACKs inside FETCH, server wake-up and binary "
          "frames in use",
          answer.v);
  }
}

asio::awaitable<void> wait_before_retry(MailboxContext& ctx, std::chrono::milliseconds delay) {
  // When the context carries its own retry_wait, that function does the waiting and no timer is
  // started.
  if (ctx.retry_wait) {
    co_await ctx.retry_wait(delay);
    co_return;
  }
  corvane::SteadyTimer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace qen::engine
