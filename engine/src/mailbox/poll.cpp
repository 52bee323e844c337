#include "qen/engine/mailbox/poll.hpp"

#include <algorithm>
#include <map>
#include <optional>

#include "corvane/async/runtime.hpp"
#include "corvane/async/timeout.hpp"
#include "corvane/log.hpp"
#include "qen/engine/mailbox/attempts.hpp"
#include "qen/engine/mailbox/bundle_gate.hpp"
#include "qen/engine/mailbox/prekeys.hpp"
#include "qen/engine/mailbox/request.hpp"
#include "qen/proto/identity.hpp"
#include "qen/proto/retire.hpp"

// g++ 12 takes the coroutine frames here for a mismatched new and delete; the
// frames come from asio's own allocator.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qen::engine {

namespace {

corvane::log::Logger& logger() { return corvane::log::get("qen_teams_engine::mailbox"); }

bool is_hex(char c) noexcept { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_session_kind(const std::string& kind) { return kind == "chat" || kind == "qen_session"; }

// What the intake of one answer leaves for the end of the pass.
struct IntakeEnd {
  bool save_failed = false;
  bool ack_failed = false;
  std::size_t acknowledged = 0;
};

asio::awaitable<void> end_with_flush(MailboxContext& ctx, const corvane::Identity& identity, PollState& ps) {
  co_await flush_pending_acks(ctx, identity, ps.pending_acks);
}

// Counts a failed pass, shows why, and asks for a new Tor client on every third.
void note_failed_pass(MailboxContext& ctx, PollState& ps, const std::optional<std::string>& error_text) {
  const bool secure = error_text && error_text->starts_with("pq-link: ");
  ctx.services->set_connected_detail(secure ? "Can't reach the Qen server securely"
                                            : "the Qen server is not answering right now");
  if (++ps.failed_passes >= kTroublePasses) {
    ps.failed_passes = 0;
    ctx.mailbox_trouble.notify_one();
  }
}

void show_long_poll(MailboxContext& ctx, PollState& ps, std::uint64_t elapsed_ms) {
  if (ps.long_poll == LongPoll::Unknown || ps.long_poll == ps.shown_long_poll) return;
  ps.shown_long_poll = ps.long_poll;
  {
    std::lock_guard lock(ctx.long_poll_mutex);
    ctx.long_poll_flag = ps.long_poll;
  }
  const bool on = ps.long_poll == LongPoll::On;
  if (on)
    logger().info("long poll active: the server holds requests, messages arrive as they are sent");
  else
    logger().info(
        "the server answered an empty mailbox after {} ms without waiting — polling every {} s; long poll is tried "
        "again later",
        elapsed_ms, kPollPause.count() / 1000);
  ctx.services->publish_long_poll(on);
}

asio::awaitable<void> take_retirement(std::shared_ptr<MailboxContext> ctx, const RetireProof& proof) {
  auto identity = co_await load_identity(*ctx);
  if (!identity) co_return;
  const corvane::Bytes block = qen::proto::key_block_of(*identity);
  auto parsed = qen::proto::parse_retire_statement(block, proof.statement, proof.signature);
  if (!parsed) {
    logger().warn("the mailbox says this identity is retired, but its statement does not verify ({}); ignored",
                  corvane::describe_proto_error(parsed.error()));
    co_return;
  }
  std::string successor;
  if (!parsed->successor_block.empty()) {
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
    logger().error("the retirement of this identity could not be stored: {}", stored.error().text());
    co_return;
  }
  if (!*stored) co_return;
  logger().warn("this identity was retired from another device");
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
    if (ps.handled(e.id)) to_ack.push_back(e.id);
    else to_open.push_back(&e);
  }
  for (const std::string& id : to_ack) logger().info("envelope {}: dropped (already handled; acked again)", id);

  OpeningKeys keys;
  std::function<void(const State&)> copy = [&](const State& s) { keys = services.copy_opening_keys(s); };
  co_await services.read_state(std::move(copy));

  std::vector<OpenedEnvelope> batch;
  for (const FetchedEnvelope* e : to_open) {
    auto opened = services.open_fetched_envelope(e->envelope, keys);
    if (!opened) {
      if (opened.error().kind() == OpenError::Kind::PrekeyNotKept) {
        ctx->stale_prekey_envelopes.fetch_add(1);
        logger().info("dropping envelope {}: sealed to a prekey this identity no longer keeps", e->id);
      } else {
        logger().warn("discarding unreadable envelope {}: {}", e->id, opened.error().text());
      }
      to_ack.push_back(e->id);
      continue;
    }
    if (opened->kind == "chat" && !is_uuid_text(opened->message_id)) {
      logger().warn("discarding envelope {}: its message id is not a UUID", e->id);
      to_ack.push_back(e->id);
      continue;
    }
    opened->id = e->id;
    batch.push_back(std::move(*opened));
  }
  order_intake_batch(batch);

  IntakeResult result;
  if (!batch.empty()) {
    auto taken = co_await services.intake_and_save(std::move(batch), ctx->corrected_now_ms());
    if (!taken) {
      logger().error("could not store received messages: {}", taken.error().text());
      end.save_failed = true;
      co_return end;
    }
    result = std::move(*taken);
  }
  for (const IntakeOutcome& o : result.outcomes)
    logger().info("envelope {}: {} ({}) — contact {}, kind {}, format {}", o.id, o.disposition, o.reason, o.contact,
                  o.kind, o.format);
  for (std::string& id : result.ack_ids)
    if (std::find(to_ack.begin(), to_ack.end(), id) == to_ack.end()) to_ack.push_back(std::move(id));
  for (const std::string& id : to_ack) ps.remember(id);
  if (!result.events.empty()) services.route_events(std::move(result.events));

  end.acknowledged = to_ack.size();
  auto failed = co_await acknowledge_handled(*ctx, identity, ps.pending_acks, to_ack, next_follows);
  end.ack_failed = failed.has_value();
  if (!result.wanted_bundles.empty())
    co_await run_bundle_probes(ctx, identity, std::move(result.wanted_bundles), "triggered by format-3 envelopes");
  co_return end;
}

std::string fetch_flags(const MailboxAnswer& a) {
  std::string flags = "[v" + std::to_string(a.v);
  if (a.ka_ms) flags += " ka";
  if (a.binary) flags += " bin";
  return flags + "]";
}

}  // namespace

