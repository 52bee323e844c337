/*
 * Each connection runs as its own coroutine over one shared State. An accept_loop per service port
 * hands sockets to add_stream, which registers them and spawns serve; that puts the link around
 * the socket when there are keys, then passes it to serve_framed, which loops over requests, or to
 * serve_http, which answers one. Both record the request before they answer through send_answer.
 * The coroutines hold a shared_ptr to State, so it outlives the ServerDouble until they unwind.
 * The mutex guards the stream, listener and request tables; faults and most counters are atomics,
 * and the options and ports stay unchanged once start() returns, so they are read without it.
 */
#include "server/server_double.hpp"

#include "corvane/async.hpp"
#include "corvane/network/byte_stream.hpp"
#include "corvane/network/link_stream.hpp"
#include "corvane/text.hpp"
#include "corvane/wire.hpp"

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <nlohmann/json.hpp>

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <mutex>

namespace qen::testing {

using corvane::ByteView;
using corvane::Bytes;
using corvane::network::ByteStream;
using namespace std::chrono_literals;

namespace {

// Bounds an HTTP request twice: serve_http closes a stream that has received more than this, head
// included, and content_length_of never returns a larger body length.
constexpr std::size_t kMaxHttpRequest = 1 << 20;

// A write may take only part of the bytes, so the view shrinks by what went out: of 10 bytes with
// 4 taken, 6 are offered next. An error, a zero-byte write or a failed flush gives false, and
// callers then end the stream.
asio::awaitable<bool> send_all(ByteStream& io, ByteView bytes) {
  while (!bytes.empty()) {
    auto n = co_await io.write_some(bytes);
    if (!n || *n == 0) co_return false;
    bytes = bytes.subspan(*n);
  }
  auto flushed = co_await io.flush();
  co_return flushed.has_value();
}

// True only when the whole span is filled; a stream that ends early gives false. An empty span is
// true at once without a read, which serve_framed relies on when its first read already brought
// the full length prefix.
asio::awaitable<bool> receive_all(ByteStream& io, std::span<std::uint8_t> into) {
  while (!into.empty()) {
    auto n = co_await io.read_some(into);
    if (!n || *n == 0) co_return false;
    into = into.subspan(*n);
  }
  co_return true;
}

// Until the client closes or fails.
asio::awaitable<void> drain(ByteStream& io) {
  std::array<std::uint8_t, 4096> sink{};
  for (;;) {
    auto n = co_await io.read_some(sink);
    if (!n || *n == 0) co_return;
  }
}

// Each pass starts after a CRLF, so the request line is skipped. The first content-length header
// wins, its digits read up to the first other character, so "12;x" gives 12. Without the header
// the result is 0 and the request ends with its head.
std::size_t content_length_of(std::string_view head) {
  std::size_t at = 0;
  while ((at = head.find("\r\n", at)) != std::string_view::npos) {
    at += 2;
    std::string_view line = head.substr(at, head.find("\r\n", at) - at);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (!corvane::ascii_iequals(line.substr(0, colon), "content-length")) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    std::size_t n = 0;
    for (char c : value) {
      if (c < '0' || c > '9') break;
      n = n * 10 + static_cast<std::size_t>(c - '0');
      // Stopping here keeps n from overflowing on a long run of digits. The clamped value can't be
      // satisfied either: the head plus 1 MiB is over the limit, so serve_http closes the stream
      // before such a body is complete.
      if (n > kMaxHttpRequest) return kMaxHttpRequest;
    }
    return n;
  }
  return 0;
}

// Holds back its first write (message 2 of the link, once message 1 is in)
// for a while: a slow rendezvous as the client sees it.
class SlowToAnswer final : public ByteStream {
 public:
  SlowToAnswer(std::unique_ptr<ByteStream> inner, asio::any_io_executor ex, std::chrono::milliseconds delay,
               std::atomic<std::size_t>& held)
      : inner_(std::move(inner)), ex_(std::move(ex)), delay_(delay), held_(held) {}

