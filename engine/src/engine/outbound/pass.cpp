/*
 * Sends the stored rows that still wait to the mailbox, one job for each conversation. A pass
 * plans its jobs under the store lock, lets the lock go, and has a few workers share the job list;
 * inside a job the rows go out one after another, each put into an envelope, dropped and then
 * recorded. No store lock is held while an envelope travels, so the recording step reads the row
 * again and compares it with the copy that was sent. A row that fails lets the job go on, while a
 * deferred one ends it, so that later rows do not overtake it.
 */
#include "qen/engine/engine/outbound/pass.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <tuple>

#include <asio/error.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>

#include "corvane/clock.hpp"
#include "corvane/async.hpp"
#include "corvane/fatal.hpp"
#include "corvane/log.hpp"
#include "qen/engine/common/contact_rules.hpp"
#include "qen/engine/engine/engine_services.hpp"
#include "qen/engine/common/helpers.hpp"
#include "qen/engine/engine/identity_guard.hpp"
#include "qen/engine/engine/inbound/intake.hpp"
#include "qen/engine/engine/v3/session.hpp"
#include "qen/engine/frames.hpp"
#include "qen/engine/mailbox/drop.hpp"
#include "qen/engine/message_view.hpp"
#include "qen/engine/records/identity.hpp"
#include "qen/engine/teams/roster.hpp"
#include "qen/proto/envelope.hpp"
#include "qen/proto/identity.hpp"
#include "qen/proto/retire.hpp"
#include "common/engine_logs.hpp"

