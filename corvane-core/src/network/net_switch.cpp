#include "corvane/network/net_switch.hpp"

#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <array>

#include "corvane/async/notify.hpp"
#include "corvane/async/runtime.hpp"
#include "network/listener_address.hpp"

namespace corvane::network {

namespace {

using asio::ip::tcp;

class SwitchCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "net_switch"; }
  std::string message(int) const override { return std::string(kSwitchOffText); }
  std::error_condition default_error_condition(int) const noexcept override {
    return std::make_error_condition(std::errc::connection_aborted);
  }
};

const SwitchCategory& switch_category() {
  static const SwitchCategory category;
  return category;
}

// The process-wide list of switches.
struct SwitchList {
  std::mutex mutex;
  std::uint64_t generation = 0;
  std::vector<std::pair<std::weak_ptr<NetSwitch>, std::uint64_t>> entries;
};

SwitchList& switch_list() {
  static SwitchList list;
  return list;
}

}  // namespace

std::error_code switch_off_error() noexcept { return {1, switch_category()}; }

struct NetSwitch::Record {
  Record(asio::any_io_executor ex, std::shared_ptr<NetSwitch> s) : socket(std::move(ex)), sw(std::move(s)) {}

  // Guards the socket's descriptor against a close by its owner while the
  // switch shuts it from another thread.
  std::mutex mutex;
  tcp::socket socket;
  std::shared_ptr<NetSwitch> sw;
  bool connected = false;
  bool closed = false;

  bool gone() {
    std::lock_guard lock(mutex);
    return closed;
  }
};

struct SwitchAccess {
  static void count_refused(NetSwitch& s) { s.refused_.fetch_add(1); }
  static void add(NetSwitch& s, const std::shared_ptr<NetSwitch::Record>& record) {
    std::lock_guard lock(s.mutex_);
    std::erase_if(s.streams_, [](const std::weak_ptr<NetSwitch::Record>& w) {
      auto r = w.lock();
      return !r || r->gone();
    });
    s.streams_.push_back(record);
  }
};

std::size_t NetSwitch::switch_off() {
  // Set before anything is shut, so that every woken task sees it.
  if (off_.exchange(true)) return 0;
  std::vector<std::weak_ptr<Record>> streams;
  std::vector<std::function<std::size_t()>> attached;
  {
    std::lock_guard lock(mutex_);
    streams.swap(streams_);
    attached.swap(attached_);
  }
  std::size_t shut = 0;
  for (auto& weak : streams) {
    auto record = weak.lock();
    if (!record) continue;
    bool counted = false;
    {
      std::lock_guard lock(record->mutex);
      if (record->closed) continue;
      if (record->connected) {
        // Wakes a blocked read or write at once; the descriptor stays the
        // owner's to close.
        ::shutdown(record->socket.native_handle(), SHUT_RDWR);
        counted = true;
      }
    }
    if (counted) {
      ++shut;
    } else {
      // A connect under way: only its own strand may cancel it.
      asio::dispatch(record->socket.get_executor(), [record] {
        std::error_code ignored;
        std::lock_guard lock(record->mutex);
        if (!record->closed) record->socket.cancel(ignored);
      });
    }
  }
  for (auto& fn : attached) shut += fn();
  return shut;
}

void NetSwitch::attach(std::function<std::size_t()> shut) {
  {
    std::lock_guard lock(mutex_);
    if (!off_.load()) {
      attached_.push_back(std::move(shut));
      return;
    }
  }
  shut();
}

std::shared_ptr<NetSwitch> make_net_switch() {
  auto sw = std::make_shared<NetSwitch>();
  SwitchList& list = switch_list();
  std::lock_guard lock(list.mutex);
  list.entries.emplace_back(sw, list.generation);
  return sw;
}

std::uint64_t raise_switch_list_generation() {
  SwitchList& list = switch_list();
  std::lock_guard lock(list.mutex);
  return list.generation++;
}

std::size_t switch_off_listed(std::uint64_t made_by, std::span<const NetSwitch* const> spared) {
  std::vector<std::shared_ptr<NetSwitch>> chosen;
  {
    SwitchList& list = switch_list();
    std::lock_guard lock(list.mutex);
    std::erase_if(list.entries, [](const auto& e) { return e.first.expired(); });
    for (const auto& [weak, made] : list.entries) {
      auto sw = weak.lock();
      if (!sw || made > made_by || sw->is_off()) continue;
      if (std::find(spared.begin(), spared.end(), sw.get()) != spared.end()) continue;
      chosen.push_back(std::move(sw));
    }
  }
  std::size_t n = 0;
  for (auto& sw : chosen) {
    sw->switch_off();
    ++n;
  }
  return n;
}

