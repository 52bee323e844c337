/*
 * Polls the mailbox in a loop and hands what arrives to the services for storing. Each pass checks
 * the identity, locks the PollState, flushes old acknowledgements, sends one FETCH and either
 * takes in the answer or books the failure. A pass answers true when the loop should pause before
 * the next one and false when it should ask again at once. Envelopes are acknowledged once they
 * were stored, found already handled or discarded, so a failed save leaves them on the server.
 * Pauses of the long poll are kept in PollState and measured in uptime.
 */
#include "qen/engine/mailbox/poll.hpp"

#include <algorithm>
#include <map>
#include <optional>

#include "corvane/async/runtime.hpp"
#include "corvane/async/timeout.hpp"
#include "corvane/log.hpp"
#include "corvane/random.hpp"
#include "corvane/text.hpp"
#include "qen/engine/mailbox/attempts.hpp"
#include "qen/engine/mailbox/bundle_gate.hpp"
#include "qen/engine/mailbox/prekeys.hpp"
#include "qen/engine/mailbox/request.hpp"
#include "qen/proto/identity.hpp"
#include "qen/proto/retire.hpp"
#include "mailbox/mailbox_log.hpp"

namespace qen::engine {

namespace {

// The kinds that belong to a sender's session and so must be taken in order; order_intake_batch
// leaves others where they are.
bool is_session_kind(const std::string& kind) { return kind == "chat" || kind == "qen_session"; }

// What the intake of one answer leaves for the end of the pass.
struct IntakeEnd {
  bool save_failed = false;
  std::string save_error;
  bool ack_failed = false;
  // Compared with the number of fetched envelopes: a smaller count means some were left on the
  // server.
  std::size_t acknowledged = 0;
};

// Used when the pass is about to wait: no FETCH follows at once that could carry the pending
// acknowledgements.
asio::awaitable<void> end_with_flush(MailboxContext& ctx, const corvane::Identity& identity, PollState& ps) {
  co_await flush_pending_acks(ctx, identity, ps.pending_acks);
}

// Counts a failed pass, shows why, and asks for a new Tor client on every third.
void note_failed_pass(MailboxContext& ctx, PollState& ps, bool server_link_failed) {
  const bool secure = server_link_failed;
  ctx.services->set_connected_detail(secure ? "Can't reach the Qen server securely"
                                            : "the Qen server is not answering right now");
  // The count starts over after the signal, so a lasting outage signals again after another
  // kTroublePasses failed passes.
  if (++ps.failed_passes >= kTroublePasses) {
    ps.failed_passes = 0;
    ctx.mailbox_trouble.notify_one();
  }
}

// Nothing is lost while received envelopes cannot be saved, but nothing
// arrives either: the person sees why until a save works again.
void show_unsaved(MailboxContext& ctx, PollState& ps, const IntakeEnd& end) {
  // A failed save sets the text and a later good one clears it. If nothing was shown before, the
  // detail is left alone.
  if (end.save_failed) {
    ps.unsaved_detail = std::string(kUnsavedMessagesText) + end.save_error;
  } else if (ps.unsaved_detail.empty()) {
    return;
  } else {
    ps.unsaved_detail.clear();
  }
  ctx.services->set_connected_detail(ps.unsaved_detail);
}

void show_long_poll(MailboxContext& ctx, PollState& ps, std::uint64_t elapsed_ms) {
  // Speaks up only when the known state changes, so repeated passes with the same result stay
  // silent.
  if (ps.long_poll == LongPoll::Unknown || ps.long_poll == ps.shown_long_poll) return;
  ps.shown_long_poll = ps.long_poll;
  {
    *ctx.long_poll_flag.lock() = ps.long_poll;
  }
  const bool on = ps.long_poll == LongPoll::On;
  if (on)
    mailbox_log().info("long poll active: the server holds requests, messages arrive as they are sent");
  else
    mailbox_log().info(
        "the server answered an empty mailbox after {} ms without waiting — polling every {} s; long poll is tried "
        "again later",
        elapsed_ms, kPollPause.count() / 1000);
  ctx.services->publish_long_poll(on);
}

asio::awaitable<void> take_retirement(std::shared_ptr<MailboxContext> ctx, const RetireProof& proof) {
  auto identity = co_await load_identity(*ctx);
  if (!identity) co_return;
  const corvane::Bytes block = qen::proto::key_block_of(*identity);
  // The mailbox's word is not enough: the statement must verify against this identity's own key
  // block, or the retirement is ignored.
  auto parsed = qen::proto::parse_retire_statement(block, proof.statement, proof.signature);
  if (!parsed) {
    mailbox_log().warn("the mailbox says this identity is retired, but its statement does not verify ({}); ignored",
                       corvane::describe_proto_error(parsed.error()));
    co_return;
  }
  std::string successor;
  if (!parsed->successor_block.empty()) {
    // A successor block that cannot be read leaves the id empty, and the retirement is stored all
    // the same.
    if (auto id = qen::proto::display_id_of_key_block(parsed->successor_block)) successor = std::move(*id);
  }
  MyRetirement retirement;
  retirement.at_ms = parsed->at_ms;
  retirement.statement = proof.statement;
  retirement.signature.assign(proof.signature.begin(), proof.signature.end());
  retirement.successor_id = std::move(successor);
  retirement.mailbox_told = true;
  auto stored = co_await store_own_retirement(*ctx->services, std::move(retirement));
  if (!stored) {
    mailbox_log().error("the retirement of this identity could not be stored: {}", stored.error().text());
    co_return;
  }
  // False means a retirement was stored already, so the notice is published only the first time.
  if (!*stored) co_return;
  mailbox_log().warn("this identity was retired from another device");
  ctx->services->publish_notice(std::string(kRetiredNotice));
}

// Opens, orders and hands over one answer's envelopes, then acknowledges them.
asio::awaitable<IntakeEnd> run_intake(std::shared_ptr<MailboxContext> ctx, const corvane::Identity& identity,
                                      PollState& ps, std::vector<FetchedEnvelope>& envelopes, bool next_follows) {
  MailboxServices& services = *ctx->services;
  IntakeEnd end;
  std::vector<std::string> to_ack;
  std::vector<const FetchedEnvelope*> to_open;
  for (const FetchedEnvelope& e : envelopes) {
    // An envelope that comes back after it was handled is acknowledged again without being opened,
    // so its message is not taken in twice.
    if (ps.handled(e.id)) to_ack.push_back(e.id);
    else to_open.push_back(&e);
  }
  for (const std::string& id : to_ack) mailbox_log().info("envelope {}: dropped (already handled; acked again)", id);

  OpeningKeys keys;
  // The keys are copied out once in a short read of the state, and the envelopes are then opened
  // without it.
  std::function<void(const State&)> copy = [&](const State& s) { keys = services.copy_opening_keys(s); };
  co_await services.read_state(std::move(copy));

  std::vector<PolledEnvelope> batch;
  for (const FetchedEnvelope* e : to_open) {
    auto opened = services.open_fetched_envelope(e->envelope, keys);
    if (!opened) {
      if (opened.error().kind() == OpenError::Kind::PrekeyNotKept) {
        ctx->stale_prekey_envelopes.fetch_add(1);
        mailbox_log().info("dropping envelope {}: sealed to a prekey this identity no longer keeps", e->id);
      } else {
        mailbox_log().warn("discarding unreadable envelope {}: {}", e->id, opened.error().text());
      }
      // What cannot be opened is acknowledged too; otherwise the server would hand it out again on
      // the next pass.
      to_ack.push_back(e->id);
      continue;
    }
    if (opened->kind == "chat" && !is_uuid_text(opened->message_id)) {
      mailbox_log().warn("discarding envelope {}: its message id is not a UUID", e->id);
      to_ack.push_back(e->id);
      continue;
    }
    // The acknowledgements work by the server's id, so it replaces whatever the opened envelope
    // held.
    opened->id = e->id;
    batch.push_back(std::move(*opened));
  }
  // Must come before the intake, which receives the batch in this order.
  order_intake_batch(batch);

  IntakeResult result;
  if (!batch.empty()) {
    auto taken = co_await services.intake_and_save(std::move(batch), ctx->corrected_now_ms());
    if (!taken) {
      mailbox_log().error("could not store received messages: {}", taken.error().text());
      end.save_failed = true;
      end.save_error = taken.error().text();
      // Leaves before anything is remembered or acknowledged. The whole answer, including the
      // envelopes already put in to_ack, stays on the server for a later pass.
      co_return end;
    }
    result = std::move(*taken);
  }
  for (const IntakeOutcome& o : result.outcomes)
    mailbox_log().info("envelope {}: {} ({}) — contact {}, kind {}, format {}", o.id, o.disposition, o.reason,
                       o.contact, o.kind, o.format);
  // Adds what the intake allows to be acknowledged, each id once. An envelope it does not name
  // stays on the server.
  for (std::string& id : result.ack_ids)
    if (std::find(to_ack.begin(), to_ack.end(), id) == to_ack.end()) to_ack.push_back(std::move(id));
  // Remembered before the acknowledgement goes out: if that fails and the envelopes come back,
  // they are recognized as handled.
  for (const std::string& id : to_ack) ps.remember(id);
  if (!result.events.empty()) services.route_events(std::move(result.events));

  end.acknowledged = to_ack.size();
  auto failed = co_await acknowledge_handled(*ctx, identity, ps.pending_acks, to_ack, next_follows);
  end.ack_failed = failed.has_value();
  // The probes come last, so their requests do not hold up the acknowledgements.
  if (!result.wanted_bundles.empty())
    co_await run_bundle_probes(ctx, identity, std::move(result.wanted_bundles), "triggered by format-3 envelopes");
  co_return end;
}

// For example "[v2 ka bin]" for a version 2 answer with ka_ms set and binary on.
std::string fetch_flags(const MailboxAnswer& a) {
  std::string flags = "[v" + std::to_string(a.v);
  if (a.ka_ms) flags += " ka";
  if (a.binary) flags += " bin";
  return flags + "]";
}

}  // namespace

// Checks the shape 8-4-4-4-12 of hex digits and dashes. Version and variant digits are not looked
// at, and both letter cases depend on is_hex_digit alone.
bool is_uuid_text(std::string_view text) noexcept {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !corvane::is_hex_digit(text[i])) return false;
  }
  return true;
}