  asio::awaitable<corvane::network::IoResult<std::size_t>> read_some(std::span<std::uint8_t> dest) override {
    co_return co_await inner_->read_some(dest);
  }
  asio::awaitable<corvane::network::IoResult<std::size_t>> write_some(ByteView src) override {
    if (!waited_) {
      // Set before the wait, so only the first write is delayed and later ones, the link's records
      // among them, pass straight through.
      waited_ = true;
      // Counted once the expiry is fixed, so a test stepping the clock on
      // seeing the count steps past it.
      corvane::SteadyTimer timer(ex_, delay_);
      ++held_;
      co_await timer.async_wait(asio::use_awaitable);
    }
    co_return co_await inner_->write_some(src);
  }
  asio::awaitable<corvane::network::IoResult<void>> flush() override { co_return co_await inner_->flush(); }
  void shutdown_write() noexcept override { inner_->shutdown_write(); }
  corvane::network::ReadProbe probe_read() noexcept override { return inner_->probe_read(); }

 private:
  std::unique_ptr<ByteStream> inner_;
  asio::any_io_executor ex_;
  std::chrono::milliseconds delay_;
  std::atomic<std::size_t>& held_;
  bool waited_ = false;
};

}  // namespace

std::vector<corvane::network::LinkServerKey> double_link_keys() {
  std::vector<corvane::network::LinkServerKey> keys;
  // Each key comes from a seed of one repeated byte, so separate calls give equal keys in the same
  // order. That lets double_link_pins() build its own set and still match the keys handed to the
  // server.
  for (std::uint8_t which : {0xD1, 0xD2}) {
    std::array<std::uint8_t, corvane::kMlkemSeedSize> seed{};
    seed.fill(which);
    keys.push_back(corvane::network::LinkServerKey::from_seed(
        corvane::MlkemSeed(std::span<const std::uint8_t, corvane::kMlkemSeedSize>(seed))));
  }
  return keys;
}

std::string double_link_pins() {
  std::vector<corvane::network::LinkPin> pins;
  for (const auto& key : double_link_keys()) pins.push_back(key.pin());
  return corvane::network::format_link_pins(pins);
}

struct ServerDouble::State : std::enable_shared_from_this<ServerDouble::State> {
  struct Stream {
    corvane::TaskHandle task;
    // Written by the stream's coroutine and read by close_idle_streams() and idle_streams() from
    // other threads, hence atomic. Only serve_framed sets it, so a stream in its handshake or
    // serving HTTP never counts as idle.
    std::atomic<bool> idle{false};
    int fd = -1;  // the socket, for what the kernel still holds of the answers
  };

  asio::any_io_executor ex;
  ServerDoubleOptions options;
  DoubleFaults faults;
  // Service port to local port. start() fills it before any accept loop is spawned and nothing
  // changes it later, so lookups need no lock.
  std::map<std::uint16_t, std::uint16_t> ports;  // fixed once started

  mutable std::mutex mutex;
  bool stopped = false;
  std::vector<corvane::TaskHandle> listeners;
  std::map<std::uint64_t, std::shared_ptr<Stream>> streams;
  std::uint64_t next_stream = 0;
  std::size_t accepted = 0;
  std::atomic<std::size_t> handshakes_held{0};
  std::atomic<std::size_t> answers_held{0};
  std::atomic<std::size_t> dribbles_waiting{0};
  std::atomic<std::size_t> dribbled_bytes{0};
  std::map<std::uint16_t, std::vector<Bytes>> requests;

  bool is_http(std::uint16_t port) const {
    return std::find(std::begin(kDoubleHttpPorts), std::end(kDoubleHttpPorts), port) != std::end(kDoubleHttpPorts);
  }

  void note_request(std::uint16_t port, Bytes request) {
    std::lock_guard lock(mutex);
    requests[port].push_back(std::move(request));
  }

