// The engine's one way onto the network: the `Transport` interface, the
// circuit domains that keep requests of different purposes on different
// circuits, and the transport's error.
//
// The request operations are coroutines that complete later; the other three
// answer at once. Implementations are shared by every engine task and must be
// safe to call from any thread.
#pragma once

#include <array>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/secret.hpp"
#include "qen/engine/transport/ports.hpp"

namespace qen::engine {

// The isolation domain of a request. Phrase and destination domains carry a
// 32-byte key; two domains are equal when kind and key are.
struct CircuitDomain {
  enum class Kind : std::uint8_t { Mailbox, Signaling, Other, Phrase, Destination, SharedSending, Update };

  Kind kind = Kind::Mailbox;
  std::array<std::uint8_t, 32> key{};

  static CircuitDomain mailbox() { return {Kind::Mailbox, {}}; }
  static CircuitDomain signaling() { return {Kind::Signaling, {}}; }
  static CircuitDomain other() { return {Kind::Other, {}}; }
  static CircuitDomain shared_sending() { return {Kind::SharedSending, {}}; }
  static CircuitDomain update() { return {Kind::Update, {}}; }
  static CircuitDomain phrase(const std::array<std::uint8_t, 32>& k) { return {Kind::Phrase, k}; }
  static CircuitDomain destination(const std::array<std::uint8_t, 32>& k) { return {Kind::Destination, k}; }

  bool keyed() const noexcept { return kind == Kind::Phrase || kind == Kind::Destination; }
  // "mailbox", "signaling", "other", "phrase", "drop", "drop-shared", "update".
  std::string_view log_name() const noexcept;

  bool operator==(const CircuitDomain& o) const noexcept { return kind == o.kind && (!keyed() || key == o.key); }
};

class TransportError {
 public:
  enum class Kind : std::uint8_t { NotConnected, Failed };

  static TransportError not_connected() { return TransportError(Kind::NotConnected, {}); }
  static TransportError failed(std::string text) { return TransportError(Kind::Failed, std::move(text)); }
  // Failed because the server could not be reached securely: its stream
  // opened, but the server link failed or was refused.
  static TransportError link_failed(std::string text) {
    TransportError e(Kind::Failed, std::move(text));
    e.link_failed_ = true;
    return e;
  }

  Kind kind() const noexcept { return kind_; }
  // "not connected to Tor", or the carried text.
  std::string text() const;
  bool server_link_failed() const noexcept { return link_failed_; }

  bool operator==(const TransportError&) const = default;

 private:
  TransportError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  bool link_failed_ = false;
};

struct MailboxExchangeOptions {
  // Absent or zero means the transport's default.
  std::optional<std::chrono::milliseconds> first_byte_deadline;
  // After this long without an answer a hedged copy goes out on a fresh circuit.
  std::optional<std::chrono::milliseconds> hedge_delay;
  bool keep_alive = false;
  bool urgent = false;
};

using TransportResult = std::expected<corvane::Bytes, TransportError>;

class Transport {
 public:
  virtual ~Transport() = default;

  [[nodiscard]] virtual asio::awaitable<TransportResult> send_request(CircuitDomain domain, std::uint16_t port,
                                                        corvane::Bytes request, std::uint32_t retries) = 0;
  [[nodiscard]] virtual asio::awaitable<TransportResult> send_http_request(CircuitDomain domain, std::uint16_t port,
                                                             corvane::Bytes request, std::uint32_t retries) = 0;
  [[nodiscard]] virtual asio::awaitable<TransportResult> exchange_mailbox(CircuitDomain domain, std::uint16_t port,
                                                            corvane::Bytes request,
                                                            MailboxExchangeOptions options) = 0;
  [[nodiscard]] virtual asio::awaitable<std::expected<std::vector<corvane::Bytes>, TransportError>> exchange_mailbox_batch(
      CircuitDomain domain, std::uint16_t port, std::vector<corvane::Bytes> requests,
      std::chrono::milliseconds first_byte_deadline) = 0;
  // The server's protocol version on `port`; 0 while none was recorded.
  [[nodiscard]] virtual std::uint32_t server_version(std::uint16_t port) const = 0;
  [[nodiscard]] virtual std::string server_host() const = 0;
  [[nodiscard]] virtual bool has_client() const = 0;
};

}  // namespace qen::engine
