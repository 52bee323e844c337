/*
 * Keeps envelopes that must wait for an earlier one, as one stored list per conversation, and
 * feeds them to classify_envelope again once their contact is woken. park_envelope adds to a list
 * within age, count and size limits, and retry_parked_envelopes works through the wake list in
 * rounds. The conversation's parked count follows the stored list, so code can skip loading when
 * it is zero; changes should go through store_parked_envelopes or clear_parked to keep the two in
 * step. Refusal counts, which decide when a refused envelope is finally acknowledged, are kept
 * here too.
 */
#include <algorithm>
#include <iterator>

#include "corvane/log.hpp"
#include "qen/engine/common/contact_rules.hpp"
#include "qen/engine/engine/inbound/intake.hpp"
#include "qen/engine/engine/v3/session.hpp"
#include "common/engine_logs.hpp"

namespace qen::engine::inbound {

namespace {

std::size_t total_bytes(const std::vector<ParkedEnvelope>& list) {
  std::size_t n = 0;
  for (const auto& p : list) n += p.bytes.size();
  return n;
}

// An envelope exactly at the maximum age is still kept. A parking time in the future counts as
// fresh and keeps the unsigned subtraction from wrapping.
bool too_old(const ParkedEnvelope& p, std::uint64_t now_ms) {
  return now_ms > p.at_ms && now_ms - p.at_ms > kParkedMaxAgeMs;
}

// What the parked lists of every other conversation not yet accepted hold together.
std::size_t other_unaccepted_bytes(StoreBatch& batch, const std::string& conversation_id) {
  std::vector<std::string> ids;
  for (const auto& conv : std::as_const(batch.state.conversations)) {
    // Skips conversations with a zero count, which saves loading their lists.
    if (conv.id == conversation_id || conv.v3.parked == 0) continue;
    if (is_conversation_accepted(batch.state, conv.id)) continue;
    ids.push_back(conv.id);
  }
  std::size_t sum = 0;
  for (const auto& id : ids) {
    auto list = batch.load_parked_envelopes(id);
    if (list) sum += total_bytes(*list);
  }
  return sum;
}

}  // namespace

// Counts one more refusal and returns true once both limits are met: enough refusals, and enough
// time since the first. Many quick fetches alone are therefore not enough.
bool note_refusal(RefusalCounts& refusals, const std::string& envelope_id, std::uint64_t now_ms) {
  // try_emplace leaves an existing entry alone, so the time of the first refusal survives later
  // calls.
  auto [it, fresh] = refusals.try_emplace(envelope_id, RefusalCount{now_ms, 0});
  (void)fresh;
  it->second.count += 1;
  const std::uint64_t span = now_ms > it->second.first_ms ? now_ms - it->second.first_ms : 0;
  return it->second.count >= kRefusalsBeforeAck && span >= kRefusalSpanMs;
}

// Forgets counts for envelopes that were acknowledged or are no longer fetched. With A and B
// fetched and A acknowledged, only B's count remains.
void prune_refusal_counts(RefusalCounts& refusals, const FetchedBatch& fetched, std::span<const std::string> acked) {
  std::set<std::string_view> held;
  for (const auto& [id, envelope] : fetched) held.insert(id);
  for (const auto& id : acked) held.erase(id);
  std::erase_if(refusals, [&](const auto& entry) { return !held.contains(entry.first); });
}

// Replaces the whole list and sets the count to match; an empty list deletes the blob instead of
// storing an empty one.
void store_parked_envelopes(StoreBatch& batch, const std::string& conversation_id,
                            const std::vector<ParkedEnvelope>& kept) {
  StoredConversation* conv = find_conversation_for_change(batch.state, conversation_id);
  if (kept.empty()) {
    batch.queue_blob_delete(parked_blob_key(conversation_id));
    if (conv) conv->v3.parked = 0;
    return;
  }
  auto value = write_parked_envelopes(kept);
  if (!value) {
    inbound_log().warn("parked envelopes could not be kept: {}", value.error().text());
    // Returns with both the earlier blob and the count unchanged, so they still agree.
    return;
  }
  batch.queue_blob_put(parked_blob_key(conversation_id), std::move(*value));
  if (conv) conv->v3.parked = static_cast<std::uint32_t>(kept.size());
}

void clear_parked(StoreBatch& batch, const std::string& conversation_id) {
  auto existing = batch.read_blob(parked_blob_key(conversation_id));
  // Queues a deletion only when a blob is really there.
  if (existing && *existing) batch.queue_blob_delete(parked_blob_key(conversation_id));
  if (StoredConversation* conv = find_conversation_for_change(batch.state, conversation_id)) {
    if (conv->v3.parked != 0) conv->v3.parked = 0;
  }
}

// Appends the envelope and then drops from the front, so the oldest go first when a limit is
// passed.
void park_envelope(Intake& in, const std::string& conversation_id, corvane::ByteView raw) {
  auto loaded = in.batch.load_parked_envelopes(conversation_id);
  std::vector<ParkedEnvelope> list = loaded ? std::move(*loaded) : std::vector<ParkedEnvelope>();
  std::erase_if(list, [&](const ParkedEnvelope& p) { return too_old(p, in.now_ms); });
  list.push_back(ParkedEnvelope{in.now_ms, corvane::Bytes(raw.begin(), raw.end())});
  std::size_t bytes = total_bytes(list);
  std::size_t drop = 0;
  // If the newest envelope alone is over the byte limit, all are dropped; bytes is then 0 and
  // nothing remains to count, which ends the loop.
  while (list.size() - drop > kParkedPerConversation || bytes > kParkedBytesPerConversation) {
    bytes -= list[drop].bytes.size();
    ++drop;
  }
  // Conversations not yet accepted also share one limit. If it were 1000 with 900 held by others,
  // a list of three 100-byte envelopes would lose its two oldest.
  if (!is_conversation_accepted(in.batch.state, conversation_id)) {
    const std::size_t others = other_unaccepted_bytes(in.batch, conversation_id);
    // The bound on drop is needed here because the others may exceed the limit by themselves, and
    // then no amount of dropping would end the loop.
    while (drop < list.size() && bytes + others > kParkedBytesNotAccepted) {
      bytes -= list[drop].bytes.size();
      ++drop;
    }
  }
  list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(drop));
  store_parked_envelopes(in.batch, conversation_id, list);
}

