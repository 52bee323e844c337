#include "loopback/loopback_tor.hpp"

#include "corvane/network/byte_stream.hpp"
#include "corvane/network/link.hpp"

#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include <sys/socket.h>

#include <cerrno>

namespace qen::testing {

// One stream's socket and whether a read of it is under way. The stream
// clears the socket before it closes, under the mutex, so a look from the
// test's thread never meets a closed or reused descriptor.
struct LoopbackNetwork::ReadWatch {
  std::mutex mutex;
  int fd = -1;
  int reads = 0;
};

namespace {

class WatchedStream final : public corvane::network::ByteStream {
 public:
  WatchedStream(asio::ip::tcp::socket socket, std::shared_ptr<LoopbackNetwork::ReadWatch> watch)
      : watch_(std::move(watch)) {
    {
      std::lock_guard lock(watch_->mutex);
      watch_->fd = socket.native_handle();
    }
    inner_ = std::make_unique<corvane::network::TcpByteStream>(std::move(socket));
  }
  ~WatchedStream() override {
    std::lock_guard lock(watch_->mutex);
    watch_->fd = -1;
    inner_.reset();
  }

  asio::awaitable<corvane::network::IoResult<std::size_t>> read_some(std::span<std::uint8_t> dest) override {
    struct Reading {
      LoopbackNetwork::ReadWatch& w;
      explicit Reading(LoopbackNetwork::ReadWatch& watch) : w(watch) {
        std::lock_guard lock(w.mutex);
        ++w.reads;
      }
      ~Reading() {
        std::lock_guard lock(w.mutex);
        --w.reads;
      }
    } reading(*watch_);
    co_return co_await inner_->read_some(dest);
  }
  asio::awaitable<corvane::network::IoResult<std::size_t>> write_some(corvane::ByteView src) override {
    return inner_->write_some(src);
  }
  asio::awaitable<corvane::network::IoResult<void>> flush() override { return inner_->flush(); }
  void shutdown_write() noexcept override { inner_->shutdown_write(); }
  corvane::network::ReadProbe probe_read() noexcept override { return inner_->probe_read(); }

 private:
  std::shared_ptr<LoopbackNetwork::ReadWatch> watch_;
  std::unique_ptr<corvane::network::TcpByteStream> inner_;
};

}  // namespace

std::size_t LoopbackNetwork::reads_waiting() const {
  std::vector<std::shared_ptr<ReadWatch>> live;
  {
    std::lock_guard lock(mutex_);
    for (const auto& weak : watches_)
      if (auto w = weak.lock()) live.push_back(std::move(w));
  }
  std::size_t waiting = 0;
  for (const auto& w : live) {
    std::lock_guard lock(w->mutex);
    if (w->fd < 0 || w->reads == 0) continue;
    std::uint8_t byte = 0;
    if (::recv(w->fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) ++waiting;
  }
  return waiting;
}

// The same name the client's link pins are looked up by, so a route and a pin agree.
std::string LoopbackNetwork::normalise(std::string_view host) { return corvane::network::link_target_form(host); }

void LoopbackNetwork::route(std::string_view onion, std::uint16_t port, std::uint16_t local_port) {
  std::lock_guard lock(mutex_);
  routes_[{normalise(onion), port}] = local_port;
}

std::optional<std::uint16_t> LoopbackNetwork::local_port(std::string_view host, std::uint16_t port) const {
  std::lock_guard lock(mutex_);
  auto it = routes_.find({normalise(host), port});
  if (it == routes_.end()) return std::nullopt;
  return it->second;
}

std::shared_ptr<LoopbackTorClient> LoopbackTorClient::create(asio::any_io_executor ex,
                                                             std::shared_ptr<LoopbackNetwork> net) {
  return std::shared_ptr<LoopbackTorClient>(new LoopbackTorClient(std::move(ex), std::move(net), std::nullopt));
}

std::shared_ptr<corvane::network::TorClient> LoopbackTorClient::isolated_clone() {
  ++clones_;
  return std::shared_ptr<LoopbackTorClient>(new LoopbackTorClient(ex_, net_, id()));
}

void LoopbackTorClient::set_connect_delay(corvane::SteadyClock::duration delay) {
  std::lock_guard lock(mutex_);
  delay_ = delay;
}

void LoopbackTorClient::set_connect_failure(std::optional<corvane::network::TorClientError> error) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(error);
}

asio::awaitable<std::expected<std::unique_ptr<corvane::network::ByteStream>, corvane::network::TorClientError>>
LoopbackTorClient::open_stream(std::string host, std::uint16_t port) {
  // Keeps this client alive while the open runs, as a real client's state would be.
  auto self = shared_from_this();
  corvane::SteadyClock::duration delay;
  std::optional<corvane::network::TorClientError> failure;
  {
    std::lock_guard lock(mutex_);
    delay = delay_;
    failure = failure_;
  }
  ++net_->tried_;
  if (delay > corvane::SteadyClock::duration::zero()) {
    // Counted once the timer's expiry is fixed, so a test that steps the
    // clock on seeing the count steps past it.
    corvane::SteadyTimer timer(ex_, delay);
    struct Waiting {
      std::atomic<std::size_t>& count;
      explicit Waiting(std::atomic<std::size_t>& c) : count(c) { ++count; }
      ~Waiting() { --count; }
    } waiting(net_->waiting_);
    co_await timer.async_wait(asio::use_awaitable);
  }
  if (failure) co_return std::unexpected(std::move(*failure));

  auto local = net_->local_port(host, port);
  if (!local) {
    co_return std::unexpected(corvane::network::TorClientError{
        "Unable to reach onion service", {"no introduction point answered for " + LoopbackNetwork::normalise(host) + ".onion:" + std::to_string(port)}});
  }
  asio::ip::tcp::socket socket(ex_);
  std::error_code ec;
  co_await socket.async_connect({asio::ip::address_v4::loopback(), *local},
                                asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::operation_aborted) throw asio::system_error(ec);
  if (ec) co_return std::unexpected(corvane::network::TorClientError{"Unable to reach onion service", {ec.message()}});
  ++opened_;
  // Requests are small and their answers wait on them: no coalescing delay.
  socket.set_option(asio::ip::tcp::no_delay(true), ec);
  auto watch = std::make_shared<LoopbackNetwork::ReadWatch>();
  {
    std::lock_guard lock(net_->mutex_);
    std::erase_if(net_->watches_, [](const auto& w) { return w.expired(); });
    net_->watches_.push_back(watch);
  }
  co_return std::make_unique<WatchedStream>(std::move(socket), std::move(watch));
}

}  // namespace qen::testing
