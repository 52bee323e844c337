#include "qen/engine/transport/server_stream.hpp"

#include "cancel_on_exit.hpp"
#include "http_head.hpp"
#include "stream_io.hpp"
#include "transport_log.hpp"

#include "qen/engine/transport/error_text.hpp"

#include "corvane/async.hpp"
#include "corvane/log.hpp"
#include "corvane/wire.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>

#include <array>
#include <mutex>

namespace qen::engine {

using corvane::ByteView;
using corvane::Bytes;
using corvane::SteadyClock;
using corvane::network::ByteStream;
using corvane::network::IoError;
using corvane::network::IoResult;

namespace {

std::unexpected<NetError> fail(NetError::Kind kind) { return std::unexpected(NetError::of(kind)); }
std::unexpected<NetError> fail(IoError error) { return std::unexpected(NetError::stream(std::move(error))); }

asio::awaitable<NetResult<ServerStream>> connect_and_wrap(std::shared_ptr<TorClient> client, std::string host,
                                                          std::uint16_t port) {
  auto opened = co_await client->open_stream(host, port);
  if (!opened) co_return std::unexpected(NetError::connect(tor_error_chain(opened.error())));
  auto wrapped = co_await corvane::network::wrap_server_stream(std::move(*opened), host, port, client->id());
  if (!wrapped) co_return std::unexpected(NetError::link(wrapped.error().text()));
  co_return std::move(*wrapped);
}

// The 4-byte big-endian length, then the body, in one buffer: written apart,
// the short length would go out alone (a record of its own on a linked stream,
// a segment of its own that waits for an acknowledgement on a plain one).
asio::awaitable<NetResult<void>> write_request(ByteStream& io, const Bytes& body) {
  if (body.size() > kMaxRequestLength) co_return fail(NetError::Kind::RequestTooLarge);
  const auto length = corvane::store_u32_be(static_cast<std::uint32_t>(body.size()));
  Bytes frame;
  frame.reserve(length.size() + body.size());
  frame.insert(frame.end(), length.begin(), length.end());
  frame.insert(frame.end(), body.begin(), body.end());
  std::vector<ByteView> slices{ByteView(frame)};
  co_return co_await write_all_timed(io, std::move(slices), kStreamStepLimit);
}

// One answer. `started` turns true with its first byte, and so does `first_byte`.
asio::awaitable<NetResult<Bytes>> read_answer(ByteStream& io, SteadyClock::duration first_byte_deadline,
                                              FirstByteFlag first_byte, bool& started) {
  std::array<std::uint8_t, 4> length{};
  auto first_read = io.read_some(length);
  auto first = co_await corvane::with_timeout(std::move(first_read), first_byte_deadline);
  if (!first) co_return fail(NetError::Kind::FirstByteTimeout);
  if (!*first) co_return fail(std::move(first->error()));
  const std::size_t got = **first;
  if (got == 0) co_return fail(NetError::Kind::ClosedBeforeAnswer);
  started = true;
  if (first_byte) first_byte->store(true);
  if (got < length.size()) {
    auto rest = co_await read_exact_timed(io, std::span(length).subspan(got), kStreamStepLimit);
    if (!rest) co_return std::unexpected(std::move(rest.error()));
  }
  const std::uint32_t n = corvane::load_u32_be(length);
  if (n > kMaxAnswerLength) co_return fail(NetError::Kind::ResponseTooLarge);
  Bytes answer(n);
  auto body = co_await read_exact_timed(io, answer, kStreamStepLimit);
  if (!body) co_return std::unexpected(std::move(body.error()));
  co_return answer;
}

// --- a second connect beside a slow one

struct ConnectRace {
  std::mutex mutex;
  std::optional<NetResult<ServerStream>> main;
  std::optional<NetResult<ServerStream>> second;
  corvane::Notify settled;
};

asio::awaitable<void> race_connect(std::shared_ptr<ConnectRace> race, bool second,
                                   std::shared_ptr<TorClient> client, std::string host, std::uint16_t port) {
  auto opened = co_await open_server_stream(std::move(client), std::move(host), port);
  {
    std::lock_guard lock(race->mutex);
    (second ? race->second : race->main).emplace(std::move(opened));
  }
  race->settled.notify_one();
}

// --- several requests on one stream

// The writer and the reader share the stream and this state; they run on one
// strand, so the stream never sees two threads at once.
struct Pipeline {
  explicit Pipeline(const asio::any_io_executor& ex) : strand(asio::make_strand(ex)) {}

  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal writer_signal;  // emitted on the strand only
  asio::cancellation_signal reader_signal;
  // The caller's stream, moved here while the two use it and moved back after.
  std::shared_ptr<ServerStream> io;
  std::vector<Bytes> requests;
  SteadyClock::duration first_byte_deadline{};
  FirstByteFlag first_byte;