asio::awaitable<std::expected<SwitchedStream, std::error_code>> switched_connect(std::shared_ptr<NetSwitch> sw,
                                                                                  tcp::endpoint to) {
  if (sw->is_off()) {
    SwitchAccess::count_refused(*sw);
    co_return std::unexpected(switch_off_error());
  }
  auto record = std::make_shared<NetSwitch::Record>(co_await asio::this_coro::executor, sw);
  // Listed before the connect starts, so that a switch going off meanwhile
  // cancels it.
  SwitchAccess::add(*sw, record);
  auto refuse = [&]() -> std::expected<SwitchedStream, std::error_code> {
    std::error_code ignored;
    std::lock_guard lock(record->mutex);
    record->closed = true;
    record->socket.close(ignored);
    SwitchAccess::count_refused(*sw);
    return std::unexpected(switch_off_error());
  };
  if (sw->is_off()) co_return refuse();
  std::error_code ec;
  co_await record->socket.async_connect(to, asio::redirect_error(asio::use_awaitable, ec));
  if (sw->is_off()) co_return refuse();
  if (ec) {
    std::lock_guard lock(record->mutex);
    record->closed = true;
    co_return std::unexpected(ec);
  }
  {
    std::lock_guard lock(record->mutex);
    record->connected = true;
  }
  // The switch may have gone off between the connect and the mark above, and
  // then it did not count this stream: it must not escape.
  if (sw->is_off()) co_return refuse();
  co_return SwitchedStream(std::move(record));
}

asio::awaitable<std::expected<std::size_t, std::error_code>> SwitchedStream::read_some(std::span<std::uint8_t> dest) {
  if (!record_ || record_->sw->is_off()) co_return std::unexpected(switch_off_error());
  std::error_code ec;
  std::size_t n =
      co_await record_->socket.async_read_some(asio::buffer(dest.data(), dest.size()), asio::redirect_error(asio::use_awaitable, ec));
  if (record_->sw->is_off()) co_return std::unexpected(switch_off_error());
  if (ec == asio::error::eof) co_return 0;
  if (ec) co_return std::unexpected(ec);
  co_return n;
}

asio::awaitable<std::expected<std::size_t, std::error_code>> SwitchedStream::write_some(
    std::span<const std::uint8_t> src) {
  if (!record_ || record_->sw->is_off()) co_return std::unexpected(switch_off_error());
  std::error_code ec;
  std::size_t n =
      co_await record_->socket.async_write_some(asio::buffer(src.data(), src.size()), asio::redirect_error(asio::use_awaitable, ec));
  if (record_->sw->is_off()) co_return std::unexpected(switch_off_error());
  if (ec) co_return std::unexpected(ec);
  co_return n;
}

void SwitchedStream::shutdown_write() noexcept {
  if (!record_) return;
  std::error_code ignored;
  std::lock_guard lock(record_->mutex);
  if (!record_->closed) record_->socket.shutdown(tcp::socket::shutdown_send, ignored);
}

void SwitchedStream::close() noexcept {
  if (!record_) return;
  std::error_code ignored;
  std::lock_guard lock(record_->mutex);
  record_->closed = true;
  record_->socket.close(ignored);
}

bool SwitchedStream::is_open() const noexcept { return record_ && !record_->gone() && !record_->sw->is_off(); }

// ---------------------------------------------------------------------------
// The relay

SwitchRelay::SwitchRelay(tcp::acceptor listener, std::shared_ptr<NetSwitch> sw)
    : listener_(std::move(listener)), switch_(std::move(sw)) {
  std::error_code ec;
  address_ = listener_.local_endpoint(ec);
}

std::expected<std::shared_ptr<SwitchRelay>, std::error_code> open_switch_relay(const asio::any_io_executor& executor,
                                                                               std::shared_ptr<NetSwitch> sw) {
  tcp::acceptor acceptor(executor);
  std::error_code ec;
  const tcp::endpoint at(asio::ip::address_v4::loopback(), 0);
  acceptor.open(at.protocol(), ec);
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ec);
  return std::make_shared<SwitchRelay>(std::move(acceptor), std::move(sw));
}

namespace {

// SOCKS5 reply codes used here.
constexpr std::uint8_t kSucceeded = 0x00;
constexpr std::uint8_t kGeneralFailure = 0x01;
constexpr std::uint8_t kNotAllowed = 0x02;
constexpr std::uint8_t kRefused = 0x05;
constexpr std::uint8_t kCommandNotSupported = 0x07;
constexpr std::uint8_t kAddressNotSupported = 0x08;

struct RelayPair {
  explicit RelayPair(tcp::socket d) : down(std::move(d)) {}
  tcp::socket down;
  SwitchedStream up;
  Notify ended;
  bool other_done = false;