// Sorts each sender's session envelopes among the places they already hold, so nothing else in the
// batch moves. If places 0 and 2 belong to one sender and 1 to another, only 0 and 2 can change.
void order_intake_batch(std::vector<PolledEnvelope>& batch) {
  std::map<std::string, std::vector<std::size_t>> places;
  for (std::size_t i = 0; i < batch.size(); ++i)
    if (is_session_kind(batch[i].kind)) places[batch[i].sender_tag].push_back(i);
  for (auto& [tag, at] : places) {
    if (at.size() < 2) continue;
    std::vector<PolledEnvelope> group;
    group.reserve(at.size());
    for (std::size_t i : at) group.push_back(std::move(batch[i]));
    // Lower session first, then the session's start before its chats, then the chain index.
    // Session 5 chat 1, session 5 start, session 4 chat 7 becomes session 4 chat 7, session 5
    // start, session 5 chat 1. A missing session counts as 0, and full ties keep their order of
    // arrival.
    std::stable_sort(group.begin(), group.end(), [](const PolledEnvelope& a, const PolledEnvelope& b) {
      const std::uint32_t sa = a.qen_session.value_or(0);
      const std::uint32_t sb = b.qen_session.value_or(0);
      if (sa != sb) return sa < sb;
      const bool start_a = a.kind == "qen_session";
      const bool start_b = b.kind == "qen_session";
      if (start_a != start_b) return start_a;
      return a.chain_index < b.chain_index;
    });
    for (std::size_t k = 0; k < at.size(); ++k) batch[at[k]] = std::move(group[k]);
  }
}

