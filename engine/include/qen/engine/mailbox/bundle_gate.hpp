// Contacts' prekey bundles: the bundle gate that decides which contacts are
// asked and when, the fetch of bundles for contacts with whom sessions run,
// and the probes of contacts that do not announce protocol v4 yet.
//
// Entry points:
// - `bundle_gate_task`: one gate run of three stages (fetch, the update-day
//   recheck, probe); the poll pass starts it when none runs;
// - `run_bundle_probes`: the probe step for given contacts (the poll pass,
//   after envelopes that asked for bundles).
// The selection and record rules below are pure functions over the State so
// that the engine loop can run the same stages.
//
// Concurrency: no lock is held across a PREKEY_GET. Lock order: store
// mutex, then the "bundle gate lock"; the publish lock is never held together
// with the store mutex here.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/identity.hpp"
#include "qen/engine/mailbox/bundle_verdicts.hpp"
#include "qen/engine/mailbox/context.hpp"
#include "qen/engine/mailbox/prekeys.hpp"
#include "qen/engine/records/state.hpp"

namespace qen::engine {

inline constexpr std::size_t kGateContactsPerStage = 8;
inline constexpr std::uint64_t kProbeSpacingMs = 86'400'000;
inline constexpr std::uint64_t kProbeRetryMs = 900'000;
inline constexpr std::uint64_t kUnconfirmedRefetchMs = 3'600'000;

// What this identity is, as the session and gate rules read it.
struct OwnStanding {
  bool v4 = false;
  bool retired = false;
  std::uint32_t announced = 0;
};
// Read from the identity proofs alone: an identity whose keys could not make
// the v4 proofs is back on the older protocol, whatever the engine asks for.
OwnStanding own_standing(const State& state);

struct BundleCandidate {
  std::string id;
  corvane::Bytes signing_public;
};

enum class ProbeMode : std::uint8_t { Skip, First, Later };

struct ProbeJob {
  std::string id;
  corvane::Bytes signing_public;
  // The probe time before this run noted the probe; restored when it did not reach the server.
  std::optional<std::uint64_t> previous_probe_ms;
};

enum class ProbeVerdict : std::uint8_t { Verified, NoBundle, Retry };

// The contact's 1248-byte key block.
corvane::Bytes join_key_block(const PublicIdentity& keys);

// Up to 8 contacts to fetch, in list order, skipping those in flight.
std::vector<BundleCandidate> collect_bundle_candidates(const State& state, const OwnStanding& own,
                                                       const std::set<std::string>& in_flight, std::uint64_t now_ms,
                                                       BundleVerdicts& verdicts);
bool probe_eligible(const StoredContact& contact, const OwnStanding& own);
bool is_bundle_fetch_due(const StoredContact& contact, const OwnStanding& own, ProbeMode mode, std::uint64_t now_ms);
// Up to 8 due probe targets, each keeping its probe time before this run.
std::vector<ProbeJob> take_due_fetches(const State& state, const OwnStanding& own, ProbeMode mode,
                                       std::uint64_t now_ms);
// Eligible contacts among `ids`, without the time test; the jobs keep no probe time.
std::vector<ProbeJob> pick_probe_targets(const State& state, const OwnStanding& own,
                                         const std::vector<std::string>& ids);

// Counts a failed fetch and backs the contact off: 1 min, 5 min, 15 min, then 1 h.
void note_bundle_failure(StoredContact& contact, std::uint64_t now_ms);
std::uint64_t bundle_backoff_ms(std::uint32_t failures) noexcept;
// Verifies and keeps a fetched bundle; answers whether the prekey id changed,
// or the check's failure in its debug form ("Some(BadSignature)", "None").
[[nodiscard]] std::expected<bool, std::string> keep_contact_bundle(State& state, const std::string& contact_id,
                                                     corvane::ByteView bundle, std::uint64_t now_ms);
// The changes a fetch makes; true when a bundle arrived.
bool store_fetched_bundle(State& state, const std::string& contact_id, const BundleFetchOutcome& outcome,
                          std::uint64_t now_ms);
// The changes a probe makes, and its verdict.
ProbeVerdict store_probe_result(State& state, const OwnStanding& own, const ProbeJob& job,
                                const BundleFetchOutcome& outcome, std::uint64_t now_ms);
// probe_ms = now and the next probe 0.75 to 1.25 days later, for each target found.
void schedule_bundle_refetch(State& state, const std::vector<ProbeJob>& targets, std::uint64_t now_ms);
std::uint64_t recheck_delay(std::uint64_t now_ms);

// Whether the engine loop's session-step pass has work for this conversation:
// unconfirmed messages, a reseal of everything, no session yet, a step the
// session state owes, or a tie-break resend that has come due. A session state
// that does not decode owes nothing.
bool session_step_due(const StoredConversation& conversation, std::uint64_t now_ms);

[[nodiscard]] asio::awaitable<std::vector<std::pair<std::string, ProbeVerdict>>> probe_bundle(std::shared_ptr<MailboxContext> ctx,
                                                                                const corvane::Identity& identity,
                                                                                std::vector<ProbeJob> jobs);
asio::awaitable<void> apply_bundle_arrival(std::shared_ptr<MailboxContext> ctx, const corvane::Identity& identity,
                                           const std::string& contact_id);
asio::awaitable<void> run_bundle_probes(std::shared_ptr<MailboxContext> ctx, const corvane::Identity& identity,
                                        std::vector<std::string> ids, std::string_view label);

// The three stages, one after the other; each may be run on its own by the engine loop.
asio::awaitable<void> gate_fetch_stage(std::shared_ptr<MailboxContext> ctx, const corvane::Identity& identity);
// Answers the probe mode of this run and the time the stage started.
[[nodiscard]] asio::awaitable<std::pair<ProbeMode, std::uint64_t>> gate_recheck_stage(std::shared_ptr<MailboxContext> ctx, const corvane::Identity& identity);
asio::awaitable<void> gate_probe_stage(std::shared_ptr<MailboxContext> ctx, const corvane::Identity& identity,
                                       ProbeMode mode, std::uint64_t recheck_from_ms);
// One gate run; clears `bundle_gate_running` when it ends.
asio::awaitable<void> bundle_gate_task(std::shared_ptr<MailboxContext> ctx, corvane::Identity identity);
// The engine loop's share of the gate in each cycle: this identity's bundle
// published when owed; the fetch stage unless a gate run of the poll pass has
// it; then the update-day recheck and the due probes, which run every cycle
// whoever fetches (the probes they pick are noted before they are sent, so a
// gate run beside them never probes a contact twice).
asio::awaitable<void> gate_cycle_step(std::shared_ptr<MailboxContext> ctx, const corvane::Identity& identity);

}  // namespace qen::engine
