/*
 * Sends signed mailbox requests with retries and keeps the list of message ids that still have to
 * be acknowledged. run_signed_request drives one request through resends, a clock correction and
 * new signatures, and send_ack runs on top of it in chunks. Ids wait in the caller's pending list
 * and leave by one of two ways: carried inside a FETCH when the server version is 2 or higher, or
 * in a separate ACK. A fetch runs flush_before_fetch, then build_fetch_attempt for each signed
 * attempt, then settle_carried_acks with the ids that the last attempt carried.
 */
#include "qen/engine/mailbox/attempts.hpp"

#include <algorithm>
#include <unordered_set>

#include "corvane/log.hpp"
#include "qen/engine/mailbox/request.hpp"
#include "mailbox/mailbox_log.hpp"

namespace qen::engine {

namespace {

// Counts resends after the first send, so a request that keeps failing in transport goes out 4
// times in a row.
constexpr std::uint32_t kTransportResends = 3;
constexpr std::uint32_t kReplayResigns = 2;

bool contains(const std::vector<std::string>& list, const std::string& id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

// Keeps the order of first appearance and drops repeats, including those inside ids itself: {a, b}
// plus {b, c, c} becomes {a, b, c}.
void append_new(std::vector<std::string>& to, const std::vector<std::string>& ids) {
  std::unordered_set<std::string> present(to.begin(), to.end());
  for (const std::string& id : ids)
    if (present.insert(id).second) to.push_back(id);
}

}  // namespace

// Each pass calls build again, so build must be callable repeatedly and yield a complete request
// for the timestamp it is given. A returned answer may still carry a server error, because the
// unexpected side holds build, transport and parse failures; callers have to test is_ok()
// themselves. One clock correction and two new signatures each restart the resend budget, which
// bounds the loop at 4 rounds of 4 sends, 16 in all.
asio::awaitable<std::expected<MailboxAnswer, MailboxError>> run_signed_request(MailboxContext& ctx,
                                                                               std::string_view type,
                                                                               RequestBuilder build,
                                                                               std::chrono::milliseconds limit,
                                                                               CircuitDomain domain) {
  std::uint32_t resends = 0;
  std::uint32_t resigns = 0;
  bool corrected = false;
  for (;;) {
    // The timestamp is drawn inside the loop because a resend under the old one could look like a
    // replay to the server if the first copy did arrive.
    const auto timestamp = static_cast<std::uint64_t>(ctx.request_clock.next_timestamp());
    auto request = build(timestamp);
    if (!request) co_return std::unexpected(std::move(request.error()));
    TransportResult sent = co_await send_mailbox_request(ctx, std::move(*request), limit, domain, false);
    if (!sent) {
      MailboxError error = MailboxError::transport(std::move(sent.error()));
      if (resends < kTransportResends && error.retryable_transport()) {
        ++resends;
        mailbox_log().warn("{} attempt {} of 4 failed ({}) — sending it again with a new timestamp", type, resends,
                           error.text());
        co_await wait_before_retry(ctx, mailbox_retry_delay(resends));
        continue;
      }
      co_return std::unexpected(std::move(error));
    }
    auto answer = parse_mailbox_answer(*sent);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    // Runs before the error checks, so what an answer says about the server is noted even when the
    // request itself was turned down.
    note_server_state(ctx, *answer);

    // A missing or zero server time gives nothing to correct against, and a second clock_skew
    // after a correction would loop; in both cases the answer goes to the caller as it is.
    if (answer->error == "clock_skew" && answer->server_time.value_or(0) != 0 && !corrected) {
      const std::int64_t offset =
          ctx.request_clock.correct_to(*answer->server_time, static_cast<std::int64_t>(timestamp));
      mailbox_log().warn("the server says this PC's clock is off by {} ms — correcting and asking again", offset);
      corrected = true;
      // The server has just answered, so earlier transport failures no longer count against the
      // next round.
      resends = 0;
      continue;
    }
    if (answer->error && answer->error->find("replay rejected") != std::string::npos && resigns < kReplayResigns) {
      ++resigns;
      mailbox_log().warn("{} answered \"replay rejected\" (an earlier copy arrived first) — signing it anew ({} of 2)",
                         type, resigns);
      resends = 0;
      continue;
    }
    co_return std::move(*answer);
  }
}

// Stops at the first chunk that fails. Earlier chunks may already be deleted on the server, but
// the error does not say how many, so callers treat the whole list as unacknowledged. With a limit
// of 100, 250 ids would go out as 100, 100 and 50. An empty list sends nothing and returns 0.
asio::awaitable<std::expected<std::uint64_t, MailboxError>> send_ack(MailboxContext& ctx,
                                                                     const corvane::Identity& identity,
                                                                     std::vector<std::string> ids) {
  std::uint64_t deleted = 0;
  for (std::size_t at = 0; at < ids.size(); at += kMaxIdsPerRequest) {
    const std::size_t end = std::min(ids.size(), at + kMaxIdsPerRequest);
    std::vector<std::string> chunk(ids.begin() + static_cast<std::ptrdiff_t>(at),
                                   ids.begin() + static_cast<std::ptrdiff_t>(end));
    // The lambda owns its chunk because run_signed_request may call it several times; identity is
    // held by reference and has to outlive the await below.
    RequestBuilder build = [&identity, chunk = std::move(chunk)](std::uint64_t ts) {
      return signed_fetch_or_ack(identity, "ACK", ts, std::nullopt, chunk, std::nullopt, false);
    };
    auto answer = co_await run_signed_request(ctx, "ACK", std::move(build), kAckAttemptLimit, CircuitDomain::mailbox());
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    if (!answer->is_ok()) co_return std::unexpected(MailboxError::rejected(answer->error.value_or("unknown")));
    deleted += answer->deleted.value_or(0);
  }
  if (!ids.empty()) mailbox_log().info("ack: {} id(s) in a separate ACK, {} deleted", ids.size(), deleted);
  co_return deleted;
}

// Empties pending before the await and puts the ids back on failure when the server version is
// above 1; otherwise they are dropped. The restore replaces the list, so nothing may be appended
// to pending while this is suspended.
asio::awaitable<void> flush_pending_acks(MailboxContext& ctx, const corvane::Identity& identity,
                                         std::vector<std::string>& pending) {
  if (pending.empty()) co_return;
  std::vector<std::string> taken = std::move(pending);
  pending.clear();
  // send_ack consumes its argument, so a second copy is kept for the restore.
  std::vector<std::string> sent = taken;
  auto result = co_await send_ack(ctx, identity, std::move(sent));
  if (result) co_return;
  mailbox_log().warn("ack failed: {}", result.error().text());
  if (ctx.transport->server_version(ctx.mailbox_port) > 1) pending = std::move(taken);
}

// Hands over the ids of the latest attempt and leaves the list empty, so a second call returns
// nothing.
std::vector<std::string> CarriedAcks::take() {
  std::lock_guard lock(mutex);
  return std::move(ids);
}

// Signs one FETCH attempt and leaves pending untouched, since ids may be removed only once an
// answer confirms them. At most the first kMaxIdsPerRequest ids are carried; the rest stay for a
// later request.
std::expected<corvane::Bytes, MailboxError> build_fetch_attempt(MailboxContext& ctx,
                                                                const corvane::Identity& identity,
                                                                std::uint64_t timestamp_ms,
                                                                std::optional<std::uint64_t> wait_ms,
                                                                const std::vector<std::string>& pending,
                                                                CarriedAcks& carried) {
  const bool v2 = ctx.transport->server_version(ctx.mailbox_port) >= 2;
  std::vector<std::string> ids;
  if (v2) ids.assign(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(std::min(pending.size(), kMaxIdsPerRequest)));
  std::optional<std::vector<std::string>> ack_ids;
  // An empty list is sent as an absent ack_ids field, not as an empty one.
  if (!ids.empty()) ack_ids = ids;
  {
    std::lock_guard lock(carried.mutex);
    // Overwritten on each attempt, even with an empty list, so carried describes the request that
    // was last built and not an earlier one.
    carried.ids = std::move(ids);
  }
  return signed_fetch_or_ack(identity, "FETCH", timestamp_ms, wait_ms, std::nullopt, std::move(ack_ids), v2);
}

asio::awaitable<void> flush_before_fetch(MailboxContext& ctx, const corvane::Identity& identity,
                                         std::vector<std::string>& pending) {
  if (pending.empty() || ctx.transport->server_version(ctx.mailbox_port) >= 2) co_return;
  co_await flush_pending_acks(ctx, identity, pending);
}

// When the answer has acked, just the carried ids are removed, so ids beyond the first chunk or
// added later survive. Without it, the whole pending list goes out in a separate ACK.
asio::awaitable<void> settle_carried_acks(MailboxContext& ctx, const corvane::Identity& identity,
                                          std::vector<std::string>& pending, const std::vector<std::string>& carried,
                                          const MailboxAnswer& answer) {
  if (carried.empty()) co_return;
  if (answer.acked) {
    std::erase_if(pending, [&](const std::string& id) { return contains(carried, id); });
    co_return;
  }
  mailbox_log().warn("the server ignored the ack_ids of a FETCH — sending a separate ACK");
  co_await flush_pending_acks(ctx, identity, pending);
}

// Lets ids wait for the next FETCH when one is coming, the server takes ack_ids and the total fits
// into one request. The sum is taken before duplicates are removed, so it can only overestimate.
// Otherwise pending and handled go out together at once, and an error is returned if that ACK
// fails.
asio::awaitable<std::optional<MailboxError>> acknowledge_handled(MailboxContext& ctx,
                                                                 const corvane::Identity& identity,
                                                                 std::vector<std::string>& pending,
                                                                 const std::vector<std::string>& handled,
                                                                 bool next_pass_follows) {
  if (handled.empty()) co_return std::nullopt;
  const std::uint32_t version = ctx.transport->server_version(ctx.mailbox_port);
  if (pending.size() + handled.size() <= kMaxIdsPerRequest && next_pass_follows && version >= 2) {
    mailbox_log().debug("{} ack(s) ride the next FETCH", handled.size());
    append_new(pending, handled);
    co_return std::nullopt;
  }
  std::vector<std::string> list = std::move(pending);
  pending.clear();
  append_new(list, handled);
  std::vector<std::string> sent = list;
  auto result = co_await send_ack(ctx, identity, std::move(sent));
  if (result) co_return std::nullopt;
  mailbox_log().warn("ack failed: {}", result.error().text());
  // Restores the merged list, so the newly handled ids are retried along with the older ones.
  if (ctx.transport->server_version(ctx.mailbox_port) > 1) pending = std::move(list);
  co_return std::move(result.error());
}

}  // namespace qen::engine
