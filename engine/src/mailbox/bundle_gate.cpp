/*
 * Obtains contacts' prekey bundles, verifies them and records what they allow. Fetches serve
 * contacts whose session needs a usable bundle; probes ask for contacts whose caps lack bit 7 or
 * 8. Both choose contacts from the state, talk to the server outside the state callbacks, record
 * the outcome through keep_contact_bundle in a state change, and finish with apply_bundle_arrival.
 * gate_cycle_step publishes our own bundle first, because probing is skipped until a publication
 * is on record. bundle_gate_running, fetches_in_flight and the publish state are shared between
 * overlapping runs and keep them from doing the same work twice.
 */
#include "qen/engine/mailbox/bundle_gate.hpp"

#include <algorithm>
#include <limits>

#include "corvane/fatal.hpp"
#include "corvane/log.hpp"
#include "corvane/numbers.hpp"
#include "corvane/random.hpp"
#include "qen/engine/mailbox/drop.hpp"
#include "qen/engine/mailbox/request.hpp"
#include "qen/proto/prekey.hpp"
#include "qen/proto/session_state.hpp"
#include "qen/proto/session_step.hpp"
#include "mailbox/mailbox_log.hpp"

namespace qen::engine {

namespace {

// Indexed by the code of a failed check, so the order has to follow those codes; a code of 12 or
// more has no name and is reported as None.
constexpr std::array<std::string_view, 12> kCheckNames = {
    "BadLength", "BadMagic", "WrongSigningKey", "BadSignature", "DsaHashMismatch", "BadDsaSignature",
    "PinnedKeyMismatch", "BadPrekeyId", "BadKey", "NotYetValid", "Expired", "LifetimeTooLong"};

// The pointer leads into the contact list itself and holds only as long as that list is not
// changed. Null means no such contact.
StoredContact* find_contact(State& state, const std::string& id) {
  auto it = std::find_if(state.contacts.begin(), state.contacts.end(), [&](const StoredContact& c) { return c.id == id; });
  return it == state.contacts.end() ? nullptr : &*it;
}

StoredConversation* find_conversation_of_contact(State& state, const std::string& contact_id) {
  auto it = std::find_if(state.conversations.begin(), state.conversations.end(),
                         [&](const StoredConversation& c) { return c.contact_id == contact_id; });
  return it == state.conversations.end() ? nullptr : &*it;
}

// Takes a contact out of `fetches_in_flight` however its fetch ends.
struct InFlight {
  MailboxContext& ctx;
  std::string id;
  ~InFlight() {
    ctx.bundle_gate.lock()->fetches_in_flight.erase(id);
  }
};

// Clears `bundle_gate_running` however the gate task ends.
struct GateRunning {
  std::atomic<bool>& flag;
  ~GateRunning() { flag.store(false); }
};

}  // namespace

// Copies the few values the rules need, so they can be tested without passing the whole state
// along. It is taken afresh inside each state callback, since our standing can change during a
// network wait.
OwnStanding own_standing(const State& state) {
  OwnStanding own;
  own.v4 = state.proofs.v4_on;
  own.retired = state.retired.has_value();
  own.announced = state.proofs.own_caps;
  return own;
}

// The fixed order of signing, exchange and post-quantum key is what check_fetched_bundle is given
// to compare with; no lengths or separators are put between them.
corvane::Bytes join_key_block(const PublicIdentity& keys) {
  corvane::Bytes block;
  block.reserve(keys.signing_public.size() + keys.exchange_public.size() + keys.pq_public.size());
  block.insert(block.end(), keys.signing_public.begin(), keys.signing_public.end());
  block.insert(block.end(), keys.exchange_public.begin(), keys.exchange_public.end());
  block.insert(block.end(), keys.pq_public.begin(), keys.pq_public.end());
  return block;
}

// True if the stored bundle is recent and verifies against the contact's present keys. A
// successful check is remembered under a digest of all its inputs, so the signatures are not
// verified again until an input changes or the bundle expires. Failures are not remembered: the
// entry is erased and the next call checks again.
bool BundleVerdicts::fresh(const StoredContact& contact, std::uint64_t now_ms) {
  const ContactV4& v4 = contact.proto.v4;
  if (v4.bundle.empty()) return false;
  // A fetch time ahead of our clock (the clock was set back) still counts as recent.
  const bool recent = now_ms < v4.fetched_ms || now_ms - v4.fetched_ms < qen::proto::kBundleRenewalAgeMs;
  if (!recent) return false;
  const PublicIdentity& keys = contact.identity;
  // The lengths are hashed ahead of the parts, so bytes that move from the end of one field to the
  // start of the next give another digest.
  const std::uint64_t sizes[] = {v4.bundle.size(), keys.signing_public.size(), keys.exchange_public.size(),
                                 keys.pq_public.size(), v4.dsa_hash.size()};
  const corvane::ByteView parts[] = {
      corvane::ByteView(reinterpret_cast<const std::uint8_t*>(sizes), sizeof sizes),
      v4.bundle, keys.signing_public, keys.exchange_public, keys.pq_public, v4.dsa_hash};
  const corvane::Digest32 checked = corvane::sha256_parts(std::span<const corvane::ByteView>(parts));
  auto it = by_contact_.find(contact.id);
  // A remembered result counts from checked_ms up to, but not including, expires_ms. If the clock
  // was set back before the check, the bundle is verified again, because its start of validity may
  // now lie ahead.
  if (it != by_contact_.end() && it->second.checked == checked && now_ms >= it->second.checked_ms &&
      now_ms < it->second.expires_ms)
    return true;
  const qen::proto::FetchedBundleCheck check =
      qen::proto::check_fetched_bundle(v4.bundle, join_key_block(keys), v4.dsa_hash, now_ms);
  if (!check.verified) {
    if (it != by_contact_.end()) by_contact_.erase(it);
    return false;
  }
  by_contact_[contact.id] = Verdict{checked, now_ms, check.expires};
  return true;
}

// Drops results of contacts that are gone, but rebuilds the map only once it has clearly outgrown
// the list. With 10 contacts nothing happens up to 36 entries.
void BundleVerdicts::keep_only(const RecordList<StoredContact>& contacts) {
  if (by_contact_.size() <= 2 * contacts.size() + 16) return;
  std::unordered_map<std::string, Verdict> kept;
  for (const StoredContact& c : contacts)
    if (auto it = by_contact_.find(c.id); it != by_contact_.end()) kept.insert(*it);
  by_contact_ = std::move(kept);
}

// Picks contacts that need a bundle fetch, at most kGateContactsPerStage per call; the others wait
// for a later run. The caller must hold the gate lock, since in_flight and verdicts belong to the
// shared gate. Both sides need the session and fetch capabilities, and a contact still in backoff
// is passed over even if its bundle is wanted.
std::vector<BundleCandidate> collect_bundle_candidates(const State& state, const OwnStanding& own,
                                                       const std::set<std::string>& in_flight, std::uint64_t now_ms,
                                                       BundleVerdicts& verdicts) {
  std::vector<BundleCandidate> out;
  if (!own.v4 || (own.announced & caps::kSessionV3) == 0) return out;
  // The keys are views into strings of the state, which stays unchanged during the call. emplace
  // keeps the first conversation of a contact, the same one find_conversation_of_contact would
  // return.
  std::unordered_map<std::string_view, const StoredConversation*> conversations;
  for (const StoredConversation& conv : state.conversations) conversations.emplace(conv.contact_id, &conv);
  for (const StoredContact& c : state.contacts) {
    if (out.size() >= kGateContactsPerStage) break;
    if (in_flight.contains(c.id)) continue;
    if ((c.caps & caps::kSessionV3) == 0 || (own.announced & c.caps & caps::kBundleFetch) != caps::kBundleFetch)
      continue;
    if (c.proto.retired || c.blocked || c.proto.signed_conflict) continue;
    const ContactV4& v4 = c.proto.v4;
    if (now_ms < v4.next_fetch_ms) continue;
    bool wanted = v4.wanted;
    if (!wanted) {
      auto found = conversations.find(c.id);
      if (found != conversations.end()) {
        const StoredConversation& conv = *found->second;
        // Freshness is asked only where a rule reads it.
        if (conv.v3.ever_opened || conv.v3.sent_any) wanted = !verdicts.fresh(c, now_ms);
        // Unconfirmed messages ask for a new bundle if the present one is not fresh, or if both
        // the oldest message and the last fetch are older than kUnconfirmedRefetchMs. Requiring
        // both means that a message three limits old does not cause another fetch when the bundle
        // came in half a limit ago.
        if (!wanted && !conv.v3.unconfirmed.empty()) {
          std::uint64_t oldest = std::numeric_limits<std::uint64_t>::max();
          for (const Unconfirmed& u : conv.v3.unconfirmed) oldest = std::min(oldest, u.taken_ms);
          // Saturating subtraction turns a time ahead of our clock into age 0, so a clock set back
          // reads as recent and not as enormously old.
          const bool both_old = corvane::saturating_sub(now_ms, oldest) > kUnconfirmedRefetchMs &&
                                corvane::saturating_sub(now_ms, v4.fetched_ms) > kUnconfirmedRefetchMs;
          wanted = both_old || !verdicts.fresh(c, now_ms);
        }
      }
    }
    if (wanted) out.push_back(BundleCandidate{c.id, c.identity.signing_public});
  }
  verdicts.keep_only(state.contacts);
  return out;
}

// 0x180 is bits 7 and 8 together. A contact with just one of them, say 0x080, is still worth
// asking; one with both has nothing left to learn from a probe.
bool probe_eligible(const StoredContact& c, const OwnStanding& own) {
  return own.v4 && !own.retired && (c.caps & 0x180) != 0x180 && c.accepted && !c.blocked && !c.proto.retired &&
         !c.proto.signed_conflict;
}

// Despite the name, this decides on probes. First mode ignores probe_next_ms and asks only that
// kProbeSpacingMs has passed since the last probe, or that there was none; Later mode needs both
// times to have passed.
bool is_bundle_fetch_due(const StoredContact& c, const OwnStanding& own, ProbeMode mode, std::uint64_t now_ms) {
  if (mode == ProbeMode::Skip || !probe_eligible(c, own)) return false;
  const ContactV4& v4 = c.proto.v4;
  const bool spaced = v4.probe_ms == 0 || now_ms >= corvane::saturating_add(v4.probe_ms, kProbeSpacingMs);
  if (mode == ProbeMode::First) return spaced;
  return spaced && now_ms >= v4.probe_next_ms;
}

// Changes nothing in the state. Each job carries the old probe_ms, so this must run before
// schedule_bundle_refetch overwrites it; store_probe_result needs the old value to undo a probe
// that did not get through.
std::vector<ProbeJob> take_due_fetches(const State& state, const OwnStanding& own, ProbeMode mode,
                                       std::uint64_t now_ms) {
  std::vector<ProbeJob> out;
  for (const StoredContact& c : state.contacts) {
    if (out.size() >= kGateContactsPerStage) break;
    if (is_bundle_fetch_due(c, own, mode, now_ms))
      out.push_back(ProbeJob{c.id, c.identity.signing_public, c.proto.v4.probe_ms});
  }
  return out;
}

// For an explicit list of ids, without spacing or a limit on the number. The jobs carry no
// previous probe time, which tells store_probe_result to leave the contact's probe schedule alone
// on a retry.
std::vector<ProbeJob> pick_probe_targets(const State& state, const OwnStanding& own,
                                         const std::vector<std::string>& ids) {
  std::vector<ProbeJob> out;
  for (const std::string& id : ids) {
    auto it = std::find_if(state.contacts.begin(), state.contacts.end(), [&](const StoredContact& c) { return c.id == id; });
    if (it != state.contacts.end() && probe_eligible(*it, own))
      out.push_back(ProbeJob{it->id, it->identity.signing_public, std::nullopt});
  }
  return out;
}

// Expects the count with the latest failure included: 1 minute after the first, then 5, 15 and,
// from the fourth on, 60 minutes.
std::uint64_t bundle_backoff_ms(std::uint32_t failures) noexcept {
  switch (failures) {
    case 0:
    case 1: return 60'000;
    case 2: return 300'000;
    case 3: return 900'000;
    default: return 3'600'000;
  }
}

void note_bundle_failure(StoredContact& contact, std::uint64_t now_ms) {
  ContactV4& v4 = contact.proto.v4;
  // Stops at the maximum, because wrapping to 0 would bring a long-failing contact back to the
  // one-minute delay.
  if (v4.failures != std::numeric_limits<std::uint32_t>::max()) ++v4.failures;
  v4.next_fetch_ms = corvane::saturating_add(now_ms, bundle_backoff_ms(v4.failures));
  // Set once at the first failure of a wanted bundle and cleared by a successful one, so it marks
  // the start of the gap and not the latest attempt.
  if (v4.missing_since_ms == 0 && v4.wanted) v4.missing_since_ms = now_ms;
}

// Verifies first and writes afterwards, so a refused bundle leaves the contact as it was. True
// means that the new bundle has another key id than the one it replaces; false covers the same id
// and the case without a readable old one. Neither tells whether the bundle was stored: a returned
// value does, and an error means it was not.
std::expected<bool, std::string> keep_contact_bundle(State& state, const std::string& contact_id,
                                                     corvane::ByteView bundle, std::uint64_t now_ms) {
  StoredContact* c = find_contact(state, contact_id);
  if (c == nullptr) return std::unexpected(std::string("no such contact"));
  ContactV4& v4 = c->proto.v4;
  const qen::proto::FetchedBundleCheck check =
      qen::proto::check_fetched_bundle(bundle, join_key_block(c->identity), v4.dsa_hash, now_ms);
  if (!check.verified) {
    if (check.code < kCheckNames.size()) return std::unexpected("Some(" + std::string(kCheckNames[check.code]) + ")");
    return std::unexpected(std::string("None"));
  }
  // Has to be read before the assignment below overwrites the old bundle.
  const auto old_id = qen::proto::bundle_key_id(v4.bundle);
  v4.bundle.assign(bundle.begin(), bundle.end());
  v4.fetched_ms = now_ms;
  v4.failures = 0;
  v4.wanted = false;
  v4.next_fetch_ms = 0;
  v4.missing_since_ms = 0;
  // With no hash on record, the hash and key are learnt from this bundle and marked as coming from
  // the server. With one on record, the check above was given it, so only a missing key is filled
  // in and pq_source keeps its value.
  if (v4.dsa_hash.empty()) {
    v4.dsa_hash = check.dsa_hash;
    v4.dsa_pk = check.dsa_public;
    v4.pq_source = "server";
  } else if (v4.dsa_pk.empty()) {
    v4.dsa_pk = check.dsa_public;
  }
  return old_id.has_value() && *old_id != check.prekey_id;
}

// Returns true only when a bundle was verified and stored. Each other outcome counts as a failure
// and lengthens the contact's backoff. A contact deleted during the fetch is harmless: c is null
// and keep_contact_bundle reports an error.
bool store_fetched_bundle(State& state, const std::string& contact_id, const BundleFetchOutcome& outcome,
                          std::uint64_t now_ms) {
  using K = BundleFetchOutcome::Kind;
  StoredContact* c = find_contact(state, contact_id);
  switch (outcome.kind) {
    case K::Retired:
      // The server will answer the same on the next run: back off like any
      // other failure instead of asking again every few seconds.
      if (c != nullptr) note_bundle_failure(*c, now_ms);
      return false;
    case K::NoPrekey:
    case K::Unsupported:
    case K::Busy:
    case K::Unsent:
      mailbox_log().info("a contact's prekey bundle is not there yet ({})", outcome.debug());
      if (c != nullptr) note_bundle_failure(*c, now_ms);
      return false;
    case K::Bundle: break;
  }
  auto kept = keep_contact_bundle(state, contact_id, outcome.bundle, now_ms);
  if (!kept) {
    mailbox_log().warn("a contact's prekey bundle was refused: {}", kept.error());
    if (c != nullptr) note_bundle_failure(*c, now_ms);
    return false;
  }
  // Messages not yet confirmed were prepared while the old bundle was current, so a changed key id
  // marks them for resealing. With none waiting, the mark is cleared.
  if (*kept) {
    if (StoredConversation* conv = find_conversation_of_contact(state, contact_id))
      conv->v3.reseal_all = !conv->v3.unconfirmed.empty();
  }
  return true;
}

// Unlike store_fetched_bundle, this leaves the failure count and backoff alone when no bundle is
// gained; probes have their own schedule.
ProbeVerdict store_probe_result(State& state, const OwnStanding& own, const ProbeJob& job,
                                const BundleFetchOutcome& outcome, std::uint64_t now_ms) {
  using K = BundleFetchOutcome::Kind;
  StoredContact* c = find_contact(state, job.id);
  // Eligibility is tested again because the contact may have been blocked, retired or updated
  // while the request was under way.
  if (c == nullptr || !probe_eligible(*c, own)) return ProbeVerdict::NoBundle;
  switch (outcome.kind) {
    case K::Busy:
    case K::Unsent:
      // The server gave no verdict, so the probe should not use up the contact's spacing: the
      // earlier probe time returns and a try is allowed after kProbeRetryMs. Jobs without an
      // earlier time were not scheduled here, so there is nothing to undo.
      if (job.previous_probe_ms) {
        c->proto.v4.probe_ms = *job.previous_probe_ms;
        c->proto.v4.probe_next_ms = corvane::saturating_add(now_ms, kProbeRetryMs);
      }
      return ProbeVerdict::Retry;
    case K::NoPrekey:
    case K::Unsupported:
    case K::Retired: return ProbeVerdict::NoBundle;
    case K::Bundle: break;
  }
  auto kept = keep_contact_bundle(state, job.id, outcome.bundle, now_ms);
  if (!kept) {
    mailbox_log().warn("a probed contact's bundle did not verify ({}): nothing learnt", kept.error());
    return ProbeVerdict::NoBundle;
  }
  // A verified bundle stands as proof of the newer protocol, so the capabilities are added without
  // waiting for the contact to announce them; bits already set stay set.
  c->caps |= caps::kAll;
  c->proto.v4.probe_next_ms = 0;
  c->group_calls = true;
  return ProbeVerdict::Verified;
}

// Runs before the probes are sent, so the spacing holds even if the answers are never recorded.
void schedule_bundle_refetch(State& state, const std::vector<ProbeJob>& targets, std::uint64_t now_ms) {
  for (const ProbeJob& t : targets) {
    StoredContact* c = find_contact(state, t.id);
    if (c == nullptr) continue;
    c->proto.v4.probe_ms = now_ms;
    // A day times a factor in [0.75, 1.25), in whole milliseconds.
    const std::uint64_t interval = corvane::uniform_draw(kProbeSpacingMs * 3 / 4, kProbeSpacingMs * 5 / 4 - 1);
    c->proto.v4.probe_next_ms = corvane::saturating_add(now_ms, interval);
  }
}

// Returns a point in time, not a duration: 10 to just under 20 minutes after now_ms.
std::uint64_t recheck_delay(std::uint64_t now_ms) { return corvane::saturating_add(now_ms, corvane::uniform_draw(600'000, 1'199'999)); }

// Tells whether a conversation has work now. The cheap signs come first, so the state is decoded
// only when no message is unconfirmed, no reseal is marked and a state exists. A state that cannot
// be decoded gives false.
bool session_step_due(const StoredConversation& conversation, std::uint64_t now_ms) {
  // Held and never-valid sessions wait for something else to happen; these are the steps owed now.
  constexpr std::uint8_t kOwedNow = qen::proto::kOwedRekey | qen::proto::kOwedFreshStart | qen::proto::kOwedResend |
                                    qen::proto::kOwedReseal | qen::proto::kOwedStartWhenQuiet;
  const ConvV3& v3 = conversation.v3;
  if (!v3.unconfirmed.empty() || v3.reseal_all || v3.state.empty()) return true;
  auto decoded = qen::proto::decode_session_state(v3.state);
  if (!decoded) return false;
  // Copied out before the wipe, which follows at once so that the decoded session does not linger
  // in memory on any of the returns below.
  const std::uint8_t owed = decoded->owed;
  qen::proto::wipe_session_state(*decoded);
  if ((owed & kOwedNow) != 0) return true;
  auto tie = qen::proto::tie_resend_due(v3.state);
  // The first test is for a failed read, the second for no resend being planned; the time is
  // compared only when both pass.
  return tie && *tie && **tie <= now_ms;
}

// Probes one contact after another and returns a verdict for each one whose outcome was saved. A
// contact whose save failed is missing from the results, so callers must not expect as many
// results as jobs.
asio::awaitable<std::vector<std::pair<std::string, ProbeVerdict>>> probe_bundle(std::shared_ptr<MailboxContext> ctx,
                                                                                const corvane::Identity& identity,
                                                                                std::vector<ProbeJob> jobs) {
  std::vector<std::pair<std::string, ProbeVerdict>> results;
  std::vector<std::string> arrivals;
  for (const ProbeJob& job : jobs) {
    BundleFetchOutcome outcome = co_await fetch_prekey_bundle(*ctx, job.signing_public, drop_destination(job.signing_public));
    // Read after the fetch, since waiting for the server can take a while and the times stored
    // should start from the answer.
    const std::uint64_t now = ctx->engine_now_ms();
    ProbeVerdict verdict = ProbeVerdict::NoBundle;
    std::function<bool(StateBatch&)> record = [&](StateBatch& batch) {
      verdict = store_probe_result(batch.state, own_standing(batch.state), job, outcome, now);
      return true;
    };
    auto saved = co_await ctx->services->change_state(std::move(record));
    if (!saved) {
      mailbox_log().warn("could not store a probe's answer: {}", saved.error().text());
      continue;
    }
    switch (verdict) {
      case ProbeVerdict::Verified:
        mailbox_log().info("a contact's bundle verified: it runs protocol v4 (bits 7 and 8 learnt)");
        arrivals.push_back(job.id);
        break;
      case ProbeVerdict::NoBundle:
        mailbox_log().info("a probed contact has no bundle: it still needs to update");
        break;
      case ProbeVerdict::Retry: mailbox_log().info("a probe did not reach the server; tried again later"); break;
    }
    results.emplace_back(job.id, verdict);
  }
  // Follows when all answers are stored, so settling one contact does not hold up the remaining
  // probes.
  for (const std::string& id : arrivals) co_await apply_bundle_arrival(ctx, identity, id);
  co_return results;
}

asio::awaitable<void> apply_bundle_arrival(std::shared_ptr<MailboxContext> ctx, const corvane::Identity& identity,
                                           const std::string& contact_id) {
  auto settled = co_await ctx->services->settle_contact_after_bundle(identity, contact_id, ctx->engine_now_ms());
  if (!settled) mailbox_log().error("could not store what a contact's bundle allowed: {}", settled.error().text());
  else ctx->services->route_events(std::move(*settled));
  // Wakes the outbound side even if settling failed, because the bundle itself is already stored
  // and may let waiting messages go.
  ctx->outbound_wakeup.notify_one();
}

asio::awaitable<void> run_bundle_probes(std::shared_ptr<MailboxContext> ctx, const corvane::Identity& identity,
                                        std::vector<std::string> ids, std::string_view label) {
  if (ids.empty() || !ctx->transport->has_client()) co_return;
  {
    auto lock = co_await ctx->publish.lock();
    if (lock->unknown_answered) co_return;
  }
  std::vector<ProbeJob> targets;
  std::function<void(const State&)> pick = [&](const State& s) {
    targets = pick_probe_targets(s, own_standing(s), ids);
  };
  co_await ctx->services->read_state(std::move(pick));
  if (targets.empty()) co_return;
  mailbox_log().info("{} probe(s): {}", targets.size(), label);
  co_await probe_bundle(ctx, identity, std::move(targets));
}

// Fetches the chosen bundles one by one and settles those that arrived once the loop is done.
asio::awaitable<void> gate_fetch_stage(std::shared_ptr<MailboxContext> ctx, const corvane::Identity& identity) {
  if (!ctx->transport->has_client()) co_return;
  const std::uint64_t now = ctx->engine_now_ms();
  std::vector<BundleCandidate> picked;
  std::function<void(const State&)> pick = [&](const State& s) {
    const OwnStanding own = own_standing(s);
    if (!own.v4 || own.retired) return;
    // Taken inside the state callback and held through both choosing and marking, so two
    // overlapping runs cannot pick the same contact. The order is state first, gate second.
    auto gate = ctx->bundle_gate.lock();
    picked = collect_bundle_candidates(s, own, gate->fetches_in_flight, now, gate->verdicts);
    for (const BundleCandidate& c : picked) gate->fetches_in_flight.insert(c.id);
  };
  co_await ctx->services->read_state(std::move(pick));

  std::vector<std::string> arrivals;
  for (std::size_t i = 0; i < picked.size(); ++i) {
    const BundleCandidate& c = picked[i];
    // Lives to the end of this pass, thus past the state change: when the id is released, the new
    // bundle or the backoff is normally on record and keeps the next run from picking it again.
    InFlight job{*ctx, c.id};
    BundleFetchOutcome outcome = co_await fetch_prekey_bundle(*ctx, c.signing_public, drop_destination(c.signing_public));
    const std::uint64_t at = ctx->engine_now_ms();
    bool arrived = false;
    std::function<bool(StateBatch&)> record = [&](StateBatch& batch) {
      arrived = store_fetched_bundle(batch.state, c.id, outcome, at);
      return true;
    };
    auto saved = co_await ctx->services->change_state(std::move(record));
    if (!saved) mailbox_log().debug("a fetched bundle could not be recorded: {}", saved.error().text());
    // arrived is set inside the callback and can be true although saving failed, so both are
    // needed.
    if (saved && arrived) arrivals.push_back(c.id);
  }
  for (const std::string& id : arrivals) co_await apply_bundle_arrival(ctx, identity, id);
}

// Runs a due recheck and decides how the following probe stage behaves. Skip applies while
// unknown_answered is set or nothing has been published; the first pass after that gets First,
// later ones Later. The time returned is from the start of this stage, and gate_probe_stage counts
// the next recheck from it.
asio::awaitable<std::pair<ProbeMode, std::uint64_t>> gate_recheck_stage(std::shared_ptr<MailboxContext> ctx,
                                                                        const corvane::Identity& identity) {
  const std::uint64_t now = ctx->engine_now_ms();
  std::optional<std::vector<std::string>> taken;
  ProbeMode mode = ProbeMode::Later;
  {
    auto lock = co_await ctx->publish.lock();
    PrekeyPublishState& st = *lock;
    if (st.recheck_ids && now >= st.recheck_at_ms && !st.unknown_answered) {
      taken = std::move(st.recheck_ids);
      // Moving from an optional leaves it engaged with an emptied value, so without the reset the
      // recheck would keep looking due.
      st.recheck_ids.reset();
    }
    if (st.unknown_answered || st.last_published_ms == 0) {
      mode = ProbeMode::Skip;
    } else if (!st.probes_started) {
      // Set only when First is really handed out, so skipped passes do not use it up.
      st.probes_started = true;
      mode = ProbeMode::First;
    }
  }
  if (taken && !taken->empty() && ctx->transport->has_client())
    co_await run_bundle_probes(ctx, identity, std::move(*taken), "update-day recheck");
  co_return std::pair{mode, now};
}

asio::awaitable<void> gate_probe_stage(std::shared_ptr<MailboxContext> ctx, const corvane::Identity& identity,
                                       ProbeMode mode, std::uint64_t recheck_from_ms) {
  if (mode == ProbeMode::Skip || !ctx->transport->has_client()) co_return;
  const std::uint64_t now = ctx->engine_now_ms();
  std::vector<ProbeJob> targets;
  // Choosing and scheduling happen in one state change, so another run sees the new probe time and
  // does not take the same contacts. If that change cannot be saved, nothing is sent.
  std::function<bool(StateBatch&)> note = [&](StateBatch& batch) {
    targets = take_due_fetches(batch.state, own_standing(batch.state), mode, now);
    if (targets.empty()) return false;
    schedule_bundle_refetch(batch.state, targets, now);
    return true;
  };
  auto noted = co_await ctx->services->change_state(std::move(note));
  if (!noted) {
    mailbox_log().warn("could not note a probe: {}", noted.error().text());
    co_return;
  }
  if (targets.empty()) co_return;
  auto results = co_await probe_bundle(ctx, identity, std::move(targets));
  // Only the first round leads to an early recheck; later ones rely on the daily schedule.
  // Contacts with a Retry verdict are left out, as they already have their own retry time.
  if (mode != ProbeMode::First) co_return;
  std::vector<std::string> missing;
  for (const auto& [id, verdict] : results)
    if (verdict == ProbeVerdict::NoBundle) missing.push_back(id);
  if (missing.empty()) co_return;
  auto lock = co_await ctx->publish.lock();
  lock->recheck_at_ms = recheck_delay(recheck_from_ms);
  lock->recheck_ids = std::move(missing);
}

// Takes identity by value, so the task does not depend on the caller's copy. It clears
// bundle_gate_running but does not set it: whoever starts the task must have claimed the flag
// first.
asio::awaitable<void> bundle_gate_task(std::shared_ptr<MailboxContext> ctx, corvane::Identity identity) {
  GateRunning running{ctx->bundle_gate_running};
  co_await gate_fetch_stage(ctx, identity);
  auto [mode, stage_now] = co_await gate_recheck_stage(ctx, identity);
  co_await gate_probe_stage(ctx, identity, mode, stage_now);
}

asio::awaitable<void> gate_cycle_step(std::shared_ptr<MailboxContext> ctx, const corvane::Identity& identity) {
  co_await publish_prekey_bundle(ctx, identity);
  // exchange returns the old value, so of several callers just the one that saw false enters and
  // later clears the flag. The others skip the fetch stage but go on to the recheck and probe
  // stages.
  if (!ctx->bundle_gate_running.exchange(true)) {
    // Ends with this block, so the flag is free again before the recheck and probe stages begin.
    GateRunning running{ctx->bundle_gate_running};
    co_await gate_fetch_stage(ctx, identity);
  }
  auto [mode, stage_now] = co_await gate_recheck_stage(ctx, identity);
  co_await gate_probe_stage(ctx, identity, mode, stage_now);
}

}  // namespace qen::engine
