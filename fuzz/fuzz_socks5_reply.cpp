// A SOCKS5 proxy's side of a CONNECT, as arbitrary bytes from a peer on
// 127.0.0.1. The first byte says whether credentials are offered; the rest is
// everything the proxy sends. The outcome must be what an independent reading
// of the replies says (the reply code carried on a refusal), the client must
// have sent exactly its greeting, credentials and request, and after a success
// the stream must carry exactly the bytes after the reply: the bound address
// is read off whole, and nothing more.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "corvane/network/socks5.hpp"
#include "loopback_peer.hpp"
#include "proto_inputs.hpp"

using namespace corvane::network;
using asio::ip::tcp;
using fuzzing::check;

namespace {

constexpr std::string_view kHost = "exampleonionhostname.onion";
constexpr std::uint16_t kPort = 9152;

struct Expected {
  bool ok = false;
  std::uint8_t reply = 0;
  std::size_t consumed = 0;  // bytes of the replies, on success
};

Expected read_replies(std::string_view b, bool credentials) {
  std::size_t at = 0;
  const auto have = [&](std::size_t n) { return b.size() - at >= n; };
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(b[at + i]); };
  if (!have(2) || byte(0) != 5 || byte(1) != (credentials ? 2 : 0)) return {};
  at += 2;
  if (credentials) {
    if (!have(2) || byte(0) != 1 || byte(1) != 0) return {};
    at += 2;
  }
  if (!have(4) || byte(0) != 5) return {};
  if (byte(1) != 0) return {false, byte(1), 0};
  std::size_t rest = 0;
  switch (byte(3)) {
    case 1: rest = 6; break;
    case 4: rest = 18; break;
    case 3:
      if (!have(5)) return {};
      rest = 1 + std::size_t{byte(4)} + 2;
      break;
    default: return {};
  }
  at += 4;
  if (!have(rest)) return {};
  return {true, 0, at + rest};
}

std::string client_bytes(const std::optional<Socks5Credentials>& c) {
  std::string out{5, 1, static_cast<char>(c ? 2 : 0)};
  if (c) {
    out += '\x01';
    out += static_cast<char>(c->username.size());
    out += c->username;
    out += static_cast<char>(c->password.size());
    out += c->password;
  }
  out += std::string{5, 1, 0, 3, static_cast<char>(kHost.size())};
  out += kHost;
  out += static_cast<char>(kPort >> 8);
  out += static_cast<char>(kPort & 0xFF);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::optional<Socks5Credentials> credentials;
  if (data[0] & 1) credentials = Socks5Credentials{"pool-7", "x"};
  const std::string replies(reinterpret_cast<const char*>(data + 1), size - 1);

  asio::io_context io;
  std::string received;
  fuzzing::LoopbackPeer peer(io, [&](tcp::socket& s) -> asio::awaitable<void> {
    if (co_await fuzzing::send_bytes(s, replies)) co_await fuzzing::finish(s, &received);
  });
  std::optional<std::expected<void, Socks5Error>> outcome;
  std::string after;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        tcp::socket socket(io);
        std::error_code ec;
        co_await socket.async_connect(peer.endpoint(), asio::redirect_error(asio::use_awaitable, ec));
        check(!ec);
        outcome = co_await socks5_connect(socket, kHost, kPort, credentials);
        if (*outcome) {
          char buf[4096];
          for (;;) {
            const std::size_t n =
                co_await socket.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
            after.append(buf, n);
            if (ec) break;
          }
        }
        socket.close(ec);
      },
      asio::detached);
  io.run();
  check(outcome.has_value());

  const Expected expected = read_replies(replies, credentials.has_value());
  check(outcome->has_value() == expected.ok);
  const std::string sent = client_bytes(credentials);
  if (expected.ok) {
    check(received == sent);
    check(after == replies.substr(expected.consumed));
  } else {
    check(outcome->error().reply == expected.reply);
    check(!outcome->error().text.empty());
    check(received.size() <= sent.size() && sent.starts_with(received));
  }
  return 0;
}
