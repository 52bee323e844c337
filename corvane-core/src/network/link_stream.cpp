// The link target, the wrapping of new server streams and the record layer
// on a linked stream.
#include "corvane/network/link_stream.hpp"

#include <string>

#include "corvane/async/timeout.hpp"

namespace corvane::network {

// ---- link target ------------------------------------------------------------

LinkTargetSlot::~LinkTargetSlot() { delete target_.load(std::memory_order_acquire); }

std::expected<void, std::string> LinkTargetSlot::set(std::string_view onion_address, std::string_view pins_text) {
  std::string onion = link_target_form(onion_address);
  if (onion.empty()) return std::unexpected("link target: no server onion");
  auto pins = parse_link_pin_list(pins_text);
  if (!pins) return std::unexpected(std::move(pins.error()));

  const LinkTarget* seen = get();
  if (seen == nullptr) {
    auto fresh = std::make_unique<LinkTarget>(onion, *pins);
    LinkTarget* expected = nullptr;
    if (target_.compare_exchange_strong(expected, fresh.get(), std::memory_order_acq_rel)) {
      fresh.release();
      return {};
    }
    seen = expected;  // a concurrent caller was first: compare with its value
  }
  if (seen->onion == onion && format_link_pins(seen->pins.pins()) == format_link_pins(*pins)) return {};
  return std::unexpected("link target: already set to another server or other pins");
}

const LinkPins* LinkTargetSlot::pins_for(std::string_view host, std::uint16_t port) const {
  const LinkTarget* target = get();
  if (target == nullptr || !is_link_port(port) || link_target_form(host) != target->onion) return nullptr;
  return &target->pins;
}

bool LinkTargetSlot::is_target(std::string_view host) const {
  const LinkTarget* target = get();
  return target != nullptr && link_target_form(host) == target->onion;
}

LinkTargetSlot& process_link_target() noexcept {
  // Never destroyed: streams may still read the target while the process ends.
  static LinkTargetSlot* const slot = new LinkTargetSlot();
  return *slot;
}

std::expected<void, std::string> parse_link_pins(std::string_view onion_address, std::string_view pins_text) {
  return process_link_target().set(onion_address, pins_text);
}

const LinkPins* link_pins_for(std::string_view host, std::uint16_t port) {
  return process_link_target().pins_for(host, port);
}

bool is_link_target(std::string_view host) { return process_link_target().is_target(host); }

// ---- the stream ---------------------------------------------------------------

struct ServerStream::LinkState {
  explicit LinkState(const LinkKeys& keys)
      : sealer(keys.send_key), opener(keys.receive_key), handshake_hash(keys.handshake_hash) {}
  RecordSealer sealer;
  RecordOpener opener;
  Digest32 handshake_hash;
  // The sealed records of one write (up to four) not yet fully written.
  Bytes pending;
  std::size_t pending_size = 0;
  std::size_t pending_written = 0;
};

namespace {
constexpr std::size_t kPendingBytes = 4 * kRecordMaxBytes;
}  // namespace

ServerStream::ServerStream(std::unique_ptr<ByteStream> stream, std::unique_ptr<LinkState> link) noexcept
    : inner_(std::move(stream)), link_(std::move(link)) {}
ServerStream::ServerStream(ServerStream&&) noexcept = default;
ServerStream& ServerStream::operator=(ServerStream&&) noexcept = default;
ServerStream::~ServerStream() = default;

ServerStream ServerStream::plain(std::unique_ptr<ByteStream> stream) { return ServerStream(std::move(stream), nullptr); }

ServerStream ServerStream::linked(std::unique_ptr<ByteStream> stream, LinkKeys keys) {
  auto link = std::make_unique<LinkState>(keys);
  link->pending.resize(kPendingBytes);
  return ServerStream(std::move(stream), std::move(link));
}

std::optional<Digest32> ServerStream::handshake_hash() const noexcept {
  if (!link_) return std::nullopt;
  return link_->handshake_hash;
}

asio::awaitable<IoResult<std::size_t>> ServerStream::read_some(std::span<std::uint8_t> dest) {
  if (!link_) co_return co_await inner_->read_some(dest);
  if (dest.empty()) co_return std::size_t{0};
  RecordOpener& opener = link_->opener;
  while (true) {
    if (const std::size_t n = opener.take(dest); n > 0) co_return n;
    // Straight into the caller's buffer when the record fits: no copy.
    IoResult<std::size_t> direct = opener.open_into(dest);
    if (!direct) co_return std::unexpected(std::move(direct.error()));
    if (*direct > 0) co_return *direct;
    IoResult<bool> opened = opener.next();
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    if (*opened) continue;
    IoResult<std::size_t> got = co_await inner_->read_some(opener.space());
    if (!got) {
      IoError error = std::move(got.error());
      // Part of a record had come: the peer had begun to send, which is no
      // clean reset.
      if (error.kind == IoError::Kind::Reset && opener.holds_bytes()) error.kind = IoError::Kind::Other;
      co_return std::unexpected(std::move(error));
    }
    if (*got == 0) {
      if (auto end = opener.ended(); !end) co_return std::unexpected(std::move(end.error()));
      co_return std::size_t{0};
    }
    if (auto ok = opener.received(*got); !ok) co_return std::unexpected(std::move(ok.error()));
  }
}

asio::awaitable<IoResult<void>> ServerStream::drain_pending() {
  LinkState& link = *link_;
  while (link.pending_written < link.pending_size) {
    const ByteView rest = ByteView(link.pending).subspan(link.pending_written, link.pending_size - link.pending_written);
    IoResult<std::size_t> n = co_await inner_->write_some(rest);
    if (!n) co_return std::unexpected(std::move(n.error()));
    if (*n == 0) co_return std::unexpected(IoError{IoError::Kind::WriteZero, "write zero"});
    link.pending_written += *n;
  }
  link.pending_size = 0;
  link.pending_written = 0;
  co_return IoResult<void>{};
}

// A large write is sealed into up to four records that go out together, so
// bulk data reaches the stream in pieces as large as a plain copy's; nothing
// is held back past the call.
asio::awaitable<IoResult<std::size_t>> ServerStream::write_some(ByteView src) {
  if (!link_) co_return co_await inner_->write_some(src);
  if (auto drained = co_await drain_pending(); !drained) co_return std::unexpected(std::move(drained.error()));
  if (src.empty()) co_return std::size_t{0};
  LinkState& link = *link_;
  std::size_t taken = 0;
  std::size_t size = 0;
  while (taken < src.size() && link.pending.size() - size >= kRecordMaxBytes) {
    IoResult<std::size_t> n = link.sealer.seal_into(src.subspan(taken), std::span(link.pending).subspan(size));
    if (!n) {
      if (taken == 0) co_return std::unexpected(std::move(n.error()));
      break;  // the records sealed so far go out; the next call reports it
    }
    taken += *n;
    size += 2 + *n + kAesGcmTagBytes;
  }
  link.pending_size = size;
  link.pending_written = 0;
  if (auto drained = co_await drain_pending(); !drained) co_return std::unexpected(std::move(drained.error()));
  co_return taken;
}

asio::awaitable<IoResult<void>> ServerStream::flush() {
  if (link_) {
    if (auto drained = co_await drain_pending(); !drained) co_return std::unexpected(std::move(drained.error()));
  }
  co_return co_await inner_->flush();
}

void ServerStream::shutdown_write() noexcept { inner_->shutdown_write(); }

ReadProbe ServerStream::probe_read() noexcept {
  if (link_) {
    if (link_->opener.bad()) return ReadProbe::Error;
    if (!link_->opener.plaintext().empty() || link_->opener.holds_bytes()) return ReadProbe::Data;
  }
  return inner_->probe_read();
}

asio::awaitable<IoResult<void>> ServerStream::write_raw(ByteView bytes) {
  if (link_) {
    if (auto drained = co_await drain_pending(); !drained) co_return std::unexpected(std::move(drained.error()));
  }
  co_return co_await write_all(*inner_, bytes);
}

IoResult<Bytes> ServerStream::seal_record(ByteView plaintext) {
  if (!link_) return std::unexpected(IoError::other("not a linked stream"));
  Bytes record;
  auto taken = link_->sealer.seal(plaintext, record);
  if (!taken) return std::unexpected(std::move(taken.error()));
  return record;
}

// ---- handshakes ---------------------------------------------------------------

namespace {

asio::awaitable<IoResult<LinkKeys>> initiator_exchange(ByteStream& stream, const LinkPin& pin, std::uint16_t port,
                                                       RandomSource& random) {
  IoResult<LinkInitiator> initiator = LinkInitiator::start(pin, port, random);
  if (!initiator) co_return std::unexpected(std::move(initiator.error()));
  if (auto sent = co_await write_all(stream, initiator->message1()); !sent) {
    co_return std::unexpected(std::move(sent.error()));
  }
  if (auto flushed = co_await stream.flush(); !flushed) co_return std::unexpected(std::move(flushed.error()));
  std::array<std::uint8_t, kLinkMessage2Bytes> message2{};
  if (auto got = co_await read_exact(stream, message2, "early eof"); !got) {
    co_return std::unexpected(std::move(got.error()));
  }
  co_return initiator->finish(message2);
}

}  // namespace

asio::awaitable<std::expected<ServerStream, LinkError>> pq_link_handshake(std::unique_ptr<ByteStream> stream,
                                                                          const LinkPins& pins, std::uint16_t port,
                                                                          TorClientId client, RandomSource& random) {
  const std::size_t used = pins.choice().choose();
  asio::awaitable<IoResult<LinkKeys>> exchange = initiator_exchange(*stream, pins.pins()[used], port, random);
  std::expected<IoResult<LinkKeys>, TimedOut> done = co_await with_timeout(std::move(exchange), kLinkHandshakeLimit);

  std::expected<ServerStream, LinkError> result = std::unexpected(LinkError{LinkOutcome::TimedOut, "no answer in time"});
  if (done && *done) {
    result = ServerStream::linked(std::move(stream), std::move(**done));
  } else if (done) {
    result = std::unexpected(LinkError::from_io(done->error()));
  }
  pins.choice().record(used, result ? LinkOutcome::Connected : result.error().outcome, client);
  co_return result;
}

asio::awaitable<std::expected<ServerStream, LinkError>> wrap_server_stream(std::unique_ptr<ByteStream> stream,
                                                                           std::string_view host, std::uint16_t port,
                                                                           TorClientId client,
                                                                           const LinkTargetSlot& slot,
                                                                           RandomSource& random) {
  if (const LinkPins* pins = slot.pins_for(host, port)) {
    co_return co_await pq_link_handshake(std::move(stream), *pins, port, client, random);
  }
  if (slot.is_target(host)) {
    co_return std::unexpected(LinkError{LinkOutcome::NetworkError, "port " + std::to_string(port) +
                                                                       " of the server is not linked; no plain stream"});
  }
  co_return ServerStream::plain(std::move(stream));
}

asio::awaitable<IoResult<ServerStream>> link_accept(std::unique_ptr<ByteStream> stream,
                                                    std::span<const LinkServerKey> keys, std::uint16_t port,
                                                    LinkAcceptFaults faults, RandomSource& random) {
  Bytes message1(kLinkMessage1Bytes);
  if (auto got = co_await read_exact(*stream, message1, "early eof"); !got) {
    co_return std::unexpected(std::move(got.error()));
  }
  IoResult<LinkResponse> response = link_respond(keys, port, message1, random);
  if (!response) co_return std::unexpected(std::move(response.error()));

  ByteView answer = response->message2;
  if (faults.message2_bytes) answer = answer.first(std::min(*faults.message2_bytes, answer.size()));
  if (auto sent = co_await write_all(*stream, answer); !sent) co_return std::unexpected(std::move(sent.error()));
  if (auto flushed = co_await stream->flush(); !flushed) co_return std::unexpected(std::move(flushed.error()));
  if (faults.message2_bytes) {
    stream->shutdown_write();
    co_return std::unexpected(IoError::other("link: short answer sent on purpose"));
  }
  co_return ServerStream::linked(std::move(stream), std::move(response->keys));
}

}  // namespace corvane::network
