/*
 * Works through a fetched batch of envelopes and records, for each, what became of it: opened,
 * parked, dropped, refused or kept. v3_intake runs handle_envelope on them in order; that finds or
 * creates the sender's contact, notes any signed statement, classifies the envelope and retries
 * parked ones. All steps share one Intake, whose outcome holds the current label and reason, the
 * acknowledgements and the events. After the loop, contacts that nothing authenticated are
 * removed, and only then does finish_intake queue receipts and advance sessions.
 * settle_contact_after_bundle runs the same parked retry and finishing steps for a single contact,
 * in a batch it saves itself.
 */
#include "qen/engine/engine/inbound/intake.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "corvane/crypto.hpp"
#include "corvane/log.hpp"
#include "qen/engine/common/contact_rules.hpp"
#include "qen/engine/engine/contacts/statements.hpp"
#include "qen/engine/engine/outbound/send.hpp"
#include "qen/engine/engine/v3/session.hpp"
#include "qen/engine/message_view.hpp"
#include "qen/engine/teams/member_keys.hpp"
#include "qen/proto/identity.hpp"
#include "common/engine_logs.hpp"

namespace qen::engine::inbound {

namespace {

// Tested against our own announced caps. While it is not announced, statements carried in
// envelopes are neither classified for new contacts nor adopted for known ones.
constexpr std::uint32_t kCapSignedStatements = 0x2;

std::string_view offered_keys_name(qen::proto::OfferedKeys v) {
  using qen::proto::OfferedKeys;
  switch (v) {
    case OfferedKeys::NewSigned: return "NewSigned";
    case OfferedKeys::NewUnsigned: return "NewUnsigned";
    case OfferedKeys::Known: return "Known";
    case OfferedKeys::Unusable: return "Unusable";
    case OfferedKeys::BadStatement: return "BadStatement";
    case OfferedKeys::OurSigningKey: return "OurSigningKey";
    case OfferedKeys::Refused: return "Refused";
    case OfferedKeys::Changed: return "Changed";
    case OfferedKeys::ChangedNowSigned: return "ChangedNowSigned";
  }
  // Reached only by a value outside the listed enumerators. With no default case above, a compiler
  // can warn when a new enumerator is left out.
  return "Unknown";
}

// Sums over all conversations, so close_intake_line can tell that something was parked without
// knowing where: a total of 2 before the envelope and 3 after it means one more is waiting.
std::uint32_t parked_total(const State& state) {
  std::uint32_t n = 0;
  for (const auto& c : state.conversations) n += c.v3.parked;
  return n;
}

// The line being filled for the envelope in hand, with what it started from.
struct PendingLine {
  IntakeLine line;
  // The counts here are taken just before the envelope is handled; close_intake_line compares them
  // with the current ones to infer what happened when no label was set.
  std::size_t acks_before = 0;
  std::size_t opened_before = 0;
  std::uint32_t parked_before = 0;
  // False until the first envelope is taken up, so the close at the top of the first loop pass
  // does nothing.
  bool open = false;
};

// Finishes the line of the envelope just handled and adds it to the outcome. It reads the current
// label and reason, so it must run before they are reset for the next envelope.
void close_intake_line(Intake& in, PendingLine& pending, const std::string& sender_tag) {
  if (!pending.open) return;
  IntakeLine line = std::move(pending.line);
  // An explicit label wins. Otherwise the result is inferred, and the order matters: parked and
  // opened envelopes are acknowledged too, so testing for the acknowledgement first would report
  // them as dropped.
  if (in.out.label.empty()) {
    const auto& acks = in.out.ack_ids;
    // Searches only the ids added since this envelope began. With 4 ids before it and 5 now, only
    // the fifth is looked at.
    const bool acked = std::find(acks.begin() + static_cast<std::ptrdiff_t>(pending.acks_before), acks.end(),
                                 line.envelope_id) != acks.end();
    if (parked_total(in.batch.state) > pending.parked_before) {
      set_disposition(in.out, "parked", "waits for what comes before it");
    } else if (in.out.opened_count > pending.opened_before) {
      set_disposition(in.out, "opened", "");
    } else if (acked) {
      set_disposition(in.out, "dropped", "no reason recorded");
    } else {
      set_disposition(in.out, "kept", "left in the mailbox for another try");
    }
  }
  line.label = in.out.label;
  line.reason = in.out.reason;
  // Looked up now, not when the line was started, because handling the envelope may have created
  // the contact. A sender without a contact shows as "-".
  const StoredContact* holder = find_contact_by_sender_tag(in.batch.state, sender_tag);
  line.contact = holder ? holder->id : "-";
  in.out.lines.push_back(std::move(line));
  pending.open = false;
}

void acknowledge(Intake& in, const std::string& id) { in.out.ack_ids.push_back(id); }

// Keys an envelope of an unknown sender carries may make it a contact: a
// provisional one, which stays only when something in this batch authenticates it.
std::optional<std::string> take_carried_keys(Intake& in, const OpenedEnvelope& envelope) {
  const auto& f = envelope.fields;
  if (!f.sender_identity) return std::nullopt;
  // The sealed forms carry a block of exactly this size or none; anything
  // longer came in a clear envelope and is not a key block.
  if (f.sender_identity->size() > corvane::kKeyBlockBytes) return std::nullopt;
  // Each check from here on must pass before a contact is created; a failure returns nullopt,
  // which handle_envelope treats as an unknown sender.
  const corvane::ByteView block(*f.sender_identity);
  auto parsed = parse_key_block(block);
  if (!parsed) return std::nullopt;
  const PublicIdentity offered = public_identity_of(*parsed);
  // Ties the carried keys to the claimed sender: the tag must be the one derived from the signing
  // key, or an envelope could bring keys for somebody else's tag.
  if (display_id_of(offered.signing_public) != f.sender_tag) return std::nullopt;
  // Our own signing key must not become a contact.
  if (corvane::bytes_equal_ct(offered.signing_public, in.me.signing_public.view())) return std::nullopt;
  // A signing key we already hold leads to the existing contact, so no duplicate is made and
  // nothing is marked as new.
  if (const StoredContact* known = find_contact_by_signing_key(in.batch.state, offered.signing_public)) {
    return known->id;
  }
  const corvane::ByteView statement = f.id_sig ? corvane::ByteView(*f.id_sig) : corvane::ByteView();
  if (has_caps(in.own.announced, kCapSignedStatements)) {
    // Classification becomes strict when some contact already uses the offered exchange key, since
    // the same exchange key would then appear under a second signing key.
    const bool exchange_used = std::any_of(
        in.batch.state.contacts.begin(), in.batch.state.contacts.end(),
        [&](const StoredContact& c) { return corvane::bytes_equal_ct(c.identity.exchange_public, offered.exchange_public); });
    const auto verdict = qen::proto::classify_offered_keys(block, statement, qen::proto::key_block_of(in.me), {},
                                                           false, /*strict=*/exchange_used);
    // Only the two "new" verdicts may go on to create a contact; the others are logged by name and
    // refused.
    if (verdict.verdict != qen::proto::OfferedKeys::NewSigned &&
        verdict.verdict != qen::proto::OfferedKeys::NewUnsigned) {
      inbound_log().warn("keys in an envelope were refused: {}", offered_keys_name(verdict.verdict));
      return std::nullopt;
    }
  }
  auto added = check_new_contact_keys(in.batch.state, in.me, in.services, offered, std::string(),
                                      /*auto_created=*/true, /*from_team=*/false, in.now_ms);
  if (!added) {
    inbound_log().warn("keys in an envelope were not taken as a contact: {}", added.error().text());
    return std::nullopt;
  }
  in.new_contacts.push_back(*added);
  // A sealed envelope with a statement counts as authenticated from the start, given our announced
  // caps. Any other new contact goes into the unauthenticated set, and v3_intake removes whatever
  // is still there after the last envelope.
  const bool vouched = envelope.sealed && f.id_sig && has_caps(in.own.announced, kCapSignedStatements | caps::kSessionV3);
  if (!vouched) in.unauthenticated.insert(*added);
  return *added;
}

// Checks the session start's signature, held in the tag field, against the contact's signing key.
// The label differs between the two body forms, so a signature made for one does not verify for
// the other.
bool start_signature_verifies(const StoredContact& contact, const EnvelopeFields& f) {
  const auto& body = f.ciphertext;
  // The size test comes first because std::equal reads four bytes from the start of the body.
  const bool qns4 = body.size() > 3 && std::equal(body.begin(), body.begin() + 4, "QNS4");
  static constexpr std::size_t kQns4Wire = 5'751;
  static constexpr std::size_t kSignedBody = 2'442;
  // The exact length is required before taking the prefix. For a QNS4 body of 5751 bytes the
  // signature covers the first 2442 and leaves out the other 3309; any other body is covered
  // whole.
  if (qns4 && body.size() != kQns4Wire) return false;
  const corvane::ByteView signed_bytes = qns4 ? corvane::ByteView(body).first(kSignedBody) : corvane::ByteView(body);
  return corvane::ed25519_verify_labeled(contact.identity.signing_public, qns4 ? "qen-session-v4|" : "qen-session-v3|",
                                         signed_bytes, f.tag);
}

// Puts the contact on the outcome's probe list, at most once, and stamps the time so that further
// envelopes within the spacing do not trigger it again.
void bundle_probe_trigger(Intake& in, const std::string& contact_id, const OpenedEnvelope& envelope) {
  const StoredContact* c = find_contact(std::as_const(in.batch.state), contact_id);
  // Requires an accepted, unblocked contact, active v4 keys on our side, and no retirement or
  // signed conflict. A contact whose caps already pass the 0x180 test needs no probe.
  if (!in.own.v4 || in.own.retired || !c || !c->accepted || c->blocked || c->proto.retired ||
      c->proto.signed_conflict || has_caps(c->caps, 0x180)) {
    return;
  }
  // Zero means no trigger so far, so the spacing test is skipped.
  const std::uint64_t trigger = c->proto.v4.trigger_ms;
  if (trigger != 0 && in.now_ms < trigger + kProbeTriggerSpacingMs) return;
  // The signature is checked after the cheaper tests and before the stamp; a session start that
  // does not verify therefore cannot use up the spacing and hold back a real one.
  if (envelope.fields.kind == "qen_session" && !start_signature_verifies(*c, envelope.fields)) return;
  find_contact_for_change(in.batch.state, contact_id)->proto.v4.trigger_ms = in.now_ms;
  auto& probes = in.out.probe_contacts;
  if (std::find(probes.begin(), probes.end(), contact_id) == probes.end()) probes.push_back(contact_id);
}

// Handles the signed statement an envelope may carry. The contact must already exist in the state,
// as the lookups here are used without a null check.
void note_statement(Intake& in, const std::string& contact_id, const OpenedEnvelope& envelope) {
  const auto& f = envelope.fields;
  if (!f.id_sig) return;
  // Statements in older formats are handled at most once per spacing for each contact. The test
  // that now is not before the last time keeps the unsigned subtraction from wrapping when the
  // clock has gone back; such a statement is handled and the time rewritten.
  if (envelope.format != 3) {
    const StoredContact* c = find_contact(std::as_const(in.batch.state), contact_id);
    const std::uint64_t seen = c->proto.v4.older_statement_ms;
    if (seen != 0 && in.now_ms >= seen && in.now_ms - seen < kOlderStatementSpacingMs) return;
    find_contact_for_change(in.batch.state, contact_id)->proto.v4.older_statement_ms = in.now_ms;
  }
  if (!has_caps(in.own.announced, kCapSignedStatements)) return;
  // Must come before the adoption, so that finish_intake can compare against the status as it was
  // and report a change.
  snapshot_contact_status(in, contact_id);
  const AdoptResult adopted =
      adopt_signed_statement(in.batch, in.own, in.me, contact_id, f.sender_identity, *f.id_sig);
  // Result 2 leaves the stored keys as they are and tells the user; result 1 matters here only
  // when the new caps include group calls and marking them changed something.
  if (adopted.result == 2) {
    const std::string name = find_contact(std::as_const(in.batch.state), contact_id)->name;
    in.out.events.push_back(IntakeEvent::notice(fmt::format(
        "A message carried signed keys for {0}'s Qen ID that differ from the keys this PC has for them, which were "
        "never signed. The keys were not changed. Until this is settled, what you write to {0} waits on this PC and "
        "is not sent. Ask {0}, on a channel you trust, for their contact code and add it again (Add contact) to use "
        "the signed keys.",
        name)));
    in.out.events.push_back(IntakeEvent::contact(contact_id));
  } else if (adopted.result == 1 && (adopted.new_caps & caps::kGroupCalls)) {
    if (mark_group_calls(in.batch.state, contact_id)) in.out.events.push_back(IntakeEvent::contact(contact_id));
  }
}

// Takes one envelope from sender lookup to acknowledgement. The early returns set a label first,
// so close_intake_line has nothing to infer for them.
void handle_envelope(Intake& in, const std::string& id, const OpenedEnvelope& envelope, RefusalCounts& refusals,
                     std::set<std::string>& told_older) {
  const auto& f = envelope.fields;
  const StoredContact* found = find_contact_by_sender_tag(in.batch.state, f.sender_tag);
  std::string contact_id;
  if (found) {
    contact_id = found->id;
  } else if (auto taken = take_carried_keys(in, envelope)) {
    contact_id = *taken;
  } else {
    inbound_log().warn("envelope {} is from an unknown sender", id);
    set_disposition(in.out, "refused", "unknown sender");
    // Refused envelopes stay in the mailbox and are fetched again until note_refusal says they
    // were refused often enough over a long enough time.
    if (note_refusal(refusals, id, in.now_ms)) acknowledge(in, id);
    return;
  }
  // Comes before the statement is noted, so a blocked contact cannot change keys or caps.
  if (find_contact(std::as_const(in.batch.state), contact_id)->blocked) {
    set_disposition(in.out, "dropped", "blocked contact");
    acknowledge(in, id);
    return;
  }
  // Done before the format check: an older envelope is not opened, but the statement it carries is
  // still used.
  note_statement(in, contact_id, envelope);
  const StoredConversation* conv = find_conversation_of_contact(in.batch.state, contact_id);
  if (!conv) {
    set_disposition(in.out, "refused", "the contact has no conversation");
    if (note_refusal(refusals, id, in.now_ms)) acknowledge(in, id);
    return;
  }
  if (envelope.format != 3) {
    // insert reports true only the first time, so three older envelopes from one contact give one
    // log entry and one event, though all three are acknowledged.
    if (told_older.insert(contact_id).second) {
      inbound_log().info("an envelope in format {} from a contact was not opened: this app talks protocol v4 only",
                         envelope.format);
      in.out.events.push_back(IntakeEvent::contact(contact_id));
    }
    set_disposition(in.out, "refused", "older envelope format (latest apps only)");
    acknowledge(in, id);
    return;
  }
  bundle_probe_trigger(in, contact_id, envelope);
  // Looked up again because the probe trigger may have changed a contact in between, so the
  // earlier pointer is not relied on.
  conv = find_conversation_of_contact(in.batch.state, contact_id);
  EnvelopeContext context;
  context.contact_id = contact_id;
  context.conversation_id = conv->id;
  context.now_ms = in.now_ms;
  context.session_epoch = f.session_epoch.value_or(0);
  // True for a contact created in this batch, or for an unaccepted one whose conversation holds no
  // messages yet.
  context.first_from_request =
      std::find(in.new_contacts.begin(), in.new_contacts.end(), contact_id) != in.new_contacts.end() ||
      is_first_request_message(in.batch, contact_id, conv->id);
  context.conversation_confirmed = is_conversation_confirmed(*conv, in.now_ms);
  // Copied because classifying works on the same state and may leave conv dangling, while parking
  // still needs the id.
  const std::string conv_id = conv->id;

  // 1 means the envelope must wait for another, and 2 that it was not handled; the fallback
  // reasons below are used only when the classifier gave none.
  const int result = classify_envelope(in, context, envelope);
  if (result == 1) {
    park_envelope(in, conv_id, envelope.raw);
    if (in.out.reason.empty()) set_disposition(in.out, "parked", "waits for what comes before it");
    // Set apart from the fallback above, so a reason given by the classifier is kept but the label
    // still reads "parked".
    in.out.label = "parked";
  } else if (result == 2 && in.out.reason.empty()) {
    set_disposition(in.out, "dropped", fmt::format("sealed envelope that protocol v3 did not handle (kind {})", f.kind));
  }
  // Parked envelopes are acknowledged too, since later retries read the local copy and not the
  // mailbox.
  acknowledge(in, id);
  // This envelope may have woken contacts whose parked envelopes can now be read, perhaps its own
  // sender.
  retry_parked_envelopes(in);
}

}  // namespace

std::string describe_intake_line(const IntakeLine& line) {
  return fmt::format("envelope {}: {} ({}) — contact {}, kind {}, format {}", line.envelope_id, line.label,
                     line.reason, line.contact, line.kind, line.format);
}

// Replaces both together, so a reason never stays behind from an earlier label.
void set_disposition(IntakeOutcome& out, std::string label, std::string reason) {
  out.label = std::move(label);
  out.reason = std::move(reason);
}

// The first snapshot of a contact wins, so later changes in the batch are still measured from the
// status before them. The list also decides which contacts finish_intake advances.
void snapshot_contact_status(Intake& in, const std::string& contact_id) {
  auto& snaps = in.follow.snapshots;
  if (std::any_of(snaps.begin(), snaps.end(), [&](const StatusSnapshot& s) { return s.contact_id == contact_id; })) {
    return;
  }
  const ProtocolStatus status = contact_protocol_status(in.batch.state, in.own, contact_id, in.now_ms);
  // The third value is send_again; finish_intake reads it back through the snapshot's field named
  // confirmed.
  snaps.push_back({contact_id, status.label, status.send_again});
}

IntakeOutcome v3_intake(StoreBatch& batch, const corvane::Identity& me, const OwnStanding& own,
                        SessionServices& services, const FetchedBatch& envelopes, RefusalCounts& refusals,
                        std::uint64_t now_ms) {
  Intake in{batch, me, own, services, now_ms, {}, {}, {}, {}};
  std::set<std::string> told_older;
  PendingLine pending;
  std::string sender_tag;
  for (const auto& [id, envelope] : envelopes) {
    // Closes the previous envelope's line, and must do so before the label, the pending counts and
    // sender_tag are overwritten below. The last envelope has no next pass, hence the extra call
    // after the loop.
    close_intake_line(in, pending, sender_tag);
    set_disposition(in.out, "", "");
    pending.line = IntakeLine{id, "-", envelope.fields.kind, "", "", envelope.format};
    pending.acks_before = in.out.ack_ids.size();
    pending.opened_before = in.out.opened_count;
    pending.parked_before = parked_total(batch.state);
    pending.open = true;
    sender_tag = envelope.fields.sender_tag;
    handle_envelope(in, id, envelope, refusals, told_older);
  }
  close_intake_line(in, pending, sender_tag);

  // Waits until the whole batch is through, because a later envelope may authenticate a contact an
  // earlier one created. It precedes finish_intake, which skips removed contacts and so queues
  // nothing for them.
  for (const auto& id : in.unauthenticated) {
    if (!find_contact(std::as_const(batch.state), id)) continue;
    remove_contact_entirely(batch, id);
    inbound_log().info("removed a contact that was created from an envelope nothing authenticated");
  }
  finish_intake(in);
  // Old requests are tidied only when this batch added a contact that stays.
  const bool survivor = std::any_of(in.new_contacts.begin(), in.new_contacts.end(),
                                    [&](const std::string& id) { return !in.unauthenticated.contains(id); });
  if (survivor) clean_up_message_requests(in);

  // Events for surviving new contacts go first, so a reader of the list hears of a contact before
  // any notice about it.
  std::vector<IntakeEvent> events;
  for (const auto& id : in.new_contacts) {
    if (in.unauthenticated.contains(id) || !find_contact(std::as_const(batch.state), id)) continue;
    events.push_back(IntakeEvent::contact(id));
  }
  for (auto& e : in.out.events) events.push_back(std::move(e));
  in.out.events = std::move(events);
  // Needs the full list of acknowledgements, so it comes last, before the outcome is moved out.
  prune_refusal_counts(refusals, envelopes, in.out.ack_ids);
  return std::move(in.out);
}

// Queues owed receipts, then advances the session of each contact with a snapshot and emits an
// event where the label or send_again differs from it.
void finish_intake(Intake& in) {
  for (const auto& owed : in.out.receipts_owed) {
    if (!find_contact(std::as_const(in.batch.state), owed.contact_id)) continue;
    queue_receipt(in.batch, in.me, in.own, owed.contact_id, owed.message_id, owed.epoch, in.now_ms);
    in.out.outbound_queued = true;
  }
  // Emptied so that a second call on the same Intake would not queue the receipts twice.
  in.out.receipts_owed.clear();
  for (const auto& snap : in.follow.snapshots) {
    if (!find_contact(std::as_const(in.batch.state), snap.contact_id)) continue;
    if (advance_session(in.batch, in.me, in.own, in.services, snap.contact_id, false, false, in.now_ms)) {
      in.out.outbound_queued = true;
    }
    const ProtocolStatus now = contact_protocol_status(in.batch.state, in.own, snap.contact_id, in.now_ms);
    if (now.label != snap.label || now.send_again != snap.confirmed) {
      in.out.events.push_back(IntakeEvent::contact(snap.contact_id));
    }
  }
}

// Deletes a contact with its conversations, messages and parked envelopes. Messages and parked
// blobs are found by conversation id, so they are queued for deletion before the conversations are
// erased.
void remove_contact_entirely(StoreBatch& batch, const std::string& contact_id) {
  std::vector<std::string> conv_ids;
  for (const auto& c : std::as_const(batch.state.conversations)) {
    if (c.contact_id == contact_id) conv_ids.push_back(c.id);
  }
  for (const auto& conv : conv_ids) {
    if (auto rows = batch.load_conversation_messages(conv)) {
      for (const auto& m : *rows) batch.queue_message_delete(m.message_id);
    }
    clear_parked(batch, conv);
  }
  auto& convs = batch.state.conversations;
  for (auto it = convs.cbegin(); it != convs.cend();) {
    // erase returns the element after the removed one, so the loop must not step forward as well
    // or it would skip one.
    it = it->contact_id == contact_id ? convs.erase(it) : std::next(it);
  }
  auto& contacts = batch.state.contacts;
  for (auto it = contacts.cbegin(); it != contacts.cend();) {
    it = it->id == contact_id ? contacts.erase(it) : std::next(it);
  }
}

// A request counts as unheard only while nobody has acted on it; a contact who invited us to a
// team is spared even when all the other conditions hold.
bool is_unheard_request(const std::set<std::string>& inviters, const StoredContact& c) {
  return c.auto_created && !c.accepted && !c.blocked && !c.from_team && c.added_by_user != true && !c.verified &&
         !inviters.contains(c.id);
}

bool is_first_request_message(StoreBatch& batch, const std::string& contact_id, const std::string& conversation_id) {
  const StoredContact* c = find_contact(std::as_const(batch.state), contact_id);
  if (!c || c->accepted || c->blocked) return false;
  auto has = batch.conversation_has_messages(conversation_id);
  // A failed read gives false, so an envelope is not called the first without proof that the
  // conversation is empty.
  return has && !*has;
}

void clean_up_message_requests(Intake& in) {
  std::set<std::string> inviters;
  for (const auto& t : in.batch.state.teams) {
    if (!t.invited_by.empty()) inviters.insert(t.invited_by);
  }
  // Holds copies, because removing a contact erases from the list these values come from.
  struct Candidate {
    std::uint64_t added_at_ms;
    std::string id;
  };
  std::vector<Candidate> candidates;
  for (const auto& c : in.batch.state.contacts) {
    if (!is_unheard_request(inviters, c)) continue;
    bool any = false;
    for (const auto& conv : in.batch.state.conversations) {
      if (conv.contact_id != c.id) continue;
      auto has = in.batch.conversation_has_messages(conv.id);
      // A failed read counts as holding messages: removal must never follow from a failure.
      if (!has || *has) any = true;
    }
    // A contact without any conversation also ends up here, as nothing set the flag.
    if (!any) candidates.push_back({c.added_at_ms, c.id});
  }
  // Oldest first, with the id settling ties so that the choice is the same on each run.
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    return std::tie(a.added_at_ms, a.id) < std::tie(b.added_at_ms, b.id);
  });
  std::size_t removed = 0;
  // Index of the first request kept by count. If the limit were 3 and there were 5 candidates,
  // this would be 2, so the two oldest go; with 3 or fewer it is 0.
  const std::size_t keep_from = candidates.size() > kUnheardRequestsKept ? candidates.size() - kUnheardRequestsKept : 0;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const auto& c = candidates[i];
    // Requests within the count limit still go once they are too old. An added time in the future
    // counts as not old, which also keeps the subtraction from wrapping.
    const bool old = in.now_ms > c.added_at_ms && in.now_ms - c.added_at_ms > kUnheardRequestMaxAgeMs;
    if (i >= keep_from && !old) continue;
    remove_contact_entirely(in.batch, c.id);
    ++removed;
  }
  if (removed > 0) inbound_log().info("removed {} message request(s) that never showed a message", removed);
}

// Retries what a contact has parked and reseals its pending messages. On success the changes are
// saved and the outcome returned; if saving fails, the caller gets only the error.
std::expected<IntakeOutcome, StoreError> settle_contact_after_bundle(Store& store, const corvane::Identity& me,
                                                                     const OwnStanding& own,
                                                                     SessionServices& services,
                                                                     const std::string& contact_id,
                                                                     std::uint64_t now_ms) {
  StoreBatch batch = store.batch();
  Intake in{batch, me, own, services, now_ms, {}, {}, {}, {}};
  wake_contact(in.follow.wake, contact_id);
  // Taken before the retry so that changes show up, and needed even with nothing parked:
  // finish_intake advances only contacts that have a snapshot.
  snapshot_contact_status(in, contact_id);
  retry_parked_envelopes(in);
  finish_intake(in);
  // Follows finish_intake, so resealing sees the session as the retry and the advance left it.
  if (reseal_pending_messages(batch, me, own, contact_id, now_ms)) in.out.outbound_queued = true;
  in.out.events.push_back(IntakeEvent::contact(contact_id));
  if (auto saved = save_state(store, std::move(batch)); !saved) return std::unexpected(saved.error());
  return std::move(in.out);
}

}  // namespace qen::engine::inbound