  corvane::Notify progress;  // the writer's count moved, or the writer ended
  corvane::Notify finished;  // the writer or the reader ended

  std::mutex mutex;
  std::size_t written = 0;
  bool writer_ended = false;
  bool reader_ended = false;
  std::optional<NetError> writer_error;
  std::optional<NetError> reader_error;
  std::exception_ptr raised;
  std::vector<Bytes> answers;
  bool answer_started = false;
};

asio::awaitable<void> pipeline_writer(std::shared_ptr<Pipeline> p) {
  for (std::size_t i = 0; i < p->requests.size(); ++i) {
    auto sent = co_await write_request(*p->io, p->requests[i]);
    if (!sent) {
      std::lock_guard lock(p->mutex);
      p->writer_error = std::move(sent.error());
      co_return;
    }
    {
      std::lock_guard lock(p->mutex);
      p->written = i + 1;
    }
    p->progress.notify_one();
  }
}

asio::awaitable<void> pipeline_reader(std::shared_ptr<Pipeline> p) {
  for (std::size_t i = 0; i < p->requests.size(); ++i) {
    for (;;) {
      {
        std::lock_guard lock(p->mutex);
        if (p->written > i) break;
        if (p->writer_ended) {
          p->reader_error = NetError::of(NetError::Kind::RequestNotWritten);
          co_return;
        }
      }
      co_await p->progress.notified();
    }
    bool started = false;
    // Named: g++ 12 destroys a temporary of a co_await expression twice.
    FirstByteFlag flag = i == 0 ? p->first_byte : nullptr;
    auto answer = co_await read_answer(*p->io, p->first_byte_deadline, std::move(flag), started);
    std::lock_guard lock(p->mutex);
    if (!answer) {
      p->answer_started = started;
      p->reader_error = std::move(answer.error());
      co_return;
    }
    p->answers.push_back(std::move(*answer));
  }
}

struct PipelineEnd {
  std::shared_ptr<Pipeline> p;
  bool writer;
  void operator()(std::exception_ptr e) const {
    {
      std::lock_guard lock(p->mutex);
      (writer ? p->writer_ended : p->reader_ended) = true;
      if (e && !p->raised) p->raised = e;
    }
    // The reader may be waiting for a request the writer will never write.
    if (writer) p->progress.notify_one();
    p->finished.notify_one();
  }
};

// A caller that is cancelled leaves; the writer and the reader stop at their
// current step and let the stream go after it.
struct StopPipelineOnExit {
  std::shared_ptr<Pipeline> p;
  ~StopPipelineOnExit() {
    {
      std::lock_guard lock(p->mutex);
      if (p->writer_ended && p->reader_ended) return;
    }
    asio::dispatch(p->strand, [p = p] {
      p->writer_signal.emit(asio::cancellation_type::terminal);
      p->reader_signal.emit(asio::cancellation_type::terminal);
    });
  }
};

asio::awaitable<StreamOutcome> pipelined_request(SteadyClock::duration first_byte_deadline, ServerStream& stream,
                                                 std::vector<Bytes> requests, FirstByteFlag first_byte) {
  const std::size_t count = requests.size();
  auto p = std::make_shared<Pipeline>(co_await asio::this_coro::executor);
  p->io = std::make_shared<ServerStream>(std::move(stream));
  p->requests = std::move(requests);
  p->first_byte_deadline = first_byte_deadline;
  p->first_byte = std::move(first_byte);

  StopPipelineOnExit stop{p};
  asio::co_spawn(p->strand, pipeline_writer(p), asio::bind_cancellation_slot(p->writer_signal.slot(), PipelineEnd{p, true}));
  asio::co_spawn(p->strand, pipeline_reader(p),
                 asio::bind_cancellation_slot(p->reader_signal.slot(), PipelineEnd{p, false}));
  for (;;) {
    {
      std::lock_guard lock(p->mutex);
      if (p->writer_ended && p->reader_ended) break;
    }
    co_await p->finished.notified();
  }

  std::lock_guard lock(p->mutex);
  stream = std::move(*p->io);
  if (p->raised) std::rethrow_exception(p->raised);
  if (!p->reader_error && p->answers.size() == count) co_return std::move(p->answers);
  const bool write_failed = p->writer_error.has_value();
  NetError error = write_failed ? std::move(*p->writer_error) : std::move(*p->reader_error);
  const bool write_timed_out = error.kind() == NetError::Kind::WriteTimeout;
  co_return std::unexpected(StreamFailure{std::move(error), std::move(p->answers), p->answer_started, write_timed_out,
                                          write_failed, p->written});
}

}  // namespace

asio::awaitable<NetResult<void>> write_all_timed(ByteStream& io, std::vector<ByteView> slices,
                                                 SteadyClock::duration limit) {
  for (ByteView slice : slices) {
    while (!slice.empty()) {
      ByteView chunk = slice.first(std::min(slice.size(), kWriteChunk));
      auto step = corvane::network::write_all(io, chunk);
      auto written = co_await corvane::with_timeout(std::move(step), limit);
      if (!written) co_return fail(NetError::Kind::WriteTimeout);
      if (!*written) co_return fail(std::move(written->error()));
      slice = slice.subspan(chunk.size());
    }
  }
  auto step = io.flush();
  auto flushed = co_await corvane::with_timeout(std::move(step), limit);
  if (!flushed) co_return fail(NetError::Kind::WriteTimeout);
  if (!*flushed) co_return fail(std::move(flushed->error()));
  co_return NetResult<void>{};
}

asio::awaitable<NetResult<void>> read_exact_timed(ByteStream& io, std::span<std::uint8_t> into,
                                                  SteadyClock::duration limit) {
  while (!into.empty()) {
    auto step = io.read_some(into);
    auto got = co_await corvane::with_timeout(std::move(step), limit);
    if (!got) co_return fail(NetError::Kind::ReadBodyTimeout);
    if (!*got) co_return fail(std::move(got->error()));
    if (**got == 0) co_return fail(NetError::Kind::ClosedInsideAnswer);
    into = into.subspan(**got);
  }
  co_return NetResult<void>{};
}

asio::awaitable<NetResult<ServerStream>> open_server_stream(std::shared_ptr<TorClient> client,
                                                            std::string host, std::uint16_t port) {
  auto step = connect_and_wrap(std::move(client), std::move(host), port);
  auto opened = co_await corvane::with_timeout(std::move(step), kOpenStreamLimit);
  if (!opened) co_return std::unexpected(NetError::connect("timed out"));
  co_return std::move(*opened);
}

asio::awaitable<NetResult<HedgedStream>> open_stream_hedged(std::shared_ptr<TorClient> main,
                                                            std::shared_ptr<TorClient> second,
                                                            std::optional<SteadyClock::duration> delay,
                                                            std::string host, std::uint16_t port) {
  if (!second || !delay) {
    auto opened = co_await open_server_stream(std::move(main), std::move(host), port);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    co_return HedgedStream{std::move(*opened), false};
  }

  // The delay runs from the call, not from whenever the main connect's task
  // got going.
  const auto second_at = SteadyClock::now() + *delay;
  auto race = std::make_shared<ConnectRace>();
  const auto ex = co_await asio::this_coro::executor;
  CancelOnExit running;
  running.tasks.push_back(corvane::spawn(ex, race_connect(race, false, main, host, port)));
  bool second_started = false;
  for (;;) {
    {
      std::lock_guard lock(race->mutex);
      if (race->main && race->main->has_value()) co_return HedgedStream{std::move(**race->main), false};
      if (race->second && race->second->has_value()) co_return HedgedStream{std::move(**race->second), true};
      // The main connect failed before the delay, or both failed.
      if (race->main && (!second_started || race->second)) co_return std::unexpected(std::move(race->main->error()));
    }
    if (second_started) {
      co_await race->settled.notified();
      continue;
    }
    auto wait = race->settled.notified();
    auto settled = co_await corvane::with_deadline(std::move(wait), second_at);
    if (settled) continue;
    transport_log().info("tor: no stream after {} s \u2014 a second connect on a fresh circuit beside it",
                         std::chrono::duration_cast<std::chrono::seconds>(*delay).count());
    running.tasks.push_back(corvane::spawn(ex, race_connect(race, true, second, host, port)));
    second_started = true;
  }
}

asio::awaitable<StreamOutcome> stream_request(SteadyClock::duration first_byte_deadline, ServerStream& stream,
                                              std::vector<Bytes> requests, FirstByteFlag first_byte) {
  if (requests.size() > 1) {
    co_return co_await pipelined_request(first_byte_deadline, stream, std::move(requests), std::move(first_byte));
  }
  std::vector<Bytes> answers;
  if (requests.empty()) co_return answers;

  auto sent = co_await write_request(stream, requests.front());
  if (!sent) {
    const bool write_timed_out = sent.error().kind() == NetError::Kind::WriteTimeout;
    co_return std::unexpected(StreamFailure{std::move(sent.error()), {}, false, write_timed_out, true, 0});
  }
  bool started = false;
  auto answer = co_await read_answer(stream, first_byte_deadline, std::move(first_byte), started);
  if (!answer) co_return std::unexpected(StreamFailure{std::move(answer.error()), {}, started, false, false, 1});
  answers.push_back(std::move(*answer));
  co_return answers;
}

asio::awaitable<NetResult<Bytes>> fresh_stream_request(std::shared_ptr<TorClient> client, std::string host,
                                                       std::uint16_t port, Bytes request) {
  auto opened = co_await connect_and_wrap(std::move(client), std::move(host), port);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  ServerStream& io = *opened;

  auto sent = co_await write_request(io, request);
  if (!sent) co_return std::unexpected(std::move(sent.error()));

  // All four length bytes within one deadline, however they are split.
  std::array<std::uint8_t, 4> length{};
  auto length_read = corvane::network::read_exact(io, length, "early eof");
  auto got = co_await corvane::with_timeout(std::move(length_read), kStreamStepLimit);
  if (!got) co_return fail(NetError::Kind::ReadLengthTimeout);
  if (!*got) co_return fail(std::move(got->error()));
  const std::uint32_t n = corvane::load_u32_be(length);
  if (n > kMaxAnswerLength) co_return fail(NetError::Kind::ResponseTooLarge);
  Bytes answer(n);
  auto body = co_await read_exact_timed(io, answer, kStreamStepLimit);
  if (!body) co_return std::unexpected(std::move(body.error()));
  co_return answer;
}

asio::awaitable<NetResult<Bytes>> http_over_stream(std::shared_ptr<TorClient> client, std::string host,
                                                   std::uint16_t port, Bytes request) {
  auto opened = co_await connect_and_wrap(std::move(client), std::move(host), port);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  ServerStream& io = *opened;

  std::vector<ByteView> slices{ByteView(request)};
  auto sent = co_await write_all_timed(io, std::move(slices), kStreamStepLimit);
  if (!sent) co_return std::unexpected(std::move(sent.error()));

  Bytes response;
  Bytes chunk(8192);
  std::optional<std::size_t> head_end;
  http_head::End end;
  std::size_t search_from = 0;
  for (;;) {
    auto step = io.read_some(chunk);
    auto got = co_await corvane::with_timeout(std::move(step), kStreamStepLimit);
    if (!got) co_return fail(NetError::Kind::ReadChunkTimeout);
    if (!*got) co_return fail(std::move(got->error()));
    const std::size_t n = **got;
    if (n == 0) break;
    if (response.size() + n > kMaxHttpResponse) co_return fail(NetError::Kind::HttpResponseTooLarge);
    response.insert(response.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
    if (!head_end) {
      head_end = http_head::find_head_end(response, search_from);
      if (!head_end) {
        // The blank line may straddle this read and the next.
        search_from = response.size() >= 3 ? response.size() - 3 : 0;
        continue;
      }
      end = http_head::decide_end(ByteView(response).first(*head_end));
      if (end.kind == http_head::End::Kind::Complete) break;
    }
    if (end.kind == http_head::End::Kind::Length && response.size() - *head_end >= end.body_length) break;
  }
  co_return response;
}

bool is_connect_failure(const NetError& error) { return error.kind() == NetError::Kind::Connect; }

}  // namespace qen::engine
