// Streams to the system's own server: opening them (optionally with a second
// connect beside a slow one), the length-prefixed framing of requests and
// answers with its deadlines and size limits, several requests on one stream,
// one-request fresh streams, and the raw HTTP exchange of the meeting service
// and the phrase relay.
//
// Every failure is a `NetError` and ends the operation at once; nothing here
// retries. Failures while opening are of the kind Connect
// (`is_connect_failure`), so a caller can tell a failed connect from a
// failure on a stream that existed.
//
// Concurrency: every operation is a task of the scheduler and may run beside
// any number of others; one `ServerStream` is used by one task at a time.
#pragma once

#include "corvane/clock.hpp"
#include "corvane/network/link_stream.hpp"
#include "corvane/network/tor_client.hpp"
#include "corvane/secret.hpp"
#include "qen/engine/transport/net_error.hpp"
#include "qen/engine/transport/ports.hpp"

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qen::engine {

// The largest answer the server may announce (a length equal to it is read).
inline constexpr std::uint32_t kMaxAnswerLength = 10'485'760;
// The largest request body the 4-byte length can announce.
inline constexpr std::uint64_t kMaxRequestLength = 0xFFFF'FFFF;
// The most bytes one raw HTTP response may have, head included.
inline constexpr std::size_t kMaxHttpResponse = 10'485'760;
// Opening a stream, link included.
inline constexpr std::chrono::seconds kOpenStreamLimit{30};
// Each write chunk, flush and single read once a stream is open.
inline constexpr std::chrono::seconds kStreamStepLimit{30};
// Writes go out in chunks of at most this many bytes.
inline constexpr std::size_t kWriteChunk = 65'536;

// One open stream to the server, plain or inside the server link; every read,
// write and flush of a linked one goes through the link's record layer.
using corvane::network::ServerStream;
using corvane::network::TorClient;
using corvane::network::TorClientId;

// Opens a stream to (host, port) through `client` and passes it through the
// link decision (plain, linked after the handshake, or refused for a port of
// the server that is not linked); within 30 s of the call or
// "connect: timed out".
[[nodiscard]] asio::awaitable<NetResult<ServerStream>> open_server_stream(std::shared_ptr<TorClient> client,
                                                            std::string host, std::uint16_t port);

struct HedgedStream {
  ServerStream stream;
  bool from_second_connect = false;
};

// As open_server_stream on `main`; when `second` and `delay` are given and no
// stream has come after `delay`, a second connect on `second` runs beside it,
// and the first stream wins. When both fail, the main connect's error is the
// result.
[[nodiscard]] asio::awaitable<NetResult<HedgedStream>> open_stream_hedged(std::shared_ptr<TorClient> main,
                                                            std::shared_ptr<TorClient> second,
                                                            std::optional<corvane::SteadyClock::duration> delay,
                                                            std::string host, std::uint16_t port);

// Set (never cleared) as soon as the first byte of the first answer arrives.
using FirstByteFlag = std::shared_ptr<std::atomic<bool>>;

struct StreamFailure {
  NetError error;
  // The answers that had fully arrived, in request order.
  std::vector<corvane::Bytes> answers;
  // The answer being read when the failure came had begun to arrive.
  bool answer_started = false;
  // The failure is the write deadline ("write timeout").
  bool write_timed_out = false;
  // The failure came from writing a request, after this many had gone out
  // whole.
  bool write_failed = false;
  std::size_t requests_written = 0;
};

// The answers, one per request in request order, or the failure.
using StreamOutcome = std::expected<std::vector<corvane::Bytes>, StreamFailure>;

// Sends the requests on `stream` and reads their answers. The first byte of
// each answer must come within `first_byte_deadline`; every other read, write
// chunk and flush within 30 s. With several requests a writer and a reader run
// together. On success the stream is positioned after the last answer and may
// be reused or parked.
[[nodiscard]] asio::awaitable<StreamOutcome> stream_request(corvane::SteadyClock::duration first_byte_deadline, ServerStream& stream,
                                              std::vector<corvane::Bytes> requests,
                                              FirstByteFlag first_byte = nullptr);

// Opens a stream (without the 30 s opening limit: the caller bounds the whole
// exchange), sends one request and answers its answer; the stream is closed.
[[nodiscard]] asio::awaitable<NetResult<corvane::Bytes>> fresh_stream_request(std::shared_ptr<TorClient> client,
                                                                std::string host, std::uint16_t port,
                                                                corvane::Bytes request);

// Opens a stream as fresh_stream_request does, writes `request` (a complete
// HTTP/1.1 request) and answers the raw response, head included, read until
// its end is known or the server closes the stream. Chunked bodies come back
// as sent.
[[nodiscard]] asio::awaitable<NetResult<corvane::Bytes>> http_over_stream(std::shared_ptr<TorClient> client,
                                                            std::string host, std::uint16_t port,
                                                            corvane::Bytes request);

// True for an error that happened while opening a stream.
[[nodiscard]] bool is_connect_failure(const NetError& error);

}  // namespace qen::engine