namespace qen::engine {

namespace {

constexpr std::string_view kNoWireCopy = "pending rows have a wire copy";
constexpr std::uint32_t kSealedSessionCaps = caps::kSessionV3 | caps::kBundleFetch | caps::kV4Full;

bool is_session_kind(std::string_view kind) { return kind == "qen_session"; }
std::string_view inner_kind(const WireCopy& wire) { return wire.kind.empty() ? std::string_view("chat") : wire.kind; }
// The copy_of field holds nothing for a message's own row, a queue name for control and session
// traffic, or else the id of the post that this row is a copy of. The branches on copy_of below
// rest on this.
bool is_control_queue(std::string_view copy_of) { return copy_of.size() > 3 && copy_of.starts_with("ctl:"); }

// Callers must have taken out the rows without a wire copy first, as pending_row_order does; one
// that gets here is a broken invariant and not a case to recover from.
const WireCopy& wire_of(const StoredMessage& row) {
  if (!row.wire) corvane::fatal(kNoWireCopy);
  return *row.wire;
}

// Whether the team's current roster reads and lists the key as an owner or a member.
bool roster_lists(const Team& team, std::string_view key_hex) {
  auto roster = read_roster(team.current.body);
  if (!roster) return false;
  const Member* member = find_member_by_key(roster->members, key_hex);
  return member && (member->role == Role::Owner || member->role == Role::Member);
}

// Gives a pool only for an unlisted conversation. When several active teams list the contact, the
// lowest team id wins, so the choice does not depend on the order of the teams in the state: with
// teams "b" and "a" both listing it, "a" is taken.
std::optional<corvane::Digest32> pool_key_for(const State& state, const StoredConversation& conversation,
                                              const StoredContact& contact) {
  if (conversation.listed) return std::nullopt;
  const std::string key_hex = corvane::to_hex_lower(contact.identity.signing_public);
  const Team* chosen = nullptr;
  for (const Team& team : state.teams) {
    // The id is compared before the roster is read, so a roster is parsed only for a team that
    // could still win.
    if (team.state != TeamState::Active || (chosen && !(team.id < chosen->id))) continue;
    if (roster_lists(team, key_hex)) chosen = &team;
  }
  if (!chosen) return std::nullopt;
  return drop_pool_key(chosen->id);
}

// The circuit domain key of each row, chosen once per job: a session frame
// travels with the row it opens the way for.
std::vector<corvane::Digest32> recipient_hashes(const OutboundJob& job, const corvane::Digest32& contact_key) {
  const auto& rows = job.rows;
  std::vector<corvane::Digest32> hashes(rows.size());
  // Walks from the last row to the first, because a session frame copies the choice of the row
  // after it. For a frame, a frame, a team copy on pool P and a direct row, the direct row takes
  // the contact key, the copy takes P, and both frames then take P in turn.
  for (std::size_t i = rows.size(); i-- > 0;) {
    const StoredMessage& row = rows[i];
    if (row.copy_of == kSessionQueue) {
      // A next row on the contact's own key gives no pool to follow, and a frame at the end has no
      // next row; both take the job's pool key, or the contact key if there is none.
      if (i + 1 < rows.size() && hashes[i + 1] != contact_key) hashes[i] = hashes[i + 1];
      else hashes[i] = job.pool_key.value_or(contact_key);
    } else if (row.copy_of.empty()) {
      hashes[i] = contact_key;
    } else {
      // A team post's copy travels on its team's pool.
      const auto& p = row.payload;
      // The contact key stands for copies whose payload is too short, lacks the magic or does not
      // parse as a frame. The size test keeps a payload under 8 bytes away from the comparison.
      hashes[i] = contact_key;
      if (p.size() >= 8 && std::equal(kFrameMagic.begin(), kFrameMagic.end(), p.begin())) {
        if (auto frame = parse_frame(p)) hashes[i] = drop_pool_key(frame->header.g);
      }
    }
  }
  return hashes;
}

// Covers what the stored row and its wire copy know. The sender tag and any key material depend on
// the pass and the target, so seal_row adds them afterwards.
qen::proto::InnerMessage inner_message_of(const StoredMessage& row, const WireCopy& wire) {
  qen::proto::InnerMessage m;
  m.kind = std::string(inner_kind(wire));
  m.message_id = wire.mid.empty() ? row.message_id : wire.mid;
  m.epoch = wire.epoch;
  m.chain_index = row.chain_index;
  m.ts_ms = wire.ts_ms;
  m.caps = wire.caps;
  m.msg_type = static_cast<std::uint32_t>(row.msg_type);
  m.nonce = wire.nonce;
  m.tag = wire.tag;
  m.ciphertext = wire.ciphertext;
  return m;
}

// A wire copy can force the keys in with 1 or keep them out with 2. With any other value, such as
// the 0 that seal_for_contact writes, the target decides, and then for chat messages alone.
bool attaches_keys(const WireCopy& wire, const SealTarget& target) {
  if (wire.attach == 1) return true;
  if (wire.attach == 2) return false;
  if (inner_kind(wire) != "chat") return false;
  return target.include_keys;
}

// What became of putting one row into an envelope.
struct Sealing {
  // seal_row fills one of these four: the envelope on success, a failure text for a row to give
  // up, or one of the two flags for a row that must wait for a bundle or be sealed again.
  corvane::Bytes envelope;
  std::optional<std::string> failure;
  bool bundle_wanted = false;
  bool make_again = false;
};

Sealing seal_row(const StoredMessage& row, const WireCopy& wire, const SealTarget& target,
                 const PassContext& context) {
  Sealing out;
  if (!target.v4) {
    out.failure = std::string(kOlderAppText);
    return out;
  }
  // A copy that was not made in the sealed form cannot be turned into one here; the job has it
  // made again under the store lock.
  if (!wire.sealed) {
    out.make_again = true;
    return out;
  }
  qen::proto::InnerMessage inner = inner_message_of(row, wire);
  auto tag = corvane::from_hex(context.sender_id);
  if (!tag || tag->size() != qen::proto::kSenderTagBytes) {
    out.failure = "the sender id is not 32 hex digits";
    return out;
  }
  inner.sender_tag = std::move(*tag);
  if (attaches_keys(wire, target)) {
    inner.sender_identity = context.key_block;
    inner.statement = context.statement;
    inner.extensions = target.extension;
  }
  auto sealed = qen::proto::seal_envelope_v3(inner, target.key_block, target.v4->keys, target.now_ms);
  // An unusable key is kept apart from the other errors because a new bundle of the contact can
  // cure it. The row then waits, where any other error fails it.
  if (sealed) out.envelope = std::move(*sealed);
  else if (sealed.error() == corvane::ProtoError::UnusableKey) out.bundle_wanted = true;
  else out.failure = std::string(corvane::describe_proto_error(sealed.error()));
  return out;
}

asio::awaitable<void> note_bundle_for(Engine& engine, const SealTarget& target, std::uint64_t now_ms) {
  auto store = co_await engine.store.lock();
  const StoredContact* contact = find_contact_by_signing_key(store->state(), target.signing_key);
  if (!contact) co_return;
  // The id is copied because the contact pointer leads into the store's state, which the call
  // below changes. If the note cannot be saved the row is deferred all the same.
  const std::string id = contact->id;
  if (auto noted = note_wanted_bundle(*store, id, now_ms); !noted)
    v4_log().warn("could not note a wanted bundle: {}", noted.error().text());
}

// Without an identity or a session service nothing happens and the row keeps its old wire copy.
// The caller ends the job in either case, so the result is logged and not returned.
asio::awaitable<void> make_row_again(Engine& engine, const StoredMessage& row, std::uint64_t now_ms) {
  auto me = co_await load_identity(engine);
  if (!me || !engine.neighbours.sessions) co_return;
  auto store = co_await engine.store.lock();
  const OwnStanding own = own_standing(store->state());
  if (auto made = reseal_row(*store, *engine.neighbours.sessions, own, row, *me, now_ms); !made)
    v4_log().warn("could not seal a row again: {}", made.error().text());
}

// Answers whether the retirement was stored, which ends the job.
asio::awaitable<bool> take_recipient_retirement(Engine& engine, const SealTarget& target, const RetireProof& proof,
                                                std::uint64_t now_ms) {
  // Collected under the store lock and published once the inner scope has released it.
  std::vector<EngineEvent> events;
  {
    auto store = co_await engine.store.lock();
    const State& live = store->state();
    if (!has_caps(live.proofs.own_caps, caps::kRetire)) co_return false;
    const OwnStanding own = own_standing(live);
    const StoredContact* contact = find_contact_by_signing_key(live, target.signing_key);
    if (!contact || !live.identity || !live.identity->usable() || !engine.neighbours.sessions) co_return false;
    // The mailbox only delivers the proof. It counts when it verifies against the key block held
    // for this contact, and nothing is changed before that.
    auto parsed =
        qen::proto::parse_retire_statement(join_key_block(contact->identity), proof.statement, proof.signature);
    if (!parsed) {
      retire_flow_log().warn("the mailbox answered with a retire statement that does not verify ({}); ignored",
                             corvane::describe_proto_error(parsed.error()));
      co_return false;
    }
    const std::string contact_id = contact->id;
    const corvane::Identity me = key_set_of(*live.identity);
    StoreBatch batch = store->batch();
    inbound::Intake in{batch, me, own, *engine.neighbours.sessions, now_ms, {}, {}, {}, {}};
    inbound::handle_retire_statement(
        in, contact_id, inbound::RetireNotice{parsed->at_ms, parsed->successor_block, parsed->successor_statement});
    // Moved out before the batch is saved and made into engine events after it, so a save that
    // fails publishes nothing.
    std::vector<IntakeEvent> collected = std::move(in.out.events);
    if (auto saved = save_state(*store, std::move(batch)); !saved) {
      retire_flow_log().error("a contact's retirement could not be stored: {}", saved.error().text());
      co_return false;
    }
    events = engine_events_of(store->state(), std::move(collected), engine.neighbours);
  }
  engine.events.publish(std::move(events));
  co_return true;
}

std::string wake_suffix(bool wake_sent, bool handled) {
  if (!wake_sent) return {};
  return handled ? " wake=server" : " wake=tickle";
}

// One row's DROP and what its answer means; answers whether the job goes on.
asio::awaitable<bool> drop_row(Engine& engine, const StoredMessage& row, const SealTarget& target,
                               const corvane::Digest32& recipient_hash, corvane::Bytes envelope,
                               std::uint64_t now_ms, PassTally& tally) {
  const WireCopy& wire = wire_of(row);
  std::optional<std::string> wake;
  // A wake is asked for a message's own row; copies and session frames go without one.
  if (row.copy_of.empty() && !is_session_kind(inner_kind(wire))) wake = "message";
  const bool wake_sent = wake.has_value();
  // Length and format are read now because the envelope is moved into the call below and the log
  // line needs both. An envelope that starts with E2 03 is logged as format 3; one with another
  // first byte, or of a single byte, as format 1.
  const std::size_t length = envelope.size();
  const std::uint8_t format = envelope.size() > 1 && envelope[0] == 0xE2 ? envelope[1] : 1;
  auto dropped = co_await drop_send_on(*engine.mailbox, CircuitDomain::destination(recipient_hash),
                                       target.signing_key, std::move(envelope), std::move(wake), false);
  if (dropped) {
    // The tickle is the fallback for a wake the mailbox was asked for and did not handle itself.
    // It goes out after the row's outcome has been recorded.
    const bool tickle_owed = wake_sent && !dropped->wake_handled;
    engine_log().info("sent {} (mailbox id {}, envelope format {}, {} bytes){}", row.message_id, dropped->id, format,
                      length, wake_suffix(wake_sent, dropped->wake_handled));
    co_await record_send_outcome(engine, row.message_id, wire, MessageStatus::Sent);
    ++tally.sent;
    if (tickle_owed) send_tickle(engine.mailbox, dropped->domain, target.signing_key, "message");
    co_return true;
  }
  const MailboxError& error = dropped.error();
  // This row fails whatever the proof is worth, but the job stops only if the retirement was
  // verified and stored. A Retired answer without a proof falls through to the deferral at the
  // end.
  if (error.kind() == MailboxError::Kind::Retired && error.retire_proof()) {
    co_await record_send_outcome(engine, row.message_id, wire, MessageStatus::Failed);
    ++tally.failed;
    const bool stored = co_await take_recipient_retirement(engine, target, *error.retire_proof(), now_ms);
    co_return !stored;
  }
  const std::string text = error.text();
  // A full inbox also arrives as a rejection but may pass, so it is told apart by its text and
  // deferred. Any other rejection fails this row and lets the next one be tried.
  if (error.kind() == MailboxError::Kind::Rejected && text.find("inbox full") == std::string::npos) {
    engine_log().warn("{} refused by the mailbox: {}", row.message_id, text);
    co_await record_send_outcome(engine, row.message_id, wire, MessageStatus::Failed);
    ++tally.failed;
    co_return true;
  }
  engine_log().warn("{} not sent yet: {}", row.message_id, text);
  // Nothing is written to the store here: the row keeps its status and its wire copy for a later
  // pass, and false keeps the rows behind it from going first.
  ++tally.deferred;
  co_return false;
}

// The jobs of one pass, handed to at most four workers in list order.
struct PassRun {
  // Guards the claiming of jobs and the shared tally. The context needs no lock, as plan_pass
  // fills it before a worker starts and it is only read from then on.
  std::mutex mutex;
  std::vector<OutboundJob> jobs;
  std::size_t next = 0;
  PassTally tally;
  PassContext context;
};

asio::awaitable<void> pass_worker(Engine& engine, std::shared_ptr<PassRun> run) {
  for (;;) {
    // A cancelled pass takes no further job: its rows stay to the next pass.
    const auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
    if (cancelled != asio::cancellation_type::none) break;
    std::optional<OutboundJob> job;
    {
      // Held for the claim alone and released before the job is awaited. The claimed job is moved
      // out but its slot stays, so the size of the list still marks the end.
      std::lock_guard lock(run->mutex);
      if (run->next < run->jobs.size()) job = std::move(run->jobs[run->next++]);
    }
    if (!job) break;
    // The job counts into its own tally without the lock; what it counted is added below even if
    // it ended with an exception.
    PassTally mine;
    try {
      co_await run_outbound_job(engine, std::move(*job), run->context, mine);
    } catch (const std::exception& e) {
      // A cancelled pass is no fault of the job's.
      const auto* system = dynamic_cast<const asio::system_error*>(&e);
      if (!system || system->code() != asio::error::operation_aborted)
        engine_log().error("an outbound job ended early: {}", e.what());
    }
    std::lock_guard lock(run->mutex);
    run->tally.sent += mine.sent;
    run->tally.failed += mine.failed;
    run->tally.deferred += mine.deferred;
  }
}

// Builds the pass context and the jobs; false when there is nothing to do.
bool plan_pass(Store& store, std::uint64_t now_ms, PassRun& run) {
  const State& state = store.state();
  if (!state.identity || !state.identity->usable()) return false;
  auto pending = load_pending_messages(store);
  if (!pending || pending->empty()) return false;
  const corvane::Identity me = key_set_of(*state.identity);
  const OwnStanding own = own_standing(state);
  run.context.sender_id = display_id_of(me.signing_public.view());
  run.context.key_block = qen::proto::key_block_of(me);
  run.context.statement = state.proofs.statement;
  run.context.now_ms = now_ms;

  // Conversations keep the order in which they first appear among the pending rows. The map holds
  // positions and not pointers, since the vector moves its elements as it grows. Rows of
  // conversations A, B, A give group 0 with both rows of A and group 1 with the row of B.
  std::vector<std::pair<std::string, std::vector<StoredMessage>>> groups;
  std::map<std::string, std::size_t, std::less<>> where;
  for (StoredMessage& row : *pending) {
    auto [at, fresh] = where.try_emplace(row.conversation_id, groups.size());
    if (fresh) groups.emplace_back(row.conversation_id, std::vector<StoredMessage>());
    groups[at->second].second.push_back(std::move(row));
  }
  for (auto& [conversation_id, rows] : groups) {
    auto job = pending_row_order(state, me, own, now_ms, conversation_id, std::move(rows));
    // A conversation that cannot send now gives no job, and its rows stay pending untouched.
    if (job && !job->rows.empty()) run.jobs.push_back(std::move(*job));
  }
  return !run.jobs.empty();
}

}  // namespace

// The keys arrive as views of bytes held elsewhere. The job copies the bytes and points the views
// at its own copies, because it is used after the store lock of the planning step is gone. The
// copying must come before the views are changed.
void OutboundJob::set_target(SealTarget target) {
  target_ = std::move(target);
  if (!target_.v4) return;
  auto& keys = target_.v4->keys;
  bundle_.assign(keys.bundle.begin(), keys.bundle.end());
  dsa_hash_.assign(keys.dsa_hash.begin(), keys.dsa_hash.end());
  dsa_public_.assign(keys.dsa_public.begin(), keys.dsa_public.end());
  keys.bundle = bundle_;
  keys.dsa_hash = dsa_hash_;
  keys.dsa_public = dsa_public_;
}

// Rows without a queue number come first, by epoch, then session frames before other kinds, then
// by chain index; queued rows follow by number alone. Two queued rows 5 and 3, an epoch 1 row with
// chain index 2 and an epoch 1 session frame go out as frame, chain index 2, then 3, then 5.
void sort_pending_rows(std::vector<StoredMessage>& rows) {
  auto key = [](const StoredMessage& m) {
    const WireCopy& w = wire_of(m);
    const bool queued = w.q != 0;
    // For queued rows the later fields are set to fixed values, so that neither epoch nor kind can
    // break a tie. Rows with equal keys keep the order they came in, which the stable sort below
    // provides.
    return std::make_tuple(queued, w.q, queued ? 0u : w.epoch, queued ? false : !is_session_kind(w.kind),
                           queued ? 0u : m.chain_index);
  };
  std::stable_sort(rows.begin(), rows.end(),
                   [&](const StoredMessage& a, const StoredMessage& b) { return key(a) < key(b); });
}

std::optional<OutboundJob> pending_row_order(const State& state, const corvane::Identity& me, const OwnStanding& own,
                                             std::uint64_t now_ms, std::string_view conversation_id,
                                             std::vector<StoredMessage> rows) {
  const StoredConversation* conversation = find_conversation(state, conversation_id);
  if (!conversation) return std::nullopt;
  const StoredContact* contact = find_contact(state, conversation->contact_id);
  if (!contact) return std::nullopt;
  if (contact->proto.retired || contact->proto.signed_conflict || !own.v4) return std::nullopt;
  if (!has_caps(own.announced, kSealedSessionCaps) || !has_caps(contact->caps, kSealedSessionCaps))
    return std::nullopt;

  // Rows of another epoch wait until they are sealed again or the epoch comes back.
  std::erase_if(rows, [&](const StoredMessage& m) {
    // Rows with a queue number are exempt from the epoch test. Taking out the rows without a wire
    // copy must come before the sort, which reads the copy of each row and treats a missing one as
    // fatal.
    return !m.wire || (m.wire->q == 0 && m.wire->epoch != conversation->epoch);
  });
  sort_pending_rows(rows);

  OutboundJob job;
  job.conversation_id = std::string(conversation_id);
  const bool has_session_frame =
      std::any_of(rows.begin(), rows.end(), [](const StoredMessage& m) { return m.copy_of == kSessionQueue; });
  // Only session frames use the job's pool key, so the team rosters are not read for a job without
  // one.
  if (has_session_frame) job.pool_key = pool_key_for(state, *conversation, *contact);
  job.set_target(build_seal_target(state, me, own, *contact, *conversation, now_ms));
  job.rows = std::move(rows);
  return job;
}

asio::awaitable<PassTally> run_outbound_pass(Engine& engine, std::uint64_t now_ms) {
  auto run = std::make_shared<PassRun>();
  {
    auto store = co_await engine.store.lock();
    // The lock ends with this scope; the workers take it themselves to record outcomes and would
    // wait on it otherwise.
    if (!plan_pass(*store, now_ms, *run)) co_return PassTally{};
  }
  run->tally.jobs = run->jobs.size();
  // The workers hold the engine by reference, so the pass, even cancelled,
  // returns only once none of them is left running.
  std::vector<asio::awaitable<void>> workers;
  for (std::size_t i = 0; i < std::min(kOutboundJobsAtOnce, run->jobs.size()); ++i)
    workers.push_back(pass_worker(engine, run));
  co_await corvane::run_together(std::move(workers));
  std::lock_guard lock(run->mutex);
  co_return run->tally;
}

asio::awaitable<void> run_outbound_job(Engine& engine, OutboundJob job, const PassContext& context,
                                       PassTally& tally) {
  const SealTarget& target = job.target();
  const corvane::Digest32 contact_key = drop_key(target.signing_key);
  const std::vector<corvane::Digest32> hashes = recipient_hashes(job, contact_key);
  for (std::size_t i = 0; i < job.rows.size(); ++i) {
    const StoredMessage& row = job.rows[i];
    const WireCopy& wire = wire_of(row);
    Sealing sealing = seal_row(row, wire, target, context);
    // A failure here belongs to this one row, so it is recorded and the loop moves on to the next.
    if (sealing.failure) {
      engine_log().warn("{} could not be put into an envelope: {}", row.message_id, *sealing.failure);
      co_await record_send_outcome(engine, row.message_id, wire, MessageStatus::Failed);
      ++tally.failed;
      continue;
    }
    // The missing bundle belongs to the contact, so the rows behind this one would meet the same
    // obstacle; the job ends and they wait too.
    if (sealing.bundle_wanted) {
      co_await note_bundle_for(engine, target, context.now_ms);
      ++tally.deferred;
      co_return;
    }
    // Making the row again can also reseal the contact's other pending rows, which leaves the
    // copies in this job out of date. The job ends here and a later pass loads them afresh.
    if (sealing.make_again) {
      co_await make_row_again(engine, row, context.now_ms);
      ++tally.deferred;
      co_return;
    }
    const bool goes_on =
        co_await drop_row(engine, row, target, hashes[i], std::move(sealing.envelope), context.now_ms, tally);
    if (!goes_on) co_return;
  }
}

asio::awaitable<void> record_send_outcome(Engine& engine, std::string_view message_id, const WireCopy& sent,
                                          MessageStatus outcome) {
  // The moment this row's answer is written, not when the pass began: a slow
  // DROP before it must not make the entry look older than it is.
  const std::uint64_t taken_ms = corvane::now_ms();
  std::optional<MessageStatusEvent> status_event;
  std::optional<StoredMessage> changed_post;
  std::vector<EngineEvent> events;
  {
    auto store = co_await engine.store.lock();
    StoreBatch batch = store->batch();
    // Read again because the row may have changed or gone while the envelope travelled; for a row
    // that is gone there is nothing to record.
    auto row = batch.find_message(message_id);
    if (!row) co_return;
    // Tells whether the stored copy is still the one that was sent. A row sealed again meanwhile
    // has another queue number, nonce or tag, and the answer for the old copy must not settle the
    // new one, which stays in Sending.
    const bool same_copy = !row->wire || (row->wire->q == sent.q && row->wire->nonce == sent.nonce &&
                                          row->wire->tag == sent.tag);
    if (row->status != MessageStatus::Sending) {
      // Delivered (or failed) meanwhile: the copy has no more use.
      row->wire.reset();
      batch.queue_message(*row);
    } else if (!same_copy) {
      batch.queue_message(*row);
    } else {
      row->status = outcome;
      if (outcome == MessageStatus::Sent) {
        // A sent row has no more use for its wire copy, and a copy row also gives up its payload.
        // A failed row keeps both; the payload is what sealing it again for a retry needs.
        row->wire.reset();
        if (!row->copy_of.empty()) row->payload.clear();
      }
      batch.queue_message(*row);
      if (row->copy_of.empty()) {
        const bool session_frame = row->wire && is_session_kind(row->wire->kind);
        const StoredConversation* conversation = find_conversation(batch.state, row->conversation_id);
        if (!session_frame && conversation) {
          const StoredContact* contact = find_contact(batch.state, conversation->contact_id);
          const OwnStanding own = own_standing(batch.state);
          const bool both_sessions = contact && has_caps(own.announced, caps::kSessionV3) &&
                                     has_caps(contact->caps, caps::kSessionV3);
          // The unconfirmed list later helps build_seal_target decide whether to attach keys. A
          // failed message leaves the list in any case; a sent one enters it only when both sides
          // announce the session capability.
          if (outcome == MessageStatus::Failed || both_sessions) {
            StoredConversation& change = *find_conversation_for_change(batch.state, row->conversation_id);
            if (outcome == MessageStatus::Failed) remove_matching_ids(change.v3.unconfirmed, row->message_id);
            else note_unconfirmed(change.v3.unconfirmed, row->message_id, taken_ms);
          }
          status_event = MessageStatusEvent{row->message_id, row->conversation_id, outcome};
        }
      } else if (is_control_queue(row->copy_of)) {
        // A control row has no post behind it whose status could change, so it goes after either
        // outcome.
        batch.queue_message_delete(row->message_id);
      } else {
        // The post's own status is worked out before any copy is deleted. Copies are then cleared
        // only once none is still Sending, and failed ones stay: Sent, Sent, Failed leaves the
        // last, while Sent, Sending leaves both.
        changed_post = refresh_copy_status(batch, row->copy_of);
        auto copies = batch.load_copies_of(row->copy_of);
        if (copies && std::none_of(copies->begin(), copies->end(), [](const StoredMessage& c) {
              return c.status == MessageStatus::Sending;
            })) {
          for (const StoredMessage& c : *copies)
            if (c.status == MessageStatus::Sent) batch.queue_message_delete(c.message_id);
        }
      }
    }
    if (auto saved = save_state(*store, std::move(batch)); !saved) {
      engine_log().error("could not record the status of {}: {}", message_id, saved.error().text());
      co_return;
    }
    if (status_event) events.emplace_back(std::move(*status_event));
    if (changed_post) events.emplace_back(MessageChangedEvent{build_message_view(store->state(), *changed_post)});
  }
  engine.events.publish(std::move(events));
}

std::expected<void, StoreError> note_wanted_bundle(Store& store, std::string_view contact_id, std::uint64_t now_ms) {
  StoreBatch batch = store.batch();
  StoredContact* contact = find_contact_for_change(batch.state, contact_id);
  if (!contact) return {};
  contact->proto.v4.wanted = true;
  // Zero means not yet noted. The first time is kept on later calls, so the age of the gap is not
  // reset.
  if (contact->proto.v4.missing_since_ms == 0) contact->proto.v4.missing_since_ms = now_ms;
  return save_state(store, std::move(batch));
}

std::expected<void, StoreError> reseal_row(Store& store, SessionServices& sessions, const OwnStanding& own,
                                           const StoredMessage& row, const corvane::Identity& me,
                                           std::uint64_t now_ms) {
  StoreBatch batch = store.batch();
  // With a payload the row can be sealed anew, so just its wire copy is dropped, on the stored row
  // and not on the caller's older one. Without a payload there is nothing left to seal, and the
  // row is deleted.
  if (!row.payload.empty()) {
    if (auto current = batch.find_message(row.message_id)) {
      current->wire.reset();
      batch.queue_message(std::move(*current));
    }
  } else {
    batch.queue_message_delete(row.message_id);
  }
  if (const StoredConversation* conversation = find_conversation(batch.state, row.conversation_id)) {
    // Copied because advancing the session may change the conversation it is read from. The
    // session is advanced first so that resealing works with its newest state; both results are
    // ignored, and a row that gets no new copy is passed over by pending_row_order until it has
    // one.
    const std::string contact_id = conversation->contact_id;
    (void)advance_session(batch, me, own, sessions, contact_id, false, false, now_ms);
    (void)reseal_pending_messages(batch, me, own, contact_id, now_ms);
  }
  return save_state(store, std::move(batch));
}

}  // namespace qen::engine
