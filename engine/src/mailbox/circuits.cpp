/*
 * Warms up circuits by sending a ping through the transport before real requests need them.
 * start_preparation lists the domain in route_health and takes a ticket, warm_domain sends the
 * ping and reports the outcome through complete_request, and end_preparation takes the entry off
 * the list again. Shared sending circuits are warmed when prepare_circuits_if_due finds the last
 * success missing or too old, destination circuits when circuit_pool_task runs with a key.
 */
#include "qen/engine/mailbox/circuits.hpp"

#include <algorithm>

#include "corvane/async/runtime.hpp"
#include "corvane/log.hpp"
#include "mailbox/mailbox_log.hpp"

namespace qen::engine {

namespace {

std::uint64_t ms_since(std::uint64_t start) {
  const std::uint64_t now = corvane::steady_ms();
  return now > start ? now - start : 0;
}

}  // namespace

// A second call does nothing, because the first gives up the context. The inner block releases the
// lock before the reset, which may destroy the context the lock belongs to.
void Preparation::end_preparation() noexcept {
  if (!ctx_) return;
  {
    auto health = ctx_->route_health.lock();
    // A new client's list no longer holds this one; its entry may be another preparation's.
    auto& preparing = health->preparing;
    auto it = std::find(preparing.begin(), preparing.end(), domain_);
    if (health->generation == ticket_.generation && it != preparing.end()) preparing.erase(it);
  }
  ctx_.reset();
}

// Answers nullopt when the domain is already listed or, for a destination, when
// kMaxDestinationWarmups destinations are. Check and entry share one lock, so two callers cannot
// both enter the same domain.
std::optional<Preparation> start_preparation(std::shared_ptr<MailboxContext> ctx, CircuitDomain domain) {
  RequestTicket ticket;
  {
    auto health = ctx->route_health.lock();
    auto& preparing = health->preparing;
    if (std::find(preparing.begin(), preparing.end(), domain) != preparing.end()) return std::nullopt;
    if (domain.kind == CircuitDomain::Kind::Destination) {
      const auto warming = std::count_if(preparing.begin(), preparing.end(), [](const CircuitDomain& d) {
        return d.kind == CircuitDomain::Kind::Destination;
      });
      if (static_cast<std::size_t>(warming) >= kMaxDestinationWarmups) return std::nullopt;
    }
    preparing.push_back(domain);
    // Taken under the same lock, so the entry and the ticket belong to one client.
    ticket = RequestTicket{corvane::SteadyClock::now(), health->generation};
  }
  return Preparation(std::move(ctx), domain, ticket);
}

asio::awaitable<bool> warm_domain(Preparation preparation) {
  // This reference leans on the share the preparation holds, so it must not be used after
  // end_preparation.
  MailboxContext& ctx = preparation.context();
  corvane::Bytes ping(kPingRequest.begin(), kPingRequest.end());
  TransportResult sent = co_await ctx.transport->send_request(preparation.domain(), ctx.mailbox_port, std::move(ping), 0);
  complete_request(ctx, preparation.domain(), preparation.ticket(), sent.has_value());
  preparation.end_preparation();
  co_return sent.has_value();
}

asio::awaitable<void> circuit_pool_task(std::shared_ptr<MailboxContext> ctx, std::array<std::uint8_t, 32> key) {
  const std::uint64_t start = corvane::steady_ms();
  bool ready = false;
  if (ctx->transport->has_client()) {
    auto preparation = start_preparation(ctx, CircuitDomain::destination(key));
    // A refused registration means a warm-up for it runs already.
    if (!preparation) ready = true;
    else ready = co_await warm_domain(std::move(*preparation));
  }
  mailbox_log().debug("chat circuits {} in {} ms", ready ? "ready" : "not ready", ms_since(start));
}

asio::awaitable<void> shared_sending_task(Preparation preparation) {
  const std::uint64_t start = corvane::steady_ms();
  const bool ready = co_await warm_domain(std::move(preparation));
  mailbox_log().debug("{} circuits {} in {} ms", "shared sending", ready ? "ready" : "not ready", ms_since(start));
}

void spawn_shared_sending(std::shared_ptr<MailboxContext> ctx, CircuitDomain domain) {
  // Copied first, because ctx is moved away on the next line.
  const asio::any_io_executor ex = ctx->executor;
  auto preparation = start_preparation(std::move(ctx), domain);
  if (!preparation) return;
  corvane::spawn(ex, shared_sending_task(std::move(*preparation)));
}

void prepare_circuits_if_due(std::shared_ptr<MailboxContext> ctx) {
  if (!ctx->transport->has_client()) return;
  bool due = false;
  {
    auto health = ctx->route_health.lock();
    const RouteHealth& h = *health;
    const auto now = corvane::SteadyClock::now();
    // A success 200 s ago with rewarm_after at 240 s is not due; one stamped later than now counts
    // as age zero.
    due = !h.last_ok || (now > *h.last_ok ? now - *h.last_ok : corvane::SteadyClock::duration::zero()) >= h.rewarm_after;
  }
  // Runs after the block above has released route_health, since start_preparation locks it again.
  if (due) spawn_shared_sending(std::move(ctx), CircuitDomain::shared_sending());
}

}  // namespace qen::engine
