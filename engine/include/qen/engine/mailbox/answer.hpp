// What the mailbox server answers, and the one error of every mailbox
// exchange.
//
// An answer arrives as plain JSON or as the binary frame 0xB1 (u32 big-endian
// JSON length, the JSON, then the envelope bytes of every message entry back
// to back). `parse_mailbox_answer` reads both strictly: a repeated key, a
// wrong type or any byte the entries do not account for refuses the whole
// answer, and nothing of a refused answer is handed on.
//
// Pure values and functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/secret.hpp"
#include "qen/engine/transport/transport.hpp"

namespace qen::engine {

inline constexpr std::uint8_t kBinaryFrameMagic = 0xB1;
inline constexpr std::size_t kRetireStatementMaxBytes = 2048;

struct RetireProof {
  corvane::Bytes statement;
  std::array<std::uint8_t, 64> signature{};
  bool operator==(const RetireProof&) const = default;
};

struct FetchedEnvelope {
  std::string id;
  corvane::Bytes envelope;
  bool operator==(const FetchedEnvelope&) const = default;
};

struct MailboxAnswer {
  std::optional<bool> ok;
  std::uint32_t v = 1;
  bool more = false;
  bool stored = false;
  bool wake_any = false;
  bool wake_handled = false;
  std::optional<std::string> id;
  std::optional<std::vector<std::string>> urls;
  std::optional<std::string> boot;
  std::optional<std::string> error;
  std::optional<std::uint64_t> ttl_s;
  std::optional<std::uint64_t> ka_ms;
  std::optional<std::uint64_t> acked;
  std::optional<std::string> bundle;
  std::optional<std::uint64_t> deleted;
  std::optional<std::string> username;
  std::optional<std::string> prekey_id;
  std::optional<std::string> credential;
  std::optional<std::uint64_t> server_time;
  std::vector<FetchedEnvelope> messages;
  // The answer had a `messages` field (a FETCH answer without one is unreadable).
  bool has_messages = false;
  bool binary = false;
  bool retired = false;
  std::optional<RetireProof> retire_proof;

  bool is_ok() const noexcept { return ok == true; }
};

class MailboxError {
 public:
  enum class Kind : std::uint8_t { Transport, Rejected, Unreadable, Local, Retired };

  static MailboxError transport(TransportError e) {
    std::string text = e.text();
    return MailboxError(Kind::Transport, std::move(text), std::move(e), {});
  }
  static MailboxError rejected(std::string text) { return MailboxError(Kind::Rejected, std::move(text), {}, {}); }
  static MailboxError unreadable(std::string text) { return MailboxError(Kind::Unreadable, std::move(text), {}, {}); }
  static MailboxError local(std::string text) { return MailboxError(Kind::Local, std::move(text), {}, {}); }
  static MailboxError retired(RetireProof proof) { return MailboxError(Kind::Retired, {}, {}, std::move(proof)); }

  Kind kind() const noexcept { return kind_; }
  // The carried text without the variant's prefix (empty for Retired).
  const std::string& detail() const noexcept { return detail_; }
  const std::optional<TransportError>& transport_error() const noexcept { return transport_; }
  const std::optional<RetireProof>& retire_proof() const noexcept { return proof_; }
  // A transport failure that a resend may cure: anything but a missing Tor client.
  bool retryable_transport() const noexcept {
    return kind_ == Kind::Transport && transport_ && transport_->kind() != TransportError::Kind::NotConnected;
  }

  std::string text() const;

  bool operator==(const MailboxError&) const = default;

 private:
  MailboxError(Kind kind, std::string detail, std::optional<TransportError> t, std::optional<RetireProof> p)
      : kind_(kind), detail_(std::move(detail)), transport_(std::move(t)), proof_(std::move(p)) {}

  Kind kind_;
  std::string detail_;
  std::optional<TransportError> transport_;
  std::optional<RetireProof> proof_;
};

// Reads either framing; Unreadable with the reason when the bytes are not an answer.
[[nodiscard]] std::expected<MailboxAnswer, MailboxError> parse_mailbox_answer(corvane::ByteView bytes);

// The error an unsuccessful answer stands for: Retired with its proof, else
// Rejected with the server's error word ("unknown" when it gave none).
MailboxError answer_error(const MailboxAnswer& answer);

}  // namespace qen::engine
