/*
 * Turns an outgoing payload into a row, sealed at once when the contact has a live session and a
 * usable bundle, or held without a wire copy until it can be sealed. check_send_allowed refuses
 * what may not be sent and then picks the path by the capabilities of both sides. The changes go
 * into the batch or state that the caller passes in, and saving them is the caller's part. The
 * code also creates contacts with their conversation and builds the target that the outbound pass
 * puts rows into envelopes for.
 */
#include "qen/engine/engine/outbound/send.hpp"

#include <algorithm>

#include "corvane/crypto.hpp"
#include "corvane/log.hpp"
#include "qen/engine/common/contact_rules.hpp"
#include "qen/engine/engine/v3/session.hpp"
#include "qen/proto/chain.hpp"
#include "qen/proto/identity.hpp"
#include "qen/proto/pq.hpp"
#include "qen/proto/session_start.hpp"
#include "common/engine_logs.hpp"

namespace qen::engine {

namespace {

constexpr std::string_view kTeamControlQueue = "ctl:team";
constexpr std::uint32_t kPostQuantumBits = 0x180;

// The answer is stored in the wire copy as sealed; the outbound pass sends no row where it is
// false but has it made again.
bool both_sealed(const OwnStanding& own, const StoredContact& c) {
  return has_caps(own.announced, caps::kOlderAppCheck) && has_caps(c.caps, caps::kOlderAppCheck);
}

// Gives nothing unless the key is exactly 32 bytes, as the fixed-size result could not hold it
// otherwise.
std::optional<corvane::PublicKey32> own_signing_key(const corvane::Identity& me) {
  if (me.signing_public.size() != 32) return std::nullopt;
  corvane::PublicKey32 out{};
  std::copy_n(me.signing_public.data(), 32, out.begin());
  return out;
}

// The row starts in Sending without a wire copy. Until something seals it, the outbound pass
// leaves it out.
StoredMessage new_row(const std::string& conversation_id, std::uint64_t now_ms, std::int32_t msg_type,
                      corvane::Bytes payload, std::string copy_of) {
  StoredMessage m;
  m.message_id = new_uuid();
  m.conversation_id = conversation_id;
  m.outgoing = true;
  m.timestamp_ms = now_ms;
  m.status = MessageStatus::Sending;
  m.msg_type = msg_type;
  m.payload = std::move(payload);
  m.copy_of = std::move(copy_of);
  return m;
}

void mark_held_for_bundle(StoredContact& c, std::uint64_t now_ms) {
  c.proto.v4.wanted = true;
  if (c.proto.v4.missing_since_ms == 0) c.proto.v4.missing_since_ms = now_ms;
  // Tells held_team_copies that rows may be waiting in this contact's conversation; contacts
  // without the mark are not searched.
  c.proto.v4.held = true;
}

// A channel conversation id is "ch:" + team id + ":" + channel id; the team id when `conv` is one.
std::optional<std::string> team_of_channel(std::string_view conv) {
  if (!conv.starts_with("ch:")) return std::nullopt;
  // The 3 skips "ch:". "ch:t1:general" gives "t1", while "ch:t1" has no second colon and gives
  // nothing.
  const auto rest = conv.substr(3);
  const auto colon = rest.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return std::string(rest.substr(0, colon));
}

// Copies of the team's posts that wait in members' conversations for an app that can take them.
std::size_t held_team_copies(StoreBatch& batch, const std::string& team_id) {
  // The closing colon keeps team "t1" from also counting the channels of a team "t10".
  const std::string prefix = "ch:" + team_id + ":";
  std::size_t count = 0;
  for (const auto& contact : std::as_const(batch.state.contacts)) {
    if (!contact.proto.v4.held) continue;
    const StoredConversation* conv = find_conversation_of_contact(batch.state, contact.id);
    if (!conv) continue;
    auto copies = batch.load_conversation_copies(conv->id);
    if (!copies) continue;
    for (const auto& m : *copies) {
      // A member's conversation can hold copies from several teams, so each copy is traced through
      // copy_of to its first row, and that row's channel decides whether it counts.
      auto first = batch.find_message(m.copy_of);
      if (first && first->conversation_id.starts_with(prefix)) ++count;
    }
  }
  return count;
}

std::expected<StoredMessage, EngineError> hold_row(StoreBatch& batch, const std::string& contact_id,
                                                   corvane::Bytes payload, std::int32_t msg_type, std::string copy_of,
                                                   std::uint64_t now_ms, bool mark_held) {
  StoredConversation* conv = conversation_of_contact_for_change(batch.state, contact_id);
  if (!conv) return std::unexpected(EngineError::not_found("conversation"));
  // Must be read before copy_of is moved into the row. A copy of a team post leaves the
  // conversation's activity time alone, so only a message of its own moves it.
  const bool listed_activity = copy_of.empty();
  StoredMessage row = new_row(conv->id, now_ms, msg_type, std::move(payload), std::move(copy_of));
  if (listed_activity) conv->last_activity_ms = now_ms;
  if (mark_held) find_contact_for_change(batch.state, contact_id)->proto.v4.held = true;
  batch.queue_message(row);
  return row;
}

// Post-quantum bits that are only not there yet. A contact code taken before
// its owner's first prekey was stored shows none, though the app behind it has
// them: until a bundle of the contact has been seen, that contact only lacks
// bits not learnt yet. Our own bits are announced once our first prekey is
// stored, which may come after a team was made and a contact invited. A team
// control frame refused for either would never be sent again while the
// command reported success, so it waits and is sealed when the bits are there.
bool waits_for_bits_to_come(const OwnStanding& own, const StoredContact& contact, std::string_view copy_of) {
  if (copy_of != kTeamControlQueue) return false;
  // A contact that lacks the bits is pending only while no bundle of it has been seen. Once one
  // has, the missing bits are taken as final and the test three lines on ends the wait.
  const bool contact_pending = !has_caps(contact.caps, kPostQuantumBits) && contact.proto.v4.bundle.empty();
  const bool own_pending = own.v4 && !has_caps(own.announced, kPostQuantumBits);
  if (!contact_pending && !own_pending) return false;
  if (!contact_pending && !has_caps(contact.caps, kPostQuantumBits)) return false;
  // Asks whether the missing bits are the sole obstacle: the session conditions are tried on
  // copies of both sides with the bits filled in. If they still fail, waiting would not help and
  // the frame is refused by the caller.
  OwnStanding published = own;
  if (own_pending) published.announced |= kPostQuantumBits;
  // Only the capabilities are set, so the answer rests on them and on nothing else known about the
  // contact.
  StoredContact learnt;
  learnt.caps = contact.caps | kPostQuantumBits;
  return session_conditions(published, learnt);
}

std::expected<StoredMessage, EngineError> older_app_path(StoreBatch& batch, const OwnStanding& own,
                                                         const StoredContact& contact, corvane::Bytes payload,
                                                         std::int32_t msg_type, std::string copy_of,
                                                         std::uint64_t now_ms) {
  const std::string update = update_needed_text(contact);
  if (waits_for_bits_to_come(own, contact, copy_of))
    return hold_row(batch, contact.id, std::move(payload), msg_type, std::move(copy_of), now_ms, true);
  // Comes after the waiting test, so control frames that merely wait for bits have already been
  // held and the rest are refused.
  if (copy_of.starts_with("ctl:")) return std::unexpected(EngineError::refused(update));
  if (!copy_of.empty()) {
    // A copy is kept only if its first row exists and sits in a channel of a team still known
    // here. A direct message has no copy_of, skips this block and the limit, and is held.
    auto first = batch.find_message(copy_of);
    const auto team = first ? team_of_channel(first->conversation_id) : std::nullopt;
    if (!team || !find_team(std::as_const(batch.state), *team)) return std::unexpected(EngineError::refused(update));
    // Counted before this copy is added, so the team can reach the limit but not pass it: with a
    // limit of 10, the tenth copy is held and the eleventh refused.
    if (held_team_copies(batch, *team) >= kHeldTeamCopiesLimit) {
      outbound_log().info(
          "a team post for a member who needs to update was not kept: the team's hold limit is reached");
      return std::unexpected(EngineError::refused(update));
    }
  }
  return hold_row(batch, contact.id, std::move(payload), msg_type, std::move(copy_of), now_ms, true);
}

std::expected<StoredMessage, EngineError> sealing_path(StoreBatch& batch, const corvane::Identity& me,
                                                       const OwnStanding& own, SessionServices& services,
                                                       const std::string& contact_id, corvane::Bytes payload,
                                                       std::int32_t msg_type, std::string copy_of,
                                                       std::uint64_t now_ms) {
  (void)advance_session(batch, me, own, services, contact_id, /*forced=*/true, /*retry=*/false, now_ms);
  // Looked up after the session was advanced, which may have changed the batch. The contact is
  // then copied, because sealing changes the same state that the pointer leads into.
  const StoredContact* found = find_contact(std::as_const(batch.state), contact_id);
  if (!found) return std::unexpected(EngineError::not_found("contact"));
  const StoredContact contact = *found;
  const StoredConversation* conv = find_conversation_of_contact(batch.state, contact_id);
  if (!conv) return std::unexpected(EngineError::not_found("conversation"));
  const std::string conv_id = conv->id;

  StoredMessage row = new_row(conv_id, now_ms, msg_type, std::move(payload), std::move(copy_of));
  // Both are needed: a live session to seal with and a bundle that passes its check. If either is
  // missing the row is still queued and returned as a success, but without a wire copy, and the
  // contact is marked as wanting a bundle.
  if (has_live_session(conv->v3.state.view(), now_ms) && check_contact_bundle(contact, now_ms) != 0) {
    auto sealed = seal_for_contact(batch.state, me, own, contact, conv_id, row.message_id, msg_type, now_ms,
                                   row.payload);
    // The row has not been queued yet, so a message that cannot be sealed leaves no row behind,
    // though the batch may already carry the advanced session.
    if (!sealed) return std::unexpected(sealed.error());
    row.chain_index = sealed->chain_index;
    row.wire = std::move(sealed->wire);
  } else {
    mark_held_for_bundle(*find_contact_for_change(batch.state, contact_id), now_ms);
  }
  if (row.copy_of.empty()) find_conversation_for_change(batch.state, conv_id)->last_activity_ms = now_ms;
  batch.queue_message(row);
  return row;
}

}  // namespace

std::expected<StoredMessage, EngineError> check_send_allowed(StoreBatch& batch, const corvane::Identity& me,
                                                             const OwnStanding& own, SessionServices& services,
                                                             const std::string& contact_id, corvane::Bytes payload,
                                                             std::int32_t msg_type, std::string copy_of,
                                                             std::uint64_t now_ms) {
  // The refusals run from the widest to the narrowest: our own retirement blocks each send, then
  // come an unknown, a retired and a blocked contact. The first that applies gives the text the
  // caller sees.
  if (own.retired) return std::unexpected(EngineError::refused(std::string(refusal_text::kOwnRetired)));
  const StoredContact* found = find_contact(std::as_const(batch.state), contact_id);
  if (!found) return std::unexpected(EngineError::not_found("contact"));
  if (found->proto.retired) return std::unexpected(EngineError::refused(std::string(refusal_text::kContactRetired)));
  if (found->blocked) return std::unexpected(EngineError::refused(std::string(refusal_text::kBlocked)));
  // While the contact's signed keys conflict nothing is sealed. A message of its own is kept
  // without marking the contact as held, and a copy or control row is refused.
  if (found->proto.signed_conflict) {
    if (!copy_of.empty()) return std::unexpected(EngineError::refused(std::string(refusal_text::kSignedKeys)));
    return hold_row(batch, contact_id, std::move(payload), msg_type, std::move(copy_of), now_ms, false);
  }
  if (session_conditions(own, *found)) {
    return sealing_path(batch, me, own, services, contact_id, std::move(payload), msg_type, std::move(copy_of),
                        now_ms);
  }
  // Copied because holding the row changes this contact inside the batch while its id and
  // capabilities are still being read.
  const StoredContact contact = *found;
  return older_app_path(batch, own, contact, std::move(payload), msg_type, std::move(copy_of), now_ms);
}

std::expected<SealResult, EngineError> seal_for_contact(State& state, const corvane::Identity& me,
                                                        const OwnStanding& own, const StoredContact& contact,
                                                        const std::string& conversation_id,
                                                        const std::string& message_id, std::int32_t msg_type,
                                                        std::uint64_t timestamp_ms, corvane::ByteView payload) {
  if (contact.proto.signed_conflict) {
    return std::unexpected(EngineError::refused(std::string(refusal_text::kSignedKeys)));
  }
  StoredConversation* conv = find_conversation_for_change(state, conversation_id);
  if (!conv) return std::unexpected(EngineError::not_found("conversation"));
  const auto signing = own_signing_key(me);
  if (!signing) {
    return std::unexpected(EngineError::other("the message could not be sealed: " +
                                              std::string(corvane::describe_proto_error(corvane::ProtoError::UnusableKey))));
  }
  // The same value goes into the sealed header and the wire copy, from which the outbound pass
  // fills the envelope; the two must stay equal.
  const std::uint32_t out_caps = own.announced | caps::kGroupCalls;
  const bool sealed = both_sealed(own, contact);
  qen::proto::MessageHeader header;
  header.kind = "chat";
  header.message_id = message_id;
  header.ts_ms = timestamp_ms;
  header.msg_type = static_cast<std::uint32_t>(msg_type);
  header.caps = out_caps;
  const corvane::Bytes block = join_key_block(contact.identity);
  // The conversation is changed only after this has succeeded, so a failed seal uses up neither a
  // queue number nor a step of the session state.
  auto chat = qen::proto::seal_chat_message(*signing, block, conv->v3.state.view(), header, payload, sealed);
  if (!chat) {
    return std::unexpected(
        EngineError::other("the message could not be sealed: " + std::string(corvane::describe_proto_error(chat.error()))));
  }
  // Raised before it is used, so the first message gets 1 and no sealed row gets 0, which the
  // outbound pass reads as not queued. With out_seq at 4 this row becomes 5.
  conv->v3.out_seq += 1;
  // The advanced state replaces the old one at once, so the next message is not sealed at the same
  // place in the chain. The caller has to save it together with the row.
  conv->v3.state = std::move(chat->state);
  conv->v3.sent_any = true;
  SealResult out;
  out.chain_index = chat->message.chain_index;
  out.wire.nonce = std::move(chat->message.nonce);
  out.wire.tag = std::move(chat->message.tag);
  out.wire.ciphertext = std::move(chat->message.ciphertext);
  out.wire.epoch = chat->message.epoch;
  out.wire.kind = "chat";
  out.wire.q = conv->v3.out_seq;
  out.wire.ts_ms = timestamp_ms;
  out.wire.caps = out_caps;
  out.wire.sealed = sealed;
  // Leaves it to the target, at sending time, whether the keys go along.
  out.wire.attach = 0;
  return out;
}

bool reseal_message_for_retry(StoreBatch& batch, const corvane::Identity& me, const OwnStanding& own,
                              SessionServices& services, const StoredMessage& message, std::uint64_t now_ms) {
  // Sealing starts again from the payload, so a row whose payload has been cleared cannot be
  // retried.
  if (message.payload.empty()) return false;
  const StoredConversation* conv = find_conversation(batch.state, message.conversation_id);
  if (!conv) return false;
  const std::string contact_id = conv->contact_id;
  if (!find_contact(std::as_const(batch.state), contact_id)) return false;
  (void)advance_session(batch, me, own, services, contact_id, /*forced=*/true, /*retry=*/false, now_ms);
  // Both are looked up again because advancing the session may have changed the state. Without a
  // live session the answer is false and the row is left as it was, not held.
  conv = find_conversation(batch.state, message.conversation_id);
  const StoredContact* contact = find_contact(std::as_const(batch.state), contact_id);
  if (!conv || !contact || !has_live_session(conv->v3.state.view(), now_ms)) return false;
  const StoredContact copy = *contact;
  // The id and timestamp stay those of the first attempt, so it remains the same message. The
  // queue number is new, which places it behind the rows sealed since.
  auto sealed = seal_for_contact(batch.state, me, own, copy, message.conversation_id, message.message_id,
                                 message.msg_type, message.timestamp_ms, message.payload);
  if (!sealed) return false;
  StoredMessage row = message;
  row.chain_index = sealed->chain_index;
  row.wire = std::move(sealed->wire);
  row.status = MessageStatus::Sending;
  batch.queue_message(std::move(row));
  return true;
}

std::expected<std::string, EngineError> check_new_contact_keys(State& state, const corvane::Identity& me,
                                                               SessionServices& services,
                                                               const PublicIdentity& offered, std::string name,
                                                               bool auto_created, bool from_team,
                                                               std::uint64_t now_ms) {
  const corvane::ByteView offered_exchange = offered.exchange_public;
  // An exchange key may belong to one contact only and may not be our own. The check covers
  // contacts of each kind, including those taken from a team.
  const bool reused = std::any_of(state.contacts.begin(), state.contacts.end(), [&](const StoredContact& c) {
    return corvane::bytes_equal_ct(c.identity.exchange_public, offered_exchange);
  });
  if (reused || corvane::bytes_equal_ct(me.exchange_public.view(), offered_exchange)) {
    return std::unexpected(EngineError::refused(std::string(refusal_text::kKeyReused)));
  }
  if (services.has_id_clash(state, me, offered)) {
    return std::unexpected(EngineError::refused(std::string(refusal_text::kIdClash)));
  }
  // Derived before anything is added, so a key that cannot be used leaves neither a contact nor a
  // conversation behind.
  auto keys = derive_session_keys_v3(me.exchange_private.view(), me.exchange_public.view(), offered_exchange);
  if (!keys) return std::unexpected(keys.error());

  StoredContact c;
  c.id = new_uuid();
  const corvane::Bytes block = join_key_block(offered);
  c.display_id = qen::proto::display_id_of_key_block(block).value_or(std::string());
  c.name = name.empty() ? c.display_id : std::move(name);
  c.identity = offered;
  c.sender_tag = display_id_of(offered.signing_public);
  c.added_at_ms = now_ms;
  c.auto_created = auto_created;
  c.from_team = from_team;
  // Only a contact the user added by hand starts as accepted; one made automatically or through a
  // team does not.
  c.accepted = !auto_created && !from_team;
  c.added_by_user = !auto_created && !from_team;
  c.group_calls = false;
  const std::string id = c.id;
  state.contacts.push_back(std::move(c));

  StoredConversation conv;
  conv.id = new_uuid();
  conv.contact_id = id;
  conv.root_key = corvane::SecretBytes(keys->root_key.view());
  conv.sending_chain = corvane::SecretBytes(keys->sending_chain.view());
  conv.receiving_chain = corvane::SecretBytes(keys->receiving_chain.view());
  conv.last_activity_ms = now_ms;
  // Contacts from a team start unlisted. pool_key_for relies on this, as it looks for a team pool
  // only when the conversation is not listed.
  conv.listed = !from_team;
  state.conversations.push_back(std::move(conv));
  return id;
}

SealTarget build_seal_target(const State& state, const corvane::Identity& me, const OwnStanding& own,
                             const StoredContact& contact, const StoredConversation& conversation,
                             std::uint64_t now_ms) {
  (void)state;
  SealTarget t;
  t.signing_key = contact.identity.signing_public;
  t.key_block = join_key_block(contact.identity);
  t.now_ms = now_ms;
  const bool conditions = session_conditions(own, contact);
  // The extension is optional: if the binding cannot be built, has another size or does not
  // encode, it stays empty and the target can still be used.
  if (conditions && has_caps(own.announced, caps::kBundleFetch) && has_caps(contact.caps, caps::kBundleFetch)) {
    if (auto binding = qen::proto::build_pq_binding(me); binding && binding->size() == qen::proto::kPqBindingBytes) {
      if (auto tlv = qen::proto::encode_tlv(qen::proto::kPqBindingExtension, *binding)) t.extension = std::move(*tlv);
    }
  }
  // Left unset when the conditions fail, and seal_row then fails each row for this target with the
  // older-app text.
  if (conditions) t.v4 = contact_protocol_inputs(contact, own.announced);

  const auto& unconfirmed = conversation.v3.unconfirmed;
  std::uint64_t oldest = 0;
  // Finds the smallest time by looking at each entry, so the list need not be in order. The first
  // entry seeds the search, since the starting 0 would beat any real time.
  for (std::size_t i = 0; i < unconfirmed.size(); ++i) {
    if (i == 0 || unconfirmed[i].taken_ms < oldest) oldest = unconfirmed[i].taken_ms;
  }
  // The comparison before the subtraction matters because the times are unsigned: with the oldest
  // entry at 1000 and now at 900 the difference would wrap to a huge age, where this answers not
  // old.
  const bool old_unconfirmed = !unconfirmed.empty() && now_ms > oldest && now_ms - oldest > kIncludeKeysAfterMs;
  if (conditions) {
    // A contact that has sent sealed messages or opened the session has shown that it knows us, so
    // keys go along only when a message has stayed unconfirmed too long. Otherwise they also go
    // along until something has been received: with recv_counter at 0 and nothing unconfirmed they
    // are attached, at 1 they are not.
    if (contact.proto.sends_sealed || conversation.v3.ever_opened) {
      t.include_keys = old_unconfirmed;
    } else if (unconfirmed.empty()) {
      t.include_keys = conversation.recv_counter == 0;
    } else {
      t.include_keys = old_unconfirmed || conversation.recv_counter == 0;
    }
  } else {
    // Without the session conditions, the ability to send in this conversation takes the place of
    // the received count.
    const bool can_send = conversation_can_send(conversation);
    t.include_keys = unconfirmed.empty() ? !can_send : (old_unconfirmed || !can_send);
  }
  return t;
}

// Pairs the signing key in lower-case hex with the conversation id, in that order; a contact
// without a conversation gives nothing.
std::optional<std::pair<std::string, std::string>> contact_key_hex(const State& state, const StoredContact& contact) {
  const StoredConversation* conv = find_conversation_of_contact(state, contact.id);
  if (!conv) return std::nullopt;
  return std::make_pair(corvane::to_hex_lower(contact.identity.signing_public), conv->id);
}

}  // namespace qen::engine
