/*
 * Turns opened message bodies into stored rows, user events and owed receipts, and builds the
 * receipts and call-signal keys the classifiers rely on. dispatch_inbound_message sends a body
 * that looks like a frame to the meeting and team handling; other bodies pass a duplicate check
 * and become a row and an event. Rows and marks are queued in the store batch, contact and
 * conversation changes go into its state, and events collect in the intake. A message in the older
 * form is flagged, or refused if it is a meeting frame, once the conversation is settled on the
 * new protocol.
 */
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>

#include "corvane/crypto.hpp"
#include "corvane/log.hpp"
#include "qen/engine/common/contact_rules.hpp"
#include "qen/engine/engine/inbound/intake.hpp"
#include "qen/engine/common/helpers.hpp"
#include "qen/engine/engine/v3/session.hpp"
#include "qen/engine/frames.hpp"
#include "qen/engine/message_view.hpp"
#include "qen/proto/receipt.hpp"
#include "qen/proto/session_step.hpp"
#include "common/engine_logs.hpp"

namespace qen::engine::inbound {

namespace {

// A group-call notice larger than this is not read.
constexpr std::size_t kCallNoticeMaxBytes = 4'096;
// A sealed message whose sender's time lies further back than this was sent earlier.
constexpr std::uint64_t kSentEarlierMs = 604'800'000;
// Ten minutes in milliseconds, the time a replaced root key still opens call signals.
constexpr std::uint64_t kPrevCallKeyMs = 600'000;
// This label enters the key derivation, so both ends must use the same bytes; changing it makes
// their signalling keys differ.
constexpr std::string_view kCallSignalingInfo = "corvane-call-signaling-v1";

std::optional<nlohmann::json> parse_json(corvane::ByteView bytes) {
  // The bytes come from a contact, so malformed input is reported as no value instead of an
  // exception.
  auto parsed = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

std::string display_name(const StoredContact& contact, const Header& header) {
  // The sender's own name is used just for contacts that were created automatically or came from a
  // team. For others the stored name wins, so a frame cannot rename them.
  if (contact.auto_created || contact.from_team) {
    std::string cleaned = clean_display_text(header.nm);
    if (!cleaned.empty()) return cleaned;
  }
  return contact.name;
}

void note_group_calls(Intake& in, const std::string& contact_id) {
  if (mark_group_calls(in.batch.state, contact_id)) in.out.events.push_back(IntakeEvent::contact(contact_id));
}

// Row ids are the sender's own message ids, so an id is a duplicate only for
// the same author in the same conversation; anything else is refused
// without touching the stored row or its sealed file.
bool stops_as_duplicate(Intake& in, const EnvelopeContext& context, const OpenedEnvelope& envelope,
                        const StoredContact& contact) {
  const std::string& id = envelope.fields.message_id;
  auto existing = in.batch.find_message(id);
  if (!existing) {
    // A stored row that does not open is still somebody's message.
    auto stored = load_message_row(in.batch.store(), id);
    // A failed read counts as occupied, as does a row that exists but was not found as a message
    // above. A row whose deletion is pending in this batch leaves its id free.
    const bool unreadable = (!stored || stored->has_value()) && !in.batch.has_pending_delete(id);
    if (!unreadable) return false;
  }
  // A repeat must be an incoming message of this conversation with no separate author; an outgoing
  // row or one from another conversation with the same id is a clash.
  const bool same_message = existing && !existing->outgoing && existing->author.empty() &&
                            existing->conversation_id == context.conversation_id;
  if (!same_message || !contact.accepted) {
    if (!same_message) inbound_log().info("a message whose id another message holds was not stored");
    set_disposition(in.out, "opened", "already stored (sent again): kept once, no receipt");
    return true;
  }
  // The contact sending the message again suggests the first receipt did not reach it, so another
  // is owed although nothing new is stored.
  in.out.receipts_owed.push_back({context.contact_id, envelope.fields.message_id, context.session_epoch});
  set_disposition(in.out, "opened", "already shown (sent again): delivery receipt sent again");
  return true;
}

// A meeting frame that opened under the replaced session of a settled
// conversation is the older form: it is refused, and a call it announces
// shows as missed.
void dispatch_frame(Intake& in, const EnvelopeContext& context, corvane::ByteView body, bool settled) {
  auto frame = parse_frame(body);
  const std::string t = frame ? frame->header.t : std::string();
  const bool handled = frame && (t == "call.meet" || t.starts_with("team."));
  if (!handled) {
    inbound_log().info("ignoring a group-chat frame (not supported in this version)");
    return;
  }
  const StoredContact* found = find_contact(std::as_const(in.batch.state), context.contact_id);
  if (!found) return;
  // Copied because the calls below change contacts in the same state, while the name and flags
  // used here should stay as they were.
  const StoredContact contact = *found;
  if ((t == "call.meet" || t == "team.meet") && settled) {
    inbound_log().warn("a call frame in the older format from a contact on the new protocol was refused");
    if (frame->body.size() <= kCallNoticeMaxBytes && !context.first_from_request) {
      auto json = parse_json(frame->body);
      // Only a "started" notice is shown as missed; other kinds are refused silently. The check
      // for the key comes first because indexing a missing one would insert it.
      if (json && json->is_object() && json->contains("kind") && (*json)["kind"] == "started" &&
          (contact.accepted || contact.from_team) && !contact.blocked) {
        IntakeEvent e;
        e.kind = EventKind::MissedCallOlderFormat;
        e.contact_id = contact.id;
        e.name = display_name(contact, frame->header);
        e.text = fmt::format("Missed call from {} (sent in the older format; ask them to update)", e.name);
        in.out.events.push_back(std::move(e));
      }
    }
    return;
  }
  if (t == "call.meet") {
    note_group_calls(in, contact.id);
    if (!context.first_from_request && frame->body.size() <= kCallNoticeMaxBytes && contact.accepted) {
      // The source value decides the route later: "contacts" goes to the meeting handler. The body
      // is made valid UTF-8 because dump throws on invalid text.
      nlohmann::json payload = {{"source", "contacts"},
                                {"group", frame->header.g},
                                {"contact_id", contact.id},
                                {"from", corvane::to_hex_lower(contact.identity.signing_public)},
                                {"name", display_name(contact, frame->header)},
                                {"body", utf8_lossy(frame->body)}};
      IntakeEvent e;
      e.kind = EventKind::Call;
      e.contact_id = contact.id;
      e.payload = payload.dump();
      in.out.events.push_back(std::move(e));
    }
    return;
  }
  note_group_calls(in, contact.id);
  if (context.first_from_request) {
    if (StoredConversation* conv = find_conversation_for_change(in.batch.state, context.conversation_id)) {
      // A conversation that begins with a team frame holds no direct message to show, so it is
      // kept out of the list.
      conv->listed = false;
    }
  }
  TeamFrameResult result = in.services.handle_team_frame(in.batch, in.me, contact.id, *frame, in.now_ms);
  if (result.queued) in.out.outbound_queued = true;
  const std::string mid = frame->header.mid;
  bool mark = false;
  // The older-format mark needs an event carrying this message id and a mark queued in the batch.
  // The event is flagged only when both hold, so what is shown agrees with what is stored.
  if (t == "team.msg" && settled && !mid.empty()) {
    const bool has_event = std::any_of(result.events.begin(), result.events.end(), [&](const IntakeEvent& e) {
      return e.kind == EventKind::Message && e.message_id == mid;
    });
    mark = has_event && in.batch.queue_message_mark(mid);
  }
  for (auto& e : result.events) {
    if (mark && e.kind == EventKind::Message && e.message_id == mid && e.message) e.message->older_format = true;
    in.out.events.push_back(std::move(e));
  }
}

StoredMessage incoming_row(Intake& in, const EnvelopeContext& context, const OpenedEnvelope& envelope,
                           corvane::ByteView body, bool settled) {
  const auto& f = envelope.fields;
  StoredMessage m;
  m.message_id = f.message_id;
  m.conversation_id = context.conversation_id;
  m.outgoing = false;
  m.status = MessageStatus::Received;
  if (f.msg_type == 0) {
    m.text = utf8_lossy(body);
  } else {
    m.attachment = in.services.decode_attachment(body);
  }
  m.timestamp_ms = in.now_ms;
  if (envelope.sealed && envelope.inner) {
    const std::uint64_t sender_ms = envelope.inner->ts_ms;
    // A sender's clock that runs ahead cannot place a message in the future. With now at
    // 1,000,000,000, a sender's time of 1,000,005,000 is stored as now, while 300,000,000 is kept
    // and, lying 700,000,000 back, counts as sent earlier.
    m.timestamp_ms = std::min(in.now_ms, sender_ms);
    m.sent_earlier = in.now_ms > sender_ms && in.now_ms - sender_ms > kSentEarlierMs;
  }
  // A negative index would become a huge number in the unsigned field, so it is stored as 0.
  m.chain_index = f.chain_index < 0 ? 0 : static_cast<std::uint32_t>(f.chain_index);
  m.msg_type = f.msg_type;
  m.rx_epoch = context.session_epoch;
  m.older_format = settled;
  return m;
}

}  // namespace

void dispatch_inbound_message(Intake& in, const EnvelopeContext& context, const OpenedEnvelope& envelope,
                              corvane::ByteView body, bool fresh_epoch) {
  // Settled marks the older form: the conversation is confirmed, yet this envelope was unsealed or
  // opened under the replaced session. A sealed one of a fresh epoch is never settled.
  const bool settled = context.conversation_confirmed && !(envelope.sealed && fresh_epoch);
  const StoredContact* found = find_contact(std::as_const(in.batch.state), context.contact_id);
  if (!found) return;
  const StoredContact contact = *found;
  const bool frame = starts_like_frame(body);
  // Frames skip this check, since it compares ids with stored message rows; a repeated message
  // stops here and is not counted as opened.
  if (!frame && stops_as_duplicate(in, context, envelope, contact)) return;
  in.out.opened_count += 1;
  if (frame) {
    dispatch_frame(in, context, body, settled);
    return;
  }
  StoredMessage row = incoming_row(in, context, envelope, body, settled);
  if (StoredConversation* conv = find_conversation_for_change(in.batch.state, context.conversation_id)) {
    conv->listed = true;
    conv->last_activity_ms = in.now_ms;
  }
  IntakeEvent e;
  e.kind = EventKind::Message;
  e.contact_id = contact.id;
  e.conversation_id = context.conversation_id;
  e.message_id = row.message_id;
  e.status = row.status;
  // The event takes a copy first because the row itself is moved into the batch below.
  e.message = row;
  in.out.events.push_back(std::move(e));
  in.batch.queue_message(std::move(row));
  // A contact not yet accepted gets no receipt, so it does not learn that its message arrived.
  if (contact.accepted) in.out.receipts_owed.push_back({contact.id, envelope.fields.message_id, context.session_epoch});
}

void queue_receipt(StoreBatch& batch, const corvane::Identity& me, const OwnStanding& own,
                   const std::string& contact_id, const std::string& message_id, std::uint32_t epoch,
                   std::uint64_t now_ms) {
  const StoredContact* found = find_contact(std::as_const(batch.state), contact_id);
  // No receipt goes to a retired, blocked or conflicting contact, or when either side lacks a bit
  // the full protocol needs; the call then returns without a trace.
  if (!found || found->proto.retired || found->blocked || found->proto.signed_conflict || own.retired ||
      !has_caps(found->caps, caps::kSessionV3) || !has_caps(own.announced, caps::kSessionV3) || !own.v4 ||
      !has_caps(found->caps & own.announced, caps::kBundleFetch) ||
      !has_caps(found->caps & own.announced, caps::kV4Full)) {
    return;
  }
  const StoredContact contact = *found;
  StoredConversation* conv = conversation_of_contact_for_change(batch.state, contact_id);
  if (!conv) return;
  if (me.signing_public.size() != 32) return;
  corvane::PublicKey32 signing{};
  std::copy_n(me.signing_public.data(), 32, signing.begin());
  // The same bits go into the sealed header and the outer wire fields, so both announce the same
  // features.
  const std::uint32_t out_caps = own.announced | caps::kGroupCalls;
  qen::proto::MessageHeader header;
  header.kind = "ack_delivered";
  header.message_id = message_id;
  header.ts_ms = now_ms;
  header.caps = out_caps;
  const corvane::Bytes block = join_key_block(contact.identity);
  // A live session seals for the epoch the message came in; without one, the root key is used with
  // the conversation's own epoch and the epoch argument plays no part.
  std::expected<qen::proto::InnerMessage, corvane::ProtoError> sealed =
      has_live_session(conv->v3.state.view(), now_ms)
          ? qen::proto::seal_session_receipt(signing, block, conv->v3.state.view(), header, {}, epoch, now_ms)
          : qen::proto::seal_receipt(signing, block, conv->root_key.view(), conv->epoch, header, {});
  if (!sealed) {
    inbound_log().warn("a receipt could not be sealed: {}", corvane::describe_proto_error(sealed.error()));
    return;
  }
  // Counted only after sealing worked, so a failed receipt leaves no gap in the outgoing sequence.
  conv->v3.out_seq += 1;
  StoredMessage m;
  // The row gets an id of its own, while the acknowledged message's id travels in the wire fields.
  // The queue name in copy_of marks the row as no message of the user's, and mark_delivered skips
  // such rows.
  m.message_id = new_uuid();
  m.conversation_id = conv->id;
  m.outgoing = true;
  m.status = MessageStatus::Sending;
  m.timestamp_ms = now_ms;
  m.copy_of = std::string(kReceiptQueue);
  WireCopy w;
  w.nonce = std::move(sealed->nonce);
  w.tag = std::move(sealed->tag);
  w.ciphertext = std::move(sealed->ciphertext);
  w.epoch = sealed->epoch;
  w.kind = "ack_delivered";
  w.mid = message_id;
  w.q = conv->v3.out_seq;
  w.ts_ms = now_ms;
  w.caps = out_caps;
  w.sealed = true;
  m.wire = std::move(w);
  batch.queue_message(std::move(m));
}

void mark_delivered(Intake& in, const std::string& conversation_id, const std::string& message_id) {
  auto m = in.batch.find_message(message_id);
  // The receipt must name one of our own messages in the very conversation it came through, so a
  // contact cannot mark messages sent to somebody else.
  if (!m || !m->outgoing || m->conversation_id != conversation_id || !m->copy_of.empty()) return;
  if (StoredConversation* conv = find_conversation_for_change(in.batch.state, conversation_id)) {
    remove_matching_ids(conv->v3.unconfirmed, message_id);
  }
  // Sending is accepted too, as a receipt can arrive before the send is recorded. A message
  // already delivered gets no second event.
  if (m->status == MessageStatus::Sending || m->status == MessageStatus::Sent) {
    in.batch.queue_delivered_mark(message_id);
    IntakeEvent e;
    e.kind = EventKind::MessageStatus;
    e.status = MessageStatus::Delivered;
    e.message_id = message_id;
    e.conversation_id = conversation_id;
    in.out.events.push_back(std::move(e));
  }
}

void note_sender_features(Intake& in, const std::string& contact_id, const OpenedEnvelope& envelope) {
  // The mere presence of an epoch shows that the sender knows session resets; its value does not
  // matter, and 0 counts as well.
  if (envelope.fields.session_epoch) {
    if (StoredContact* c = find_contact_for_change(in.batch.state, contact_id)) c->supports_reset = true;
  }
  if (envelope.fields.caps && (*envelope.fields.caps & caps::kGroupCalls)) note_group_calls(in, contact_id);
}

void queue_call_signal_event(Intake& in, const std::string& contact_id, corvane::ByteView signal) {
  auto json = parse_json(signal);
  if (!json) return;
  const StoredContact* contact = find_contact(std::as_const(in.batch.state), contact_id);
  // The source "one_to_one" routes this to the call handler. The request flag is set for a known
  // contact that is neither accepted nor blocked; an unknown one gives an empty name and no
  // request.
  nlohmann::json payload = {{"source", "one_to_one"},
                            {"contact_id", contact_id},
                            {"name", contact ? contact->name : std::string()},
                            {"signal", *json},
                            {"received_ms", in.now_ms},
                            {"request", contact && !contact->accepted && !contact->blocked}};
  IntakeEvent e;
  e.kind = EventKind::Call;
  e.contact_id = contact_id;
  e.payload = payload.dump();
  in.out.events.push_back(std::move(e));
}

std::optional<corvane::SecretArray<32>> session_key_for_call_signal(const StoredConversation& conversation,
                                                                     std::uint32_t epoch, std::uint64_t now_ms) {
  auto to_array = [](corvane::ByteView key) -> std::optional<corvane::SecretArray<32>> {
    // An empty or odd-sized stored key gives no key at all, since the fixed view below needs
    // exactly 32 bytes.
    if (key.size() != 32) return std::nullopt;
    return corvane::SecretArray<32>(key.first<32>());
  };
  if (!conversation.v3.state.empty()) {
    auto key = qen::proto::session_key_for_epoch(conversation.v3.state.view(), epoch, now_ms);
    // The outer test covers an error and the inner one an epoch the session has no key for; both
    // fall through to the root keys.
    if (key && *key) return std::move(**key);
  }
  if (epoch == conversation.epoch) return to_array(conversation.root_key.view());
  // The first time test keeps the subtraction from wrapping if the clock went back. For a key
  // replaced at 1,000,000, a signal at 1,599,999 still gets it and one at 1,600,000 does not.
  if (conversation.prev && conversation.prev->epoch == epoch && now_ms >= conversation.prev->replaced_at_ms &&
      now_ms - conversation.prev->replaced_at_ms < kPrevCallKeyMs) {
    return to_array(conversation.prev->root_key.view());
  }
  return std::nullopt;
}

// Expands the epoch's key with the signalling label, so call signals are sealed under a key of
// their own and not under the session or root key itself.
corvane::SecretArray<32> derive_call_signaling_key(corvane::Key32View key) {
  corvane::SecretArray<32> out;
  const corvane::ByteView info(reinterpret_cast<const std::uint8_t*>(kCallSignalingInfo.data()),
                               kCallSignalingInfo.size());
  (void)corvane::hkdf_expand_into(key, info, out.span());
  return out;
}

}  // namespace qen::engine::inbound
