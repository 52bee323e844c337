// Shared pieces of the server-stream tests: a fixture with a runtime, the
// server double (linked) routed through a loopback Tor client, a way to run a task
// while the steady clock is stepped (30 s deadlines without 30 s waits), and a
// scripted stream for faults a real socket cannot stage on cue.
#pragma once

#include "loopback/loopback_tor.hpp"
#include "server/server_double.hpp"

#include "qen/engine/transport/server_stream.hpp"

#include "corvane/async.hpp"
#include "corvane/network/connect_machine.hpp"
#include "corvane/network/link_stream.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qen::testing {

using namespace std::chrono_literals;

inline corvane::Bytes bytes(std::string_view s) { return corvane::Bytes(s.begin(), s.end()); }
inline std::string text(const corvane::Bytes& b) { return std::string(b.begin(), b.end()); }

inline corvane::Bytes framed(std::string_view body) {
  corvane::Bytes out;
  const auto n = static_cast<std::uint32_t>(body.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// A client for the transport's slot that no connect step built: nothing of
// it is switched off when it is let go.
inline corvane::network::ConnectedClient connected_client(std::shared_ptr<corvane::network::TorClient> client) {
  corvane::network::ConnectedClient out;
  out.tor_client = std::move(client);
  return out;
}

inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 5000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(200us);
  }
  return true;
}

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override { start_double({}); }

  // A double of its own for the test; routes now lead to it. Streams to it run
  // inside the link, as every stream to the server on a service port does:
  // the process's link target is the double with its test pins.
  void start_double(ServerDoubleOptions options) {
    auto target = corvane::network::parse_link_pins(kDoubleOnion, double_link_pins());
    ASSERT_TRUE(target) << target.error();
    options.link_keys = double_link_keys();
    server = ServerDouble::start(rt.executor(), std::move(options));
    ASSERT_TRUE(server);
    server->route_into(*net);
  }

  std::string host() const { return server->onion() + ".onion"; }

  template <class T>
  T run(asio::awaitable<T> task) {
    return rt.block_on(std::move(task));
  }

  // Runs `task` while the steady clock moves `step` every couple of real
  // milliseconds, so that deadlines keep their order without the wait.
  template <class T>
  T run_stepping(asio::awaitable<T> task, corvane::SteadyClock::duration step = 250ms) {
    return run_scripted(std::move(task), [step](corvane::ScopedSteadyStepping& clock, const std::atomic<bool>& done) {
      // Bounded, so that a hang fails the test instead of stalling it.
      for (int i = 0; i < 20'000 && !done; ++i) {
        clock.advance(step);
        std::this_thread::sleep_for(2ms);
      }
    });
  }

  // Runs `task` against a double that dribbles its answer. The clock moves
  // by each of `steps` in turn, each time only once the double holds its next
  // byte back and the client waits for it, and after each the script waits
  // for that byte (or the task's end). However slow the machine, each side
  // then meets the other's bytes and deadlines at their simulated times.
  template <class T>
  T run_dribbled(asio::awaitable<T> task, std::vector<corvane::SteadyClock::duration> steps) {
    return run_scripted(std::move(task), [this, steps](corvane::ScopedSteadyStepping& clock,
                                                       const std::atomic<bool>& done) {
      for (const auto step : steps) {
        await_that([&] { return done || (server->dribbles_waiting() > 0 && net->reads_waiting() > 0); });
        if (done) return;
        const std::size_t sent = server->dribbled_bytes();
        clock.advance(step);
        await_that([&] { return done || server->dribbled_bytes() > sent; });
      }
    });
  }

  // Runs `task` while `script` moves the steady clock from this thread. The
  // clock stands still otherwise, so a handshake or a reply never races a
  // simulated limit however slow the machine is. `script` sees whether the
  // task has ended.
  template <class T>
  T run_scripted(asio::awaitable<T> task,
                 const std::function<void(corvane::ScopedSteadyStepping&, const std::atomic<bool>& done)>& script) {
    corvane::ScopedSteadyStepping clock;
    std::optional<T> out;
    std::atomic<bool> done{false};
    asio::co_spawn(
        rt.executor(),
        [](asio::awaitable<T> t, std::optional<T>& o, std::atomic<bool>& d) -> asio::awaitable<void> {
          o.emplace(co_await std::move(t));
          d = true;
        }(std::move(task), out, done),
        asio::detached);
    script(clock, done);
    if (!eventually([&] { return done.load(); }, 30'000ms)) {
      ADD_FAILURE() << "the task did not end";
      std::abort();
    }
    return std::move(*out);
  }

  // Waits in real time for `condition`; a condition that never comes fails
  // the test instead of stalling it.
  static void await_that(const std::function<bool()>& condition) {
    if (!eventually(condition, 30'000ms)) {
      ADD_FAILURE() << "the awaited condition never came";
      std::abort();
    }
  }

  engine::ServerStream open(std::uint16_t port = engine::kMailboxPort) {
    auto opened = run(engine::open_server_stream(client, host(), port));
    if (!opened) {
      ADD_FAILURE() << opened.error().text();
      std::abort();
    }
    return std::move(*opened);
  }

  corvane::Runtime rt{4, 2};
  std::shared_ptr<LoopbackNetwork> net = std::make_shared<LoopbackNetwork>();
  std::unique_ptr<ServerDouble> server;
  std::shared_ptr<LoopbackTorClient> client = LoopbackTorClient::create(rt.executor(), net);
};

// Reads deliver `incoming`, then the end of the stream (or nothing ever, with
// `hang_at_end`). Writes take bytes until `write_budget` is used up, then fail
// with "Broken pipe" or, with `hang_writes`, never complete.
class ScriptedStream final : public corvane::network::ByteStream {
 public:
  corvane::Bytes incoming;
  bool hang_at_end = false;
  std::size_t write_budget = SIZE_MAX;
  bool hang_writes = false;
  corvane::Bytes written;

  asio::awaitable<corvane::network::IoResult<std::size_t>> read_some(std::span<std::uint8_t> into) override {
    if (read_at_ == incoming.size()) {
      if (hang_at_end) co_await corvane::sleep_for(24h);
      co_return std::size_t{0};
    }
    const std::size_t n = std::min(into.size(), incoming.size() - read_at_);
    std::copy_n(incoming.begin() + static_cast<std::ptrdiff_t>(read_at_), n, into.begin());
    read_at_ += n;
    co_return n;
  }

  asio::awaitable<corvane::network::IoResult<std::size_t>> write_some(corvane::ByteView from) override {
    if (written.size() >= write_budget) {
      if (hang_writes) co_await corvane::sleep_for(24h);
      co_return std::unexpected(corvane::network::IoError::other("Broken pipe"));
    }
    const std::size_t n = std::min(from.size(), write_budget - written.size());
    written.insert(written.end(), from.begin(), from.begin() + static_cast<std::ptrdiff_t>(n));
    co_return n;
  }

  asio::awaitable<corvane::network::IoResult<void>> flush() override { co_return corvane::network::IoResult<void>{}; }
  void shutdown_write() noexcept override {}
  corvane::network::ReadProbe probe_read() noexcept override { return corvane::network::ReadProbe::Pending; }

 private:
  std::size_t read_at_ = 0;
};

}  // namespace qen::testing
