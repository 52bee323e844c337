// Arbitrary bytes as what the server sends back on a stream: the first byte
// picks how many requests went out (1 to 3) and the second how the bytes are
// cut into reads; the rest is the answer stream. The answers read must be the
// frames an independent parse finds, in order, none above the length limit;
// every answer is also read for its metadata. A fault shows as a sanitizer
// report or an abort.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "qen/engine/transport/answer_meta.hpp"
#include "qen/engine/transport/server_stream.hpp"
#include "replay_stream.hpp"

namespace {

// The frames of `bytes`, as far as they are whole and within the limit.
std::vector<corvane::ByteView> frames_of(corvane::ByteView bytes) {
  std::vector<corvane::ByteView> out;
  while (bytes.size() >= 4) {
    const std::uint32_t n = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
                            (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
    if (n > qen::engine::kMaxAnswerLength || bytes.size() - 4 < n) break;
    out.push_back(bytes.subspan(4, n));
    bytes = bytes.subspan(4 + n);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t requests = 1 + data[0] % 3;
  const std::size_t cut = 1 + data[1];
  const corvane::ByteView answers(data + 2, size - 2);

  asio::io_context io;
  auto stream = qen::engine::ServerStream::plain(std::make_unique<fuzzing::ReplayStream>(answers, cut));
  std::optional<qen::engine::StreamOutcome> outcome;
  std::vector<corvane::Bytes> bodies(requests, corvane::Bytes{'q'});
  asio::co_spawn(
      io,
      [](qen::engine::ServerStream& s, std::vector<corvane::Bytes> b,
         std::optional<qen::engine::StreamOutcome>& out) -> asio::awaitable<void> {
        using namespace std::chrono_literals;
        out.emplace(co_await qen::engine::stream_request(30s, s, std::move(b)));
      }(stream, std::move(bodies), outcome),
      asio::detached);
  io.run();
  if (!outcome) std::abort();

  const auto expected = frames_of(answers);
  const std::vector<corvane::Bytes>& got = *outcome ? **outcome : outcome->error().answers;
  if (*outcome ? got.size() != requests : got.size() >= requests) std::abort();
  if (got.size() > expected.size()) std::abort();
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (!std::equal(got[i].begin(), got[i].end(), expected[i].begin(), expected[i].end())) std::abort();
    (void)qen::engine::read_answer_meta(got[i]);
  }
  (void)qen::engine::read_answer_meta(answers);
  return 0;
}