  void shut() {
    std::error_code ignored;
    down.shutdown(tcp::socket::shutdown_both, ignored);
    up.close();
  }
};

asio::awaitable<bool> read_n(tcp::socket& s, std::uint8_t* p, std::size_t n) {
  std::error_code ec;
  co_await asio::async_read(s, asio::buffer(p, n), asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

asio::awaitable<void> send_reply(tcp::socket& s, std::uint8_t code) {
  std::array<std::uint8_t, 10> reply{0x05, code, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
  std::error_code ec;
  co_await asio::async_write(s, asio::buffer(reply), asio::redirect_error(asio::use_awaitable, ec));
}

// The dial target of one SOCKS5 request, or the reply code that refuses it.
asio::awaitable<std::expected<tcp::endpoint, std::uint8_t>> read_request(tcp::socket& s) {
  std::array<std::uint8_t, 2> hello{};
  if (!co_await read_n(s, hello.data(), 2) || hello[0] != 0x05 || hello[1] == 0)
    co_return std::unexpected(kGeneralFailure);
  std::array<std::uint8_t, 255> methods{};
  if (!co_await read_n(s, methods.data(), hello[1])) co_return std::unexpected(kGeneralFailure);
  const bool no_auth = std::find(methods.begin(), methods.begin() + hello[1], 0x00) != methods.begin() + hello[1];
  std::array<std::uint8_t, 2> choice{0x05, static_cast<std::uint8_t>(no_auth ? 0x00 : 0xFF)};
  std::error_code ec;
  co_await asio::async_write(s, asio::buffer(choice), asio::redirect_error(asio::use_awaitable, ec));
  if (ec || !no_auth) co_return std::unexpected(kNotAllowed);

  std::array<std::uint8_t, 4> head{};
  if (!co_await read_n(s, head.data(), 4) || head[0] != 0x05) co_return std::unexpected(kGeneralFailure);
  if (head[1] != 0x01) co_return std::unexpected(kCommandNotSupported);
  asio::ip::address address;
  if (head[3] == 0x01) {
    asio::ip::address_v4::bytes_type b{};
    if (!co_await read_n(s, b.data(), b.size())) co_return std::unexpected(kGeneralFailure);
    address = asio::ip::address_v4(b);
  } else if (head[3] == 0x04) {
    asio::ip::address_v6::bytes_type b{};
    if (!co_await read_n(s, b.data(), b.size())) co_return std::unexpected(kGeneralFailure);
    address = asio::ip::address_v6(b);
  } else {
    // The program dials relays by address; a name would need a lookup that
    // bypasses Tor.
    co_return std::unexpected(kAddressNotSupported);
  }
  std::array<std::uint8_t, 2> port{};
  if (!co_await read_n(s, port.data(), 2)) co_return std::unexpected(kGeneralFailure);
  co_return tcp::endpoint(address, static_cast<std::uint16_t>((port[0] << 8) | port[1]));
}

asio::awaitable<void> pump_up_to_down(std::shared_ptr<RelayPair> pair) {
  std::array<std::uint8_t, 16384> buf{};
  for (;;) {
    auto n = co_await pair->up.read_some(buf);
    if (!n || *n == 0) break;
    std::error_code ec;
    co_await asio::async_write(pair->down, asio::buffer(buf.data(), *n), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  pair->shut();
  pair->other_done = true;
  pair->ended.notify_one();
}

asio::awaitable<void> serve_relay(std::shared_ptr<NetSwitch> sw, tcp::socket socket) {
  auto pair = std::make_shared<RelayPair>(std::move(socket));
  auto target = co_await read_request(pair->down);
  if (!target) {
    co_await send_reply(pair->down, target.error());
    co_return;
  }
  auto up = co_await switched_connect(sw, *target);
  if (!up) {
    const std::uint8_t code = up.error() == asio::error::connection_refused ? kRefused : kGeneralFailure;
    co_await send_reply(pair->down, code);
    co_return;
  }
  pair->up = std::move(*up);
  co_await send_reply(pair->down, kSucceeded);
  // Both directions on this task's strand: the stream is never used from two
  // threads at once.
  asio::co_spawn(co_await asio::this_coro::executor, pump_up_to_down(pair), asio::detached);
  std::array<std::uint8_t, 16384> buf{};
  for (;;) {
    std::error_code ec;
    std::size_t n = co_await pair->down.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec || n == 0) break;
    std::span<const std::uint8_t> rest(buf.data(), n);
    bool failed = false;
    while (!rest.empty()) {
      auto w = co_await pair->up.write_some(rest);
      if (!w || *w == 0) {
        failed = true;
        break;
      }
      rest = rest.subspan(*w);
    }
    if (failed) break;
  }
  pair->shut();
  while (!pair->other_done) co_await pair->ended.notified();
}

}  // namespace

asio::awaitable<void> run_switch_relay(std::shared_ptr<SwitchRelay> relay) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    std::error_code ec;
    tcp::socket socket = co_await relay->listener_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (ec == asio::error::operation_aborted || !relay->listener_.is_open()) co_return;
      continue;
    }
    std::error_code peer_ec;
    const tcp::endpoint peer = socket.remote_endpoint(peer_ec);
    if (peer_ec || !loopback_peer(peer)) continue;
    spawn(ex, serve_relay(relay->switch_, std::move(socket)));
  }
}

}  // namespace corvane::network
