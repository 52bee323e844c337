// An engine over a real store in a scratch profile, on stepped clocks, with a
// transport whose plain requests can be held until a test lets them go.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "corvane/async.hpp"
#include "corvane/async/notify.hpp"
#include "corvane/clock.hpp"
#include "corvane/log.hpp"
#include "qen/engine/engine/engine.hpp"
#include "store_fixture.hpp"

namespace qen::engine::testing {

// Every seed byte has the same value, so the same number gives the same identity each time. A test
// can therefore work out the profile's public key again without reading the store.
inline IdentityRecord identity_of_seed(std::uint8_t fill) {
  std::array<std::uint8_t, corvane::kMasterSeedBytes> seed{};
  seed.fill(fill);
  return identity_record_of(corvane::derive_identity_keys(seed));
}

struct PlainRequest {
  CircuitDomain domain;
  std::uint16_t port = 0;
  std::string body;
};

// Answers every plain request with "{}"; mailbox exchanges fail.
class HeldTransport final : public Transport {
 public:
  std::atomic<bool> client{true};
  std::atomic<bool> hold{false};

  // Returns a copy, so a test can walk it while further requests come in.
  std::vector<PlainRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // The flag must fall before the wake-up: a woken request tests it again and would go back to
  // waiting if it were still set.
  void release() {
    hold = false;
    gate_.notify_waiters();
  }

  // The request is recorded before it is held, so a test can see it while it waits. The inner
  // block ends the lock first; a mutex must not stay locked across a suspension, after which the
  // coroutine may go on in another thread.
  asio::awaitable<TransportResult> send_request(CircuitDomain domain, std::uint16_t port, corvane::Bytes request,
                                                std::uint32_t) override {
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(PlainRequest{domain, port, std::string(request.begin(), request.end())});
    }
    while (hold) co_await gate_.notified();
    co_return corvane::Bytes{'{', '}'};
  }
  // This and the two mailbox calls fail at once and record nothing, so requests() lists plain
  // requests only.
  asio::awaitable<TransportResult> send_http_request(CircuitDomain, std::uint16_t, corvane::Bytes,
                                                     std::uint32_t) override {
    co_return std::unexpected(TransportError::failed("no HTTP here"));
  }
  asio::awaitable<TransportResult> exchange_mailbox(CircuitDomain, std::uint16_t, corvane::Bytes,
                                                    MailboxExchangeOptions) override {
    co_return std::unexpected(TransportError::failed("no mailbox here"));
  }
  asio::awaitable<std::expected<std::vector<corvane::Bytes>, TransportError>> exchange_mailbox_batch(
      CircuitDomain, std::uint16_t, std::vector<corvane::Bytes>, std::chrono::milliseconds) override {
    co_return std::unexpected(TransportError::failed("no batches here"));
  }
  std::uint32_t server_version(std::uint16_t) const override { return 0; }
  std::string server_host() const override { return "test.onion"; }
  bool has_client() const override { return client.load(); }

 private:
  mutable std::mutex mutex_;
  std::vector<PlainRequest> requests_;
  corvane::Notify gate_;
};

// Polls a condition that other threads make true; false when it never came.
template <class P>
bool eventually(P done) {
  // At most 4000 pauses of 5 ms, so at least 20 seconds of real time before it gives up. The
  // condition is asked once more at the end, so it must stay true once it has become true.
  for (int i = 0; i < 4000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return done();
}

class EngineTest : public StoreTest {
 protected:
  // Opened on first use, over the profile as the test left it.
  std::shared_ptr<Engine> engine() {
    // The neighbours are handed over here, so a test must set them before its first call. After
    // engine_ is reset, the next call opens the profile again from disk.
    if (!engine_) engine_ = open_engine(open(), transport, true, runtime.executor(), neighbours);
    return engine_;
  }

  // Declared before the runtime and the engine, so the stepped clock is in place before them and
  // outlives them.
  corvane::ManualClock clock{1'772'323'200'000, 0};  // 2026-03-01
  corvane::ScopedClockOverride clock_override{clock};
  corvane::log::ScopedCapture log;
  corvane::Runtime runtime{2, 1};
  std::shared_ptr<HeldTransport> transport = std::make_shared<HeldTransport>();
  EngineNeighbours neighbours;
  // Declared last, so the fixture lets go of the engine before the transport and the runtime.
  std::shared_ptr<Engine> engine_;
};

}  // namespace qen::engine::testing
