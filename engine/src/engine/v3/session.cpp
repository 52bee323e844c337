/*
 * Moves the encrypted session with a contact forward and seals messages again when the session
 * they depend on changes. advance_session is the centre: it checks that both sides can use the
 * protocol, has the session services prepare a step, stores the new state, queues the frame as a
 * message row, and then calls the two reseal functions. All changes go through the StoreBatch and
 * its state. The small predicates answer whether a session is live, confirmed or able to send, and
 * derive_session_keys_v3 computes a separate set of keys from two key pairs.
 */
#include "qen/engine/engine/v3/session.hpp"

#include <algorithm>

#include "corvane/crypto.hpp"
#include "corvane/log.hpp"
#include "qen/engine/common/contact_rules.hpp"
#include "qen/engine/engine/outbound/send.hpp"
#include "qen/proto/session_state.hpp"
#include "common/engine_logs.hpp"

namespace qen::engine {

namespace {

bool is_retired(const StoredContact& c) { return c.proto.retired.has_value(); }

// Each capability has to be present on both sides; one side announcing it is not enough.
bool own_full_v4(const OwnStanding& own, const StoredContact& c) {
  return has_caps(own.announced, caps::kBundleFetch) && has_caps(c.caps, caps::kBundleFetch) &&
         has_caps(own.announced, caps::kV4Full) && has_caps(c.caps, caps::kV4Full);
}

// Held messages make a step due as if the caller had asked for one.
bool held_forces(const OwnStanding& own, const StoredContact& c) {
  return c.proto.v4.held && has_caps(own.announced, caps::kSessionV3) && has_caps(c.caps, caps::kSessionV3) &&
         has_caps(own.announced, caps::kBundleFetch) && has_caps(c.caps, caps::kBundleFetch) && own.v4;
}

// Gives 0 when nothing is unconfirmed. The flag is needed because 0 could also be a stored time,
// so callers must look at the list itself to tell the two apart, as advance_session does.
std::uint64_t oldest_unconfirmed(const ConvV3& v3) {
  std::uint64_t oldest = 0;
  bool any = false;
  for (const auto& u : v3.unconfirmed) {
    if (!any || u.taken_ms < oldest) oldest = u.taken_ms;
    any = true;
  }
  return oldest;
}

StoredMessage session_row(const StoredConversation& conv, const OwnStanding& own, const StoredContact& contact,
                          const StepFrame& frame, std::uint64_t now_ms) {
  StoredMessage m;
  m.message_id = new_uuid();
  m.conversation_id = conv.id;
  m.outgoing = true;
  m.timestamp_ms = now_ms;
  m.status = MessageStatus::Sending;
  // Marks the row as belonging to the session queue. Together with the wire kind below it sets the
  // row apart from chat messages, which is what the resealing goes by.
  m.copy_of = std::string(kSessionQueue);
  WireCopy w;
  w.tag = frame.signature;
  w.ciphertext = frame.start;
  w.epoch = frame.epoch;
  w.kind = "qen_session";
  // advance_session raises out_seq just before it builds the row, so a counter at 4 yields a frame
  // numbered 5.
  w.q = conv.v3.out_seq;
  w.ts_ms = now_ms;
  w.caps = own.announced | caps::kGroupCalls;
  w.sealed = has_caps(own.announced, caps::kOlderAppCheck) && has_caps(contact.caps, caps::kOlderAppCheck);
  w.attach = frame.attach;
  m.wire = std::move(w);
  return m;
}

// True only when no trace of use exists: no session opened or sent, no counters, epoch 0 and no
// stored state. advance_session uses it to avoid starting sessions nobody asked for.
bool never_used(const StoredConversation& conv) {
  return !conv.v3.ever_opened && !conv.v3.sent_any && conv.send_counter == 0 && conv.recv_counter == 0 &&
         conv.epoch == 0 && conv.v3.state.empty();
}

}  // namespace

// Looks at capabilities and the own v4 standing only. advance_session also refuses retired
// identities and contacts with a signed conflict.
bool session_conditions(const OwnStanding& own, const StoredContact& contact) {
  return has_caps(own.announced, caps::kSessionV3) && has_caps(contact.caps, caps::kSessionV3) && own.v4 &&
         own_full_v4(own, contact);
}

// Empty, unreadable and roleless state all count as no live session; either of the roles 1 and 2
// is enough.
bool has_live_session(corvane::ByteView session_blob, std::uint64_t now_ms) {
  if (session_blob.empty()) return false;
  auto summary = qen::proto::summarize_session_state(session_blob, now_ms);
  return summary && (summary->role == 1 || summary->role == 2);
}

bool is_conversation_confirmed(const StoredConversation& conversation, std::uint64_t now_ms) {
  // Once set, this answer no longer depends on the stored state, which may since have been
  // replaced or dropped.
  if (conversation.v3.confirmed_once) return true;
  if (conversation.v3.state.empty()) return false;
  auto summary = qen::proto::summarize_session_state(conversation.v3.state.view(), now_ms);
  if (!summary) return false;
  // A rekey always renews a session both sides hold; a fresh start counts once
  // it is confirmed or when it was the contact's.
  return summary->role == 2 || (summary->role == 1 && summary->confirmed);
}

// A lost session blocks sending outright. With stored state, earlier use or a previous session is
// enough; without it the conversation must also show no sign of breakage. For example,
// recv_counter 3 and bad_since_good 1 allow sending while state is stored, but not once it is
// empty.
bool conversation_can_send(const StoredConversation& conversation) {
  if (conversation.v3.lost) return false;
  const bool used = conversation.v3.ever_opened || conversation.recv_counter > 0 || conversation.epoch > 0;
  const bool has_state = !conversation.v3.state.empty();
  if (has_state) return used || conversation.prev.has_value();
  if (!used && !conversation.prev) return false;
  return conversation.broken_since_ms == 0 && conversation.bad_since_good == 0;
}

qen::proto::ContactProtocolInputs contact_protocol_inputs(const StoredContact& contact, std::uint32_t own_caps) {
  qen::proto::ContactProtocolInputs in;
  in.keys.bundle = contact.proto.v4.bundle;
  in.keys.dsa_hash = contact.proto.v4.dsa_hash;
  in.keys.dsa_public = contact.proto.v4.dsa_pk;
  in.own_caps = own_caps | caps::kGroupCalls;
  in.peer_caps = contact.caps;
  return in;
}

// Returns true when a session frame was queued or at least one message was sealed again. False
// does not mean that nothing changed: flags on the contact or the conversation may have been
// updated.
bool advance_session(StoreBatch& batch, const corvane::Identity& me, const OwnStanding& own,
                     SessionServices& services, const std::string& contact_id, bool forced, bool retry,
                     std::uint64_t now_ms) {
  // A pass repeats only after removing its own cause, either a start that is no longer owed or a
  // session blob that cannot be read. The limit keeps this from going round without end.
  for (int attempt = 0; attempt < 3; ++attempt) {
    State& state = batch.state;
    const StoredContact* found = find_contact(std::as_const(state), contact_id);
    if (!found) return false;
    const StoredContact& contact = *found;
    if (!has_caps(own.announced, caps::kSessionV3) || !has_caps(contact.caps, caps::kSessionV3) ||
        is_retired(contact) || own.retired || !own.v4 || !own_full_v4(own, contact) ||
        contact.proto.signed_conflict) {
      return false;
    }
    StoredConversation* conv = conversation_of_contact_for_change(state, contact_id);
    if (!conv) return false;
    // Recorded before the step, because the new state stored further down may not show the
    // confirmation any more.
    if (!conv->v3.confirmed_once && is_conversation_confirmed(*conv, now_ms)) conv->v3.confirmed_once = true;

    const bool run_forced = forced || held_forces(own, contact);
    // A retry or an owed start goes ahead even in an unused conversation; otherwise such a
    // conversation is left alone unless the step is forced.
    if (retry || contact.proto.v4.start_on_accept) {
      // A live session already does what the owed start was for. The flag is cleared and the step
      // runs again as an ordinary one, without retry.
      if (contact.proto.v4.start_on_accept && has_live_session(conv->v3.state.view(), now_ms)) {
        find_contact_for_change(state, contact_id)->proto.v4.start_on_accept = false;
        retry = false;
        continue;
      }
    } else if (!run_forced && never_used(*conv)) {
      return false;
    }

    qen::proto::StepContext context;
    context.unconfirmed = !conv->v3.unconfirmed.empty();
    context.oldest_unconfirmed_ms = oldest_unconfirmed(conv->v3);
    context.now_ms = now_ms;
    context.peer_caps = contact.caps;
    // Blocking outweighs everything, even a forced step. An accepted contact is always allowed,
    // and one neither blocked nor accepted only when the step is forced.
    context.allowed = contact.blocked ? false : (contact.accepted ? true : run_forced);
    context.active = conversation_can_send(*conv);
    context.forced = run_forced;

    const corvane::Bytes block = join_key_block(contact.identity);
    const auto inputs = contact_protocol_inputs(contact, own.announced);
    auto frame = services.prepare_frame(me, block, conv->v3.state.view(), inputs, *conv, context);
    if (!frame) {
      // The state is thrown away only if it cannot be decoded by itself. For any other error it
      // may still be good, so it is kept and the step just ends.
      if (!conv->v3.state.empty() && !qen::proto::decode_session_state(conv->v3.state.view())) {
        v3_log().warn("the stored session with a contact is unreadable ({}): starting over",
                      corvane::describe_proto_error(frame.error()));
        conv->v3.state = corvane::SecretBytes();
        // Stops conversation_can_send from allowing messages until a new state is stored, which
        // clears the mark again.
        conv->v3.lost = true;
        continue;
      }
      v3_log().warn("the session with a contact could not be advanced: {}",
                    corvane::describe_proto_error(frame.error()));
      return false;
    }
    StoredContact& changed = *find_contact_for_change(state, contact_id);
    // Without the contact's bundle no step is possible. The time is set only when it is still
    // zero, so it keeps the start of the wait over repeated tries.
    if (frame->bundle_wanted) {
      changed.proto.v4.wanted = true;
      if (changed.proto.v4.missing_since_ms == 0) changed.proto.v4.missing_since_ms = now_ms;
      return false;
    }
    bool done = false;
    // An empty state in the frame means there is nothing to store; the present session must not be
    // overwritten by it.
    if (!frame->state.empty()) {
      conv->v3.state = std::move(frame->state);
      conv->v3.lost = false;
    }
    if (!frame->start.empty()) {
      conv->v3.out_seq += 1;
      batch.queue_message(session_row(*conv, own, changed, *frame, now_ms));
      done = true;
      v3_log().info("session frame queued for a contact ({}, epoch {})", static_cast<int>(frame->kind), frame->epoch);
      if (frame->kind == qen::proto::StepKind::Start && changed.proto.v4.start_on_accept) {
        changed.proto.v4.start_on_accept = false;
        v3_log().info("the start owed since the request was accepted was made (RESEAL)");
      }
    }
    // Copied because conv points into the batch's state, which the reseal calls are free to
    // change.
    const std::string conv_id = conv->id;
    // A full reseal covers the sending-only one, so at most one of them runs. The reseal_all wish
    // stays set until a live session exists.
    if ((conv->v3.reseal_all && has_live_session(conv->v3.state.view(), now_ms)) || frame->reseal_now) {
      conv->v3.reseal_all = false;
      done = reseal_conversation_messages(batch, me, own, contact_id, conv_id, false) || done;
    } else if (frame->kind == qen::proto::StepKind::Start && frame->reseal_sending_only) {
      done = reseal_conversation_messages(batch, me, own, contact_id, conv_id, true) || done;
    }
    // The call stands left of the || so that it runs even when done is already true.
    done = reseal_pending_messages(batch, me, own, contact_id, now_ms) || done;
    return done;
  }
  return false;
}

bool reseal_conversation_messages(StoreBatch& batch, const corvane::Identity& me, const OwnStanding& own,
                                  const std::string& contact_id, const std::string& conversation_id,
                                  bool sending_only) {
  auto rows = batch.load_conversation_messages(conversation_id);
  if (!rows) return false;
  std::size_t sealed = 0;
  for (const auto& m : *rows) {
    // Sealing starts from the stored payload, so a row without one cannot be sealed again.
    if (!m.outgoing || m.payload.empty()) continue;
    if (m.wire && !m.wire->kind.empty() && m.wire->kind != "chat") continue;
    // Messages still being sent qualify in both modes. Sent ones qualify only in the full mode,
    // and only originals: a row with copy_of set is left out.
    const bool eligible = m.status == MessageStatus::Sending ||
                          (!sending_only && m.status == MessageStatus::Sent && m.copy_of.empty());
    if (!eligible) continue;
    const StoredContact* contact = find_contact(std::as_const(batch.state), contact_id);
    if (!contact) return sealed > 0;
    // The contact is looked up for each message and copied, since seal_for_contact works on the
    // state that the pointer leads into.
    const StoredContact copy = *contact;
    auto result = seal_for_contact(batch.state, me, own, copy, conversation_id, m.message_id, m.msg_type,
                                   m.timestamp_ms, m.payload);
    if (!result) {
      v3_log().warn("{} could not be sealed again: {}", m.message_id, result.error().text());
      // One message that cannot be sealed does not hold up the rest.
      continue;
    }
    // A copy the mailbox already took was sealed in a session the contact
    // does not hold; the new copy is only worth something if it goes out.
    batch.queue_resealed_message(m.message_id, std::move(result->wire), result->chain_index);
    ++sealed;
  }
  if (sealed > 0) v3_log().info("{} unconfirmed message(s) sealed again for a contact", sealed);
  return sealed > 0;
}

// Handles messages that have no sealed copy yet, whereas reseal_conversation_messages also renews
// those that have one. It repeats the protocol checks and additionally needs a usable bundle check
// and a live session.
bool reseal_pending_messages(StoreBatch& batch, const corvane::Identity& me, const OwnStanding& own,
                             const std::string& contact_id, std::uint64_t now_ms) {
  const StoredContact* found = find_contact(std::as_const(batch.state), contact_id);
  if (!found || found->proto.signed_conflict || is_retired(*found) || !own.v4 ||
      !has_caps(own.announced, caps::kSessionV3) || !has_caps(found->caps, caps::kSessionV3) ||
      !own_full_v4(own, *found) || check_contact_bundle(*found, now_ms) == 0) {
    return false;
  }
  const StoredContact contact = *found;
  const StoredConversation* conv = find_conversation_of_contact(batch.state, contact_id);
  if (!conv || !has_live_session(conv->v3.state.view(), now_ms)) return false;
  const std::string conv_id = conv->id;
  auto rows = batch.load_conversation_messages(conv_id);
  if (!rows) return false;
  std::size_t sealed = 0;
  std::size_t failed = 0;
  for (const auto& m : *rows) {
    // A row that already has a wire copy is skipped here, so only messages still waiting for their
    // first sealing remain.
    if (!m.outgoing || m.payload.empty() || m.wire || m.status != MessageStatus::Sending) continue;
    auto result =
        seal_for_contact(batch.state, me, own, contact, conv_id, m.message_id, m.msg_type, m.timestamp_ms, m.payload);
    if (!result) {
      v3_log().warn("{} could not be sealed: {}", m.message_id, result.error().text());
      ++failed;
      continue;
    }
    batch.queue_resealed_waiting_message(m.message_id, std::move(result->wire), result->chain_index);
    ++sealed;
  }
  // Cleared only when nothing failed, also if no message was waiting. After a failure the flag
  // stays, and held_forces makes the next step due again.
  if (failed == 0) find_contact_for_change(batch.state, contact_id)->proto.v4.held = false;
  if (sealed > 0) v3_log().info("{} message(s) that waited for a contact's bundle sealed", sealed);
  return sealed > 0;
}

// Both sides compute the same root key and mirrored chains, because every input that depends on
// the side is put in a fixed order first.
std::expected<V3Keys, EngineError> derive_session_keys_v3(corvane::ByteView own_secret, corvane::ByteView own_public,
                                                          corvane::ByteView peer_public) {
  // Checked first because first<32> below requires at least 32 bytes.
  if (own_secret.size() != 32 || own_public.size() != 32 || peer_public.size() != 32) {
    return std::unexpected(EngineError::crypto_failed("key derivation failed"));
  }
  auto shared = corvane::x25519_checked(own_secret.first<32>(), peer_public.first<32>());
  if (!shared) return std::unexpected(EngineError::crypto_failed());
  // Byte order of the public keys gives both ends the same lower and higher key. If the own key
  // begins with 10 and the peer's with 90, this side is the lower one, and the peer reaches the
  // same split from its end.
  const bool own_lower = std::lexicographical_compare(own_public.begin(), own_public.end(), peer_public.begin(),
                                                      peer_public.end());
  const corvane::ByteView lower = own_lower ? own_public : peer_public;
  const corvane::ByteView higher = own_lower ? peer_public : own_public;
  // The label is the only part of the info that differs between the three calls, so it alone keeps
  // root and chains apart while the secret stays the same.
  auto derive = [&](std::string_view label) -> std::expected<corvane::SecretArray<32>, EngineError> {
    corvane::Bytes info(label.begin(), label.end());
    info.insert(info.end(), lower.begin(), lower.end());
    info.insert(info.end(), higher.begin(), higher.end());
    corvane::SecretArray<32> out;
    if (!corvane::hkdf_expand_into(shared->view(), info, out.span())) {
      return std::unexpected(EngineError::crypto_failed("key derivation failed"));
    }
    return out;
  };
  auto root = derive("corvane-x25519-v1-root");
  auto a = derive("corvane-x25519-v1-chain-a");
  auto b = derive("corvane-x25519-v1-chain-b");
  if (!root) return std::unexpected(root.error());
  if (!a) return std::unexpected(a.error());
  if (!b) return std::unexpected(b.error());
  V3Keys keys;
  keys.root_key = std::move(*root);
  // The lower side sends on chain a and receives on b, the higher side the reverse, so one side's
  // sending chain is the other's receiving chain.
  keys.sending_chain = own_lower ? std::move(*a) : std::move(*b);
  keys.receiving_chain = own_lower ? std::move(*b) : std::move(*a);
  return keys;
}

}  // namespace qen::engine
