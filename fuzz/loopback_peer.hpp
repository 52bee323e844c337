// A peer on 127.0.0.1 for the targets whose parser reads a TCP socket: it
// accepts one connection and runs a scripted coroutine on it, on the same
// io_context as the code under test, so the exchange has one thread and a
// fixed order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace fuzzing {

class LoopbackPeer {
 public:
  using Script = std::function<asio::awaitable<void>(asio::ip::tcp::socket&)>;

  LoopbackPeer(asio::io_context& io, Script script)
      : acceptor_(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    asio::co_spawn(
        io,
        [](asio::ip::tcp::acceptor& acceptor, Script script) -> asio::awaitable<void> {
          std::error_code ec;
          asio::ip::tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
          acceptor.close(ec);
          if (!ec) co_await script(socket);
        }(acceptor_, std::move(script)),
        asio::detached);
  }

  asio::ip::tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }

 private:
  asio::ip::tcp::acceptor acceptor_;
};

// Steps a script takes on its socket; errors end the script quietly.
inline asio::awaitable<bool> send_bytes(asio::ip::tcp::socket& s, std::string_view bytes) {
  std::error_code ec;
  co_await asio::async_write(s, asio::buffer(bytes.data(), bytes.size()), asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

// One line of what the other side wrote, without its "\r\n"; false at the end.
inline asio::awaitable<bool> read_line(asio::ip::tcp::socket& s, std::string& buffer, std::string& line) {
  std::error_code ec;
  const std::size_t n =
      co_await asio::async_read_until(s, asio::dynamic_buffer(buffer), "\n", asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return false;
  line = buffer.substr(0, n - 1);
  buffer.erase(0, n);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  co_return true;
}

// Ends the writing side and reads until the other side closes.
inline asio::awaitable<void> finish(asio::ip::tcp::socket& s, std::string* rest = nullptr) {
  std::error_code ec;
  s.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  char buf[4096];
  for (;;) {
    const std::size_t n = co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (rest) rest->append(buf, n);
    if (ec) break;
  }
}

}  // namespace fuzzing
