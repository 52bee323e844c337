// Circuit warm-ups: one throw-away PING on a circuit domain ahead of its use,
// so that the first real request on it does not pay for building circuits.
// Destination domains are warmed when the user is about to write to a
// conversation (`circuit_pool_task`); the shared-sending domain is kept warm
// on a jittered schedule (`prepare_circuits_if_due`).
//
// Concurrency: each warm-up runs as its own task. The bookkeeping lives in
// `RouteHealth` under the route-health lock, which is never held across an
// await. At most one warm-up per domain, at most 5 for destination domains.
#pragma once

#include <array>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "qen/engine/mailbox/context.hpp"

namespace qen::engine {

inline constexpr std::string_view kPingRequest = R"({"type":"PING"})";
inline constexpr std::size_t kMaxDestinationWarmups = 5;

// A registered warm-up; ending it (or dropping it) takes the domain out of `preparing`.
class Preparation {
 public:
  Preparation(std::shared_ptr<MailboxContext> ctx, CircuitDomain domain, RequestTicket ticket)
      : ctx_(std::move(ctx)), domain_(domain), ticket_(ticket) {}
  Preparation(Preparation&& other) noexcept
      : ctx_(std::move(other.ctx_)), domain_(other.domain_), ticket_(other.ticket_) {}
  Preparation& operator=(Preparation&&) = delete;
  ~Preparation() { end_preparation(); }

  const CircuitDomain& domain() const noexcept { return domain_; }
  const RequestTicket& ticket() const noexcept { return ticket_; }
  MailboxContext& context() const noexcept { return *ctx_; }
  void end_preparation() noexcept;

 private:
  std::shared_ptr<MailboxContext> ctx_;
  CircuitDomain domain_;
  RequestTicket ticket_;
};

// None when the domain is already warming, or when 5 destination domains are.
std::optional<Preparation> start_preparation(std::shared_ptr<MailboxContext> ctx, CircuitDomain domain);
// Sends the PING (no retries) and records the outcome; true when any bytes came back.
[[nodiscard]] asio::awaitable<bool> warm_domain(Preparation preparation);

// The "chat circuits" warm-up for a contact's drop_key or a team's drop_pool_key.
asio::awaitable<void> circuit_pool_task(std::shared_ptr<MailboxContext> ctx, std::array<std::uint8_t, 32> key);
asio::awaitable<void> shared_sending_task(Preparation preparation);
void spawn_shared_sending(std::shared_ptr<MailboxContext> ctx, CircuitDomain domain);
// Starts a shared-sending warm-up when none succeeded yet or the last success is `rewarm_after` old.
void prepare_circuits_if_due(std::shared_ptr<MailboxContext> ctx);

}  // namespace qen::engine
