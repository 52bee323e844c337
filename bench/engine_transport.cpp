// One mailbox exchange through the transport over loopback, on a parked
// kept-alive stream beside one on a new stream (a connect and a link
// handshake each time), against a small linked responder in this program.
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <string_view>

#include "corvane/async.hpp"
#include "corvane/network/link_stream.hpp"
#include "qen/engine/transport/tor_transport.hpp"

namespace {

using namespace corvane;
using namespace corvane::network;

// A real transport is given a client that connects to a listener on the same runtime, so an
// exchange runs through open_stream, the accept loop and one serve coroutine per connection, and
// the answer comes back the same way. The responder's key also yields the pins given for the onion
// name, so both ends of the link handshake agree. The coroutines hold references to the
// benchmark's local acceptor and keys, which makes the order of teardown matter.
constexpr std::string_view kOnion = "benchaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaad";

LinkServerKey bench_server_key() {
  MlkemSeed seed;
  // A fixed pattern, cut to a byte, gives the same server key in every run: 5, 18, 31, and at i =
  // 20 the sum 265 becomes 9.
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i * 13 + 5);
  return LinkServerKey::from_seed(std::move(seed));
}

// Every stream goes to one local port, whatever the onion name.
class LocalClient final : public TorClient {
 public:
  LocalClient(asio::any_io_executor ex, std::uint16_t port) : ex_(std::move(ex)), port_(port) {}
  // The clone keeps the executor and port, so isolated streams reach the same listener.
  std::shared_ptr<TorClient> isolated_clone() override { return std::make_shared<LocalClient>(ex_, port_); }
  asio::awaitable<std::expected<std::unique_ptr<ByteStream>, TorClientError>> open_stream(std::string,
                                                                                           std::uint16_t) override {
    asio::ip::tcp::socket socket(ex_);
    co_await socket.async_connect({asio::ip::address_v4::loopback(), port_}, asio::use_awaitable);
    // Without this, small frames could wait for earlier ones to be acknowledged, and the delay
    // would end up in the measured time.
    socket.set_option(asio::ip::tcp::no_delay(true));
    co_return std::make_unique<TcpByteStream>(std::move(socket));
  }

 private:
  asio::any_io_executor ex_;
  std::uint16_t port_;
};

// Answers every framed request with a mailbox answer that offers keep-alive.
asio::awaitable<void> serve(std::unique_ptr<ByteStream> raw, const std::vector<LinkServerKey>& keys) {
  auto linked = co_await link_accept(std::move(raw), keys, qen::engine::kMailboxPort);
  if (!linked) co_return;
  static constexpr std::string_view kAnswer = R"({"ok":true,"v":2,"ka_ms":60000})";
  for (;;) {
    std::array<std::uint8_t, 4> length{};
    // A client that drops its stream between requests ends the coroutine here.
    if (!co_await read_exact(*linked, length, "early eof")) co_return;
    // The length is big-endian: 00 00 01 02 means 258 bytes. Widening to 32 unsigned bits first
    // keeps a high top byte from overflowing a signed int. The request is read in full but its
    // content is not looked at.
    Bytes request((std::uint32_t{length[0]} << 24) | (std::uint32_t{length[1]} << 16) |
                  (std::uint32_t{length[2]} << 8) | length[3]);
    if (!co_await read_exact(*linked, request, "early eof")) co_return;
    Bytes answer(4 + kAnswer.size());
    // The answer is 31 bytes long, so the lowest length byte is enough and the other three stay
    // zero. An answer of 256 bytes or more would need them too.
    answer[3] = static_cast<std::uint8_t>(kAnswer.size());
    std::copy(kAnswer.begin(), kAnswer.end(), answer.begin() + 4);
    if (!co_await write_all(*linked, answer) || !co_await linked->flush()) co_return;
  }
}

asio::awaitable<void> accept_loop(asio::ip::tcp::acceptor& acceptor, const std::vector<LinkServerKey>& keys) {
  for (;;) {
    asio::ip::tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
    socket.set_option(asio::ip::tcp::no_delay(true));
    // Each connection gets its own coroutine, so a parked stream does not keep the loop from
    // accepting the next one.
    asio::co_spawn(acceptor.get_executor(), serve(std::make_unique<TcpByteStream>(std::move(socket)), keys),
                   asio::detached);
  }
}

// range(0): 1 keep-alive (the stream is parked and reused), 0 a new stream
// with its handshake for every exchange.
void BM_MailboxExchange(benchmark::State& state) {
  Runtime rt(2, 1);
  std::vector<LinkServerKey> keys;
  keys.push_back(bench_server_key());
  const std::vector<LinkPin> pins{keys[0].pin()};
  // Leaving here needs no teardown, as nothing has been spawned yet.
  if (!parse_link_pins(kOnion, format_link_pins(pins))) {
    state.SkipWithError("link target");
    return;
  }
  // Port 0 lets the system pick a free one, which is read back for the client below. The acceptor
  // listens from construction, so a connect can succeed before the loop first runs.
  asio::ip::tcp::acceptor acceptor(rt.context(), {asio::ip::address_v4::loopback(), 0});
  TaskHandle listener = spawn(rt.executor(), accept_loop(acceptor, keys));

  qen::engine::TorTransport transport(std::string(kOnion) + ".onion", "/nonexistent/tor");
  corvane::network::ConnectedClient local;
  local.tor_client = std::make_shared<LocalClient>(rt.executor(), acceptor.local_endpoint().port());
  transport.install_client(std::move(local));
  qen::engine::MailboxExchangeOptions options;
  options.keep_alive = state.range(0) == 1;
  const std::string_view ping = R"({"type":"PING"})";
  for (auto _ : state) {
    // One exchange is in flight at a time. With keep-alive the first still has to open a stream,
    // since none is parked yet.
    auto answer = rt.block_on(transport.exchange_mailbox(qen::engine::CircuitDomain::mailbox(),
                                                         qen::engine::kMailboxPort, Bytes(ping.begin(), ping.end()),
                                                         options));
    if (!answer) state.SkipWithError(answer.error().text().c_str());
  }
  state.SetLabel(options.keep_alive ? "kept-alive stream" : "new stream each time");
  // Accepting stops first, then the client is set aside, and the runtime shuts down while the
  // acceptor and keys still exist. Both are declared after the runtime and would otherwise be
  // destroyed before it.
  listener.cancel();
  transport.set_aside_tor_client();
  rt.shutdown();
}
BENCHMARK(BM_MailboxExchange)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
