// The mailbox behind the server double: a store-and-forward box per identity,
// its prekey directory and retirements, answering what the client sends on the
// mailbox port (9152) and the push-relay port (9158).
//
// Requests it answers: PING; FETCH and ACK (signed, with long-poll holds,
// `ack_ids`, `acked`, `more` and binary frames); DROP (JSON or binary, with the
// recipient hash and proof of work checked); TICKLE; PREKEY_PUT and
// PREKEY_GET; RETIRE; TURN_PASS with credentials that a TURN server sharing
// the double's secret takes (its refusals and the busy relay's proof of work
// as switches). Every signed request is checked for its signature, the
// server's clock and replays, in that order.
//
// Protocol version 1 answers as an older server does: no `v`, no binary frames
// in either direction, `ack_ids` ignored. Version 2 or later answers with `v`,
// takes `ack_ids` inside FETCH and sends binary answers to requests that ask.
//
// Written from what the client expects of the server, not from the client's
// code; it links no part of the engine. Test code only.
//
// Concurrency: every member is safe from any thread; long-poll holds wait on
// the server double's executor without holding the lock.
#pragma once

#include "corvane/secret.hpp"

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qen::testing {

struct ServerDoubleOptions;

struct MailboxOptions {
  std::uint32_t version = 2;
  std::string boot = "double-boot-1";
  // Offered as ka_ms (0: not offered).
  std::uint64_t keep_alive_ms = 60'000;
  // A signed timestamp further than this from the server's clock is "clock_skew".
  std::uint64_t skew_limit_ms = 300'000;
  // The longest a FETCH is held, whatever its `wait_ms` asks.
  std::uint64_t max_hold_ms = 60'000;
  // Envelopes in one FETCH answer; beyond it the answer says `more`.
  std::size_t fetch_batch = 50;
  // Envelopes one mailbox takes before DROPs get "inbox full".
  std::size_t inbox_limit = 1000;
  std::uint32_t drop_difficulty = 10;
  // Asked of a TURN_PASS while the relay is busy.
  std::uint32_t relay_difficulty = 22;
  // Bundles one identity may store within the window before "rate_limit".
  std::size_t puts_per_window = 6;
  std::uint64_t put_window_ms = 3'600'000;
  // A retire statement older than this is refused as "statement too old".
  std::uint64_t retire_max_age_ms = 30ull * 86'400'000;
  std::vector<std::string> turn_urls{"turn:127.0.0.1:3478?transport=udp", "turns:127.0.0.1:5349?transport=tcp"};
  std::uint64_t turn_ttl_s = 86'400;
  // Shared with the relay: a pass's credential is the relay's time-limited
  // password for its user name, so a TURN server set to this secret takes it.
  std::string turn_secret = "qen-double-relay-secret";
};

// Switched on and off by the test; each request reads them as it arrives.
struct MailboxFaults {
  // The server's clock minus this machine's.
  std::atomic<std::int64_t> clock_offset_ms{0};
  // "clock_skew" answers leave out `server_time`.
  std::atomic<bool> skew_without_time{false};
  // The next this many authentic signed requests are answered "replay rejected".
  std::atomic<std::uint32_t> replay_next{0};
  // A FETCH's `ack_ids` are applied but no `acked` is answered.
  std::atomic<bool> ignore_ack_ids{false};
  // Long polls are answered at once instead of held.
  std::atomic<bool> no_hold{false};
  // PREKEY_PUT and PREKEY_GET are answered "server busy".
  std::atomic<bool> prekeys_busy{false};
  // PREKEY_PUT and PREKEY_GET are unknown request types, as on an older server.
  std::atomic<bool> prekeys_unknown{false};
  // RETIRE is an unknown request type.
  std::atomic<bool> retire_unknown{false};
  // TURN_PASS answers "relay_busy" unless it carries the proof of work.
  std::atomic<bool> relay_busy{false};
  std::atomic<bool> relay_unconfigured{false};
  // TURN_PASS answers "rate_limit", as for an identity that asked too often.
  std::atomic<bool> relay_rate_limited{false};
  // DROP answers say `wake_any`, and `wake_handled` when a wake label came.
  std::atomic<bool> wake_any{false};
  std::atomic<bool> wake_handled{false};
};

struct TickleSeen {
  std::string event;
  std::string recipient_hash;
};

class MailboxDouble : public std::enable_shared_from_this<MailboxDouble> {
 public:
  struct Box;
  struct State;

  static std::shared_ptr<MailboxDouble> create(MailboxOptions options = {});
  ~MailboxDouble();
  MailboxDouble(const MailboxDouble&) = delete;
  MailboxDouble& operator=(const MailboxDouble&) = delete;

  // Makes the double answer its framed ports from this mailbox.
  void serve_in(ServerDoubleOptions& options);

  // The answer to one framed request on a service port.
  asio::awaitable<corvane::Bytes> answer(std::uint16_t port, corvane::Bytes request);

  MailboxFaults& faults() noexcept { return faults_; }
  void set_version(std::uint32_t version);
  std::uint32_t version() const;
  // A new marker, as after a restart that kept the saved state.
  void set_boot(std::string boot);
  // A restart that lost the saved state: a new boot marker and every box,
  // bundle and retirement gone.
  void restart_empty();

  // Puts an envelope straight into a mailbox, as a DROP would; its id.
  std::string deposit(corvane::ByteView recipient_key, corvane::Bytes envelope);
  // Envelopes waiting in a mailbox, oldest first, with their ids.
  std::vector<std::pair<std::string, corvane::Bytes>> waiting(corvane::ByteView recipient_key) const;
  std::optional<corvane::Bytes> bundle_of(corvane::ByteView key) const;
  bool retired(corvane::ByteView key) const;
  // The timestamps of the signed requests taken from this key, in arrival order.
  std::vector<std::uint64_t> timestamps_of(corvane::ByteView key) const;
  // Requests of each type answered so far ("FETCH", "DROP", ...).
  std::size_t answered(std::string_view type) const;
  std::size_t replays_rejected() const;
  std::vector<TickleSeen> tickles() const;

  std::uint64_t server_now() const;

 private:
  explicit MailboxDouble(MailboxOptions options);

  std::unique_ptr<State> state_;
  MailboxFaults faults_;
};

// Base64 of HMAC-SHA1 under the relay's shared secret over the user name:
// the password a TURN server with a shared auth secret expects.
std::string turn_credential(std::string_view secret, std::string_view username);

// Lowercase hex of SHA-256 over a key: how DROP, PREKEY_GET and TICKLE name a mailbox.
std::string recipient_hash_of(corvane::ByteView key);

}  // namespace qen::testing
