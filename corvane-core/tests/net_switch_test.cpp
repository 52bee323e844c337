// The network switch against real loopback sockets: an echo server stands in
// for relays, and a listener that never accepts for a relay that does not
// answer a connect.
#include "corvane/network/net_switch.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <atomic>
#include <thread>

#include "async_test_support.hpp"
#include "corvane/async/timeout.hpp"

namespace corvane::network {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using corvane::testing::eventually;

// Echoes whatever each connection sends; counts the connections it accepted.
class EchoServer {
 public:
  // Port 0 lets the kernel pick a free port, which address() then reports. The first accept is
  // queued before the thread starts: with no pending work, run() would return at once and nothing
  // would be served.
  EchoServer() : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~EchoServer() {
    // stop() makes run() return although an accept is still pending. The join must follow before
    // the members go, as the handlers use them through this.
    io_.stop();
    thread_.join();
  }
  tcp::endpoint address() const { return acceptor_.local_endpoint(); }
  int accepted() const { return accepted_.load(); }

 private:
  void accept() {
    // Each accepted connection queues the next accept, so one is pending until an error ends the
    // chain.
    acceptor_.async_accept([this](std::error_code ec, tcp::socket s) {
      if (ec) return;
      ++accepted_;
      // The handlers hold the socket and buffer by shared_ptr, so both live as long as a read or
      // write is pending. When the chain ends, the last copy goes and the socket closes.
      auto socket = std::make_shared<tcp::socket>(std::move(s));
      auto buf = std::make_shared<std::array<std::uint8_t, 512>>();
      echo(socket, buf);
      accept();
    });
  }
  void echo(std::shared_ptr<tcp::socket> s, std::shared_ptr<std::array<std::uint8_t, 512>> buf) {
    // A read starts only after the previous write is complete, so the one buffer is never filled
    // while it is being sent. End of stream arrives as an error and stops the loop.
    s->async_read_some(asio::buffer(*buf), [this, s, buf](std::error_code ec, std::size_t n) {
      if (ec) return;
      asio::async_write(*s, asio::buffer(buf->data(), n), [this, s, buf](std::error_code wec, std::size_t) {
        if (!wec) echo(s, buf);
      });
    });
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

class NetSwitchTest : public ::testing::Test {
 protected:
  Runtime rt{4, 2};

  // Streams are used from one strand, as the tasks of the program are.
  template <class T>
  T run(asio::awaitable<T> task) {
    // Blocks the calling thread until the task has its result, so a task may refer to locals of
    // the test that started it.
    return rt.block_on(asio::co_spawn(asio::make_strand(rt.executor()), std::move(task), asio::use_awaitable));
  }
};

asio::awaitable<bool> echoes(SwitchedStream& s, std::string_view text) {
  std::span<const std::uint8_t> out(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  while (!out.empty()) {
    // A write may take only part of the data; the loop goes on with the rest.
    auto w = co_await s.write_some(out);
    if (!w) co_return false;
    out = out.subspan(*w);
  }
  std::string got;
  std::array<std::uint8_t, 64> buf{};
  while (got.size() < text.size()) {
    auto r = co_await s.read_some(buf);
    // The echo can come back in pieces, so reading goes on until the sent length is reached. A
    // read of 0 is the end of the stream and must stop the loop, or it would spin forever.
    if (!r || *r == 0) co_return false;
    got.append(reinterpret_cast<const char*>(buf.data()), *r);
  }
  co_return got == text;
}

TEST_F(NetSwitchTest, SwitchOffShutsAndCountsEveryOpenStream) {
  EchoServer echo;
  auto sw = make_net_switch();
  // The captures live in the lambda object, not in the coroutine. The temporary lasts until the
  // end of this statement, and run() has finished by then.
  run([&]() -> asio::awaitable<void> {
    std::vector<SwitchedStream> streams;
    for (int i = 0; i < 3; ++i) {
      auto s = co_await switched_connect(sw, echo.address());
      EXPECT_TRUE(s.has_value());
      // The ASSERT macros use a plain return, which a coroutine does not allow, hence EXPECT with
      // co_return.
      if (!s) co_return;
      EXPECT_TRUE(co_await echoes(*s, "hello"));
      streams.push_back(std::move(*s));
    }
    EXPECT_EQ(sw->switch_off(), 3u);
    EXPECT_EQ(sw->switch_off(), 0u) << "a second switch-off counts nothing";
    std::array<std::uint8_t, 8> buf{};
    for (auto& s : streams) {
      auto r = co_await s.read_some(buf);
      EXPECT_FALSE(r.has_value());
      // A result that holds a value has no error to look at.
      if (r) continue;
      EXPECT_EQ(r.error(), switch_off_error());
      EXPECT_EQ(r.error().message(), "this Tor client was left (Qen's network switch is off)");
      // The error also compares equal to the generic condition, so code that knows only std::errc
      // sees an aborted connection.
      EXPECT_EQ(r.error(), std::errc::connection_aborted);
      auto w = co_await s.write_some(buf);
      EXPECT_FALSE(w.has_value());
    }
  }());
  // Refusals count connects that were turned down, not open streams that were shut.
  EXPECT_EQ(sw->refused(), 0u);
}

TEST_F(NetSwitchTest, StreamClosedByItsOwnerIsNotCounted) {
  EchoServer echo;
  auto sw = make_net_switch();
  run([&]() -> asio::awaitable<void> {
    auto a = co_await switched_connect(sw, echo.address());
    auto b = co_await switched_connect(sw, echo.address());
    EXPECT_TRUE(a && b);
    if (!a || !b) co_return;
    // One stream is closed explicitly and one by its destructor. Only c is still open at the
    // switch-off, hence the count of 1.
    a->close();
    { SwitchedStream dropped = std::move(*b); }
    auto c = co_await switched_connect(sw, echo.address());
    EXPECT_TRUE(c.has_value());
    EXPECT_EQ(sw->switch_off(), 1u);
  }());
}

TEST_F(NetSwitchTest, BlockedReadWakesWithTheSwitchError) {
  EchoServer echo;
  auto sw = make_net_switch();
  std::atomic<bool> reading{false};
  std::thread off([&] {
    ASSERT_TRUE(eventually([&] { return reading.load(); }));
    // The flag is set just before the read begins, so the pause gives the read time to block.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(sw->switch_off(), 1u);
  });
  run([&]() -> asio::awaitable<void> {
    auto s = co_await switched_connect(sw, echo.address());
    EXPECT_TRUE(s.has_value());
    if (!s) co_return;
    std::array<std::uint8_t, 8> buf{};
    reading = true;
    auto r = co_await s->read_some(buf);  // the echo server sends nothing unasked
    EXPECT_FALSE(r.has_value());
    if (!r) {
      EXPECT_EQ(r.error(), switch_off_error());
    }
  }());
  off.join();
}

TEST_F(NetSwitchTest, ConnectAfterSwitchOffSendsNothing) {
  EchoServer echo;
  auto sw = make_net_switch();
  sw->switch_off();
  auto r = run(switched_connect(sw, echo.address()));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), switch_off_error());
  EXPECT_EQ(sw->refused(), 1u);
  // A connection would be counted on the server's own thread, so it gets time to show up before
  // the count is read.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(echo.accepted(), 0);
}

TEST_F(NetSwitchTest, PendingConnectFailsWhenTheSwitchGoesOff) {
  // A listener whose queue is full leaves further connects unanswered: the
  // kernel drops their handshakes.
  asio::io_context io;
  tcp::acceptor full(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  // The acceptor's constructor already listens with a large backlog; this second call shrinks it.
  full.listen(0);
  std::vector<tcp::socket> fillers;
  for (int i = 0; i < 4; ++i) {
    fillers.emplace_back(io);
    fillers.back().open(tcp::v4());
    // Non-blocking, so that connect() returns at once even when its handshake gets no answer. Its
    // result is ignored, as the calls need only fill the queue.
    fillers.back().non_blocking(true);
    const auto to = full.local_endpoint();
    (void)::connect(fillers.back().native_handle(), to.data(), static_cast<socklen_t>(to.size()));
  }
  std::this_thread::sleep_for(50ms);

  auto sw = make_net_switch();
  std::thread off([&] {
    // Leaves the connect below time to start and to be waiting when the switch goes off.
    std::this_thread::sleep_for(300ms);
    sw->switch_off();
  });
  auto started = std::chrono::steady_clock::now();
  auto r = run(switched_connect(sw, full.local_endpoint()));
  off.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), switch_off_error());
  EXPECT_EQ(sw->refused(), 1u);
  // The wait ends with the switch, after about 300 ms, and not with a connection timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

TEST_F(NetSwitchTest, AttachedGateEndsWithTheSwitch) {
  auto sw = make_net_switch();
  int gate_closed = 0;
  sw->attach([&] {
    ++gate_closed;
    return std::size_t{2};
  });
  // The number the attached callback returns is added to the count of the switch-off.
  EXPECT_EQ(sw->switch_off(), 2u);
  EXPECT_EQ(gate_closed, 1);
  // Attached after the switch went off, it is shut at once.
  sw->attach([&] {
    ++gate_closed;
    return std::size_t{0};
  });
  EXPECT_EQ(gate_closed, 2);
}

TEST_F(NetSwitchTest, ListPassSparesNewerAndNamedSwitches) {
  auto older = make_net_switch();
  auto spared = make_net_switch();
  auto off_already = make_net_switch();
  off_already->switch_off();
  const std::uint64_t before = raise_switch_list_generation();
  auto newer = make_net_switch();
  const NetSwitch* keep[] = {spared.get()};
  // Only older counts: spared is named, off_already was off before, and newer was made after the
  // generation was raised.
  EXPECT_EQ(switch_off_listed(before, keep), 1u);
  EXPECT_TRUE(older->is_off());
  EXPECT_FALSE(spared->is_off());
  EXPECT_FALSE(newer->is_off());
}

// A SOCKS5 CONNECT as the tor program sends it to its upstream proxy.
asio::awaitable<std::vector<std::uint8_t>> socks_connect(tcp::socket& s, tcp::endpoint to) {
  // The greeting: version 5, one method offered, method 0 for no authentication.
  std::vector<std::uint8_t> req{5, 1, 0};
  co_await asio::async_write(s, asio::buffer(req), asio::use_awaitable);
  std::array<std::uint8_t, 2> choice{};
  co_await asio::async_read(s, asio::buffer(choice), asio::use_awaitable);
  auto a = to.address().to_v4().to_bytes();
  // Version 5, command 1 for connect, a reserved 0, address type 1 for IPv4, the address, then the
  // port with its high byte first. Port 8080 is 0x1F90 and goes out as 31, 144.
  std::vector<std::uint8_t> connect{5, 1, 0, 1, a[0], a[1], a[2], a[3], static_cast<std::uint8_t>(to.port() >> 8),
                                    static_cast<std::uint8_t>(to.port() & 0xFF)};
  co_await asio::async_write(s, asio::buffer(connect), asio::use_awaitable);
  std::vector<std::uint8_t> reply(10);
  std::error_code ec;
  co_await asio::async_read(s, asio::buffer(reply), asio::redirect_error(asio::use_awaitable, ec));
  // A connection that ends before all ten bytes arrive gives an empty reply, which equals neither
  // of the replies the test expects.
  if (ec) reply.clear();
  co_return reply;
}

TEST_F(NetSwitchTest, RelayCarriesTrafficUntilTheSwitchGoesOff) {
  EchoServer echo;
  auto sw = make_net_switch();
  auto relay = open_switch_relay(rt.executor(), sw);
  ASSERT_TRUE(relay.has_value());
  TaskHandle listener = spawn(rt.executor(), run_switch_relay(*relay));
  // The second byte is the reply code: 0 for success, 1 for a general failure. The bound address
  // and port are zero in both.
  const std::vector<std::uint8_t> succeeded{5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  const std::vector<std::uint8_t> failed{5, 1, 0, 1, 0, 0, 0, 0, 0, 0};

  run([&]() -> asio::awaitable<void> {
    tcp::socket s(co_await asio::this_coro::executor);
    co_await s.async_connect((*relay)->address(), asio::use_awaitable);
    EXPECT_EQ(co_await socks_connect(s, echo.address()), succeeded);
    co_await asio::async_write(s, asio::buffer(std::string("ping")), asio::use_awaitable);
    std::array<char, 4> back{};
    co_await asio::async_read(s, asio::buffer(back), asio::use_awaitable);
    EXPECT_EQ(std::string(back.data(), 4), "ping");

    EXPECT_EQ(sw->switch_off(), 1u);
    std::error_code ec;
    co_await asio::async_read(s, asio::buffer(back), asio::redirect_error(asio::use_awaitable, ec));
    EXPECT_TRUE(ec) << "the relayed connection ends with the switch";

    // The relay still accepts local connections with the switch off, but answers the request with
    // a failure. The echo server therefore sees just the first connection.
    tcp::socket again(co_await asio::this_coro::executor);
    co_await again.async_connect((*relay)->address(), asio::use_awaitable);
    EXPECT_EQ(co_await socks_connect(again, echo.address()), failed);
  }());
  EXPECT_EQ(sw->refused(), 1u);
  EXPECT_EQ(echo.accepted(), 1);
  listener.cancel();
}

}  // namespace
}  // namespace corvane::network
