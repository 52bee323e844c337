/*
 * Decides what becomes of an opened envelope from a known contact: it is taken, dropped, refused
 * or parked until a missing session frame or capability arrives. classify_envelope checks that
 * contact and conversation exist, works out the session facts and passes them to one classifier
 * per kind. Those results are 0 for an envelope settled here, 1 for one that is parked and 2 for
 * one this path does not take. Changes go into the batch's state, while events, wake-ups and the
 * disposition collect in the intake.
 */
#include <fmt/format.h>

#include <limits>

#include "corvane/crypto.hpp"
#include "corvane/log.hpp"
#include "qen/engine/common/contact_rules.hpp"
#include "qen/engine/engine/inbound/intake.hpp"
#include "qen/engine/engine/v3/session.hpp"
#include "qen/proto/chain.hpp"
#include "qen/proto/pq.hpp"
#include "qen/proto/receipt.hpp"
#include "qen/proto/retire.hpp"
#include "qen/proto/session_step.hpp"
#include "common/engine_logs.hpp"

namespace qen::engine::inbound {

namespace {

// A message or receipt this many epochs ahead may still wait for the start that brings its epoch.
constexpr std::uint32_t kEpochsAhead = qen::proto::kMaxEpochAhead;

const char* yes_no(bool b) { return b ? "true" : "false"; }

std::optional<corvane::PublicKey32> own_signing(const corvane::Identity& me) {
  // The copy below reads exactly 32 bytes, so a key of another length counts as no key, and the
  // callers then drop the envelope.
  if (me.signing_public.size() != 32) return std::nullopt;
  corvane::PublicKey32 out{};
  std::copy_n(me.signing_public.data(), 32, out.begin());
  return out;
}

// The contact has shown it holds the keys: it stays, gains the bits it announced and counts as sealing.
void note_authenticated(Intake& in, const std::string& contact_id, const OpenedEnvelope& envelope) {
  in.unauthenticated.erase(contact_id);
  if (StoredContact* c = find_contact_for_change(in.batch.state, contact_id)) {
    // Bits are only added: stored 0x3 and announced 0x4 give 0x7, so an envelope announcing fewer
    // bits takes none away.
    if (envelope.fields.caps) c->caps |= *envelope.fields.caps;
    c->proto.sends_sealed = true;
  }
}

bool ahead_within(std::uint32_t epoch, std::uint32_t conv_epoch) {
  // The first test keeps the unsigned subtraction from wrapping. With the conversation at epoch 5,
  // epoch 5 is not ahead, and 6 up to 5 plus kEpochsAhead is.
  return epoch > conv_epoch && epoch - conv_epoch <= kEpochsAhead;
}

int classify_chat(Intake& in, const EnvelopeContext& context, const OpenedEnvelope& envelope,
                  const corvane::Bytes& block, bool live, std::uint32_t epoch) {
  // Both lookups are used without a null check because classify_envelope has already turned away
  // envelopes lacking a contact or conversation.
  const StoredConversation* conv = find_conversation(in.batch.state, context.conversation_id);
  const StoredContact* contact = find_contact(std::as_const(in.batch.state), context.contact_id);
  const bool contact_v3 = has_caps(contact->caps, caps::kSessionV3);
  if (!live) {
    // Waiting makes sense only if both sides speak v3 and the epoch is one a session start could
    // still bring; otherwise nothing would ever open this message.
    if (has_caps(in.own.announced, caps::kSessionV3) && contact_v3 && ahead_within(epoch, conv->epoch)) {
      set_disposition(in.out, "parked", "message before any session: its frame has not been taken");
      return 1;
    }
    set_disposition(in.out, "dropped", "message before any session");
    return 0;
  }
  const auto signing = own_signing(in.me);
  // The stricter associated data is used only when both sides announce the check, since sealing
  // and opening must agree on it.
  const bool sealed_ad = has_caps(in.own.announced, caps::kOlderAppCheck) && has_caps(contact->caps, caps::kOlderAppCheck);
  // A missing signing key becomes an ordinary protocol error, so it takes the same drop path as a
  // message that fails to open.
  std::expected<qen::proto::ChatOpened, corvane::ProtoError> opened =
      signing ? qen::proto::open_chat_message(*signing, block, conv->v3.state.view(), *envelope.inner, sealed_ad,
                                              in.now_ms)
              : std::unexpected(corvane::ProtoError::UnusableKey);
  if (!opened) {
    set_disposition(in.out, "dropped",
                    fmt::format("message could not be opened: {}", corvane::describe_proto_error(opened.error())));
    return 0;
  }
  using qen::proto::ChatOutcome;
  // Just the Opened outcome stores a new session state. A duplicate, an older epoch or a parked
  // message leaves the conversation as it was, and a refusal changes nothing but the failure
  // count.
  switch (opened->outcome) {
    case ChatOutcome::Duplicate:
      set_disposition(in.out, "dropped", "duplicate message");
      return 0;
    case ChatOutcome::OlderEpoch:
      set_disposition(in.out, "dropped", "message of an older session epoch");
      return 0;
    case ChatOutcome::EpochAhead:
    case ChatOutcome::StartUnconfirmed:
      set_disposition(in.out, "parked", "message of a session epoch whose frame has not been taken");
      return 1;
    case ChatOutcome::Refused: {
      set_disposition(in.out, "dropped", "message did not open in the session");
      StoredConversation* changed = find_conversation_for_change(in.batch.state, context.conversation_id);
      // The count stops at the largest value instead of wrapping to zero, which would look like a
      // session without failures. A message that opens resets it.
      if (changed->v3.failed != std::numeric_limits<std::uint32_t>::max()) changed->v3.failed += 1;
      return 0;
    }
    case ChatOutcome::Opened:
      break;
  }
  const std::uint32_t epoch_before = conv->epoch;
  StoredConversation* changed = find_conversation_for_change(in.batch.state, context.conversation_id);
  changed->v3.state = std::move(opened->state);
  changed->v3.ever_opened = true;
  changed->v3.failed = 0;
  changed->broken_since_ms = 0;
  changed->bad_since_good = 0;
  note_authenticated(in, context.contact_id, envelope);
  note_sender_features(in, context.contact_id, envelope);
  // Opening this message has confirmed the session, so the contact is put on the wake list.
  if (opened->confirmed_now) wake_contact(in.follow.wake, context.contact_id);
  in.out.changed = true;
  // Only a message that still opened under the replaced session came in the
  // older form; one of the current session, or of an epoch above the one the
  // conversation had, is this protocol's own.
  const bool fresh_epoch = epoch > epoch_before || !opened->via_previous;
  dispatch_inbound_message(in, context, envelope, opened->plaintext.view(), fresh_epoch);
  return 0;
}

int classify_signal(Intake& in, const EnvelopeContext& context, const OpenedEnvelope& envelope,
                    const corvane::Bytes& block, bool live, std::uint32_t epoch) {
  // Set in advance so that the early returns below all report a signal that did not open; success
  // overwrites it.
  set_disposition(in.out, "dropped", "call signal did not open");
  const StoredConversation* conv = find_conversation(in.batch.state, context.conversation_id);
  // The key may come from the session, the root key or a recently replaced root key, so a signal
  // can open even when no session is live.
  auto key = session_key_for_call_signal(*conv, epoch, in.now_ms);
  if (!key) {
    set_disposition(in.out, "dropped", "call signal of a session epoch not kept here");
    return 0;
  }
  const auto signing = own_signing(in.me);
  if (!signing) return 0;
  // The associated data ties the signal to the start of the contact's key block, our own signing
  // key and the inner message, so a signal made for another pair of keys fails to open.
  auto ad = qen::proto::envelope_ad_hash_of(corvane::ByteView(block).first(32), *signing, *envelope.inner);
  if (!ad) return 0;
  const auto signalling = derive_call_signaling_key(key->view());
  auto plain = corvane::open_with_key(signalling.view(), envelope.fields.nonce, envelope.fields.ciphertext,
                                      envelope.fields.tag, *ad);
  if (!plain) return 0;
  set_disposition(in.out, "taken", "call signal");
  note_authenticated(in, context.contact_id, envelope);
  if (live) {
    auto updated = qen::proto::update_session_after_signal(conv->v3.state.view(), epoch, in.now_ms);
    // An empty result means the signal changed nothing in the session; storing it would wipe the
    // state.
    if (updated && !updated->empty()) {
      find_conversation_for_change(in.batch.state, context.conversation_id)->v3.state = std::move(*updated);
      wake_contact(in.follow.wake, context.contact_id);
    }
  }
  queue_call_signal_event(in, context.contact_id, plain->view());
  return 0;
}

int classify_receipt(Intake& in, const EnvelopeContext& context, const OpenedEnvelope& envelope,
                     const corvane::Bytes& block, bool live, std::uint32_t epoch) {
  const StoredConversation* conv = find_conversation(in.batch.state, context.conversation_id);
  const StoredContact* contact = find_contact(std::as_const(in.batch.state), context.contact_id);
  const auto signing = own_signing(in.me);
  if (!signing) {
    set_disposition(in.out, "dropped", "receipt did not verify");
    return 0;
  }
  if (live) {
    auto opened = qen::proto::open_session_receipt(*signing, block, conv->v3.state.view(), *envelope.inner, in.now_ms);
    if (!opened || opened->outcome == qen::proto::ReceiptOutcome::Refused) {
      set_disposition(in.out, "dropped", "receipt did not verify");
      return 0;
    }
    if (opened->outcome == qen::proto::ReceiptOutcome::EpochAhead) {
      set_disposition(in.out, "parked", "receipt of a session epoch not taken yet");
      return 1;
    }
    // As with signals, an empty state means there is nothing new to store.
    if (!opened->state.empty()) {
      find_conversation_for_change(in.batch.state, context.conversation_id)->v3.state = std::move(opened->state);
      wake_contact(in.follow.wake, context.contact_id);
    }
  } else {
    if (has_caps(in.own.announced, caps::kSessionV3) && has_caps(contact->caps, caps::kSessionV3) &&
        ahead_within(epoch, conv->epoch)) {
      return 1;
    }
    // Without a live session the conversation's root key is the only key tried, and it belongs to
    // the conversation's current epoch alone.
    if (epoch != conv->epoch) {
      set_disposition(in.out, "dropped", "receipt did not verify");
      return 0;
    }
    auto opened = qen::proto::open_receipt_with_key(*signing, block, conv->root_key.view(), *envelope.inner);
    if (!opened) {
      set_disposition(in.out, "dropped", "receipt did not verify");
      return 0;
    }
  }
  set_disposition(in.out, "taken", "receipt");
  note_authenticated(in, context.contact_id, envelope);
  // A "verified" receipt ends with the contact being noted as authenticated; only "ack_delivered"
  // also changes the message it names.
  if (envelope.fields.kind == "ack_delivered") {
    mark_delivered(in, context.conversation_id, envelope.fields.message_id);
  }
  return 0;
}

int classify_retire(Intake& in, const EnvelopeContext& context, const OpenedEnvelope& envelope,
                    const corvane::Bytes& block) {
  if (!has_caps(in.own.announced, caps::kRetire)) return 2;
  // The statement is checked against the key block stored for this contact, so one made with other
  // keys is ignored with a warning.
  auto parsed = qen::proto::parse_retire_statement(block, envelope.fields.ciphertext, envelope.fields.tag);
  if (!parsed) {
    set_disposition(in.out, "refused", "retire statement did not verify");
    inbound_log().warn("a retire statement that does not verify was ignored: {}",
                       corvane::describe_proto_error(parsed.error()));
    return 0;
  }
  set_disposition(in.out, "taken", "retire statement");
  // Taking the statement ends the contact's unauthenticated standing but, unlike the other kinds,
  // adds no capability bits and does not mark it as sealing.
  in.unauthenticated.erase(context.contact_id);
  handle_retire_statement(in, context.contact_id,
                          RetireNotice{parsed->at_ms, parsed->successor_block, parsed->successor_statement});
  return 0;
}

int classify_session(Intake& in, const EnvelopeContext& context, const OpenedEnvelope& envelope, bool full) {
  const StoredContact* contact = find_contact(std::as_const(in.batch.state), context.contact_id);
  // Parked, not refused, because the stored bits can still grow: a later probe may show that the
  // contact supports the session protocol.
  if (!full) {
    set_disposition(in.out, "parked",
                    fmt::format("session frame from a contact whose stored bits {:#x} lack 7|8 (waits for a probe)",
                                contact->caps));
    return 1;
  }
  const auto& body = envelope.fields.ciphertext;
  // The size test comes first so that comparing four bytes cannot read past a shorter body.
  const bool magic_ok = body.size() > 3 && (std::equal(body.begin(), body.begin() + 4, "QNS3") ||
                                            std::equal(body.begin(), body.begin() + 4, "QNS4"));
  const bool own_v3 = has_caps(in.own.announced, caps::kSessionV3);
  const bool contact_v3 = has_caps(contact->caps, caps::kSessionV3);
  // The full flag already implies v3 on both sides, so what decides here is the four-byte magic
  // and a tag of exactly 64 bytes.
  if (own_v3 && contact_v3 && magic_ok && envelope.fields.tag.size() == 64) {
    return handle_session_start(in, context, envelope);
  }
  set_disposition(in.out, "refused",
                  fmt::format("session frame not for protocol v3/v4 here (v3 on {}, contact v3 {}, v4 {}, magic ok {}, "
                              "body {} bytes, tag {} bytes)",
                              yes_no(own_v3), yes_no(contact_v3), yes_no(full), yes_no(magic_ok), body.size(),
                              envelope.fields.tag.size()));
  return 2;
}

}  // namespace

int classify_envelope(Intake& in, const EnvelopeContext& context, const OpenedEnvelope& envelope) {
  const StoredContact* contact = find_contact(std::as_const(in.batch.state), context.contact_id);
  const StoredConversation* conv = find_conversation(in.batch.state, context.conversation_id);
  if (!contact || !conv || (in.own.announced & (caps::kSessionV3 | caps::kOlderAppCheck | caps::kRetire)) == 0) {
    return 2;
  }
  // Everything below reads an inner message; only sealed envelopes carry one.
  if (!envelope.inner) return 2;
  const bool live = has_caps(in.own.announced, caps::kSessionV3) && has_live_session(conv->v3.state.view(), in.now_ms);
  // An envelope without an epoch is treated as epoch 0, which is never ahead of a conversation.
  const std::uint32_t epoch = envelope.fields.session_epoch.value_or(0);
  // Taken before the binding and the classifiers below can alter the contact, so it shows the
  // status from before this envelope.
  snapshot_contact_status(in, context.contact_id);

  if (envelope.sealed && in.own.v4 && !envelope.inner->extensions.empty()) {
    const corvane::Bytes binding = qen::proto::find_pq_binding_extension(envelope.inner->extensions);
    if (!binding.empty() &&
        record_pq_binding(in.batch.state, in.own, context.contact_id, binding, qen::proto::kBindingFromServer) == 3) {
      in.out.events.push_back(IntakeEvent::notice(
          fmt::format("{}: {}.", contact->name, "the keys stored for this ID differ from the signed ones")));
    }
    // Looked up again because recording the binding works on the same state, and the capability
    // test and key block below must use the contact as it now stands.
    contact = find_contact(std::as_const(in.batch.state), context.contact_id);
  }
  // The masked test asks for the bundle bit on both sides at once: if either lacks it, the AND
  // clears it and the contact is not full.
  const bool full = has_caps(contact->caps, caps::kSessionV3) && has_caps(in.own.announced, caps::kSessionV3) &&
                    in.own.v4 && has_caps(contact->caps & in.own.announced, caps::kBundleFetch);
  const corvane::Bytes block = join_key_block(contact->identity);
  const std::string& kind = envelope.fields.kind;
  if (kind == "chat") return classify_chat(in, context, envelope, block, live, epoch);
  if (kind == "signal") return classify_signal(in, context, envelope, block, live, epoch);
  if (kind == "verified" || kind == "ack_delivered") return classify_receipt(in, context, envelope, block, live, epoch);
  if (kind == "qen_retire") return classify_retire(in, context, envelope, block);
  if (kind == "qen_session") return classify_session(in, context, envelope, full);
  set_disposition(in.out, "dropped", "sealed envelope of a kind this version does not know");
  return 0;
}

}  // namespace qen::engine::inbound
