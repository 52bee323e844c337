// A server stream for the stream targets: it serves fixed answer bytes in
// reads of at most `cut` bytes, then a clean end, and keeps every byte written
// to it; and a Tor client whose one stream is such a replay. Every call
// completes at once, so a target runs its exchange on a bare io_context.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "corvane/network/byte_stream.hpp"
#include "corvane/network/tor_client.hpp"

namespace fuzzing {

class ReplayStream final : public corvane::network::ByteStream {
 public:
  ReplayStream(corvane::ByteView bytes, std::size_t cut, corvane::Bytes* written = nullptr)
      : bytes_(bytes), cut_(cut), written_(written) {}

  asio::awaitable<corvane::network::IoResult<std::size_t>> read_some(std::span<std::uint8_t> dest) override {
    const std::size_t n = std::min({dest.size(), bytes_.size() - at_, cut_});
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(at_), n, dest.begin());
    at_ += n;
    co_return n;
  }
  asio::awaitable<corvane::network::IoResult<std::size_t>> write_some(corvane::ByteView src) override {
    if (written_) written_->insert(written_->end(), src.begin(), src.end());
    co_return src.size();
  }
  asio::awaitable<corvane::network::IoResult<void>> flush() override {
    co_return corvane::network::IoResult<void>{};
  }
  void shutdown_write() noexcept override {}
  corvane::network::ReadProbe probe_read() noexcept override { return corvane::network::ReadProbe::Pending; }

 private:
  corvane::ByteView bytes_;
  std::size_t cut_;
  corvane::Bytes* written_;
  std::size_t at_ = 0;
};

class ReplayClient final : public corvane::network::TorClient {
 public:
  ReplayClient(corvane::ByteView bytes, std::size_t cut, corvane::Bytes& written)
      : bytes_(bytes), cut_(cut), written_(written) {}

  std::shared_ptr<corvane::network::TorClient> isolated_clone() override {
    return std::make_shared<ReplayClient>(bytes_, cut_, written_);
  }
  asio::awaitable<std::expected<std::unique_ptr<corvane::network::ByteStream>, corvane::network::TorClientError>>
  open_stream(std::string, std::uint16_t) override {
    co_return std::make_unique<ReplayStream>(bytes_, cut_, &written_);
  }

 private:
  corvane::ByteView bytes_;
  std::size_t cut_;
  corvane::Bytes& written_;
};

// Runs `task` to its end on a fresh io_context and answers its result.
template <class T>
T run_to_end(asio::awaitable<T> task) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(
      io, [](asio::awaitable<T> t, std::optional<T>& o) -> asio::awaitable<void> { o.emplace(co_await std::move(t)); }(
              std::move(task), out),
      asio::detached);
  io.run();
  if (!out) std::abort();
  return std::move(*out);
}

}  // namespace fuzzing