asio::awaitable<std::expected<bool, StoreError>> store_own_retirement(MailboxServices& services,
                                                                       MyRetirement retirement) {
  // Check and write happen in one state change, so the first retirement stays and a later one
  // answers false. The captured reference holds because this coroutine's frame lives until
  // change_state is done.
  std::function<bool(StateBatch&)> change = [&retirement](StateBatch& batch) {
    if (batch.state.retired) return false;
    batch.state.retired = std::move(retirement);
    return true;
  };
  co_return co_await services.change_state(std::move(change));
}

namespace {

// An empty answer that comes back this much before its wait ran out still
// counts as held: the answer needs time to come back through Tor.
constexpr std::uint64_t kHeldMarginMs = 2'000;

// The checks and tasks before the poll state is locked: this identity's keys,
// or none when the pass ends at once (no identity, no Tor client, retired).
asio::awaitable<std::optional<corvane::Identity>> start_pass(std::shared_ptr<MailboxContext> ctx) {
  auto identity = co_await load_identity(*ctx);
  if (!identity || !ctx->transport->has_client()) co_return std::nullopt;
  bool retired = false;
  bool published = false;
  std::function<void(const State&)> read = [&](const State& s) {
    retired = s.retired.has_value();
    published = s.v4.published;
  };
  co_await ctx->services->read_state(std::move(read));
  if (retired) co_return std::nullopt;
  // Once a bundle is published, the publisher runs beside the poll. Before that the publishing is
  // awaited, so the first attempt is over before the FETCH goes out.
  if (published) spawn_prekey_publisher(ctx, identity->clone(), std::nullopt);
  else co_await publish_prekey_bundle(ctx, *identity);
  // The exchange lets one pass start the task while later ones see the flag set. The task gets its
  // own clone of the identity, as it can outlive this pass.
  if (!ctx->bundle_gate_running.exchange(true)) {
    const asio::any_io_executor ex = ctx->executor;
    corvane::spawn(ex, bundle_gate_task(ctx, identity->clone()));
  }
  co_return identity;
}

// A new Tor client deserves a fresh start of the failure bookkeeping, but a
// quiet pause is about the server, not the client, so it stays.
void restart_counts_for_new_client(MailboxContext& ctx, PollState& ps) {
  // A generation other than the one last seen means a new client. quiet_until_ms is deliberately
  // not among the values reset here.
  const std::uint64_t generation = ctx.connection_generation.load();
  if (generation == ps.generation) return;
  ps.generation = generation;
  ps.long_poll_failures = 0;
  ps.trouble_until_ms = 0;
  ps.failed_passes = 0;
}

// How this pass's FETCH goes out.
struct FetchPlan {
  bool long_polled = false;
  std::uint64_t wait_ms = 0;  // 0: no long poll
  std::uint64_t started_ms = 0;  // steady
  std::chrono::milliseconds deadline{0};
  std::chrono::milliseconds attempt_limit{0};
};

FetchPlan plan_fetch(MailboxContext& ctx, PollState& ps) {
  FetchPlan plan;
  const std::uint64_t uptime = ctx.uptime_ms();
  // Both pauses must be over: the quiet one after a server that did not hold the request, and the
  // trouble one after repeated failures.
  plan.long_polled = uptime >= ps.quiet_until_ms && uptime >= ps.trouble_until_ms;
  if (plan.long_polled) {
    // Shortens the wait by a random part of up to a quarter: a base of 40000 ms gives roughly
    // 30000 to 40000.
    plan.wait_ms = ps.base_wait_ms - corvane::uniform_draw(0, ps.base_wait_ms / 4);
    // Kept so that note_long_poll can compare the time an empty answer took with the wait asked
    // for.
    ps.last_wait_ms = plan.wait_ms;
  }
  plan.started_ms = corvane::steady_ms();
  // The server may hold the request for the full wait, so the slack comes on top. Without a long
  // poll the slack alone is the deadline.
  plan.deadline = std::chrono::milliseconds(plan.wait_ms + kFetchDeadlineSlackMs);
  plan.attempt_limit =
      std::chrono::milliseconds(plan.wait_ms != 0 ? plan.wait_ms + kLongPollAttemptSlackMs : kShortFetchAttemptMs);
  return plan;
}

// What came of the FETCH: an answer that carried out the request, or the
// error it stands for; neither when the deadline passed.
struct FetchOutcome {
  std::optional<MailboxAnswer> answer;
  std::optional<MailboxError> error;
  std::vector<std::string> carried;  // the ids the answered request carried in `ack_ids`
};

asio::awaitable<FetchOutcome> fetch_once(MailboxContext& ctx, const corvane::Identity& identity, PollState& ps,
                                         const FetchPlan& plan) {
  CarriedAcks carried;
  const std::optional<std::uint64_t> wait_ms =
      plan.wait_ms != 0 ? std::optional<std::uint64_t>(plan.wait_ms) : std::nullopt;
  // The builder refers to carried and to the caller's poll state, so the request has to end before
  // this coroutine returns.
  RequestBuilder build = [&ctx, &identity, &ps, &carried, wait_ms](std::uint64_t ts) {
    return build_fetch_attempt(ctx, identity, ts, wait_ms, ps.pending_acks, carried);
  };
  auto step = run_signed_request(ctx, "FETCH", std::move(build), plan.attempt_limit, CircuitDomain::mailbox());
  auto timed = co_await corvane::with_timeout(std::move(step), plan.deadline);
  FetchOutcome out;
  // An answer without a messages field becomes an error, so it is not mistaken for an empty
  // mailbox. When the deadline passes, answer and error both stay empty.
  if (timed) {
    if (!*timed) out.error = std::move(timed->error());
    else if (!(*timed)->is_ok() || (*timed)->error) out.error = answer_error(**timed);
    else if (!(*timed)->has_messages) out.error = MailboxError::unreadable("no messages field");
    else out.answer = std::move(**timed);
  }
  out.carried = carried.take();
  co_return out;
}

// A FETCH without an answer: counted, shown and flushed; the pass waits.
asio::awaitable<bool> end_failed_fetch(MailboxContext& ctx, const corvane::Identity& identity, PollState& ps,
                                       const FetchPlan& plan, const std::optional<MailboxError>& error) {
  if (error) mailbox_log().warn("mailbox poll failed: {}", error->text());
  else mailbox_log().warn("mailbox poll given up: no answer {} s after it was due", kFetchDeadlineSlackMs / 1000);
  // Only long-polled passes count here. At the limit the count restarts and the following passes
  // ask without a wait until trouble_pause_ms has gone by.
  if (plan.long_polled && ++ps.long_poll_failures >= ps.long_poll_failure_limit) {
    ps.long_poll_failures = 0;
    ps.trouble_until_ms = ctx.uptime_ms() + ps.trouble_pause_ms;
  }
  // The server's refusals and unreadable answers say nothing about the way to it.
  const bool counts =
      !error || (error->kind() != MailboxError::Kind::Rejected && error->kind() != MailboxError::Kind::Unreadable);
  if (counts) {
    // A passed deadline counts as a failed pass but has no error to look at, so it is shown as a
    // server that does not answer.
    const bool link_failed = error && error->transport_error() && error->transport_error()->server_link_failed();
    note_failed_pass(ctx, ps, link_failed);
  }
  co_await end_with_flush(ctx, identity, ps);
  co_return true;
}

void log_fetch(const MailboxAnswer& answer, const std::vector<std::string>& carried) {
  if (answer.messages.empty() && carried.empty()) return;
  std::string acked;
  // Reads like "acked=3 of 4 folded", or "acked=ignored of 4 folded" when the answer gives no
  // count.
  if (!carried.empty())
    acked = ", acked=" + (answer.acked ? std::to_string(*answer.acked) : std::string("ignored")) + " of " +
            std::to_string(carried.size()) + " folded";
  mailbox_log().info("fetch: {} envelope(s), more={}{} {}", answer.messages.size(), answer.more, acked,
                     fetch_flags(answer));
}

// The long-poll bookkeeping of an answer; whether the server held the request.
bool note_long_poll(MailboxContext& ctx, PollState& ps, const FetchPlan& plan, const MailboxAnswer& answer,
                    std::uint64_t elapsed_ms) {
  // Stays true when messages came or no long poll was asked for, since neither shows that the
  // server refuses to hold requests.
  bool held = true;
  if (plan.long_polled) {
    ps.long_poll_failures = 0;
    if (answer.messages.empty()) {
      // With a wait of 30000 ms, an empty answer after 25000 ms was not held, as 27000 is less
      // than 30000; one after 28500 ms was.
      if (elapsed_ms + kHeldMarginMs < ps.last_wait_ms) {
        held = false;
        ps.long_poll = LongPoll::Off;
        ps.quiet_until_ms = ctx.uptime_ms() + ps.quiet_pause_ms;
      } else {
        ps.long_poll = LongPoll::On;
      }
    }
  }
  show_long_poll(ctx, ps, elapsed_ms);
  return held;
}

// An answer: its acknowledgements settled, its envelopes taken in; answers
// whether the pass waits before the next.
asio::awaitable<bool> end_answered_fetch(std::shared_ptr<MailboxContext> ctx, const corvane::Identity& identity,
                                         PollState& ps, const FetchPlan& plan, FetchOutcome& fetched) {
  MailboxAnswer& answer = *fetched.answer;
  const std::uint64_t now_steady = corvane::steady_ms();
  const std::uint64_t elapsed = now_steady > plan.started_ms ? now_steady - plan.started_ms : 0;
  // One answer breaks the row of failures, whatever it contains.
  ps.failed_passes = 0;
  // An answer clears the trouble of earlier passes, except envelopes that
  // still wait for a save; an empty answer has none waiting.
  if (answer.messages.empty()) ps.unsaved_detail.clear();
  ctx->services->set_connected_detail(ps.unsaved_detail);
  co_await ctx->services->note_mailbox_answer(corvane::now_ms());
  // Settled before the intake adds new acknowledgements, so the answer is matched with the ids its
  // own request carried.
  co_await settle_carried_acks(*ctx, identity, ps.pending_acks, fetched.carried, answer);
  log_fetch(answer, fetched.carried);

  const bool held = note_long_poll(*ctx, ps, plan, answer, elapsed);
  // After a held long poll the next request may go out at once, because the server does the
  // waiting. Otherwise the loop has to pause itself.
  const bool waits = !plan.long_polled || !held;
  if (answer.messages.empty()) {
    if (waits) co_await end_with_flush(*ctx, identity, ps);
    co_return waits;
  }
  // Tells acknowledge_handled that another FETCH is expected right away, after a held long poll or
  // when the server has more.
  const bool next_follows = (plan.long_polled && held) || answer.more;
  const std::size_t fetched_count = answer.messages.size();
  IntakeEnd end = co_await run_intake(ctx, identity, ps, answer.messages, next_follows);
  show_unsaved(*ctx, ps, end);
  // An envelope left unacknowledged would come straight back: wait instead of asking again at once.
  if (end.save_failed || end.ack_failed || end.acknowledged < fetched_count) {
    co_await end_with_flush(*ctx, identity, ps);
    co_return true;
  }
  // More envelopes are waiting, so the next pass starts at once even where this one would have
  // paused.
  if (answer.more) co_return false;
  if (waits) co_await end_with_flush(*ctx, identity, ps);
  co_return waits;
}

}  // namespace

