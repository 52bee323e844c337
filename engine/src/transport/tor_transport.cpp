#include "qen/engine/transport/tor_transport.hpp"

#include "stream_io.hpp"
#include "transport_log.hpp"

#include "qen/engine/transport/error_text.hpp"

#include "corvane/async.hpp"
#include "corvane/backoff.hpp"
#include "corvane/clock.hpp"

#include <asio/this_coro.hpp>

#include <algorithm>
#include <mutex>

namespace qen::engine {

using corvane::Bytes;
using corvane::SteadyClock;
using namespace std::chrono_literals;

TransportError to_transport_error(const NetError& error) {
  return error.link_failed() ? TransportError::link_failed(error.detail()) : TransportError::failed(error.detail());
}

// ---- the slot

std::optional<ClientHandle> TorClientSlot::handle() const {
  std::shared_lock lock(mutex_);
  return handle_;
}

bool TorClientSlot::holds_client() const {
  std::shared_lock lock(mutex_);
  return handle_.has_value();
}

std::optional<ClientHandle> TorClientSlot::pool_for(const CircuitDomain& domain) const {
  std::shared_lock lock(mutex_);
  if (!handle_) return std::nullopt;
  return pool_for_domain(*handle_, domain);
}

bool TorClientSlot::install(ClientHandle handle, const std::function<bool()>& still_wanted) {
  std::optional<ClientHandle> previous;
  {
    std::unique_lock lock(mutex_);
    if (still_wanted && !still_wanted()) return false;  // `handle` goes once the lock is released
    previous = std::exchange(handle_, std::move(handle));
  }
  return true;
}

void TorClientSlot::set_aside() {
  std::optional<ClientHandle> previous;
  {
    std::unique_lock lock(mutex_);
    previous = std::exchange(handle_, std::nullopt);
  }
}

// ---- the general request operations

namespace {

// 75..125 % of the doubled backoff, from the wall clock's sub-second part.
SteadyClock::duration backoff(std::uint32_t attempt) {
  const std::uint64_t ms = corvane::now_ms();
  const std::uint64_t sub_second_ns = (ms % 1000) * 1'000'000;
  const std::uint64_t percent = 75 + sub_second_ns % 51;
  return std::chrono::milliseconds(corvane::doubled_ms(1000, attempt) * percent / 100);
}

}  // namespace

asio::awaitable<TransportResult> TorTransport::send_request(CircuitDomain domain, std::uint16_t port, Bytes request,
                                                            std::uint32_t retries) {
  co_return co_await request_with_retries(Form::Framed, domain, port, std::move(request), retries);
}

asio::awaitable<TransportResult> TorTransport::send_http_request(CircuitDomain domain, std::uint16_t port,
                                                                 Bytes request, std::uint32_t retries) {
  co_return co_await request_with_retries(Form::Http, domain, port, std::move(request), retries);
}

asio::awaitable<TransportResult> TorTransport::request_with_retries(Form form, CircuitDomain domain,
                                                                    std::uint16_t port, Bytes request,
                                                                    std::uint32_t retries) {
  auto handle = client_for_domain(domain);
  if (!handle) co_return std::unexpected(TransportError::not_connected());
  const auto name = handle->domain.log_name();
  if (form == Form::Framed) note_warm_target(*handle, server_host_, port, co_await asio::this_coro::executor);

  const auto deadline = SteadyClock::now() + kRequestBudget;
  const std::uint32_t attempts = std::min(retries, kMaxRetries) + 1;
  for (std::uint32_t i = 0; i < attempts; ++i) {
    const auto began = SteadyClock::now();
    auto attempt = form == Form::Framed ? fresh_stream_request(handle->client, server_host_, port, request)
                                        : http_over_stream(handle->client, server_host_, port, request);
    auto bounded = co_await corvane::with_deadline(std::move(attempt), deadline);
    NetResult<Bytes> result =
        bounded ? std::move(*bounded) : NetResult<Bytes>(std::unexpected(NetError::of(NetError::Kind::TotalTimeout)));
    if (result) {
      if (i > 0) transport_log().info("tor: send succeeded on attempt {}/{} (domain={})", i + 1, attempts, name);
      co_return std::move(*result);
    }

    // Every failure on a server stream is a network failure, the budget's own
    // included, and may go better on fresh circuits: each is retryable.
    const NetError& error = result.error();
    transport_log().warn("tor: send attempt {}/{} failed after {:.1f} s (domain={}, retryable=true): {}", i + 1,
                         attempts, seconds_of(SteadyClock::now() - began), name, scrub_onion_addresses(error.text()));
    handle->client = replace_pool_after_failure(*handle, handle->client);
    if (i + 1 == attempts) co_return std::unexpected(to_transport_error(error));

    const auto delay = backoff(i);
    const auto left = std::max(deadline - SteadyClock::now(), SteadyClock::duration::zero());
    if (left < delay + 30s) {
      transport_log().info("tor: no further retry \u2014 {:.1f} s of the request budget left (domain={})",
                           seconds_of(left), name);
      co_return std::unexpected(to_transport_error(error));
    }
    co_await corvane::sleep_for(delay);
  }
  co_return std::unexpected(TransportError::failed("retries exhausted"));
}

// ---- the mailbox operations

asio::awaitable<std::expected<std::vector<Bytes>, TransportError>> TorTransport::mailbox_exchange(
    CircuitDomain domain, std::uint16_t port, std::vector<Bytes> requests, MailboxExchangeOptions options) {
  auto handle = client_for_domain(domain);
  if (!handle) co_return std::unexpected(TransportError::not_connected());
  if (requests.empty()) co_return std::vector<Bytes>{};
  note_warm_target(*handle, server_host_, port, co_await asio::this_coro::executor);

  std::optional<SteadyClock::duration> first_byte;
  if (options.first_byte_deadline) first_byte = *options.first_byte_deadline;
  std::optional<SteadyClock::duration> hedge;
  if (options.hedge_delay) hedge = *options.hedge_delay;
  auto exchange = mailbox_request_hedged(first_byte, hedge, options.keep_alive, std::move(*handle), server_host_,
                                         std::move(requests), port, options.urgent);
  auto bounded = co_await corvane::with_timeout(std::move(exchange), kMailboxExchangeBudget);
  if (!bounded) co_return std::unexpected(TransportError::failed("total request timeout"));
  if (!*bounded) co_return std::unexpected(to_transport_error(bounded->error()));
  co_return std::move(**bounded);
}

asio::awaitable<TransportResult> TorTransport::exchange_mailbox(CircuitDomain domain, std::uint16_t port,
                                                                Bytes request, MailboxExchangeOptions options) {
  std::vector<Bytes> one;
  one.push_back(std::move(request));
  auto answers = co_await mailbox_exchange(domain, port, std::move(one), std::move(options));
  if (!answers) co_return std::unexpected(std::move(answers.error()));
  if (answers->empty()) co_return std::unexpected(TransportError::failed("no answer"));
  co_return std::move(answers->front());
}

asio::awaitable<std::expected<std::vector<Bytes>, TransportError>> TorTransport::exchange_mailbox_batch(
    CircuitDomain domain, std::uint16_t port, std::vector<Bytes> requests, std::chrono::milliseconds first_byte_deadline) {
  MailboxExchangeOptions options;
  options.first_byte_deadline = first_byte_deadline;
  options.keep_alive = true;
  co_return co_await mailbox_exchange(domain, port, std::move(requests), std::move(options));
}

std::uint32_t TorTransport::server_version(std::uint16_t port) const {
  auto handle = client_for_domain(CircuitDomain::mailbox());
  if (!handle) return 0;
  return handle->tables->versions.version_for(server_host_, port);
}

}  // namespace qen::engine
