// The outbound pass: where queued outgoing rows leave the PC. The pending
// rows are grouped per conversation; each conversation becomes one job that
// wraps its rows' wire copies, strictly in order, in format-3 envelopes to
// the contact's prekey bundle and drops them into mailboxes; every outcome is
// written back to the store. The first row of a conversation that cannot go
// now ends that conversation's turn; its later rows wait for the next pass.
// Also here: the store steps of the pass (copy, change, save, swap) and the
// order in which one conversation's rows go.
//
// Concurrency: `run_outbound_pass` is called by the engine loop, one pass at a
// time. At most `kOutboundJobsAtOnce` jobs run at once as tasks on the
// engine's executor; rows of one job never overlap. The pass returns only
// after its job tasks have ended: a cancelled pass cancels them at their
// network wait and waits for them, so the engine may be dropped as soon as
// the pass (or the loop awaiting it) is gone. The store mutex is held
// while the jobs are built and during each store step, never across a DROP
// or a TICKLE. `pending_row_order` is pure and runs under the store mutex;
// `note_wanted_bundle` and `reseal_row` take a store whose mutex the caller
// holds; `record_send_outcome` takes the mutex itself.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/crypto.hpp"
#include "corvane/identity.hpp"
#include "qen/engine/engine/engine.hpp"
#include "qen/engine/engine/outbound/send.hpp"
#include "qen/engine/engine/session_services.hpp"
#include "qen/engine/mailbox/bundle_gate.hpp"
#include "qen/engine/records/state.hpp"
#include "qen/engine/store/store.hpp"

namespace qen::engine {

// Bounds the DROPs in flight, and with them the proof-of-work jobs on the blocking pool.
inline constexpr std::size_t kOutboundJobsAtOnce = 4;
inline constexpr std::string_view kOlderAppText = "the contact's app is older: nothing is sent to it";

// Computed once per pass under the store lock; shared read-only by the jobs.
struct PassContext {
  std::string sender_id;  // 32 lowercase hex
  corvane::Bytes key_block;
  corvane::Bytes statement;
  std::uint64_t now_ms = 0;
};

// One conversation's turn. The job keeps its own copies of the contact's
// bundle keys, which its seal target's protocol inputs point into, so it
// stays valid after the store lock is let go; it moves but does not copy.
class OutboundJob {
 public:
  OutboundJob() = default;
  OutboundJob(OutboundJob&&) = default;
  OutboundJob& operator=(OutboundJob&&) = default;
  OutboundJob(const OutboundJob&) = delete;
  OutboundJob& operator=(const OutboundJob&) = delete;

  // Takes the target, copying what its protocol inputs view.
  void set_target(SealTarget target);
  const SealTarget& target() const noexcept { return target_; }

  std::string conversation_id;
  std::vector<StoredMessage> rows;  // in send order
  std::optional<corvane::Digest32> pool_key;

 private:
  SealTarget target_;
  corvane::Bytes bundle_;
  corvane::Bytes dsa_hash_;
  corvane::Bytes dsa_public_;
};

// What a pass did, row by row.
struct PassTally {
  std::size_t jobs = 0;
  std::size_t sent = 0;
  std::size_t failed = 0;
  std::size_t deferred = 0;
};

// Which of one conversation's pending rows (in seq order) may go now, in
// which order, and to which drop pool a session frame goes; none when the
// conversation or its contact is gone or they do not both run sealed
// sessions on protocol v4. A session frame of a conversation the contact
// list does not show goes to the pool of the first active team (by id)
// whose roster lists the contact as an owner or a member. The job comes back
// even when no row may go.
[[nodiscard]] std::optional<OutboundJob> pending_row_order(const State& state, const corvane::Identity& me,
                                                           const OwnStanding& own, std::uint64_t now_ms,
                                                           std::string_view conversation_id,
                                                           std::vector<StoredMessage> rows);

// Sorts by the order key: rows without a queue number first (by epoch,
// session frames before others of the same epoch, then by chain index),
// then rows by queue number; equal keys keep their order.
void sort_pending_rows(std::vector<StoredMessage>& rows);

// One pass; returns once every job has finished. Never fails: a store that
// cannot be read gives no rows.
asio::awaitable<PassTally> run_outbound_pass(Engine& engine, std::uint64_t now_ms);
// One job's rows, in order; every problem is logged.
asio::awaitable<void> run_outbound_job(Engine& engine, OutboundJob job, const PassContext& context,
                                       PassTally& tally);

// Writes what happened to one sent row (outcome Sent or Failed), unless the
// row moved on or was sealed again meanwhile, and publishes after the commit.
// An unconfirmed entry it adds is stamped with the time the step starts.
asio::awaitable<void> record_send_outcome(Engine& engine, std::string_view message_id, const WireCopy& sent,
                                          MessageStatus outcome);

// Marks the contact's bundle as wanted (nothing for an unknown contact).
[[nodiscard]] std::expected<void, StoreError> note_wanted_bundle(Store& store, std::string_view contact_id,
                                                                 std::uint64_t now_ms);
// Takes a wire copy that cannot go as stored out of the queue and has the
// contact's session stepped and its waiting messages sealed again.
[[nodiscard]] std::expected<void, StoreError> reseal_row(Store& store, SessionServices& sessions,
                                                         const OwnStanding& own, const StoredMessage& row,
                                                         const corvane::Identity& me, std::uint64_t now_ms);

}  // namespace qen::engine