asio::awaitable<bool> mailbox_poll_pass(std::shared_ptr<MailboxContext> ctx) {
  auto identity = co_await start_pass(ctx);
  if (!identity) co_return true;

  // Held through the fetch and the intake, so two passes cannot work on the same poll state at
  // once.
  auto guard = co_await ctx->poll.lock();
  PollState& ps = *guard;
  restart_counts_for_new_client(*ctx, ps);
  co_await flush_before_fetch(*ctx, *identity, ps.pending_acks);
  const FetchPlan plan = plan_fetch(*ctx, ps);
  FetchOutcome fetched = co_await fetch_once(*ctx, *identity, ps, plan);

  if (fetched.error && fetched.error->kind() == MailboxError::Kind::Retired) {
    // The proof is copied and the lock released before the retirement is checked and stored; ps
    // must not be used after that.
    const RetireProof proof = *fetched.error->retire_proof();
    guard.unlock();
    co_await take_retirement(ctx, proof);
    co_return true;
  }
  if (!fetched.answer) co_return co_await end_failed_fetch(*ctx, *identity, ps, plan, fetched.error);
  co_return co_await end_answered_fetch(ctx, *identity, ps, plan, fetched);
}

// A pause ends when poll_wakeup is notified, or after kPollPause at the latest. A pass that
// answers false skips it.
asio::awaitable<void> mailbox_poll_loop(std::shared_ptr<MailboxContext> ctx) {
  for (;;) {
    const bool wait = co_await mailbox_poll_pass(ctx);
    if (!wait) continue;
    auto woken = ctx->poll_wakeup.notified();
    co_await corvane::with_timeout(std::move(woken), kPollPause);
  }
}

}  // namespace qen::engine
