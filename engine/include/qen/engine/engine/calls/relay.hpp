// Relay passes: the short-lived TURN credentials every call and meeting needs,
// asked of the server with TURN_PASS. `get_relay_pass` keeps one usable pass
// in memory: it reuses a pass with more than an hour left, asks once more
// with a proof of work when the relay is busy, remembers for ten minutes that
// the server hands out none, and falls back to an older pass while it has
// more than a minute left. `get_cached_ice_servers` gives the web view the
// ICE servers of that pass, always with the relay-only policy.
//
// Concurrency: `RelayState` is reached only through its lock ("relay lock"),
// held for a look or an update, never across a request. One fetch runs at a
// time per engine, under the fetch gate, an asynchronous mutex taken before
// the relay lock. The ICE servers and `calls_available` take only the relay
// lock and never wait for a fetch. The second request's proof of work runs in
// the request builder, on the calling worker thread.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/async/mutex.hpp"
#include "corvane/identity.hpp"
#include "qen/engine/common/error.hpp"
#include "qen/engine/mailbox/answer.hpp"
#include "qen/engine/mailbox/attempts.hpp"
#include "qen/engine/mailbox/context.hpp"
#include "qen/engine/mailbox/drop.hpp"
#include "qen/engine/mailbox/guarded.hpp"

namespace qen::engine::calls {

// A pass handed to WebRTC must outlive the call's set-up by this much.
inline constexpr std::uint64_t kPassUsableMarginS = 60;
// Repeated calls within the hour need no fetch.
inline constexpr std::uint64_t kPassReuseMarginS = 3'600;
inline constexpr std::uint64_t kRelayRefusalMemoryMs = 600'000;
inline constexpr std::uint32_t kRelayPowDifficulty = 22;
inline constexpr std::string_view kTurnPassPowLabel = "corvane-turn-pass-pow-v1|";

namespace relay_text {
inline constexpr std::string_view kUnavailable = "Calls are not available on this server yet.";
inline constexpr std::string_view kUnreachable =
    "The server could not be reached to set up the call. Try again in a moment.";
inline constexpr std::string_view kRateLimited =
    "The call relay is handing out no more passes right now: either many calls were set up from this identity in "
    "the last hour, or the relay is busy for everyone. Try again later.";
inline constexpr std::string_view kBusy = "The call relay is busy for everyone right now. Try again in a while.";
}  // namespace relay_text

struct RelayPass {
  std::string username;  // begins with the expiry in decimal Unix seconds, then ':'
  std::string credential;
  std::vector<std::string> urls;
  std::uint64_t ttl_s = 0;  // as announced; 0 when the answer had none
  bool operator==(const RelayPass&) const = default;
};

struct RelayState {
  std::optional<std::uint64_t> refused_at_ms;
  std::optional<RelayPass> pass;
};

using RelayLock = Guarded<RelayState>;

// The decimal number before the user name's first ':' (one leading '+'
// allowed), or none.
std::optional<std::uint64_t> relay_pass_expiry(std::string_view username) noexcept;
// Begins with "turn:" or "turns:", exactly as written.
bool is_turn_url(std::string_view url) noexcept;

// The pass's expiry lies more than `margin_s` after now.
bool pass_lasts_beyond(const RelayPass& pass, std::uint64_t now_ms, std::uint64_t margin_s) noexcept;
// A refusal less than ten minutes old (a clock that went back counts as now).
bool refusal_remembered(const RelayState& state, std::uint64_t now_ms) noexcept;
// What the web view asks before it offers calls: false while a refusal is remembered.
bool calls_available(RelayLock& relay, std::uint64_t now_ms);

// {"servers", "policy": "relay", "turn_configured"} from a pass with more than
// a minute left; the servers list is empty without one. Never null.
nlohmann::json ice_servers_of(const std::optional<RelayPass>& pass, std::uint64_t now_ms);
nlohmann::json get_cached_ice_servers(RelayLock& relay, std::uint64_t now_ms);

enum class RelayGate : std::uint8_t { Reuse, Refused, Fetch };
// Whether a fetch is needed at `start_ms`: a pass with more than an hour left is
// reused; otherwise a remembered refusal stops it.
RelayGate relay_gate(const RelayState& state, std::uint64_t start_ms) noexcept;

// The pass of an ok answer: a user name, a credential and at least one URL, or
// the unreadable answer "incomplete relay pass".
[[nodiscard]] std::expected<RelayPass, MailboxError> read_relay_pass(const MailboxAnswer& answer);

// "corvane-turn-pass-pow-v1|" + signing key hex + "|" + decimal timestamp.
std::string turn_pass_pow_preimage(const corvane::Identity& identity, std::uint64_t timestamp_ms);
// The signed TURN_PASS request with "pow_nonce" and "pow_hash" beside it;
// the helpers share the proof's search.
[[nodiscard]] std::expected<corvane::Bytes, MailboxError> build_turn_pass_pow_request(const corvane::Identity& identity,
                                                                                    std::uint64_t timestamp_ms,
                                                                                    std::uint32_t difficulty,
                                                                                    PowHelpers helpers = {});

// The server hands out no passes: a rejection beginning with "bad request" or
// "relay not configured on this server".
bool is_relay_refusal(const MailboxError& error) noexcept;
// What the user reads for a failed fetch (not a refusal).
std::string relay_failure_text(const MailboxError& error);

// Where the TURN_PASS requests go: one signed request with the mailbox
// client's attempt rules, each attempt built for its own timestamp.
class RelayRequests {
 public:
  virtual ~RelayRequests() = default;
  virtual asio::awaitable<std::expected<MailboxAnswer, MailboxError>> send(RequestBuilder build) = 0;
};

// The mailbox client's signed requests on the mailbox circuits.
class MailboxRelayRequests final : public RelayRequests {
 public:
  explicit MailboxRelayRequests(MailboxContext& ctx) : ctx_(ctx) {}
  asio::awaitable<std::expected<MailboxAnswer, MailboxError>> send(RequestBuilder build) override;

 private:
  MailboxContext& ctx_;
};

struct RelayPassFetch {
  RelayLock& relay;
  corvane::AsyncMutex& gate;  // the engine's relay fetch gate
  RelayRequests& requests;
  // This identity's keys (`require_identity`); its refusal is passed on.
  std::function<std::expected<corvane::Identity, EngineError>()> identity;
  std::function<std::uint64_t()> now_ms;
  std::uint32_t pow_difficulty = kRelayPowDifficulty;
};

// Makes sure a usable pass is cached; the caller reads it with
// `get_cached_ice_servers`. Every failure is a user text or the identity's refusal.
asio::awaitable<std::expected<void, EngineError>> get_relay_pass(RelayPassFetch fetch);

}  // namespace qen::engine::calls
