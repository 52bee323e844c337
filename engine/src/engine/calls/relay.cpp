/*
 * Fetches TURN relay passes through the mailbox server, keeps the latest one in a shared
 * RelayState and turns it into the ICE server list for a call. get_relay_pass first takes the
 * fetch gate, so one fetch runs at a time, and then relay_gate chooses between the pass at hand, a
 * remembered refusal and a new request. A new pass replaces the old one and clears the refusal; a
 * refusal stores a time that relay_gate and calls_available both read. The state lock is held for
 * short reads and writes, not across a network wait.
 */
#include "qen/engine/engine/calls/relay.hpp"

#include <asio/this_coro.hpp>
#include <chrono>
#include <limits>
#include <utility>

#include "corvane/crypto.hpp"
#include "corvane/log.hpp"
#include "qen/engine/mailbox/drop.hpp"
#include "qen/engine/mailbox/request.hpp"
#include "common/engine_logs.hpp"
#include "mailbox/mailbox_log.hpp"

namespace qen::engine::calls {

namespace {

constexpr std::string_view kNotConfigured = "relay not configured on this server";

// Rounds down: 1999 ms gives 1 s.
std::uint64_t seconds_of(std::uint64_t ms) noexcept { return ms / 1000; }

// The whole detail must equal the word; is_relay_refusal also accepts a prefix.
bool rejected_with(const MailboxError& error, std::string_view word) noexcept {
  return error.kind() == MailboxError::Kind::Rejected && error.detail() == word;
}

// The answer as the pass it carries, or the error it stands for.
std::expected<RelayPass, MailboxError> pass_of(std::expected<MailboxAnswer, MailboxError> answer) {
  // Three failures end up as one error type: no answer at all, an answer that carries an error,
  // and an ok answer with fields missing, which read_relay_pass turns down.
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (!answer->is_ok()) return std::unexpected(answer_error(*answer));
  return read_relay_pass(*answer);
}

// Sends the plain request first and repeats it once, with a proof of work, if the answer is
// relay_busy. The second answer is final, even if it says busy again. Both builders hold the
// identity by reference, so the caller must keep it alive and unwiped until this finishes.
asio::awaitable<std::expected<RelayPass, MailboxError>> ask_for_pass(const RelayPassFetch& fetch,
                                                                     const corvane::Identity& identity) {
  auto first = co_await fetch.requests.send(
      [&identity](std::uint64_t t) { return build_turn_pass_request(identity, t); });
  const bool busy = first && !first->is_ok() && first->error == "relay_busy";
  if (!busy) co_return pass_of(std::move(first));
  mailbox_log().info("relay pass: the relay is busy — asking once more with a proof of work");
  const std::uint32_t difficulty = fetch.pow_difficulty;
  // The request is built on a scheduler thread; the blocking pool's threads
  // join its search so that thread is held for a fraction of the proof.
  const PowHelpers helpers = pow_helpers_of(co_await asio::this_coro::executor);
  // The proof covers the timestamp, so it is worked out inside the builder, from the same t that
  // goes into the request.
  co_return pass_of(co_await fetch.requests.send([&identity, difficulty, helpers](std::uint64_t t) {
    return build_turn_pass_pow_request(identity, t, difficulty, helpers);
  }));
}

}  // namespace

// Reads the expiry from the digits before the first colon: "1700000000:ab" gives 1700000000.
// Without a colon the whole name must be a number. One leading plus is skipped; an empty piece, as
// in ":ab", or any other character gives nullopt.
std::optional<std::uint64_t> relay_pass_expiry(std::string_view username) noexcept {
  std::string_view piece = username.substr(0, username.find(':'));
  if (piece.starts_with('+')) piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. The maximum ends in ...1615, so after the digits
    // ...161 a 5 still fits, while a 6 makes the bound ...160 and is turned down.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

bool is_turn_url(std::string_view url) noexcept { return url.starts_with("turn:") || url.starts_with("turns:"); }

// The expiry must lie strictly past now plus the margin. At now_ms 100999 with a margin of 60,
// now_s is 100, so expiry 160 fails and 161 passes. A username without a readable expiry fails
// too.
bool pass_lasts_beyond(const RelayPass& pass, std::uint64_t now_ms, std::uint64_t margin_s) noexcept {
  const auto expiry = relay_pass_expiry(pass.username);
  const std::uint64_t now_s = seconds_of(now_ms);
  // A bound past the end of time: nothing lasts beyond it.
  if (now_s > std::numeric_limits<std::uint64_t>::max() - margin_s) return false;
  return expiry && *expiry > now_s + margin_s;
}

bool refusal_remembered(const RelayState& state, std::uint64_t now_ms) noexcept {
  if (!state.refused_at_ms) return false;
  // If the clock has gone back behind the refusal, the age counts as 0 instead of wrapping round
  // to a huge number, so the refusal still holds.
  const std::uint64_t since = now_ms > *state.refused_at_ms ? now_ms - *state.refused_at_ms : 0;
  return since < kRelayRefusalMemoryMs;
}

bool calls_available(RelayLock& relay, std::uint64_t now_ms) { return !refusal_remembered(*relay.lock(), now_ms); }

// Without a usable pass the server list is empty and turn_configured is false, but the policy
// stays "relay".
nlohmann::json ice_servers_of(const std::optional<RelayPass>& pass, std::uint64_t now_ms) {
  nlohmann::json servers = nlohmann::json::array();
  const bool usable = pass && pass_lasts_beyond(*pass, now_ms, kPassUsableMarginS);
  if (usable) {
    nlohmann::json urls = nlohmann::json::array();
    for (const std::string& url : pass->urls)
      if (is_turn_url(url)) urls.push_back(url);
    servers.push_back({{"urls", std::move(urls)}, {"username", pass->username}, {"credential", pass->credential}});
  }
  return {{"servers", std::move(servers)}, {"policy", "relay"}, {"turn_configured", usable}};
}

nlohmann::json get_cached_ice_servers(RelayLock& relay, std::uint64_t now_ms) {
  // The pass is copied under the lock, so the JSON is built with the state already free.
  std::optional<RelayPass> pass;
  {
    auto state = relay.lock();
    pass = state->pass;
  }
  return ice_servers_of(pass, now_ms);
}

// The pass is checked first: one that outlasts the reuse margin is used even while a refusal is
// still remembered.
RelayGate relay_gate(const RelayState& state, std::uint64_t start_ms) noexcept {
  if (state.pass && pass_lasts_beyond(*state.pass, start_ms, kPassReuseMarginS)) return RelayGate::Reuse;
  if (refusal_remembered(state, start_ms)) return RelayGate::Refused;
  return RelayGate::Fetch;
}

std::expected<RelayPass, MailboxError> read_relay_pass(const MailboxAnswer& answer) {
  const bool complete = answer.username && !answer.username->empty() && answer.credential &&
                        !answer.credential->empty() && answer.urls && !answer.urls->empty();
  if (!complete) return std::unexpected(MailboxError::unreadable("incomplete relay pass"));
  // A missing ttl_s becomes 0 and does not spoil the pass, because validity is judged by the
  // expiry in the username.
  return RelayPass{*answer.username, *answer.credential, *answer.urls, answer.ttl_s.value_or(0)};
}

std::string turn_pass_pow_preimage(const corvane::Identity& identity, std::uint64_t timestamp_ms) {
  return std::string(kTurnPassPowLabel) + corvane::to_hex_lower(identity.signing_public.view()) + "|" +
         std::to_string(timestamp_ms);
}

// Builds the ordinary request, then adds the nonce and hash to its JSON. Nothing computed inside
// build_turn_pass_request covers these two fields. The proof must use the same timestamp as the
// request.
std::expected<corvane::Bytes, MailboxError> build_turn_pass_pow_request(const corvane::Identity& identity,
                                                                        std::uint64_t timestamp_ms,
                                                                        std::uint32_t difficulty,
                                                                        PowHelpers helpers) {
  auto signed_request = build_turn_pass_request(identity, timestamp_ms);
  if (!signed_request) return std::unexpected(std::move(signed_request.error()));
  // With exceptions switched off, a parse failure yields a discarded value, which is not an object
  // and so ends in the error below.
  auto object = nlohmann::json::parse(signed_request->begin(), signed_request->end(), nullptr, false);
  if (!object.is_object()) return std::unexpected(MailboxError::local("the relay pass request could not be built"));
  const std::string preimage = turn_pass_pow_preimage(identity, timestamp_ms);
  auto solved = solve_proof_of_work(
      corvane::ByteView(reinterpret_cast<const std::uint8_t*>(preimage.data()), preimage.size()), difficulty, helpers);
  if (!solved) return std::unexpected(MailboxError::local(solved.error().text()));
  object["pow_nonce"] = solved->second;
  object["pow_hash"] = corvane::to_hex_lower(solved->first);
  const std::string text = object.dump();
  return corvane::Bytes(text.begin(), text.end());
}

// Tells a server that gives out no passes from a passing failure. Only a refusal is remembered;
// after rate_limit or relay_busy the next call asks again.
bool is_relay_refusal(const MailboxError& error) noexcept {
  return error.kind() == MailboxError::Kind::Rejected &&
         (error.detail().starts_with("bad request") || error.detail() == kNotConfigured);
}

std::string relay_failure_text(const MailboxError& error) {
  if (error.kind() == MailboxError::Kind::Transport) return std::string(relay_text::kUnreachable);
  if (rejected_with(error, "rate_limit")) return std::string(relay_text::kRateLimited);
  if (rejected_with(error, "relay_busy")) return std::string(relay_text::kBusy);
  return "The call could not be set up (" + error.text() + ").";
}

asio::awaitable<std::expected<MailboxAnswer, MailboxError>> MailboxRelayRequests::send(RequestBuilder build) {
  // The call's own 20 s deadline bounds the whole fetch; this bounds one attempt.
  constexpr std::chrono::milliseconds kAttemptLimit{20'000};
  co_return co_await run_signed_request(ctx_, "TURN_PASS", std::move(build), kAttemptLimit, CircuitDomain::mailbox());
}

asio::awaitable<std::expected<void, EngineError>> get_relay_pass(RelayPassFetch fetch) {
  // Held to the end of the coroutine. A caller that waited here then finds the pass or refusal
  // left by the one before it and need not ask the server again.
  auto held = co_await fetch.gate.lock();
  // Read after the wait for the gate, so that the time spent waiting counts against the pass and
  // the refusal.
  const std::uint64_t start_ms = fetch.now_ms();
  // The temporary state lock ends with the switch condition, so it is free again before the
  // request below.
  switch (relay_gate(*fetch.relay.lock(), start_ms)) {
    case RelayGate::Reuse: co_return std::expected<void, EngineError>{};
    case RelayGate::Refused: co_return std::unexpected(EngineError::other(std::string(relay_text::kUnavailable)));
    case RelayGate::Fetch: break;
  }
  auto identity = fetch.identity();
  if (!identity) co_return std::unexpected(std::move(identity.error()));
  auto pass = co_await ask_for_pass(fetch, *identity);
  // The request builders read these keys by reference, so the wipe has to follow the last send.
  corvane::wipe_key_set(*identity);

  if (pass) {
    calls_log().info("got a relay pass ({} s)", pass->ttl_s);
    auto state = fetch.relay.lock();
    state->pass = std::move(*pass);
    state->refused_at_ms.reset();
    co_return std::expected<void, EngineError>{};
  }
  const MailboxError& error = pass.error();
  if (is_relay_refusal(error)) {
    calls_log().info("the server hands out no relay passes: calls are unavailable");
    // The memory runs from the start of the fetch, not from the answer. A pass already held stays
    // in the state.
    fetch.relay.lock()->refused_at_ms = start_ms;
    co_return std::unexpected(EngineError::other(std::string(relay_text::kUnavailable)));
  }
  calls_log().warn("no relay pass: {}", error.text());
  {
    // A pass too short-lived for reuse may still meet the usable margin. The failed renewal then
    // counts as success and the call goes on with the old pass.
    auto state = fetch.relay.lock();
    if (state->pass && pass_lasts_beyond(*state->pass, start_ms, kPassUsableMarginS))
      co_return std::expected<void, EngineError>{};
  }
  co_return std::unexpected(EngineError::other(relay_failure_text(error)));
}

}  // namespace qen::engine::calls