  // The test's own `answer` comes first, for every port. Otherwise ports other than the mailbox
  // get {"ok":true}, and the mailbox gets its JSON with the fields in the order they are set here.
  Bytes answer_for(std::uint16_t port, ByteView request) const {
    if (options.answer) return options.answer(port, request);
    if (port != kDoubleMailboxPort) return Bytes{'{', '"', 'o', 'k', '"', ':', 't', 'r', 'u', 'e', '}'};
    nlohmann::ordered_json answer;
    answer["ok"] = true;
    answer["v"] = options.version;
    answer["boot"] = options.boot;
    if (options.keep_alive_ms > 0) answer["ka_ms"] = options.keep_alive_ms;
    const std::string text = answer.dump();
    // Parsing with exceptions off turns malformed input into a value that is not an object, so
    // such a request still gets the plain JSON answer.
    auto asked = nlohmann::json::parse(request.begin(), request.end(), nullptr, false);
    bool binary = false;
    if (asked.is_object()) {
      auto bin = asked.find("bin");
      binary = bin != asked.end() && bin->is_boolean() && bin->get<bool>();
    }
    Bytes out;
    // The binary form is the byte 0xB1, a 4-byte big-endian length and the JSON text, so 60 bytes
    // of text become 65. This length lies inside the answer; serve_framed puts its own prefix in
    // front of the whole.
    if (binary) {
      out.push_back(0xB1);
      const auto length = corvane::store_u32_be(static_cast<std::uint32_t>(text.size()));
      out.insert(out.end(), length.begin(), length.end());
    }
    out.insert(out.end(), text.begin(), text.end());
    return out;
  }

  // Sends `bytes` as the faults say; false when the stream is to close now.
  // Until the client's side has taken in (acknowledged) all that was written
  // to `fd`; a test that waits for the client after a dribbled byte then
  // finds the byte with the client, not on its way.
  static asio::awaitable<void> delivered(int fd) {
    // HTTP answers pass no descriptor and so skip this wait. The caller must still own the open
    // socket, since only the raw descriptor is kept here.
    if (fd < 0) co_return;
    asio::steady_timer pause(co_await asio::this_coro::executor);
    // SIOCOUTQ gives the bytes in the socket's send queue that the peer has not acknowledged. The
    // loop polls every 100 microseconds until none are left, and a failing ioctl ends it too. The
    // pause is a plain asio timer, so it runs on real time and needs no test to step a clock.
    for (int unacknowledged = 0; ::ioctl(fd, SIOCOUTQ, &unacknowledged) == 0 && unacknowledged > 0;) {
      pause.expires_after(std::chrono::microseconds(100));
      co_await pause.async_wait(asio::use_awaitable);
    }
  }

  asio::awaitable<bool> send_answer(ByteStream& io, Bytes bytes, int fd = -1) {
    if (auto delay = faults.first_byte_delay_ms.load(); delay > 0) {
      // Counted once the timer's expiry is fixed, so a test that steps the
      // clock on seeing the count steps past it.
      corvane::SteadyTimer timer(ex, std::chrono::milliseconds(delay));
      ++answers_held;
      co_await timer.async_wait(asio::use_awaitable);
    }
    // The cut counts framed bytes, prefix included: a cut of 6 leaves the 4-byte length and 2
    // bytes of the answer. A cut beyond the end shortens nothing, yet the stream still closes,
    // because the result is false for any non-negative cut.
    const std::int64_t cut = faults.cut_answer_after.load();
    if (cut >= 0) bytes.resize(std::min<std::size_t>(bytes.size(), static_cast<std::size_t>(cut)));
    if (auto dribble = faults.dribble_ms.load(); dribble > 0) {
      for (std::size_t i = 0; i < bytes.size(); ++i) {
        // The first byte goes out without a dribble wait, so an answer of 3 bytes waits twice. Any
        // first_byte_delay_ms has already passed by then.
        if (i > 0) {
          // Counted while the timer's expiry is fixed, so a test that steps
          // the clock on seeing the count steps past it.
          corvane::SteadyTimer timer(ex, std::chrono::milliseconds(dribble));
          // A guard rather than a plain decrement after the wait: cancelling the stream makes the
          // await throw, and the count must come down then as well.
          struct Waiting {
            std::atomic<std::size_t>& count;
            explicit Waiting(std::atomic<std::size_t>& c) : count(c) { ++count; }
            ~Waiting() { --count; }
          } waiting(dribbles_waiting);
          co_await timer.async_wait(asio::use_awaitable);
        }
        if (!co_await send_all(io, ByteView(bytes).subspan(i, 1))) co_return false;
        // The byte is counted only after this wait, so a test that sees dribbled_bytes rise knows
        // the client's side has it.
        co_await delivered(fd);
        ++dribbled_bytes;
      }
    } else if (!co_await send_all(io, bytes)) {
      co_return false;
    }
    co_return cut < 0;
  }

