// A transport that answers from a script and remembers every call, for the
// mailbox client's tests. Unscripted exchanges fail with "no answer scripted".
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/async/runtime.hpp"
#include "corvane/crypto.hpp"
#include "corvane/identity.hpp"
#include "qen/engine/mailbox/context.hpp"

#include "qen/engine/transport/transport.hpp"
#include "qen/test_support/bytes.hpp"

namespace qen::engine::testing {

// Stands in for the network in mailbox client tests: a test queues answers, runs client code over
// the transport, then reads back the calls it made. A mailbox exchange records its call first,
// then takes the front of the queue, or the fallback once the queue is empty. Plain requests
// bypass the queue and succeed until a failure text is set. One mutex guards the queue and the
// records, because the client runs on the runtime's threads while the test reads. The fixture ties
// transport, context and runtime together; script the answers before running the task that needs
// them.
inline std::string text_of(corvane::ByteView b) { return std::string(b.begin(), b.end()); }

// Holds its own copy of the request. `retries` is filled for plain requests and stays 0 for
// mailbox exchanges, whose `options` are kept instead.
struct Call {
  CircuitDomain domain;
  std::uint16_t port = 0;
  corvane::Bytes request;
  MailboxExchangeOptions options;
  std::uint32_t retries = 0;
};

class FakeTransport final : public Transport {
 public:
  // Answers exchanges in order; each may see the request it answers.
  using Responder = std::function<TransportResult(const corvane::Bytes& request)>;

  // The text is copied into the responder, so the view need not outlive this call.
  void answer(std::string_view json) { push([a = bytes_of(json)](const corvane::Bytes&) { return TransportResult(a); }); }
  void answer_bytes(corvane::Bytes b) { push([b](const corvane::Bytes&) { return TransportResult(b); }); }
  void fail(std::string text) {
    push([text](const corvane::Bytes&) -> TransportResult { return std::unexpected(TransportError::failed(text)); });
  }
  void fail_not_connected() {
    push([](const corvane::Bytes&) -> TransportResult { return std::unexpected(TransportError::not_connected()); });
  }
  void push(Responder r) {
    std::lock_guard lock(mutex_);
    script_.push_back(std::move(r));
  }
  // Used once the script is empty.
  void fallback(Responder r) {
    std::lock_guard lock(mutex_);
    fallback_ = std::move(r);
  }

  // Returns a copy taken under the lock, so a test can walk it while exchanges go on.
  std::vector<Call> mailbox_calls() const {
    std::lock_guard lock(mutex_);
    return mailbox_calls_;
  }
  std::vector<Call> plain_calls() const {
    std::lock_guard lock(mutex_);
    return plain_calls_;
  }

  // Atomic rather than under the mutex, so a test can change them while tasks run. The version is
  // the same for every port.
  std::atomic<std::uint32_t> version{0};
  std::atomic<bool> client{true};

  asio::awaitable<TransportResult> send_request(CircuitDomain domain, std::uint16_t port, corvane::Bytes request,
                                                std::uint32_t retries) override {
    std::lock_guard lock(mutex_);
    plain_calls_.push_back(Call{domain, port, request, {}, retries});
    // An empty failure text means success, so `fail_plain_requests("")` turns plain requests back
    // to answering `{}`.
    if (plain_failure_.empty()) co_return corvane::Bytes{'{', '}'};
    co_return std::unexpected(TransportError::failed(plain_failure_));
  }
  asio::awaitable<TransportResult> send_http_request(CircuitDomain, std::uint16_t, corvane::Bytes,
                                                     std::uint32_t) override {
    co_return std::unexpected(TransportError::failed("no HTTP here"));
  }
  asio::awaitable<TransportResult> exchange_mailbox(CircuitDomain domain, std::uint16_t port, corvane::Bytes request,
                                                    MailboxExchangeOptions options) override {
    Responder r;
    {
      // The lock ends with this block, before the responder runs, so a responder may itself push
      // answers or read the calls without deadlock.
      std::lock_guard lock(mutex_);
      // Recorded before an answer is chosen, so exchanges that fail unscripted are listed too.
      mailbox_calls_.push_back(Call{domain, port, request, options, 0});
      if (!script_.empty()) {
        r = std::move(script_.front());
        script_.pop_front();
      } else {
        // Copied, not moved, so it serves repeatedly: with A and B queued and fallback F, four
        // exchanges get A, B, F, F.
        r = fallback_;
      }
    }
    // Calling an empty `std::function` would throw, so this case becomes an ordinary transport
    // error.
    if (!r) co_return std::unexpected(TransportError::failed("no answer scripted"));
    co_return r(request);
  }
  asio::awaitable<std::expected<std::vector<corvane::Bytes>, TransportError>> exchange_mailbox_batch(
      CircuitDomain, std::uint16_t, std::vector<corvane::Bytes>, std::chrono::milliseconds) override {
    co_return std::unexpected(TransportError::failed("no batches here"));
  }
  std::uint32_t server_version(std::uint16_t) const override { return version.load(); }
  std::string server_host() const override { return "test.onion"; }
  bool has_client() const override { return client.load(); }

  void fail_plain_requests(std::string text) {
    std::lock_guard lock(mutex_);
    plain_failure_ = std::move(text);
  }

 private:
  mutable std::mutex mutex_;
  std::deque<Responder> script_;
  Responder fallback_;
  std::vector<Call> mailbox_calls_;
  std::vector<Call> plain_calls_;
  std::string plain_failure_;
};

// A context over a fake transport whose resend waits are recorded, not slept.
struct MailboxFixture {
  // Declared first, so it exists before the constructor takes its executor and is destroyed after
  // the other members.
  corvane::Runtime runtime{2, 2};
  std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
  std::shared_ptr<MailboxContext> ctx = std::make_shared<MailboxContext>();
  std::mutex waits_mutex;
  std::vector<std::chrono::milliseconds> waits;

  MailboxFixture() {
    ctx->transport = transport;
    ctx->executor = runtime.executor();
    // Captures `this`, so the fixture must outlive any task that may still wait through the
    // context.
    ctx->retry_wait = [this](std::chrono::milliseconds d) -> asio::awaitable<void> {
      {
        // Resends may run on a runtime thread; hold `waits_mutex` to read `waits` while tasks are
        // running.
        std::lock_guard lock(waits_mutex);
        waits.push_back(d);
      }
      co_return;
    };
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    return runtime.block_on(std::move(task));
  }
};

// A signing identity from a fixed seed.
inline corvane::Identity test_identity(std::uint8_t fill = 7) {
  // Only the signing pair is set. The seed is 32 bytes of `fill`, so equal fills give equal keys
  // and a second party needs another value.
  corvane::Identity id;
  corvane::Bytes seed(32, fill);
  id.signing_private = corvane::SecretBytes(corvane::ByteView(seed));
  auto pub = corvane::ed25519_public_of(seed);
  id.signing_public = corvane::SecretBytes(corvane::ByteView(*pub));
  return id;
}

}  // namespace qen::engine::testing
