// A TCP relay to put between a loopback client and the server double, for the
// faults of a stream that was parked and is used again: it passes bytes both
// ways until a fault is armed; then each stream open at that moment meets the
// fault with its next request. Streams opened later pass everything.
//
// Faults: the stream is reset as the request comes (the server never sees
// it); the request is swallowed and the stream held open without an answer;
// the request goes through and only the first bytes of its answer come back
// before the stream ends or is reset.
//
// Concurrency: the relay's tasks run on the given executor, each stream on a
// strand of its own; `arm` and the counters may be used from any thread.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace qen::testing {

class FaultRelay {
 public:
  enum class Fault { ResetOnRequest, SwallowRequest, CutAnswer };
  struct Arming {
    Fault fault = Fault::ResetOnRequest;
    // CutAnswer: this many bytes of the answer come back, then the end of
    // the stream, or a reset with `reset`.
    std::size_t answer_bytes = 0;
    bool reset = false;
  };

  FaultRelay(asio::any_io_executor ex, std::uint16_t upstream_port) : state_(std::make_shared<State>(ex)) {
    state_->upstream = upstream_port;
    asio::ip::tcp::endpoint here(asio::ip::address_v4::loopback(), 0);
    state_->acceptor.open(here.protocol());
    state_->acceptor.bind(here);
    state_->acceptor.listen();
    asio::co_spawn(ex, accept_loop(state_), asio::detached);
  }
  ~FaultRelay() {
    asio::post(state_->acceptor.get_executor(), [s = state_] {
      asio::error_code ignored;
      s->acceptor.close(ignored);
    });
    std::lock_guard lock(state_->mutex);
    for (const auto& weak : state_->links)
      if (auto link = weak.lock()) asio::post(link->strand, [link] { link->close(false); });
  }
  FaultRelay(const FaultRelay&) = delete;
  FaultRelay& operator=(const FaultRelay&) = delete;

  std::uint16_t port() const { return state_->acceptor.local_endpoint().port(); }

  void arm(Arming arming) {
    std::lock_guard lock(state_->mutex);
    for (const auto& weak : state_->links)
      if (auto link = weak.lock()) link->armed = arming;
  }

  // Streams the relay has accepted.
  std::size_t streams() const { return state_->accepted.load(); }
  // Request bytes a swallowing stream took in.
  std::size_t swallowed() const { return state_->swallowed.load(); }

 private:
  struct Link {
    explicit Link(const asio::any_io_executor& ex) : strand(asio::make_strand(ex)), client(strand), server(strand) {}

    // On the strand only.
    void close(bool reset) {
      asio::error_code ignored;
      if (reset) client.set_option(asio::socket_base::linger(true, 0), ignored);
      client.close(ignored);
      server.close(ignored);
    }

    asio::strand<asio::any_io_executor> strand;
    asio::ip::tcp::socket client;
    asio::ip::tcp::socket server;
    // Set by `arm` under the relay's mutex; the pumps take it from there.
    std::optional<Arming> armed;
    // On the strand only: the fault that struck, once it has.
    std::optional<Arming> struck;
    std::size_t answer_left = 0;
  };

  struct State {
    explicit State(const asio::any_io_executor& e) : ex(e), acceptor(e) {}
    asio::any_io_executor ex;
    asio::ip::tcp::acceptor acceptor;
    std::uint16_t upstream = 0;
    std::mutex mutex;
    std::vector<std::weak_ptr<Link>> links;
    std::atomic<std::size_t> accepted{0};
    std::atomic<std::size_t> swallowed{0};
  };

  static asio::awaitable<void> accept_loop(std::shared_ptr<State> s) {
    for (;;) {
      auto link = std::make_shared<Link>(s->ex);
      asio::error_code ec;
      co_await s->acceptor.async_accept(link->client, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      co_await link->server.async_connect({asio::ip::address_v4::loopback(), s->upstream},
                                          asio::redirect_error(asio::use_awaitable, ec));
      if (ec) continue;
      link->client.set_option(asio::ip::tcp::no_delay(true), ec);
      link->server.set_option(asio::ip::tcp::no_delay(true), ec);
      {
        std::lock_guard lock(s->mutex);
        s->links.push_back(link);
      }
      ++s->accepted;
      asio::co_spawn(link->strand, pump_requests(s, link), asio::detached);
      asio::co_spawn(link->strand, pump_answers(link), asio::detached);
    }
  }

  static asio::awaitable<void> pump_requests(std::shared_ptr<State> s, std::shared_ptr<Link> link) {
    std::array<std::uint8_t, 65536> buffer{};
    for (;;) {
      asio::error_code ec;
      const std::size_t n =
          co_await link->client.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
      if (ec || n == 0) {
        link->server.shutdown(asio::socket_base::shutdown_send, ec);
        co_return;
      }
      if (!link->struck) {
        std::lock_guard lock(s->mutex);
        if (link->armed) {
          link->struck = link->armed;
          link->answer_left = link->armed->answer_bytes;
        }
      }
      if (link->struck && link->struck->fault == Fault::ResetOnRequest) {
        link->close(true);
        co_return;
      }
      if (link->struck && link->struck->fault == Fault::SwallowRequest) {
        s->swallowed += n;
        continue;
      }
      co_await asio::async_write(link->server, asio::buffer(buffer.data(), n),
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }
  }

  static asio::awaitable<void> pump_answers(std::shared_ptr<Link> link) {
    std::array<std::uint8_t, 65536> buffer{};
    for (;;) {
      asio::error_code ec;
      std::size_t n =
          co_await link->server.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
      if (ec || n == 0) {
        link->client.shutdown(asio::socket_base::shutdown_send, ec);
        co_return;
      }
      const bool cutting = link->struck && link->struck->fault == Fault::CutAnswer;
      if (cutting) n = std::min(n, link->answer_left);
      co_await asio::async_write(link->client, asio::buffer(buffer.data(), n),
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      if (!cutting) continue;
      link->answer_left -= n;
      if (link->answer_left > 0) continue;
      if (link->struck->reset) {
        link->close(true);
      } else {
        // The end of the stream towards the client; the rest of the answer
        // is read and dropped.
        link->client.shutdown(asio::socket_base::shutdown_send, ec);
        while (!ec) {
          co_await link->server.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
        }
      }
      co_return;
    }
  }

  std::shared_ptr<State> state_;
};

}  // namespace qen::testing