  asio::awaitable<void> serve_framed(std::uint16_t port, Stream& stream, ByteStream& io,
                                    corvane::network::ServerStream* linked) {
    // Applies only to the wait for a request's first bytes; once those are in, the rest is read
    // without a limit. Ports other than the mailbox, and a mailbox that offers no keep-alive, use
    // 30 seconds.
    const auto idle_limit = (port == kDoubleMailboxPort && options.keep_alive_ms > 0)
                                ? corvane::SteadyClock::duration(std::chrono::milliseconds(options.keep_alive_ms))
                                : corvane::SteadyClock::duration(30s);
    std::size_t answered = 0;
    for (;;) {
      stream.idle = true;
      // The first read may bring 1 to 4 bytes of the prefix, and receive_all fetches what is
      // missing: after 3 bytes it reads 1. A timeout, an error or the client's close at this point
      // ends the stream.
      std::array<std::uint8_t, 4> length{};
      auto first_read = io.read_some(length);
      auto first = co_await corvane::with_timeout(std::move(first_read), idle_limit);
      if (!first || !*first || **first == 0) co_return;
      stream.idle = false;
      if (!co_await receive_all(io, std::span(length).subspan(**first))) co_return;
      Bytes request(corvane::load_u32_be(length));
      if (!co_await receive_all(io, request)) co_return;
      // Checked before note_request, so a request refused here does not show up in requests(). The
      // faults below act after it, and their requests are recorded.
      if (faults.close_on_reuse && answered > 0) co_return;
      note_request(port, request);

      if (faults.close_after_request || (options.unanswered && options.unanswered(port, request))) co_return;
      if (faults.silent) {
        // Holds the stream open without reading on; cancelling the task ends it sooner. The stream
        // isn't idle meanwhile, so close_idle_streams() leaves it alone.
        co_await corvane::sleep_for(24h);
        co_return;
      }
      Bytes answer;
      if (options.answer_later) {
        auto later = options.answer_later(port, request);
        answer = co_await std::move(later);
      } else {
        answer = answer_for(port, request);
      }
      // Only the prefix changes. With 100 announced and an answer of 11 bytes, the client receives
      // 15 bytes and still expects 89.
      const std::uint64_t announced = faults.announced_length.load();
      const auto prefix = corvane::store_u32_be(announced > 0 ? static_cast<std::uint32_t>(announced)
                                             : static_cast<std::uint32_t>(answer.size()));
      Bytes framed(prefix.begin(), prefix.end());
      framed.insert(framed.end(), answer.begin(), answer.end());
      ++answered;
      // A broken record replaces send_answer, so the delay, cut and dribble faults have no effect
      // on it. The stream then goes back to waiting for a request, which leaves closing to the
      // client.
      if (const RecordFault broken = faults.record_fault.load(); linked && broken != RecordFault::None) {
        if (!co_await send_broken_record(*linked, broken, framed)) co_return;
        continue;
      }
      if (!co_await send_answer(io, std::move(framed), stream.fd)) co_return;
    }
  }