// Adds the contact at most once, so a round does not feed the same list twice.
void wake_contact(std::vector<std::string>& wake, const std::string& contact_id) {
  if (std::find(wake.begin(), wake.end(), contact_id) == wake.end()) wake.push_back(contact_id);
}

namespace {

// Clones the secrets because the state they come from may change while envelopes are being
// classified, and the views handed to open_envelope must stay valid throughout.
std::vector<corvane::SecretBytes> prekey_secret_copies(const State& state) {
  std::vector<corvane::SecretBytes> out;
  for (const auto& p : state.v4.prekeys) out.push_back(p.secret.clone());
  return out;
}

// Feeds a contact's parked envelopes again in the order they were parked, and writes back only
// those that still have to wait.
void refeed_contact(Intake& in, const std::string& contact_id) {
  const StoredConversation* conv = find_conversation_of_contact(in.batch.state, contact_id);
  if (!conv || conv->v3.parked == 0) return;
  const std::string conv_id = conv->id;
  auto loaded = in.batch.load_parked_envelopes(conv_id);
  if (!loaded) return;
  const std::vector<corvane::SecretBytes> secrets = prekey_secret_copies(in.batch.state);
  std::vector<corvane::ByteView> secret_views;
  for (const auto& s : secrets) secret_views.push_back(s.view());

  std::vector<ParkedEnvelope> kept;
  for (auto next = loaded->begin(); next != loaded->end(); ++next) {
    ParkedEnvelope& parked = *next;
    auto dropped = [&](std::string_view why) {
      inbound_log().info("parked envelope of contact {}: dropped ({})", contact_id, why);
    };
    if (too_old(parked, in.now_ms)) {
      dropped("parked too long");
      continue;
    }
    auto opened = in.services.open_envelope(parked.bytes, in.me, secret_views);
    if (!opened) {
      dropped("can no longer be read");
      continue;
    }
    if (opened->format != 3) {
      dropped("older envelope format (latest apps only)");
      continue;
    }
    // Checked on each pass, since classifying an earlier envelope may have removed the
    // conversation; the cleanup after the loop then takes over.
    const StoredConversation* now_conv = find_conversation(in.batch.state, conv_id);
    if (!now_conv) break;
    EnvelopeContext context;
    context.contact_id = contact_id;
    context.conversation_id = conv_id;
    context.now_ms = in.now_ms;
    // A parked entry is stored with only its time and raw bytes, so there is no epoch to pass on.
    context.session_epoch = 0;
    context.first_from_request = is_first_request_message(in.batch, contact_id, conv_id);
    context.conversation_confirmed = is_conversation_confirmed(*now_conv, in.now_ms);

    // Cleared so that a label found after classifying belongs to this envelope and not to the one
    // before.
    in.out.label.clear();
    in.out.reason.clear();
    const std::size_t opened_before = in.out.opened_count;
    const int result = classify_envelope(in, context, *opened);
    if (result == 1) {
      // Moved back with its original parking time, so repeated retries do not extend its age
      // limit.
      kept.push_back(std::move(parked));
      continue;
    }
    std::string label = in.out.label;
    std::string reason = in.out.reason;
    if (label.empty()) {
      if (in.out.opened_count > opened_before) {
        label = "opened";
        reason.clear();
      } else {
        label = "dropped";
        reason = "no reason recorded";
      }
    }
    inbound_log().info("parked envelope of contact {} fed again: {} ({}) — kind {}", contact_id, label,
                       reason.empty() ? std::string("-") : reason, opened->fields.kind);
  }
  if (!find_conversation(in.batch.state, conv_id)) {
    // Nothing is left to read them under, and a removed contact's removal
    // has queued their deletion: writing the rest back would keep its sealed
    // envelopes for ever.
    in.batch.queue_blob_delete(parked_blob_key(conv_id));
    return;
  }
  store_parked_envelopes(in.batch, conv_id, kept);
}

}  // namespace

// Feeding one contact may wake another, so this runs in rounds: if A's envelope wakes B, B is fed
// in the next round. The fixed number of rounds keeps contacts that wake each other from looping
// without end.
void retry_parked_envelopes(Intake& in) {
  // Feeding overwrites the shared label and reason, which still describe the envelope
  // handle_envelope is working on, so they are put back at the end.
  const std::string saved_label = in.out.label;
  const std::string saved_reason = in.out.reason;
  for (int round = 0; round < kRefeedRounds && !in.follow.wake.empty(); ++round) {
    std::vector<std::string> this_round;
    // The swap empties the shared list first, so contacts woken during this round are gathered for
    // the next one.
    this_round.swap(in.follow.wake);
    for (const auto& id : this_round) refeed_contact(in, id);
  }
  // Contacts still awake after the last round are not carried over; their envelopes stay parked
  // until something wakes them again.
  in.follow.wake.clear();
  in.out.label = saved_label;
  in.out.reason = saved_reason;
}

}  // namespace qen::engine::inbound
