// Server streams and the post-quantum link around them.
//
// The link target (the server's onion name and its one or two pinned keys) is
// set once per process at start-up by `parse_link_pins` and read without a
// lock afterwards. Every new stream goes through `wrap_server_stream`: a
// stream to the target on a link port is linked (handshake, then records), a
// stream to the target on any other port is refused, and every other stream
// stays plain. `link_accept` is the server's side of the same handshake, for
// the test double of the server.
//
// `LinkTargetSlot` is the set-once holder; the process has one
// (`process_link_target()`), and tests make their own.
//
// Concurrency: handshakes and streams run as tasks on any executor, many at
// once; a `ServerStream` is read by one task and written by one task at a time
// (the two may run together: reading and writing touch separate link state).
// The slot and the pin choice are safe from any thread.
#pragma once

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/network/byte_stream.hpp"
#include "corvane/network/link.hpp"
#include "corvane/random.hpp"

namespace corvane::network {

// The whole handshake must finish within this time.
inline constexpr std::chrono::seconds kLinkHandshakeLimit{30};

// The pinned keys of the target and the choice between them.
class LinkPins {
 public:
  explicit LinkPins(std::vector<LinkPin> pins) : pins_(std::move(pins)), choice_(pins_.size()) {}
  std::span<const LinkPin> pins() const noexcept { return pins_; }
  PinChoice& choice() const noexcept { return choice_; }

 private:
  std::vector<LinkPin> pins_;
  mutable PinChoice choice_;
};

struct LinkTarget {
  LinkTarget(std::string onion_name, std::vector<LinkPin> pin_list)
      : onion(std::move(onion_name)), pins(std::move(pin_list)) {}
  std::string onion;  // target form: lower case, no port, no ".onion"
  LinkPins pins;
};

// Holds the link target once set; it is never changed or cleared afterwards.
class LinkTargetSlot {
 public:
  LinkTargetSlot() = default;
  ~LinkTargetSlot();
  LinkTargetSlot(const LinkTargetSlot&) = delete;
  LinkTargetSlot& operator=(const LinkTargetSlot&) = delete;

  // Parses and sets; a second call with the same server and pins succeeds
  // without effect, with anything else it fails. The error is the sentence.
  std::expected<void, std::string> set(std::string_view onion_address, std::string_view pins_text);
  const LinkTarget* get() const noexcept { return target_.load(std::memory_order_acquire); }
  // The pins when the host is the target and the port a link port.
  const LinkPins* pins_for(std::string_view host, std::uint16_t port) const;
  bool is_target(std::string_view host) const;

 private:
  std::atomic<LinkTarget*> target_{nullptr};
};

LinkTargetSlot& process_link_target() noexcept;

// The process-wide forms of the slot's operations.
std::expected<void, std::string> parse_link_pins(std::string_view onion_address, std::string_view pins_text);
const LinkPins* link_pins_for(std::string_view host, std::uint16_t port);
bool is_link_target(std::string_view host);

// One open stream to the server: plain, or linked with the record layer of
// the link on every read, write and flush. Dropping it closes the underlying
// stream and wipes both link keys.
class ServerStream final : public ByteStream {
 public:
  struct LinkState;

  static ServerStream plain(std::unique_ptr<ByteStream> stream);
  static ServerStream linked(std::unique_ptr<ByteStream> stream, LinkKeys keys);

  ServerStream(ServerStream&&) noexcept;
  ServerStream& operator=(ServerStream&&) noexcept;
  ~ServerStream() override;

  bool is_linked() const noexcept { return link_ != nullptr; }
  // The handshake hash of a linked stream; nothing for a plain one.
  std::optional<Digest32> handshake_hash() const noexcept;

  // Linked: the plaintext of the records read; 0 only at a clean end between
  // records. After a bad record every read fails, while writing still works.
  asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> dest) override;
  // Linked: seals at most 65,536 bytes into records of at most 16,384, writes
  // them out and answers how many bytes were taken; the caller's loop sends
  // the rest.
  asio::awaitable<IoResult<std::size_t>> write_some(ByteView src) override;
  // Linked: writes out records left pending by a cancelled write, then flushes.
  asio::awaitable<IoResult<void>> flush() override;
  void shutdown_write() noexcept override;
  // Linked: plaintext already opened is data waiting; a bad record an error.
  ReadProbe probe_read() noexcept override;

  // For a peer that must break the record layer on purpose (the server
  // double's faults): bytes straight onto the underlying stream, and one
  // record sealed under the next send counter but not written.
  asio::awaitable<IoResult<void>> write_raw(ByteView bytes);
  IoResult<Bytes> seal_record(ByteView plaintext);

 private:
  ServerStream(std::unique_ptr<ByteStream> stream, std::unique_ptr<LinkState> link) noexcept;
  asio::awaitable<IoResult<void>> drain_pending();

  std::unique_ptr<ByteStream> inner_;
  std::unique_ptr<LinkState> link_;
};

// Plain, linked or refused, as the target says (see the top of this header).
asio::awaitable<std::expected<ServerStream, LinkError>> wrap_server_stream(
    std::unique_ptr<ByteStream> stream, std::string_view host, std::uint16_t port, TorClientId client,
    const LinkTargetSlot& slot = process_link_target(), RandomSource& random = thread_random());

// The client's handshake with the pin that `pins` chooses; the outcome goes
// back into the choice. Fails after `kLinkHandshakeLimit` with TimedOut.
asio::awaitable<std::expected<ServerStream, LinkError>> pq_link_handshake(std::unique_ptr<ByteStream> stream,
                                                                          const LinkPins& pins, std::uint16_t port,
                                                                          TorClientId client,
                                                                          RandomSource& random = thread_random());

// What the server double may do wrong in the handshake on purpose.
struct LinkAcceptFaults {
  // Send only this many bytes of message 2, then end the stream.
  std::optional<std::size_t> message2_bytes;
};

// The server's side: reads message 1, answers with message 2 and hands back
// the linked stream. A message 1 for a key id not among `keys` fails with
// "link: unknown key id" and nothing is answered; the caller drops the stream.
// No deadline of its own.
asio::awaitable<IoResult<ServerStream>> link_accept(std::unique_ptr<ByteStream> stream,
                                                    std::span<const LinkServerKey> keys, std::uint16_t port,
                                                    LinkAcceptFaults faults = {},
                                                    RandomSource& random = thread_random());

}  // namespace corvane::network
