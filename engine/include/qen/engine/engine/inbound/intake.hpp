// The inbound road of a fetched batch: `v3_intake` finds each envelope's
// sender, refuses blocked and unknown senders, takes keys an envelope carries,
// triggers bundle probes, classifies every format-3 envelope of a known
// contact (opening it under the contact's session and handing its content to
// the dispatch, the start handling or the retirement handling), parks what
// came too early, feeds parked envelopes again when a session moved, removes
// contacts that nothing authenticated and trims message requests. What it
// answers (`IntakeOutcome`) tells the poll pass which ids to acknowledge, the
// events to publish and the contacts to probe.
//
// Everything here works on one open store batch (a working copy of the State
// and its pending rows) and commits nothing: the caller saves the batch.
// Concurrency: call only with the engine's store lock held; nothing here takes
// another lock or starts a task. `derive_call_signaling_key` is pure.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/identity.hpp"
#include "corvane/secret.hpp"
#include "qen/engine/engine/session_services.hpp"
#include "qen/engine/mailbox/bundle_gate.hpp"
#include "qen/engine/opened_envelope.hpp"
#include "qen/engine/records/state.hpp"
#include "qen/engine/store/store.hpp"

namespace qen::engine::inbound {

// Parking keeps an envelope at most a week, and bounds what one conversation
// and all message requests together may hold.
inline constexpr std::uint64_t kParkedMaxAgeMs = 604'800'000;
inline constexpr std::size_t kParkedPerConversation = 64;
inline constexpr std::size_t kParkedBytesPerConversation = 8'388'608;
inline constexpr std::size_t kParkedBytesNotAccepted = 16'777'216;
// Feeding parked envelopes again may wake further contacts; this bounds the chain.
inline constexpr int kRefeedRounds = 8;
// An envelope refused for a reason that may heal stays in the mailbox until
// it was refused this often over at least this long.
inline constexpr std::uint32_t kRefusalsBeforeAck = 3;
inline constexpr std::uint64_t kRefusalSpanMs = 20'000;
// Message requests that never showed a message: the newest this many are kept, for at most a week.
inline constexpr std::size_t kUnheardRequestsKept = 64;
inline constexpr std::uint64_t kUnheardRequestMaxAgeMs = 604'800'000;
// Carried statements of older envelopes are looked at once a day, bundle probes triggered once an hour.
inline constexpr std::uint64_t kOlderStatementSpacingMs = 86'400'000;
inline constexpr std::uint64_t kProbeTriggerSpacingMs = 3'600'000;

struct OwedReceipt {
  std::string contact_id;
  std::string message_id;
  std::uint32_t epoch = 0;
  bool operator==(const OwedReceipt&) const = default;
};

// One log line per envelope, in batch order.
struct IntakeLine {
  std::string envelope_id;
  std::string contact;  // "-" when no contact holds the sender tag
  std::string kind;
  std::string label;
  std::string reason;
  std::uint8_t format = 0;
};

// "envelope {}: {} ({}) — contact {}, kind {}, format {}"
std::string describe_intake_line(const IntakeLine& line);

struct IntakeOutcome {
  std::vector<std::string> ack_ids;
  std::vector<IntakeEvent> events;
  std::vector<OwedReceipt> receipts_owed;
  std::vector<std::string> probe_contacts;
  std::vector<IntakeLine> lines;
  std::string label;  // of the envelope being handled
  std::string reason;
  std::size_t opened_count = 0;
  bool changed = false;
  bool outbound_queued = false;
};

struct RefusalCount {
  std::uint64_t first_ms = 0;
  std::uint32_t count = 0;
};
// Kept by the poll pass across passes, keyed by envelope id.
using RefusalCounts = std::map<std::string, RefusalCount>;

struct StatusSnapshot {
  std::string contact_id;
  std::string label;
  bool confirmed = false;
};

struct Followups {
  std::vector<std::string> wake;  // contacts whose parked envelopes are fed again; no duplicates
  std::vector<StatusSnapshot> snapshots;
};

// What the classification and the dispatch know of one envelope besides its fields.
struct EnvelopeContext {
  std::string contact_id;
  std::string conversation_id;
  std::uint64_t now_ms = 0;
  std::uint32_t session_epoch = 0;  // as the envelope states it; 0 for parked envelopes
  bool first_from_request = false;
  bool conversation_confirmed = false;
};

// The working state of one batch (or of one bundle arrival).
struct Intake {
  StoreBatch& batch;
  const corvane::Identity& me;
  OwnStanding own;
  SessionServices& services;
  std::uint64_t now_ms = 0;
  IntakeOutcome out;
  Followups follow;
  std::set<std::string> unauthenticated;
  std::vector<std::string> new_contacts;
};

using FetchedBatch = std::vector<std::pair<std::string, OpenedEnvelope>>;

IntakeOutcome v3_intake(StoreBatch& batch, const corvane::Identity& me, const OwnStanding& own,
                        SessionServices& services, const FetchedBatch& envelopes, RefusalCounts& refusals,
                        std::uint64_t now_ms);

// ---- refusals

// True once the envelope may be acknowledged.
bool note_refusal(RefusalCounts& refusals, const std::string& envelope_id, std::uint64_t now_ms);
// Drops the counts of envelopes the mailbox no longer holds: those acknowledged
// now and those the fetch did not return.
void prune_refusal_counts(RefusalCounts& refusals, const FetchedBatch& fetched, std::span<const std::string> acked);

// ---- parking

void park_envelope(Intake& in, const std::string& conversation_id, corvane::ByteView raw);
void store_parked_envelopes(StoreBatch& batch, const std::string& conversation_id,
                            const std::vector<ParkedEnvelope>& kept);
// Deletes the conversation's parked list and sets its count to 0.
void clear_parked(StoreBatch& batch, const std::string& conversation_id);
void retry_parked_envelopes(Intake& in);
void wake_contact(std::vector<std::string>& wake, const std::string& contact_id);

// ---- the batch's pieces

void set_disposition(IntakeOutcome& out, std::string label, std::string reason);
void snapshot_contact_status(Intake& in, const std::string& contact_id);
void finish_intake(Intake& in);
void remove_contact_entirely(StoreBatch& batch, const std::string& contact_id);
bool is_unheard_request(const std::set<std::string>& inviters, const StoredContact& contact);
bool is_first_request_message(StoreBatch& batch, const std::string& contact_id, const std::string& conversation_id);
void clean_up_message_requests(Intake& in);

// 0 handled (taken or dropped), 1 park it, 2 not handled by this version.
int classify_envelope(Intake& in, const EnvelopeContext& context, const OpenedEnvelope& envelope);

// ---- dispatch of opened content

void dispatch_inbound_message(Intake& in, const EnvelopeContext& context, const OpenedEnvelope& envelope,
                              corvane::ByteView body, bool fresh_epoch);
void queue_receipt(StoreBatch& batch, const corvane::Identity& me, const OwnStanding& own,
                   const std::string& contact_id, const std::string& message_id, std::uint32_t epoch,
                   std::uint64_t now_ms);
void mark_delivered(Intake& in, const std::string& conversation_id, const std::string& message_id);
void note_sender_features(Intake& in, const std::string& contact_id, const OpenedEnvelope& envelope);
void queue_call_signal_event(Intake& in, const std::string& contact_id, corvane::ByteView signal);
std::optional<corvane::SecretArray<32>> session_key_for_call_signal(const StoredConversation& conversation,
                                                                     std::uint32_t epoch, std::uint64_t now_ms);
corvane::SecretArray<32> derive_call_signaling_key(corvane::Key32View key);

// ---- starts, retirements, bindings

int handle_session_start(Intake& in, const EnvelopeContext& context, const OpenedEnvelope& envelope);

struct RetireNotice {
  std::uint64_t at_ms = 0;
  corvane::Bytes successor_block;
  corvane::Bytes successor_statement;
};
void handle_retire_statement(Intake& in, const std::string& contact_id, const RetireNotice& statement);

// 0 nothing, 1 a new hash pinned, 2 the known hash now confirmed by a code, 3 a new conflict.
int record_pq_binding(State& state, const OwnStanding& own, const std::string& contact_id,
                      corvane::ByteView binding, std::uint8_t source);

struct ProtocolStatus {
  std::string label;
  bool send_again = false;
  bool operator==(const ProtocolStatus&) const = default;
};
ProtocolStatus contact_protocol_status(const State& state, const OwnStanding& own, const std::string& contact_id,
                                       std::uint64_t now_ms);
bool session_confirmed(std::uint32_t own_caps, bool contact_retired, std::uint32_t contact_caps,
                       const StoredConversation& conversation, std::uint64_t now_ms);

// ---- a contact's bundle arrived

// Feeds what waited for the bundle, runs the session step, seals held
// messages and saves; the outcome's events are the caller's to publish.
std::expected<IntakeOutcome, StoreError> settle_contact_after_bundle(Store& store, const corvane::Identity& me,
                                                                     const OwnStanding& own,
                                                                     SessionServices& services,
                                                                     const std::string& contact_id,
                                                                     std::uint64_t now_ms);

}  // namespace qen::engine::inbound
