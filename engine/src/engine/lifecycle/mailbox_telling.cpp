/*
 * Tells the mailbox server that this identity is retired and remembers once the server has
 * accepted it. tell_mailbox_retired copies the stored statement, claims an attempt, sends it, and
 * then either sets mailbox_told or, if the server calls the statement too old, signs a fresh one.
 * The store lock is taken separately for each read or write and is not held during the network
 * exchange, so each writer checks the retirement record again. The time of the last attempt lives
 * in engine.retire_report and spaces out unforced attempts.
 */
#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "corvane/base64.hpp"
#include "corvane/clock.hpp"
#include "corvane/crypto.hpp"
#include "corvane/log.hpp"
#include "qen/engine/common/contact_rules.hpp"
#include "qen/engine/engine/engine.hpp"
#include "qen/engine/engine/identity_guard.hpp"
#include "qen/engine/engine/lifecycle/retire.hpp"
#include "qen/engine/mailbox/bundle_gate.hpp"
#include "qen/engine/mailbox/request.hpp"
#include "qen/proto/retire.hpp"
#include "common/engine_logs.hpp"

namespace qen::engine {
namespace {

// Counts repeats after the first send, so one call sends at most four times.
constexpr std::uint32_t kRetireResends = 3;
constexpr std::chrono::milliseconds kRetireSendLimit{12'000};

// A copy of the stored bytes, so sending needs no store lock.
struct StoredStatement {
  corvane::Bytes statement;
  corvane::Bytes signature;
};

// Empty when the identity is not retired or the mailbox already knows, which ends the whole pass
// early.
asio::awaitable<std::optional<StoredStatement>> untold_statement(Engine& engine) {
  auto store = co_await engine.store.lock();
  const auto& retired = store->state().retired;
  if (!retired || retired->mailbox_told) co_return std::nullopt;
  co_return StoredStatement{retired->statement, retired->signature};
}

// Notes the attempt; false when an unforced one comes too soon after the last.
bool claim_attempt(Engine& engine, bool forced) {
  const std::uint64_t now = engine.uptime_ms();
  auto last = engine.retire_report.lock();
  if (!forced && last->has_value()) {
    // Guards the unsigned subtraction: a clock value behind the last one counts as no time passed
    // instead of a huge gap.
    const std::uint64_t since = now > **last ? now - **last : 0;
    if (since < kRetireAttemptSpacingMs) return false;
  }
  *last = now;
  // The lock is held from the check to this point, so two callers can't both claim the same slot.
  // A forced attempt is noted too and so delays the next unforced one.
  return true;
}

// Keys in ascending order, as the server's reader expects nothing else.
corvane::Bytes retire_request(const StoredStatement& s) {
  // Doubled braces are fmt's way to print one. Hex and base64 hold no character that JSON would
  // need escaped, so the values go in directly.
  const std::string json = fmt::format(R"({{"ka":true,"signature":"{}","statement":"{}","type":"RETIRE"}})",
                                       corvane::to_hex_lower(s.signature), corvane::encode_base64(s.statement));
  corvane::Bytes out;
  out.reserve(std::max<std::size_t>(128, json.size()));
  out.assign(json.begin(), json.end());
  return out;
}

// The server's answer to the statement: taken, or the failure.
asio::awaitable<std::expected<void, MailboxError>> send_retire(Engine& engine, const StoredStatement& s) {
  MailboxContext& ctx = *engine.mailbox;
  if (!engine.transport->has_client())
    co_return std::unexpected(MailboxError::transport(TransportError::not_connected()));
  for (std::uint32_t resends = 0;;) {
    TransportResult sent =
        co_await send_mailbox_request(ctx, retire_request(s), kRetireSendLimit, CircuitDomain::mailbox(), false);
    if (!sent) {
      MailboxError error = MailboxError::transport(std::move(sent.error()));
      // Only transport failures that can pass are repeated. An answer from the server, even a
      // refusal, ends the loop below.
      if (!error.retryable_transport() || resends >= kRetireResends) co_return std::unexpected(std::move(error));
      ++resends;
      retire_log().warn("RETIRE attempt {} failed ({}) — sending it again", resends, error.text());
      co_await wait_before_retry(ctx, mailbox_retry_delay(resends));
      continue;
    }
    auto answer = parse_mailbox_answer(*sent);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    // Done before the answer is judged, so that refusals update the server state too.
    note_server_state(ctx, *answer);
    if (answer->is_ok()) co_return std::expected<void, MailboxError>{};
    // The server already holds this very statement, for example because an earlier answer got lost
    // on the way. That counts as success; a proof for a different statement is an error.
    if (answer->retire_proof && answer->retire_proof->statement == s.statement)
      co_return std::expected<void, MailboxError>{};
    if (answer->retire_proof) co_return std::unexpected(MailboxError::retired(*answer->retire_proof));
    co_return std::unexpected(MailboxError::rejected(answer->error.value_or("unknown")));
  }
}

// A failed save is only logged. The flag then stays unset in the store, and a later pass sends the
// statement again.
asio::awaitable<void> note_mailbox_told(Engine& engine) {
  auto store = co_await engine.store.lock();
  StoreBatch batch = store->batch();
  if (batch.state.retired) batch.state.retired->mailbox_told = true;
  if (auto saved = save_state(*store, std::move(batch)); !saved)
    retire_log().error("could not note that the mailbox took the retirement: {}", saved.error().text());
}

// A statement the server finds too old is signed again with a new time, for
// the next pass to send at once.
asio::awaitable<void> renew_statement(Engine& engine, const StoredStatement& old) {
  std::optional<corvane::Identity> me = co_await load_identity(engine);
  if (!me) co_return;
  const corvane::Bytes block = join_key_block(my_public_identity(*me));
  // The old statement is parsed to carry its successor over unchanged; only the time and the
  // signature are new.
  auto parsed = proto::parse_retire_statement(block, old.statement, old.signature);
  if (!parsed) co_return;
  // Signing works on a clone that is wiped right afterwards, before the result is checked, so a
  // failed build leaves no copy of the keys either.
  corvane::Identity keys = me->clone();
  auto renewed = proto::build_retire_statement(keys, corvane::now_ms(), parsed->successor_block,
                                               parsed->successor_statement);
  corvane::wipe_key_set(keys);
  if (!renewed) co_return;
  {
    auto store = co_await engine.store.lock();
    StoreBatch batch = store->batch();
    // The lock was free while signing, so the record may have changed meanwhile. One already
    // marked as told keeps the statement the server took.
    if (batch.state.retired && !batch.state.retired->mailbox_told) {
      batch.state.retired->statement = renewed->body;
      batch.state.retired->signature = corvane::Bytes(renewed->signature.begin(), renewed->signature.end());
    }
    if (auto saved = save_state(*store, std::move(batch)); !saved)
      retire_log().error("the retire statement could not be renewed: {}", saved.error().text());
  }
  // Forgets the last attempt, otherwise the spacing rule would hold back the renewed statement.
  engine.retire_report.lock()->reset();
}

}  // namespace

asio::awaitable<MailboxTelling> tell_mailbox_retired(Engine& engine, bool forced) {
  auto stored = co_await untold_statement(engine);
  // These checks come before claim_attempt, so a pass with nothing to send or no connection does
  // not use up an attempt.
  if (!stored || !engine.transport->has_client()) co_return MailboxTelling{};
  if (!claim_attempt(engine, forced)) co_return MailboxTelling{};

  auto taken = co_await send_retire(engine, *stored);
  if (taken) {
    co_await note_mailbox_told(engine);
    retire_log().info("the mailbox took the retirement of this identity");
    co_return MailboxTelling{MailboxTelling::Kind::Told, {}};
  }
  const MailboxError& error = taken.error();
  retire_log().warn("the mailbox did not take the retirement yet: {}", error.text());
  const bool refused = error.kind() == MailboxError::Kind::Rejected;
  // Recognized by the wording of the server's error. The renewed statement is not sent within this
  // call, which still reports NotTold.
  if (refused && error.detail().find("too old") != std::string::npos) co_await renew_statement(engine, *stored);
  if (refused && error.detail().starts_with("bad request"))
    co_return MailboxTelling{MailboxTelling::Kind::NotTold, std::string(retire_text::kServerCannotRetire)};
  co_return MailboxTelling{
      MailboxTelling::Kind::NotTold,
      fmt::format("The server could not be told yet ({}). It is tried again while this app runs.", error.text())};
}

// Runs as an unforced attempt and drops the result, since a cycle has nobody to show it to. The
// shared pointer keeps the engine alive across the waits.
CycleStep retirement_report_step() {
  return [](std::shared_ptr<Engine> engine, const corvane::Identity&) -> asio::awaitable<void> {
    (void)co_await tell_mailbox_retired(*engine, false);
  };
}

}  // namespace qen::engine
