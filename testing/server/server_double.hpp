// The system's own server, played on 127.0.0.1 for tests: one listener on an
// ephemeral port for each service port, the length-prefixed framing with
// several requests per stream and answers in order, inside the post-quantum
// link when it is given keys, mailbox answers that carry
// `v`, `ka_ms` and `boot`, raw HTTP on the meeting and phrase-relay ports, and
// fault switches a test flips at any time.
//
// It is written from what the client expects of the server, not from the
// client's code, and links nothing of the engine. Test code only.
//
// Concurrency: start it on a runtime's executor; every member is safe from any
// thread. Destroying it stops it: listeners and streams are cancelled and
// close as their tasks unwind.
#pragma once

#include "loopback/loopback_tor.hpp"

#include "corvane/network/link.hpp"
#include "corvane/secret.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qen::testing {

// A v3-shaped onion name (56 characters) that no real service has.
inline constexpr std::string_view kDoubleOnion = "qendoubleaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaad";

inline constexpr std::uint16_t kDoubleMailboxPort = 9152;
inline constexpr std::uint16_t kDoubleFramedPorts[] = {9152, 9157, 9158, 9160};
inline constexpr std::uint16_t kDoubleHttpPorts[] = {9162, 9163};

// How an answer's record is broken on a linked stream.
enum class RecordFault : std::uint8_t {
  None,
  Length16,     // a record announcing 16 bytes: too short to hold a tag and data
  Length16401,  // one byte longer than any record may be
  BadTag,       // a whole record whose tag does not verify
};

// Switched on and off by the test; each stream reads them as it goes.
struct DoubleFaults {
  // Link: one bit per key of the double (bit 0 the first); a client naming a
  // key outside the mask meets an unknown key id and its stream is dropped.
  std::atomic<unsigned> known_keys{~0u};
  // Link: message 1 is read and never answered.
  std::atomic<bool> handshake_silent{false};
  // Link: message 2 waits this long after message 1 arrived (steady clock),
  // like a slow rendezvous.
  std::atomic<std::int64_t> handshake_delay_ms{0};
  // Link: non-negative: only this many bytes of message 2 go out, then the
  // stream ends.
  std::atomic<std::int64_t> short_message2{-1};
  // Link: every answer goes out as this broken record instead.
  std::atomic<RecordFault> record_fault{RecordFault::None};
  // A request on a stream that already answered one closes the stream
  // unanswered: the server closed a parked stream just as it was reused.
  std::atomic<bool> close_on_reuse{false};
  // Requests are read but never answered.
  std::atomic<bool> silent{false};
  // The stream is closed as soon as a request has arrived.
  std::atomic<bool> close_after_request{false};
  // Each answer's first byte waits this long (steady clock).
  std::atomic<std::int64_t> first_byte_delay_ms{0};
  // Each answer goes out one byte at a time, this far apart (steady clock).
  std::atomic<std::int64_t> dribble_ms{0};
  // Non-zero: this length is announced instead of the answer's own, the
  // answer's bytes follow.
  std::atomic<std::uint64_t> announced_length{0};
  // Non-negative: only this many bytes of the framed answer go out, then the
  // stream is closed.
  std::atomic<std::int64_t> cut_answer_after{-1};
  // HTTP: the stream stays open after the response instead of closing.
  std::atomic<bool> http_hold_open{false};
};

// The double's own link keys (fixed seeds, so every run pins the same two)
// and the pins text a client sets as its link target for them.
std::vector<corvane::network::LinkServerKey> double_link_keys();
std::string double_link_pins();

struct ServerDoubleOptions {
  std::string onion{kDoubleOnion};
  // Non-empty: every stream runs the server's side of the link first, as the
  // real server does on its service ports; empty: streams are plain.
  std::vector<corvane::network::LinkServerKey> link_keys;
  std::uint32_t version = 2;
  std::string boot = "double-boot-1";
  // Offered as ka_ms in mailbox answers (0: not offered); an idle mailbox
  // stream is closed after it.
  std::uint64_t keep_alive_ms = 60'000;
  // The answer to a framed request; empty: the built-in answers (a mailbox
  // answer with ok, v, boot and ka_ms, binary when the request asks "bin").
  std::function<corvane::Bytes(std::uint16_t port, corvane::ByteView request)> answer;
  // Awaited in place of `answer` when set, for answers that wait (the
  // mailbox's long polls, mailbox.hpp).
  std::function<asio::awaitable<corvane::Bytes>(std::uint16_t port, corvane::Bytes request)> answer_later;
  // True for a framed request that gets no answer: the stream closes at once,
  // as when the server drops a request it cannot serve.
  std::function<bool(std::uint16_t port, corvane::ByteView request)> unanswered;
  // The raw HTTP response to a request (head and body as received); empty: a
  // 200 with a small JSON body and its Content-Length.
  std::function<std::string(std::uint16_t port, std::string_view request)> http_answer;
  // Awaited in place of `http_answer` when set, for answers that wait (the
  // pairing relay's long polls, phrase_relay.hpp).
  std::function<asio::awaitable<std::string>(std::uint16_t port, std::string request)> http_answer_later;
};

class ServerDouble {
 public:
  struct State;

  // Listens on 127.0.0.1 at ephemeral ports; fails only when a port cannot be
  // had.
  static std::unique_ptr<ServerDouble> start(const asio::any_io_executor& ex, ServerDoubleOptions options = {});
  ~ServerDouble();
  ServerDouble(const ServerDouble&) = delete;
  ServerDouble& operator=(const ServerDouble&) = delete;

  const std::string& onion() const noexcept;
  // The local port behind a service port, 0 for a port it does not serve.
  std::uint16_t local_port(std::uint16_t service_port) const;
  // Routes every service port of the double's onion name to it.
  void route_into(LoopbackNetwork& net) const;

  DoubleFaults& faults() noexcept;

  // Closes every stream that waits for its next request, as a server does
  // with the streams a client keeps parked.
  void close_idle_streams();

  std::size_t streams_accepted() const;
  std::size_t open_streams() const;
  // Streams that wait for their next request.
  std::size_t idle_streams() const;
  // Handshakes whose message 1 arrived and whose answer is held back
  // (`handshake_silent`, `handshake_delay_ms`).
  std::size_t handshakes_held() const;
  // Answers that have begun waiting out `first_byte_delay_ms`.
  std::size_t answers_held() const;
  // Dribbled answers whose next byte waits out `dribble_ms` now, and the
  // bytes of dribbled answers sent so far.
  std::size_t dribbles_waiting() const;
  std::size_t dribbled_bytes() const;
  // The requests received on a service port, in arrival order.
  std::vector<corvane::Bytes> requests(std::uint16_t service_port) const;

  void stop();

 private:
  explicit ServerDouble(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace qen::testing