bool is_uuid_text(std::string_view text) noexcept {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !is_hex(text[i])) return false;
  }
  return true;
}

void order_intake_batch(std::vector<OpenedEnvelope>& batch) {
  std::map<std::string, std::vector<std::size_t>> places;
  for (std::size_t i = 0; i < batch.size(); ++i)
    if (is_session_kind(batch[i].kind)) places[batch[i].sender_tag].push_back(i);
  for (auto& [tag, at] : places) {
    if (at.size() < 2) continue;
    std::vector<OpenedEnvelope> group;
    group.reserve(at.size());
    for (std::size_t i : at) group.push_back(std::move(batch[i]));
    std::stable_sort(group.begin(), group.end(), [](const OpenedEnvelope& a, const OpenedEnvelope& b) {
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
  std::function<bool(StateBatch&)> change = [&retirement](StateBatch& batch) {
    if (batch.state.retired) return false;
    batch.state.retired = std::move(retirement);
    return true;
  };
  co_return co_await services.change_state(std::move(change));
}

asio::awaitable<bool> mailbox_poll_pass(std::shared_ptr<MailboxContext> ctx) {
  MailboxServices& services = *ctx->services;
  auto identity = co_await load_identity(*ctx);
  if (!identity) co_return true;
  if (!ctx->transport->has_client()) co_return true;
  bool retired = false;
  bool published = false;
  std::function<void(const State&)> read = [&](const State& s) {
    retired = s.retired.has_value();
    published = s.v4.published;
  };
  co_await services.read_state(std::move(read));
  if (retired) co_return true;
  if (published) spawn_prekey_publisher(ctx, identity->clone(), std::nullopt);
  else co_await publish_prekey_bundle(ctx, *identity);
  if (!ctx->bundle_gate_running.exchange(true)) {
    const asio::any_io_executor ex = ctx->executor;
    corvane::spawn(ex, bundle_gate_task(ctx, identity->clone()));
  }

  corvane::AsyncMutex::Guard guard = co_await ctx->poll_mutex.lock();
  PollState& ps = ctx->poll;
  const std::uint64_t generation = ctx->connection_generation.load();
  if (generation != ps.generation) {
    ps.generation = generation;
    ps.long_poll_failures = 0;
    ps.trouble_until_ms = 0;
    ps.failed_passes = 0;
  }
  co_await flush_before_fetch(*ctx, *identity, ps.pending_acks);

  const std::uint64_t uptime = ctx->uptime_ms();
  const bool long_polled = uptime >= ps.quiet_until_ms && uptime >= ps.trouble_until_ms;
  std::uint64_t wait = 0;
  if (long_polled) {
    wait = ps.base_wait_ms - uniform_draw(0, ps.base_wait_ms / 4);
    ps.last_wait_ms = wait;
  }
  const std::uint64_t started = corvane::steady_ms();
  const auto deadline = std::chrono::milliseconds(wait + kFetchDeadlineSlackMs);
  const auto attempt_limit = std::chrono::milliseconds(wait != 0 ? wait + kLongPollAttemptSlackMs : kShortFetchAttemptMs);

  CarriedAcks carried;
  const std::optional<std::uint64_t> wait_ms = wait != 0 ? std::optional<std::uint64_t>(wait) : std::nullopt;
  RequestBuilder build = [&ctx, &identity, &ps, &carried, wait_ms](std::uint64_t ts) {
    return build_fetch_attempt(*ctx, *identity, ts, wait_ms, ps.pending_acks, carried);
  };
  auto step = run_signed_request(*ctx, "FETCH", std::move(build), attempt_limit, CircuitDomain::mailbox());
  auto timed = co_await corvane::with_timeout(std::move(step), deadline);

  std::optional<MailboxError> error;
  std::optional<MailboxAnswer> answer;
  if (timed) {
    if (!*timed) error = std::move(timed->error());
    else if (!(*timed)->is_ok() || (*timed)->error) error = take_drop_answer(**timed);
    else if (!(*timed)->has_messages) error = MailboxError::unreadable("no messages field");
    else answer = std::move(**timed);
  }

  if (error && error->kind() == MailboxError::Kind::Retired) {
    const RetireProof proof = *error->retire_proof();
    guard.unlock();
    co_await take_retirement(ctx, proof);
    co_return true;
  }

  if (!answer) {
    if (error) logger().warn("mailbox poll failed: {}", error->text());
    else logger().warn("mailbox poll given up: no answer {} s after it was due", kFetchDeadlineSlackMs / 1000);
    if (long_polled && ++ps.long_poll_failures >= ps.long_poll_failure_limit) {
      ps.long_poll_failures = 0;
      ps.trouble_until_ms = ctx->uptime_ms() + ps.trouble_pause_ms;
    }
    const bool counts =
        !error || (error->kind() != MailboxError::Kind::Rejected && error->kind() != MailboxError::Kind::Unreadable);
    if (counts) {
      std::optional<std::string> text;
      if (error) text = error->text();
      note_failed_pass(*ctx, ps, text);
    }
    co_await end_with_flush(*ctx, *identity, ps);
    co_return true;
  }

  const std::uint64_t now_steady = corvane::steady_ms();
  const std::uint64_t elapsed = now_steady > started ? now_steady - started : 0;
  ps.failed_passes = 0;
  services.set_connected_detail("");
  co_await services.note_mailbox_answer(corvane::now_ms());

  const std::vector<std::string> carried_ids = carried.take();
  co_await settle_carried_acks(*ctx, *identity, ps.pending_acks, carried_ids, *answer);
  if (!answer->messages.empty() || !carried_ids.empty()) {
    std::string acked;
    if (!carried_ids.empty())
      acked = ", acked=" + (answer->acked ? std::to_string(*answer->acked) : std::string("ignored")) + " of " +
              std::to_string(carried_ids.size()) + " folded";
    logger().info("fetch: {} envelope(s), more={}{} {}", answer->messages.size(), answer->more, acked,
                  fetch_flags(*answer));
  }

  bool held = true;
  if (long_polled) {
    ps.long_poll_failures = 0;
    if (answer->messages.empty()) {
      if (elapsed + 2000 < ps.last_wait_ms) {
        held = false;
        ps.long_poll = LongPoll::Off;
        ps.quiet_until_ms = ctx->uptime_ms() + ps.quiet_pause_ms;
      } else {
        ps.long_poll = LongPoll::On;
      }
    }
  }
  show_long_poll(*ctx, ps, elapsed);
  const bool waits = !long_polled || !held;

  if (answer->messages.empty()) {
    if (waits) co_await end_with_flush(*ctx, *identity, ps);
    co_return waits;
  }
  const bool next_follows = (long_polled && held) || answer->more;
  const std::size_t fetched = answer->messages.size();
  IntakeEnd end = co_await run_intake(ctx, *identity, ps, answer->messages, next_follows);
  if (end.save_failed || end.ack_failed || end.acknowledged < fetched) {
    co_await end_with_flush(*ctx, *identity, ps);
    co_return true;
  }
  if (answer->more) co_return false;
  if (waits) {
    co_await end_with_flush(*ctx, *identity, ps);
    co_return true;
  }
  co_return false;
}

asio::awaitable<void> mailbox_poll_loop(std::shared_ptr<MailboxContext> ctx) {
  for (;;) {
    const bool wait = co_await mailbox_poll_pass(ctx);
    if (!wait) continue;
    auto woken = ctx->poll_wakeup.notified();
    co_await corvane::with_timeout(std::move(woken), kPollPause);
  }
}

}  // namespace qen::engine
