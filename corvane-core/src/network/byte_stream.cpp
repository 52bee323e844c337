// Byte streams: the write and read loops, TCP sockets and the in-memory pipe.
#include "corvane/network/byte_stream.hpp"

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <sys/socket.h>

#include <cerrno>
#include <deque>
#include <mutex>

#include "corvane/async/notify.hpp"

namespace corvane::network {

asio::awaitable<IoResult<void>> write_all(ByteStream& stream, ByteView src) {
  while (!src.empty()) {
    IoResult<std::size_t> n = co_await stream.write_some(src);
    if (!n) co_return std::unexpected(std::move(n.error()));
    if (*n == 0) co_return std::unexpected(IoError{IoError::Kind::WriteZero, "write zero"});
    src = src.subspan(*n);
  }
  co_return IoResult<void>{};
}

asio::awaitable<IoResult<void>> read_exact(ByteStream& stream, std::span<std::uint8_t> dest, const char* eof_text) {
  while (!dest.empty()) {
    IoResult<std::size_t> n = co_await stream.read_some(dest);
    if (!n) co_return std::unexpected(std::move(n.error()));
    if (*n == 0) co_return std::unexpected(IoError::unexpected_eof(eof_text));
    dest = dest.subspan(*n);
  }
  co_return IoResult<void>{};
}

namespace {

// Cancellation unwinds the task like every other wait; anything else the
// socket reports is the stream's failure.
void raise_if_cancelled(const asio::error_code& ec) {
  if (ec == asio::error::operation_aborted) throw asio::system_error(ec);
}

// Bytes (or room) already there are taken with a non-blocking call first: a
// bulk transfer then goes through the scheduler only when the socket is empty
// (or full), not once per record.
bool would_block(const asio::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

IoError socket_error(const asio::error_code& ec) {
  if (ec == asio::error::connection_reset) return IoError::reset(ec.message());
  return IoError::other(ec.message());
}

}  // namespace

TcpByteStream::TcpByteStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {
  asio::error_code ignored;
  socket_.non_blocking(true, ignored);
}

asio::awaitable<IoResult<std::size_t>> TcpByteStream::read_some(std::span<std::uint8_t> dest) {
  asio::error_code ec;
  std::size_t ready = socket_.read_some(asio::buffer(dest.data(), dest.size()), ec);
  if (!ec) co_return ready;
  if (ec == asio::error::eof) co_return std::size_t{0};
  if (!would_block(ec)) co_return std::unexpected(socket_error(ec));
  ec.clear();
  const std::size_t n =
      co_await socket_.async_read_some(asio::buffer(dest.data(), dest.size()), asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::eof) co_return std::size_t{0};
  raise_if_cancelled(ec);
  if (ec) co_return std::unexpected(socket_error(ec));
  co_return n;
}

asio::awaitable<IoResult<std::size_t>> TcpByteStream::write_some(ByteView src) {
  asio::error_code ec;
  std::size_t ready = socket_.write_some(asio::buffer(src.data(), src.size()), ec);
  if (!ec) co_return ready;
  if (!would_block(ec)) co_return std::unexpected(socket_error(ec));
  ec.clear();
  const std::size_t n = co_await socket_.async_write_some(asio::buffer(src.data(), src.size()),
                                                          asio::redirect_error(asio::use_awaitable, ec));
  raise_if_cancelled(ec);
  if (ec) co_return std::unexpected(socket_error(ec));
  co_return n;
}

asio::awaitable<IoResult<void>> TcpByteStream::flush() { co_return IoResult<void>{}; }

void TcpByteStream::shutdown_write() noexcept {
  asio::error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

ReadProbe TcpByteStream::probe_read() noexcept {
  std::uint8_t byte = 0;
  const ssize_t n = ::recv(socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return ReadProbe::Data;
  if (n == 0) return ReadProbe::End;
  return (errno == EAGAIN || errno == EWOULDBLOCK) ? ReadProbe::Pending : ReadProbe::Error;
}

namespace {

// One direction of a memory pipe.
struct Channel {
  explicit Channel(std::size_t cap) : capacity(cap) {}
  const std::size_t capacity;
  std::mutex mutex;
  std::deque<std::uint8_t> bytes;
  bool writer_closed = false;
  bool reader_gone = false;
  Notify readable;
  Notify writable;
};

class PipeEnd final : public ByteStream {
 public:
  PipeEnd(std::shared_ptr<Channel> in, std::shared_ptr<Channel> out) : in_(std::move(in)), out_(std::move(out)) {}
  ~PipeEnd() override {
    {
      std::lock_guard lock(in_->mutex);
      in_->reader_gone = true;
    }
    in_->writable.notify_one();
    shutdown_write();
  }

  asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> dest) override {
    while (true) {
      {
        std::unique_lock lock(in_->mutex);
        if (!in_->bytes.empty()) {
          const std::size_t n = std::min(dest.size(), in_->bytes.size());
          std::copy_n(in_->bytes.begin(), n, dest.begin());
          in_->bytes.erase(in_->bytes.begin(), in_->bytes.begin() + static_cast<std::ptrdiff_t>(n));
          lock.unlock();
          in_->writable.notify_one();
          co_return n;
        }
        if (in_->writer_closed) co_return std::size_t{0};
      }
      co_await in_->readable.notified();
    }
  }

  asio::awaitable<IoResult<std::size_t>> write_some(ByteView src) override {
    while (true) {
      {
        std::unique_lock lock(out_->mutex);
        if (out_->reader_gone || out_->writer_closed) co_return std::unexpected(IoError::other("broken pipe"));
        const std::size_t room = out_->capacity - std::min(out_->capacity, out_->bytes.size());
        if (room > 0) {
          const std::size_t n = std::min(room, src.size());
          out_->bytes.insert(out_->bytes.end(), src.begin(), src.begin() + static_cast<std::ptrdiff_t>(n));
          lock.unlock();
          out_->readable.notify_one();
          co_return n;
        }
      }
      co_await out_->writable.notified();
    }
  }

  asio::awaitable<IoResult<void>> flush() override { co_return IoResult<void>{}; }

  void shutdown_write() noexcept override {
    {
      std::lock_guard lock(out_->mutex);
      out_->writer_closed = true;
    }
    out_->readable.notify_one();
  }

  ReadProbe probe_read() noexcept override {
    std::lock_guard lock(in_->mutex);
    if (!in_->bytes.empty()) return ReadProbe::Data;
    return in_->writer_closed ? ReadProbe::End : ReadProbe::Pending;
  }

 private:
  std::shared_ptr<Channel> in_;
  std::shared_ptr<Channel> out_;
};

}  // namespace

std::pair<std::unique_ptr<ByteStream>, std::unique_ptr<ByteStream>> make_memory_pipe(std::size_t capacity) {
  auto a_to_b = std::make_shared<Channel>(capacity);
  auto b_to_a = std::make_shared<Channel>(capacity);
  return {std::make_unique<PipeEnd>(b_to_a, a_to_b), std::make_unique<PipeEnd>(a_to_b, b_to_a)};
}

}  // namespace corvane::network
