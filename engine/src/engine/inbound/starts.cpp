/*
 * Applies incoming session starts and retirement notices to stored contacts and conversations, and
 * judges post-quantum bindings and session status. The two intake handlers edit the state inside
 * the Intake's batch and report through in.out; saving that batch is left to the caller. The
 * integer results are codes for the caller, not error numbers. Lookups that only read go through
 * find_contact and find_conversation, while edits go through the find_..._for_change functions.
 */
#include <fmt/format.h>

#include "corvane/log.hpp"
#include "qen/engine/common/contact_rules.hpp"
#include "qen/engine/engine/inbound/intake.hpp"
#include "qen/engine/common/helpers.hpp"
#include "qen/engine/engine/v3/session.hpp"
#include "qen/proto/pq.hpp"
#include "qen/proto/session_state.hpp"
#include "common/engine_logs.hpp"

namespace qen::engine::inbound {

namespace {

// The switch in handle_session_start compares accept_start's outcome with these numbers, so both
// sides must agree on them. A value outside the list lands in the default branch and is treated as
// an ignored frame.
enum Outcome : std::uint8_t { Taken = 0, MineOwed = 1, MineAgain = 2, WaitsForPqKey = 3, DowngradeRefused = 4 };

// Clones the secrets in stored order, so the caller owns them independently of the state.
std::vector<corvane::SecretBytes> prekey_secrets(const State& state) {
  std::vector<corvane::SecretBytes> out;
  for (const auto& p : state.v4.prekeys) out.push_back(p.secret.clone());
  return out;
}

}  // namespace

// Returns 1 only when the start is parked for a missing post-quantum key, and 0 for each other
// ending, whether taken, refused or without a stored contact or conversation. The disposition in
// in.out tells those apart, except that an unknown contact or conversation leaves none.
int handle_session_start(Intake& in, const EnvelopeContext& context, const OpenedEnvelope& envelope) {
  const StoredContact* found = find_contact(std::as_const(in.batch.state), context.contact_id);
  const StoredConversation* conv = find_conversation(in.batch.state, context.conversation_id);
  if (!found || !conv) return 0;
  const StoredContact contact = *found;
  const auto inputs = contact_protocol_inputs(contact, in.own.announced);
  const auto secrets = prekey_secrets(in.batch.state);
  // The views borrow from secrets, which therefore has to outlive both accept_start calls below.
  std::vector<corvane::ByteView> views;
  for (const auto& s : secrets) views.push_back(s.view());
  const corvane::Bytes block = join_key_block(contact.identity);
  const auto& body = envelope.fields.ciphertext;

  auto accepted = in.services.accept_start(in.me, block, conv->v3.state.view(), body, envelope.fields.tag, inputs,
                                           *conv, views, in.now_ms);
  if (!accepted) {
    inbound_log().warn("the stored session with a contact is unreadable ({}): dropped",
                       corvane::describe_proto_error(accepted.error()));
    // An error on the first call is put down to the stored session, so that session is emptied and
    // marked lost, and the same frame is tried once more without it. Both edits stay in the batch
    // even if the second try fails too.
    StoredConversation* changed = find_conversation_for_change(in.batch.state, context.conversation_id);
    changed->v3.state = corvane::SecretBytes();
    changed->v3.lost = true;
    accepted = in.services.accept_start(in.me, block, {}, body, envelope.fields.tag, inputs, *changed, views,
                                        in.now_ms);
    if (!accepted) {
      set_disposition(in.out, "refused",
                      fmt::format("session frame (v4): {}", corvane::describe_proto_error(accepted.error())));
      return 0;
    }
  }
  // An empty state means there is nothing new to store. Writing it regardless would wipe a working
  // session whenever a frame was not taken.
  if (!accepted->state.empty()) {
    find_conversation_for_change(in.batch.state, context.conversation_id)->v3.state = std::move(accepted->state);
  }
  // The size test comes first because the comparison reads four bytes. The label is used for texts
  // only, and a body that is shorter or begins otherwise is labelled QNS3.
  const bool qns4 = body.size() > 3 && std::equal(body.begin(), body.begin() + 4, "QNS4");
  const std::string_view magic = qns4 ? "QNS4" : "QNS3";

  switch (accepted->outcome) {
    case Taken: {
      set_disposition(in.out, "taken", fmt::format("{} frame, epoch {}, level {}", magic, accepted->epoch, accepted->level));
      in.unauthenticated.erase(context.contact_id);
      StoredContact& c = *find_contact_for_change(in.batch.state, context.contact_id);
      if (envelope.sealed) {
        // Capabilities are only ever added here: stored bits 01 and announced bits 10 give 11. A
        // frame that leaves a bit out does not take it away.
        if (envelope.fields.caps) c.caps |= *envelope.fields.caps;
        c.proto.sends_sealed = true;
      }
      c.supports_reset = true;
      StoredConversation& cv = *find_conversation_for_change(in.batch.state, context.conversation_id);
      // A taken frame shows that the session works, so the record of trouble starts again from
      // zero.
      cv.broken_since_ms = 0;
      cv.bad_since_good = 0;
      wake_contact(in.follow.wake, context.contact_id);
      inbound_log().info("a contact's session frame was taken (v4): epoch {}, level {}", accepted->epoch,
                         accepted->level);
      return 0;
    }
    case MineOwed:
      set_disposition(in.out, "refused", fmt::format("{} frame not taken: a start of mine is owed", magic));
      in.unauthenticated.erase(context.contact_id);
      return 0;
    case MineAgain:
      set_disposition(in.out, "refused",
                      fmt::format("{} frame not taken: my own open start goes again (a tie this side wins)", magic));
      in.unauthenticated.erase(context.contact_id);
      return 0;
    // Unlike the refusals above, this branch keeps the contact's entry in in.unauthenticated and
    // returns 1.
    case WaitsForPqKey: {
      set_disposition(in.out, "parked", "QNS4 start waits for the contact's post-quantum key");
      StoredContact& c = *find_contact_for_change(in.batch.state, context.contact_id);
      c.proto.v4.wanted = true;
      // Keeps the time of the first miss: starts arriving at 1000 and 5000 leave 1000, so the
      // length of the wait can still be measured.
      if (c.proto.v4.missing_since_ms == 0) c.proto.v4.missing_since_ms = in.now_ms;
      inbound_log().info("an QNS4 start waits for the contact's post-quantum key: parked");
      return 1;
    }
    case DowngradeRefused:
      set_disposition(in.out, "refused", "QNS3 start refused (v4 §5.4 step 5a)");
      in.unauthenticated.erase(context.contact_id);
      inbound_log().info(
          "an QNS3 start from a contact on protocol v4 was refused; my own QNS4 start is owed (v4 §5.4 step 5a)");
      return 0;
    default: {
      // The reason is written as Some(StartDowngrade) when a refusal is given and as None
      // otherwise.
      const std::string reason = accepted->refusal ? "Some(" + *accepted->refusal + ")" : std::string("None");
      set_disposition(in.out, "refused", fmt::format("{} frame ignored: {}", magic, reason));
      if (accepted->refusal && *accepted->refusal == "StartDowngrade") {
        inbound_log().warn("an QNS3 start from a contact on protocol v4 was refused (v4 §5.4)");
      }
      return 0;
    }
  }
}

// The first statement wins: once a contact is marked retired, later ones change nothing. Otherwise
// the contact is marked, unsent messages to it are ended, and the conversation's unconfirmed and
// parked entries are cleared. If the messages can't be loaded, only the step that ends them is
// skipped.
void handle_retire_statement(Intake& in, const std::string& contact_id, const RetireNotice& statement) {
  const StoredContact* found = find_contact(std::as_const(in.batch.state), contact_id);
  if (!found || found->proto.retired) return;
  StoredContact& contact = *find_contact_for_change(in.batch.state, contact_id);
  contact.proto.retired = RetiredNote{statement.at_ms, in.now_ms, statement.successor_block,
                                      statement.successor_statement};
  const std::string name = contact.name;
  if (const StoredConversation* conv = find_conversation_of_contact(in.batch.state, contact_id)) {
    const std::string conv_id = conv->id;
    auto rows = in.batch.load_conversation_messages(conv_id);
    if (rows) {
      for (auto& m : *rows) {
        // Only outgoing messages still in Sending with wire data are touched; received, finished
        // or unsent-form rows stay as they are.
        if (!m.outgoing || m.status != MessageStatus::Sending || !m.wire) continue;
        // Control messages are deleted without an event, while the others are kept and shown as
        // failed.
        if (m.copy_of.starts_with("ctl:")) {
          in.batch.queue_message_delete(m.message_id);
          continue;
        }
        m.status = MessageStatus::Failed;
        m.wire.reset();
        // Both ids are copied before the message is moved into the batch, as they are needed
        // afterwards.
        const std::string copy_of = m.copy_of;
        const std::string id = m.message_id;
        in.batch.queue_message(std::move(m));
        if (!copy_of.empty()) {
          // A copy belongs to another post, so the event carries that post with its recomputed
          // status. The failed copy has to be queued first for the batch to hold its new status. A
          // message without copy_of reports Failed under its own id instead.
          if (auto post = refresh_copy_status(in.batch, copy_of)) {
            IntakeEvent e;
            e.kind = EventKind::MessageChanged;
            e.message_id = post->message_id;
            e.conversation_id = post->conversation_id;
            e.message = std::move(*post);
            in.out.events.push_back(std::move(e));
          }
        } else {
          IntakeEvent e;
          e.kind = EventKind::MessageStatus;
          e.status = MessageStatus::Failed;
          e.message_id = id;
          e.conversation_id = conv_id;
          in.out.events.push_back(std::move(e));
        }
      }
    }
    if (StoredConversation* cv = find_conversation_for_change(in.batch.state, conv_id)) cv->v3.unconfirmed.clear();
    clear_parked(in.batch, conv_id);
  }
  const std::string successor = statement.successor_block.empty()
                                    ? std::string()
                                    : std::string(" They named a new identity; you can add it from their contact details.");
  in.out.events.push_back(
      IntakeEvent::notice(fmt::format("{} retired this identity. Nothing more is sent to it.{}", name, successor)));
  in.out.events.push_back(IntakeEvent::contact(contact_id));
}

// Returns 0 when nothing needs reporting, 1 when a binding was adopted, 2 when a code confirmed
// the one already held, and 3 when a conflict appears for the first time.
int record_pq_binding(State& state, const OwnStanding& own, const std::string& contact_id,
                      corvane::ByteView binding, std::uint8_t source) {
  if (binding.empty() || !own.v4) return 0;
  const StoredContact* found = find_contact(std::as_const(state), contact_id);
  if (!found) return 0;
  const corvane::Bytes block = join_key_block(found->identity);
  const auto verdict = qen::proto::verify_pq_binding(block, found->proto.v4.dsa_hash, binding, source);
  using qen::proto::PqBindingStatus;
  switch (verdict.verdict) {
    case PqBindingStatus::None:
      return 0;
    case PqBindingStatus::Match: {
      // A match from the server adds no assurance, so it neither raises the source nor clears a
      // conflict. A match from a code does both, once: a repeat finds the source already at "code"
      // and returns 0.
      if (source == qen::proto::kBindingFromServer || found->proto.v4.pq_source == "code") return 0;
      StoredContact& c = *find_contact_for_change(state, contact_id);
      c.proto.v4.pq_source = "code";
      c.proto.v4.pq_conflict = false;
      return 2;
    }
    case PqBindingStatus::Conflict: {
      // The old flag is read before it is set, so a repeated conflict returns 0 instead of 3. The
      // stored hash is left alone.
      const bool before = found->proto.v4.pq_conflict;
      find_contact_for_change(state, contact_id)->proto.v4.pq_conflict = true;
      return before ? 0 : 3;
    }
    case PqBindingStatus::Adopt: {
      StoredContact& c = *find_contact_for_change(state, contact_id);
      c.proto.v4.dsa_hash = verdict.dsa_hash;
      // The full key held so far belonged to the previous hash and must not stand beside the new
      // one.
      c.proto.v4.dsa_pk.clear();
      c.proto.v4.pq_source = source == qen::proto::kBindingFromServer ? "server" : "code";
      return 1;
    }
  }
  return 0;
}

// An unknown contact reads as "older" with nothing to send again. A contact without a conversation
// still gets a label, but send_again stays false.
ProtocolStatus contact_protocol_status(const State& state, const OwnStanding& own, const std::string& contact_id,
                                       std::uint64_t now_ms) {
  const StoredContact* contact = find_contact(state, contact_id);
  if (!contact) return {"older", false};
  const StoredConversation* conv = find_conversation_of_contact(state, contact_id);
  ProtocolStatus out;
  out.label = conversation_protection(own.announced, contact->caps, conv, now_ms);
  out.send_again = conv && session_confirmed(own.announced, contact->proto.retired.has_value(), contact->caps, *conv, now_ms);
  return out;
}

// True only while something is still unconfirmed and the stored session reads as held, with both
// sides capable of it and the contact not retired. With an empty unconfirmed list the result is
// false, however healthy the session. A state that can't be summarized also gives false.
bool session_confirmed(std::uint32_t own_caps, bool contact_retired, std::uint32_t contact_caps,
                       const StoredConversation& conversation, std::uint64_t now_ms) {
  if (!has_caps(own_caps, caps::kSessionV3) || contact_retired || !has_caps(contact_caps, caps::kSessionV3) ||
      conversation.v3.unconfirmed.empty() || conversation.v3.state.empty()) {
    return false;
  }
  auto summary = qen::proto::summarize_session_state(conversation.v3.state.view(), now_ms);
  return summary && summary->held;
}

}  // namespace qen::engine::inbound