  static asio::awaitable<bool> send_broken_record(corvane::network::ServerStream& io, RecordFault fault,
                                                  ByteView plaintext) {
    Bytes raw;
    if (fault == RecordFault::BadTag) {
      // At most 16,384 bytes are sealed, so a long answer still makes a single record. Flipping
      // one bit of the last byte afterwards leaves the announced length right and spoils only the
      // authentication.
      auto sealed = io.seal_record(plaintext.first(std::min<std::size_t>(plaintext.size(), 16'384)));
      if (!sealed) co_return false;
      raw = std::move(*sealed);
      raw.back() ^= 0x01;
    } else {
      // These records are never sealed: a 2-byte big-endian length and that many filler bytes. 16
      // is sent as 00 10 with 18 bytes in all, 16,401 as 40 11 with 16,403.
      const std::uint16_t length = fault == RecordFault::Length16 ? 16 : 16'401;
      raw.assign(2 + std::size_t{length}, 0x5A);
      raw[0] = static_cast<std::uint8_t>(length >> 8);
      raw[1] = static_cast<std::uint8_t>(length);
    }
    auto written = co_await io.write_raw(raw);
    co_return written.has_value();
  }

  asio::awaitable<void> serve_http(std::uint16_t port, ByteStream& io) {
    std::string request;
    std::array<std::uint8_t, 8192> chunk{};
    std::size_t head_end = std::string::npos;
    std::size_t body_length = 0;
    // Runs until the head and its announced body are in: a head of 100 bytes with a content length
    // of 20 needs 120. Bytes that arrived beyond that stay in the recorded request.
    while (head_end == std::string::npos || request.size() < head_end + body_length) {
      auto n = co_await io.read_some(chunk);
      if (!n || *n == 0) co_return;
      request.append(reinterpret_cast<const char*>(chunk.data()), *n);
      if (request.size() > kMaxHttpRequest) co_return;
      if (head_end == std::string::npos) {
        std::size_t at = request.find("\r\n\r\n");
        if (at == std::string::npos) continue;
        head_end = at + 4;
        // The slice keeps the CRLF of the last header line but not the blank line, so each header
        // line ends the same way for content_length_of.
        body_length = content_length_of(std::string_view(request).substr(0, at + 2));
      }
    }
    note_request(port, Bytes(request.begin(), request.end()));
    if (faults.close_after_request) co_return;
    if (faults.silent) {
      co_await corvane::sleep_for(24h);
      co_return;
    }
    std::string response;
    if (options.http_answer_later) {
      auto later = options.http_answer_later(port, request);
      response = co_await std::move(later);
    } else {
      response = options.http_answer ? options.http_answer(port, request)
                                     : std::string("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                                   "Content-Length: 11\r\n\r\n{\"ok\":true}");
    }
    Bytes framed(response.begin(), response.end());
    if (!co_await send_answer(io, std::move(framed))) co_return;
    if (faults.http_hold_open) co_await drain(io);
  }

  // `self` is a parameter, not taken inside: a coroutine's body first runs when
  // the executor gets to it, and by then the double may already be gone.
  asio::awaitable<void> serve([[maybe_unused]] std::shared_ptr<State> self, std::uint16_t port, std::uint64_t id,
                              std::shared_ptr<Stream> stream, std::unique_ptr<ByteStream> io) {
    // Takes the stream out of the table on every way out, cancellation included. It is declared
    // before `served` and so destroyed after it: once open_streams() drops, the stream object is
    // already gone. It uses the raw `this`, which `self` keeps alive.
    struct Leave {
      State* s;
      std::uint64_t id;
      ~Leave() {
        std::lock_guard lock(s->mutex);
        s->streams.erase(id);
      }
    } leave{this, id};
    std::unique_ptr<ByteStream> served = std::move(io);
    corvane::network::ServerStream* linked = nullptr;
    if (!options.link_keys.empty()) {
      if (faults.handshake_silent) {
        Bytes message1(corvane::network::kLinkMessage1Bytes);
        // Counted only when message 1 arrived whole. Draining afterwards keeps the stream open,
        // with no answer, until the client gives up.
        if (co_await receive_all(*served, message1)) ++handshakes_held;
        co_await drain(*served);
        co_return;
      }
      if (auto delay = faults.handshake_delay_ms.load(); delay > 0) {
        served = std::make_unique<SlowToAnswer>(std::move(served), ex, std::chrono::milliseconds(delay), handshakes_held);
      }
      // Keys outside the mask are unknown to the server from now on.
      std::vector<corvane::network::LinkServerKey> known;
      const unsigned mask = faults.known_keys.load();
      for (std::size_t i = 0; i < options.link_keys.size(); ++i) {
        const auto& key = options.link_keys[i];
        // With two keys and a mask of 2 (binary 10), the first key is left out and the second
        // kept. Keys from index 32 on have no bit and are always known; the check also keeps the
        // shift within the mask's width.
        if (i < 32 && (mask >> i & 1u) == 0) continue;
        // Each stream gets its own clones, because options.link_keys must stay intact for the
        // handshakes of later streams.
        known.push_back({key.decapsulation_key.clone(), key.ek, key.key_id});
      }
      corvane::network::LinkAcceptFaults link_faults;
      if (auto cut = faults.short_message2.load(); cut >= 0) link_faults.message2_bytes = static_cast<std::size_t>(cut);
      auto accepted = co_await corvane::network::link_accept(std::move(served), known, port, link_faults);
      if (!accepted) co_return;
      auto owned = std::make_unique<corvane::network::ServerStream>(std::move(*accepted));
      // serve_framed needs the link's own type for its record faults. The pointer stays valid
      // because `served` owns the object until this coroutine ends.
      linked = owned.get();
      served = std::move(owned);
    }
    if (is_http(port)) {
      co_await serve_http(port, *served);
    } else {
      co_await serve_framed(port, *stream, *served, linked);
    }
  }

  // The stream is registered before its task exists, as serve's Leave erases the entry by id and
  // could run at any time after the spawn. A socket that arrives after stop() is closed by going
  // out of scope.
  void add_stream(std::uint16_t port, asio::ip::tcp::socket socket) {
    auto stream = std::make_shared<Stream>();
    std::uint64_t id = 0;
    {
      std::lock_guard lock(mutex);
      if (stopped) return;
      id = next_stream++;
      streams[id] = stream;
      ++accepted;
    }
    std::error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    // Taken before the socket is moved into the byte stream, since a moved-from socket no longer
    // has the descriptor.
    stream->fd = socket.native_handle();
    auto io = std::make_unique<corvane::network::TcpByteStream>(std::move(socket));
    auto task = corvane::spawn(ex, serve(shared_from_this(), port, id, stream, std::move(io)));
    // stop() may have run between the two locks, when this stream had no task to cancel yet.
    // Checking `stopped` again here catches that case.
    std::lock_guard lock(mutex);
    stream->task = task;
    if (stopped) task.cancel();
  }

  asio::awaitable<void> accept_loop([[maybe_unused]] std::shared_ptr<State> self, std::uint16_t port, asio::ip::tcp::acceptor acceptor) {
    for (;;) {
      // An error or a cancellation throws out of this await, which ends the loop and closes the
      // acceptor.
      asio::ip::tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
      add_stream(port, std::move(socket));
    }
  }
};

std::unique_ptr<ServerDouble> ServerDouble::start(const asio::any_io_executor& ex, ServerDoubleOptions options) {
  auto state = std::make_shared<State>();
  state->ex = ex;
  state->options = std::move(options);
  std::vector<std::pair<std::uint16_t, asio::ip::tcp::acceptor>> acceptors;
  std::vector<std::uint16_t> service_ports(std::begin(kDoubleFramedPorts), std::end(kDoubleFramedPorts));
  service_ports.insert(service_ports.end(), std::begin(kDoubleHttpPorts), std::end(kDoubleHttpPorts));
  for (std::uint16_t port : service_ports) {
    std::error_code ec;
    asio::ip::tcp::acceptor acceptor(ex);
    // Port 0 lets the kernel choose a free port, which is read back below. Every port is bound and
    // listening before the first loop is spawned, so a failure returns null with no task running,
    // and the acceptors opened so far close with the vector.
    const asio::ip::tcp::endpoint at(asio::ip::address_v4::loopback(), 0);
    acceptor.open(at.protocol(), ec);
    if (!ec) acceptor.bind(at, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return nullptr;
    state->ports[port] = acceptor.local_endpoint(ec).port();
    if (ec) return nullptr;
    acceptors.emplace_back(port, std::move(acceptor));
  }
  for (auto& [port, acceptor] : acceptors) {
    auto task = corvane::spawn(ex, state->accept_loop(state, port, std::move(acceptor)));
    std::lock_guard lock(state->mutex);
    state->listeners.push_back(task);
  }
  return std::unique_ptr<ServerDouble>(new ServerDouble(std::move(state)));
}

ServerDouble::~ServerDouble() { stop(); }

// Only requests cancellation and does not wait for the tasks to unwind, so open_streams() may stay
// above zero for a while. The destructor calls it again after an explicit stop().
void ServerDouble::stop() {
  std::lock_guard lock(state_->mutex);
  state_->stopped = true;
  for (const auto& t : state_->listeners) t.cancel();
  for (const auto& [id, stream] : state_->streams) stream->task.cancel();
}

const std::string& ServerDouble::onion() const noexcept { return state_->options.onion; }

std::uint16_t ServerDouble::local_port(std::uint16_t service_port) const {
  auto it = state_->ports.find(service_port);
  return it == state_->ports.end() ? 0 : it->second;
}

void ServerDouble::route_into(LoopbackNetwork& net) const {
  for (const auto& [service, local] : state_->ports) net.route(state_->options.onion, service, local);
}

DoubleFaults& ServerDouble::faults() noexcept { return state_->faults; }

void ServerDouble::close_idle_streams() {
  std::lock_guard lock(state_->mutex);
  for (const auto& [id, stream] : state_->streams)
    if (stream->idle) stream->task.cancel();
}

// Counts streams over the double's whole life and never falls, unlike open_streams(). A stream
// counts before its handshake, even if that fails later.
std::size_t ServerDouble::streams_accepted() const {
  std::lock_guard lock(state_->mutex);
  return state_->accepted;
}

std::size_t ServerDouble::handshakes_held() const { return state_->handshakes_held.load(); }
std::size_t ServerDouble::answers_held() const { return state_->answers_held.load(); }
std::size_t ServerDouble::dribbles_waiting() const { return state_->dribbles_waiting.load(); }
std::size_t ServerDouble::dribbled_bytes() const { return state_->dribbled_bytes.load(); }

std::size_t ServerDouble::idle_streams() const {
  std::lock_guard lock(state_->mutex);
  std::size_t n = 0;
  for (const auto& [id, stream] : state_->streams) n += stream->idle ? 1 : 0;
  return n;
}

std::size_t ServerDouble::open_streams() const {
  std::lock_guard lock(state_->mutex);
  return state_->streams.size();
}

// Returns a copy made under the lock, so the caller can look through it while streams go on
// recording.
std::vector<Bytes> ServerDouble::requests(std::uint16_t service_port) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->requests.find(service_port);
  return it == state_->requests.end() ? std::vector<Bytes>{} : it->second;
}

}  // namespace qen::testing
