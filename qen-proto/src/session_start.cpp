/*
 * Builds, encodes, parses and judges the signed message that opens or renews a session between two
 * identities, and derives the session keys on both ends. A builder draws randomness, mixes X25519
 * and ML-KEM secrets, signs the body and returns a new unconfirmed state. A receiver goes through
 * verify_session_start, which checks format, parties, signatures, time and epoch in that order
 * before take_start repeats the same derivation with the roles swapped. Both ends must feed the
 * key material, the key lists and the body in identical order, or their keys differ. The keyed
 * helpers at the end derive call keys from a stored session.
 */
#include "qen/proto/session_start.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "bytes.hpp"
#include "corvane/mldsa.hpp"
#include "corvane/mlkem.hpp"
#include "corvane/wire.hpp"
#include "qen/proto/identity.hpp"
#include "session_common.hpp"

namespace qen::proto {
namespace {

using corvane::Digest32;
using corvane::IdentityKeys;
using corvane::Key32View;
using corvane::PublicKey32;

// Byte positions inside the body. Each is the previous one plus that field's width, so 122 + 1088
// ciphertext bytes gives 1210 and 1242 + 1184 key bytes gives 2426. The encoder appends without
// using them, so a moved field has to change in both places.
constexpr std::size_t kOffKind = 4;
constexpr std::size_t kOffFlag = 5;
constexpr std::size_t kOffEpoch = 6;
constexpr std::size_t kOffMs = 10;
constexpr std::size_t kOffSender = 18;
constexpr std::size_t kOffRecipient = 50;
constexpr std::size_t kOffEphemeral = 82;
constexpr std::size_t kOffKeyId = 114;
constexpr std::size_t kOffCiphertext = 122;
constexpr std::size_t kOffNextX25519 = 1210;
constexpr std::size_t kOffNextMlkem = 1242;
constexpr std::size_t kOffPrevTag = 2426;
static_assert(kOffPrevTag + 16 == kStartBodyBytes);
static_assert(kOffKeyId == kQns4PrekeyIdOffset);

// Three 32-byte keys come out of one HKDF call: root, initiator's sending chain, responder's
// sending chain.
constexpr std::size_t kSessionKeyBytes = 96;
// Step flags a new state carries over from the old one: the owed reseal and
// the two marks of held messages.
constexpr std::uint8_t kCarriedOwed = kOwedReseal | kOwedHeld | kOwedReleased;
// Our own open start goes again only while it is younger than a bundle's life.
constexpr std::uint64_t kOwnStartLifeMs = 1'814'400'000;
// Stands for a previous session without a time limit. previous_for also reads it as "leave an
// inherited end time alone".
constexpr std::uint64_t kNoEnd = std::numeric_limits<std::uint64_t>::max();
// epoch_for compares its 64-bit result with this, so the last epoch it lets through is
// kMaxSessionEpoch.
constexpr std::uint32_t kFirstEpochBeyond = kMaxSessionEpoch + 1;

// Each salt keeps its derivation apart from the others, so equal input keys give unrelated
// outputs. Both ends need the same text, so a changed letter here breaks agreement with every peer
// that has the old one.
constexpr std::string_view kPrevTagSalt = "qen-session-v3-prev";
constexpr std::string_view kCallBindSalt = "qen-call-bind-v1";
constexpr std::string_view kCallBindFrameSalt = "qen-call-bind-v1|frame";

std::unexpected<ProtoError> fail(ProtoError e) { return std::unexpected(e); }

// The four helpers from here on pick the version's text for the wire, the signature, the HKDF salt
// and the transcript. A body signed or derived as one version therefore does not check out as the
// other.
std::string_view magic_of(StartVersion v) noexcept { return v == StartVersion::Qns4 ? "QNS4" : "QNS3"; }
std::string_view label_of(StartVersion v) noexcept { return v == StartVersion::Qns4 ? kStartLabelV4 : kStartLabelV3; }
std::string_view salt_of(StartVersion v) noexcept {
  return v == StartVersion::Qns4 ? "qen-session-v4" : "qen-session-v3";
}
std::string_view transcript_label_of(StartVersion v) noexcept {
  return v == StartVersion::Qns4 ? "qen-session-v4|th|" : "qen-session-v3|th|";
}

// The size is compared first, so memcmp does not read beyond a short input.
bool begins_with(ByteView data, std::string_view magic) noexcept {
  return data.size() >= magic.size() && std::memcmp(data.data(), magic.data(), magic.size()) == 0;
}

// There is no bounds check: the caller must know that offset + N lies within data.
// parse_session_start ensures it by testing the exact body length first.
template <std::size_t N>
std::array<std::uint8_t, N> array_at(ByteView data, std::size_t offset) noexcept {
  std::array<std::uint8_t, N> out;
  std::memcpy(out.data(), data.data() + offset, N);
  return out;
}

// The id is the leading bytes of the key's SHA-256, so both ends can compute it from the public
// key alone.
PrekeyId key_id_of(ByteView mlkem_public) noexcept {
  const Digest32 h = corvane::sha256_digest(mlkem_public);
  PrekeyId id;
  std::copy_n(h.begin(), id.size(), id.begin());
  return id;
}

// One party's keys as they enter the session-key derivation: Ed25519 key,
// X25519 key, hash of the ML-KEM key, and for QNS4 the hash of the ML-DSA key.
struct KeyList {
  PublicKey32 signing{};
  PublicKey32 exchange{};
  Digest32 pq_hash{};
  // Stays empty for QNS3 and then adds nothing to the list, which is 96 bytes long; with the hash
  // it is 128.
  std::optional<Digest32> dsa_hash;

  void append_to(Bytes& out) const {
    out.insert(out.end(), signing.begin(), signing.end());
    out.insert(out.end(), exchange.begin(), exchange.end());
    out.insert(out.end(), pq_hash.begin(), pq_hash.end());
    if (dsa_hash) out.insert(out.end(), dsa_hash->begin(), dsa_hash->end());
  }
};

// Neither list builder fills in the ML-DSA hash. The QNS4 paths set it afterwards, before
// derive_session_keys is called.
KeyList own_list(const IdentityKeys& keys) { return {keys.signing_public, keys.exchange_public, keys.pq_hash, {}}; }
KeyList peer_list(const KeyBlockParts& parts) {
  return {parts.signing_key, parts.exchange_key, parts.pq_hash, {}};
}

// The chains are named after the parties' roles and not after "ours" and "theirs", so both ends
// derive the same struct and then assign the two chains crosswise.
struct SessionKeys {
  SecretArray<32> root;
  SecretArray<32> initiator_sending;
  SecretArray<32> responder_sending;
};

std::expected<SessionKeys, ProtoError> derive_session_keys(StartVersion version, ByteView body, ByteView ikm,
                                                           const KeyList& initiator, const KeyList& responder) {
  // Hashing the whole body into the HKDF info ties the keys to every field of it, so a difference
  // in the epoch or the flag alone already gives other keys. The initiator's list goes first on
  // both ends: 32 + 96 + 96 = 224 bytes of info for QNS3, 32 + 128 + 128 = 288 for QNS4.
  const Digest32 transcript = corvane::sha256_parts({detail::as_bytes(transcript_label_of(version)), body});
  Bytes info(transcript.begin(), transcript.end());
  initiator.append_to(info);
  responder.append_to(info);
  SecretArray<kSessionKeyBytes> okm;
  if (auto ok = corvane::hkdf_salted_into(detail::as_bytes(salt_of(version)), ikm, info, okm.span()); !ok) {
    return fail(ok.error());
  }
  SessionKeys keys;
  std::memcpy(keys.root.data(), okm.data(), 32);
  std::memcpy(keys.initiator_sending.data(), okm.data() + 32, 32);
  std::memcpy(keys.responder_sending.data(), okm.data() + 64, 32);
  // The joined output holds all three keys at once, so it is cleared as soon as they are copied
  // out.
  okm.wipe();
  return keys;
}

// Key material joined from parts; it wipes itself.
class KeyMaterial {
 public:
  // Parts are joined without separators, so the order of the calls is part of the key derivation.
  void add(ByteView part) { bytes_.append(part); }
  ByteView view() const noexcept { return bytes_.view(); }

 private:
  SecretBytes bytes_;
};

// Adds X25519(secret, peer) or answers UnusableKey for an all-zero result.
std::expected<void, ProtoError> add_dh(KeyMaterial& ikm, Key32View secret, Key32View peer) {
  // On failure nothing is added and the material is incomplete. Callers chain these calls and must
  // look at the result before they derive anything from it.
  auto shared = corvane::x25519_checked(secret, peer);
  if (!shared) return fail(shared.error());
  ikm.add(shared->view());
  return {};
}

// Role 0 marks a state that has bookkeeping but no session keys.
bool has_current_session(const SessionState* s) noexcept { return s != nullptr && s->role != 0; }

// The previous session of a new state: the replaced session when it was
// confirmed, the contact's, or shown to be held by the contact; our
// unconfirmed start's own previous session; or without any session the
// conversation's older fields.
std::expected<std::optional<PrevSession>, ProtoError> previous_for(const SessionState* old,
                                                                   const ConversationSessionInputs& conversation,
                                                                   std::uint64_t expires_ms, bool held_by_contact) {
  std::optional<PrevSession> prev;
  if (has_current_session(old)) {
    // For our own unconfirmed start the contact may never have had the keys, so that session is
    // not worth keeping as the previous one. The branch below then passes on the session it was
    // meant to replace, which the contact may still be using.
    if (old->confirmed || !old->initiator || held_by_contact) {
      PrevSession& p = prev.emplace();
      p.prev_epoch = old->epoch;
      p.prev_recv_counter = old->recv_counter;
      p.prev_receiving_chain = old->receiving_chain.clone();
      p.prev_session_key = old->session_key.clone();
      p.prev_expires_ms = expires_ms;
    } else if (old->prev) {
      prev = old->prev->clone();
      // When our start is replaced by another of ours, the caller passes kNoEnd and the inherited
      // end time stays. When the contact's start is taken, the end time is set anew.
      if (expires_ms != kNoEnd) prev->prev_expires_ms = expires_ms;
    }
    return prev;
  }
  // An empty field means the conversation has no older session, which is not an error; the new
  // state simply gets no previous one. Fields that are present but not 32 bytes long are an error,
  // and this check must come before first<32>() below.
  if (conversation.root_key.empty() || conversation.receiving_chain.empty()) return prev;
  if (conversation.root_key.size() != 32 || conversation.receiving_chain.size() != 32) {
    return fail(ProtoError::UnusableKey);
  }
  PrevSession& p = prev.emplace();
  p.prev_epoch = conversation.epoch;
  p.prev_recv_counter = conversation.recv_counter;
  p.prev_receiving_chain = SecretArray<32>(conversation.receiving_chain.first<32>());
  p.prev_session_key = SecretArray<32>(conversation.root_key.first<32>());
  p.prev_expires_ms = expires_ms;
  p.prev_from_older = true;
  return prev;
}

// The bookkeeping of a new session that outlives the one it replaces: times
// of frames, rekeys and receipts, the back-off, the epoch floor, the held marks.
SessionState carried_from(const SessionState* old) {
  SessionState s;
  // Without an old state the defaults stand. Fields not copied below, such as kept_start and the
  // tie counters, belong to the replaced session and do not pass on.
  if (old == nullptr) return s;
  s.owed = old->owed & kCarriedOwed;
  s.backoff_level = old->backoff_level;
  s.epoch_floor = old->epoch_floor;
  s.last_frame_ms = old->last_frame_ms;
  s.start_made_ms = old->start_made_ms;
  s.last_rekey_ms = old->last_rekey_ms;
  s.recv_times_ms = old->recv_times_ms;
  s.peer_start_ms = old->peer_start_ms;
  // Session prekeys go along only from a real session. Each side then replaces one of them:
  // building a start sets a new own prekey and keeps the contact's, taking one sets the contact's
  // and keeps ours.
  if (old->role != 0) {
    s.peer_session_prekey = old->peer_session_prekey;
    if (old->own_session_prekey) s.own_session_prekey = old->own_session_prekey->clone();
  }
  return s;
}

void drop_expired(std::optional<SessionState>& state, std::uint64_t now_ms) noexcept {
  if (state) detail::drop_expired_prev(*state, now_ms);
}

struct RandomDraw {
  corvane::MlkemSeed next_seed;
  SecretArray<32> ephemeral;
  corvane::MlkemRandomness encapsulation;
  SecretArray<32> next_x25519;
};

std::expected<RandomDraw, ProtoError> draw(corvane::RandomSource& random) {
  RandomDraw d;
  // The fill order decides which random bytes become which secret, so a repeatable source gives
  // other keys if the calls are reordered. The first failure stops the chain, before anything is
  // signed.
  if (!random.fill(d.next_seed.span()) || !random.fill(d.ephemeral.span()) ||
      !random.fill(d.encapsulation.span()) || !random.fill(d.next_x25519.span())) {
    return fail(ProtoError::RandomFailed);
  }
  return d;
}

std::expected<std::uint32_t, ProtoError> epoch_for(const SessionState* state,
                                                   const ConversationSessionInputs& conversation,
                                                   std::uint8_t kind) {
  // A rekey goes exactly one epoch up and reads state without a null check; build_session_start
  // has made sure by then that there is a current session. The epoch floor is not used here.
  if (kind == kStartRekey) {
    if (state->epoch >= kMaxSessionEpoch) return fail(ProtoError::Exhausted);
    return state->epoch + 1;
  }
  // The sum is made in 64 bits so that adding one cannot wrap. With state epoch 5, conversation
  // epoch 7 and floor 10, base is 8 and the result is 10; with floor 3 it would be 8.
  const std::uint64_t base = std::max<std::uint64_t>(state ? state->epoch : 0, conversation.epoch) + 1;
  const std::uint64_t epoch = std::max<std::uint64_t>(base, state ? state->epoch_floor : 0);
  if (epoch >= kFirstEpochBeyond) return fail(ProtoError::Exhausted);
  return static_cast<std::uint32_t>(epoch);
}

// Now, but always after our previous start unless that one lies more than a
// day ahead (a clock that was wrong then should not hold us back).
std::uint64_t start_ms_for(const SessionState* state, std::uint64_t now_ms) noexcept {
  // The largest value is caught here because adding one to it below would wrap to zero.
  if (state == nullptr || state->start_ts_ms == std::numeric_limits<std::uint64_t>::max()) return now_ms;
  // The first comparison keeps the unsigned subtraction from wrapping when the earlier start lies
  // in the past.
  if (state->start_ts_ms > now_ms && state->start_ts_ms - now_ms > kStartMaxAheadMs) return now_ms;
  // A receiver treats a start with the time of the last one as a copy, so two starts in one
  // millisecond need different times. With an earlier start at 1000 and a clock at 990, this one
  // gets 1001.
  return std::max(now_ms, state->start_ts_ms + 1);
}

}  // namespace

// ---- format ---------------------------------------------------------------------

std::expected<Bytes, ProtoError> encode_session_start(const ParsedStart& s, StartVersion version) {
  // Only these two fields vary in length; the others are fixed arrays. With both checked, the
  // output has exactly kStartBodyBytes bytes. The magic follows the version argument and not
  // s.version.
  if (s.ciphertext.size() != corvane::kMlkemCiphertextSize || s.next_mlkem.size() != corvane::kMlkemPublicKeySize) {
    return fail(ProtoError::WrongLength);
  }
  Bytes out;
  out.reserve(kStartBodyBytes);
  const std::string_view magic = magic_of(version);
  out.insert(out.end(), magic.begin(), magic.end());
  out.push_back(s.kind);
  out.push_back(s.flag);
  corvane::put_u32_be(out, s.epoch);
  corvane::put_u64_be(out, s.ms);
  // This order is the wire order and must match the offsets at the top, which the parser reads by.
  for (ByteView part : {ByteView(s.sender_key), ByteView(s.recipient_key), ByteView(s.ephemeral_key),
                        ByteView(s.key_id), ByteView(s.ciphertext), ByteView(s.next_x25519), ByteView(s.next_mlkem),
                        ByteView(s.prev_tag)}) {
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

std::expected<ParsedStart, ProtoError> parse_session_start(ByteView body, StartVersion expected) {
  // The exact length is what makes every fixed-offset read below stay within the body.
  if (body.size() != kStartBodyBytes) return fail(ProtoError::WrongLength);
  ParsedStart s;
  s.version = expected;
  s.kind = body[kOffKind];
  s.flag = body[kOffFlag];
  s.epoch = corvane::load_u32_be(array_at<4>(body, kOffEpoch));
  s.ms = corvane::load_u64_be(array_at<8>(body, kOffMs));
  s.prev_tag = array_at<16>(body, kOffPrevTag);
  const bool tag_zero = std::all_of(s.prev_tag.begin(), s.prev_tag.end(), [](std::uint8_t b) { return b == 0; });
  // A fresh start must carry an all-zero tag because it builds on no session. For a rekey the tag
  // is let through as it is and compared later in rekey_matches. The epoch range checked here also
  // lets raise_floor add one without wrapping.
  if (!begins_with(body, magic_of(expected)) || (s.kind != kStartFresh && s.kind != kStartRekey) || s.flag > 1 ||
      s.epoch < 1 || s.epoch > kMaxSessionEpoch || (s.kind == kStartFresh && !tag_zero)) {
    return fail(ProtoError::BadFormat);
  }
  s.sender_key = array_at<32>(body, kOffSender);
  s.recipient_key = array_at<32>(body, kOffRecipient);
  s.ephemeral_key = array_at<32>(body, kOffEphemeral);
  s.key_id = array_at<8>(body, kOffKeyId);
  s.ciphertext.assign(body.begin() + kOffCiphertext, body.begin() + kOffNextX25519);
  s.next_x25519 = array_at<32>(body, kOffNextX25519);
  s.next_mlkem.assign(body.begin() + kOffNextMlkem, body.begin() + kOffPrevTag);
  return s;
}

std::expected<KeptStartParts, ProtoError> split_kept_start(ByteView kept) {
  KeptStartParts parts;
  // The kept form is body, Ed25519 signature and, for QNS4, the ML-DSA signature. A QNS3 one is
  // recognised by its size alone. The parts are views into kept, so that buffer must outlive them.
  if (kept.size() == kQns3StartBytes) {
    parts.version = StartVersion::Qns3;
  } else if (kept.size() == kQns4StartBytes && begins_with(kept, "QNS4")) {
    parts.version = StartVersion::Qns4;
    parts.dsa_signature = kept.subspan(kStartBodyBytes + kStartSignatureBytes);
  } else {
    return fail(ProtoError::WrongLength);
  }
  parts.body = kept.first(kStartBodyBytes);
  parts.signature = kept.subspan(kStartBodyBytes, kStartSignatureBytes);
  return parts;
}

std::expected<PrevSessionTag, ProtoError> previous_session_tag(Key32View root_key) {
  // The tag lets both ends compare root keys without sending them: the initiator puts it in a
  // rekey and the receiver computes it from its own root. Its length is the length asked of HKDF.
  PrevSessionTag tag{};
  if (auto ok = corvane::hkdf_salted_into(detail::as_bytes(kPrevTagSalt), root_key, {}, tag); !ok) {
    return fail(ok.error());
  }
  return tag;
}

// ---- building -------------------------------------------------------------------

std::expected<BuiltStart, ProtoError> build_session_start(corvane::RandomSource& random, const Identity& own,
                                                          ByteView peer_block, const SessionState* state,
                                                          const ConversationSessionInputs& conversation,
                                                          const StartPlan& plan, std::uint64_t now_ms) {
  const bool rekey = plan.kind == kStartRekey;
  // A bundle turns a fresh start into QNS4. A rekey stays QNS3 even when a bundle is given, since
  // its target is the session prekey the contact sent earlier.
  const StartVersion version = !rekey && plan.bundle != nullptr ? StartVersion::Qns4 : StartVersion::Qns3;
  if (plan.kind != kStartFresh && !rekey) return fail(ProtoError::BadFormat);
  // The later uses of state and peer_session_prekey in the rekey path rely on this check.
  if (rekey && (!has_current_session(state) || !state->peer_session_prekey)) return fail(ProtoError::NoSession);

  auto keys = corvane::unlock_identity_keys(own);
  if (!keys) return fail(keys.error());
  auto peer = split_key_block(peer_block);
  if (!peer) return fail(peer.error());
  // The bundle's prekeys are only used when the bundle and the key block name the same signing
  // key; otherwise the session would mix two identities.
  if (version == StartVersion::Qns4 && !corvane::bytes_equal_ct(plan.bundle->signing_public, peer->signing_key)) {
    return fail(ProtoError::UnusableKey);
  }
  auto epoch = epoch_for(state, conversation, plan.kind);
  if (!epoch) return fail(epoch.error());
  // No end time is set because the contact may go on using the previous session until it has taken
  // this start.
  auto prev = previous_for(state, conversation, kNoEnd, false);
  if (!prev) return fail(prev.error());
  auto randomness = draw(random);
  if (!randomness) return fail(randomness.error());

  ParsedStart body;
  body.version = version;
  body.kind = plan.kind;
  body.flag = plan.reseal ? 1 : 0;
  body.epoch = *epoch;
  // This time can run ahead of the clock, as it must exceed that of our previous start. The plain
  // clock goes into start_made_ms further down, from which the start's age is measured.
  body.ms = start_ms_for(state, now_ms);
  body.sender_key = keys->signing_public;
  body.recipient_key = peer->signing_key;
  body.ephemeral_key = corvane::x25519_public_of(randomness->ephemeral.view());
  body.next_x25519 = corvane::x25519_public_of(randomness->next_x25519.view());
  // The seed is cloned because the original moves into the new state below, where it is needed to
  // open the contact's next rekey.
  const corvane::MlkemPublicKey next_mlkem = corvane::mlkem_public_from_seed(randomness->next_seed.clone());
  body.next_mlkem.assign(next_mlkem.begin(), next_mlkem.end());

  // The key the ciphertext is for, and the X25519 values beside it.
  KeyMaterial ikm;
  ByteView target;
  const Key32View ephemeral = randomness->ephemeral.view();
  // Starts out as success. Each later step runs only while it still is, so the first failure is
  // the one reported.
  std::expected<void, ProtoError> dh;
  if (version == StartVersion::Qns4) {
    target = plan.bundle->mlkem_public;
    body.key_id = plan.bundle->prekey_id;
    // Three exchanges go in: our identity key with the prekey, the ephemeral key with the prekey,
    // the ephemeral key with the contact's identity key. take_start adds the same three in this
    // order from the other side.
    dh = add_dh(ikm, keys->exchange_private.view(), plan.bundle->x25519_public);
    if (dh) dh = add_dh(ikm, ephemeral, plan.bundle->x25519_public);
    if (dh) dh = add_dh(ikm, ephemeral, peer->exchange_key);
  } else if (!rekey) {
    // Without a bundle the contact's long-term ML-KEM and X25519 keys take the place of the
    // prekeys, and two exchanges remain.
    target = peer->encapsulation_key;
    body.key_id = key_id_of(target);
    dh = add_dh(ikm, keys->exchange_private.view(), peer->exchange_key);
    if (dh) dh = add_dh(ikm, ephemeral, peer->exchange_key);
  } else {
    target = state->peer_session_prekey->mlkem_public;
    body.key_id = key_id_of(target);
    auto tag = previous_session_tag(state->session_key.view());
    if (!tag) return fail(tag.error());
    body.prev_tag = *tag;
    // The current root key goes in first, so only someone who holds the running session can arrive
    // at the renewed one.
    ikm.add(state->session_key.view());
    dh = add_dh(ikm, ephemeral, state->peer_session_prekey->x25519_public);
  }
  if (!dh) return fail(dh.error());
  auto encapsulated = corvane::mlkem_encapsulate_seeded(target, std::move(randomness->encapsulation));
  if (!encapsulated) return fail(encapsulated.error());
  body.ciphertext.assign(encapsulated->ciphertext.begin(), encapsulated->ciphertext.end());
  // The ML-KEM secret goes in last for each kind of start, and take_start does the same.
  ikm.add(encapsulated->shared_secret.view());

  auto encoded = encode_session_start(body, version);
  if (!encoded) return fail(encoded.error());
  // The signature is made over the encoded body, which already contains the ciphertext and both
  // next public keys, so none of them can be swapped without breaking it.
  auto signature = corvane::ed25519_sign_labeled(keys->signing_private, label_of(version), *encoded);
  if (!signature) return fail(signature.error());

  KeyList mine = own_list(*keys);
  KeyList theirs = peer_list(*peer);
  Bytes dsa_signature;
  if (version == StartVersion::Qns4) {
    auto dsa_key = corvane::derive_mldsa_identity_key(own);
    if (!dsa_key) return fail(dsa_key.error());
    // The ML-DSA signature covers the label followed by the body. verify_session_start has to
    // rebuild exactly these bytes.
    const Bytes message = corvane::concat_bytes({detail::as_bytes(kStartLabelV4), *encoded});
    auto signed_dsa = corvane::mldsa65_sign(*dsa_key, random, message, detail::as_bytes(kStartDsaContext), false);
    mine.dsa_hash = dsa_key->dsa_hash;
    // The key is wiped before the result of signing is looked at, so it is cleared on the failure
    // path too. The hash is copied out first because the key list still needs it.
    corvane::wipe_mldsa_key(*dsa_key);
    if (!signed_dsa) return fail(signed_dsa.error());
    dsa_signature = std::move(*signed_dsa);
    theirs.dsa_hash = plan.bundle->dsa_hash;
  }
  auto session = derive_session_keys(version, *encoded, ikm.view(), mine, theirs);
  if (!session) return fail(session.error());

  BuiltStart out;
  SessionState& s = out.state;
  // This must come before the assignments below, which overwrite what belongs to the new session.
  s = carried_from(state);
  s.role = plan.kind;
  s.initiator = true;
  s.confirmed = false;
  s.epoch = *epoch;
  s.session_key = std::move(session->root);
  // We are the initiator, so the initiator's chain is our sending one. take_start assigns them the
  // other way round.
  s.sending_chain = std::move(session->initiator_sending);
  s.receiving_chain = std::move(session->responder_sending);
  OwnSessionPrekey& next = s.own_session_prekey.emplace();
  next.x25519_secret = std::move(randomness->next_x25519);
  next.mlkem_seed = std::move(randomness->next_seed);
  next.prekey_id = key_id_of(next_mlkem);
  // The order is the one split_kept_start takes apart. For QNS3 dsa_signature is empty and the
  // last append adds nothing.
  SecretBytes kept(*encoded);
  kept.append(*signature);
  kept.append(dsa_signature);
  s.kept_start = std::move(kept);
  if (version == StartVersion::Qns4) s.kept_start_prekey_id = plan.bundle->prekey_id;
  s.start_ts_ms = body.ms;
  s.start_made_ms = now_ms;
  s.epoch_started_ms = now_ms;
  s.prev = std::move(*prev);
  detail::drop_expired_prev(s, now_ms);

  out.start = std::move(*encoded);
  // What is sent differs from what is kept: the ML-DSA signature follows the body directly, as
  // read_start expects, and the Ed25519 signature travels beside it.
  out.start.insert(out.start.end(), dsa_signature.begin(), dsa_signature.end());
  out.signature = *signature;
  out.epoch = *epoch;
  return out;
}

// ---- taking ---------------------------------------------------------------------

namespace {

// `own_dsa_hash` is given for QNS4 starts, so a check derives our ML-DSA-65 key only once.
// The caller has unlocked our keys and split the contact's block.
std::expected<SessionState, StartRefusal> take_start(const IdentityKeys& keys, const KeyBlockParts& peer,
                                                     const ParsedStart& start, ByteView body,
                                                     const SessionState& state,
                                                     const ConversationSessionInputs& conversation,
                                                     const ParsedPrekeySecret* prekey, ByteView peer_dsa_public,
                                                     const Digest32* own_dsa_hash, std::uint64_t now_ms) {
  const auto bad_key = std::unexpected(StartRefusal::BadKey);
  // The contact's next keys are stored now but first used when we build a rekey. Checking them
  // here refuses a bad key before it can enter the state.
  if (!corvane::x25519_key_not_low_order(start.next_x25519) || !corvane::check_mlkem_public(start.next_mlkem)) {
    return bad_key;
  }

  KeyMaterial ikm;
  std::expected<void, ProtoError> dh;
  // Starts out as a failure, so a decapsulation that gives no result ends in the common check
  // below.
  std::expected<corvane::MlkemSharedSecret, ProtoError> shared = fail(ProtoError::UnusableKey);
  const Key32View ephemeral = start.ephemeral_key;
  if (start.version == StartVersion::Qns4) {
    if (prekey == nullptr) return bad_key;
    dh = add_dh(ikm, prekey->x25519_secret.view(), peer.exchange_key);
    if (dh) dh = add_dh(ikm, prekey->x25519_secret.view(), ephemeral);
    if (dh) dh = add_dh(ikm, keys.exchange_private.view(), ephemeral);
    shared = corvane::mlkem_decapsulate_seed(prekey->mlkem_seed.clone(), start.ciphertext);
  } else if (start.kind == kStartFresh) {
    // The id shows whether the ciphertext was made for our present long-term ML-KEM key. This is
    // tested before decapsulating because ML-KEM answers a ciphertext for another key with an
    // unrelated secret and not with an error.
    if (!corvane::bytes_equal_ct(start.key_id, key_id_of(keys.encapsulation_key))) {
      return std::unexpected(StartRefusal::WrongKid);
    }
    dh = add_dh(ikm, keys.exchange_private.view(), peer.exchange_key);
    if (dh) dh = add_dh(ikm, keys.exchange_private.view(), ephemeral);
    auto decapsulated = corvane::mlkem_decapsulate(start.ciphertext, SecretBytes(keys.decapsulation_key));
    if (decapsulated) shared = std::move(*decapsulated);
  } else {
    // A rekey needs the secret half of the prekey we sent and a running root key.
    // take_session_start comes here without having called rekey_matches, so the test is made here
    // as well.
    if (!state.own_session_prekey || state.role == 0) return std::unexpected(StartRefusal::Stale);
    ikm.add(state.session_key.view());
    dh = add_dh(ikm, state.own_session_prekey->x25519_secret.view(), ephemeral);
    shared = corvane::mlkem_decapsulate_seed(state.own_session_prekey->mlkem_seed.clone(), start.ciphertext);
  }
  if (!dh || !shared) return bad_key;
  ikm.add(shared->view());

  // The contact made the start, so its list goes in as the initiator's, in the place where the
  // builder put its own.
  KeyList initiator = peer_list(peer);
  KeyList responder = own_list(keys);
  if (start.version == StartVersion::Qns4) {
    if (own_dsa_hash == nullptr) return bad_key;
    responder.dsa_hash = *own_dsa_hash;
    initiator.dsa_hash = corvane::sha256_digest(peer_dsa_public);
  }
  auto session = derive_session_keys(start.version, body, ikm.view(), initiator, responder);
  if (!session) return bad_key;
  // A rekey is built on our current session key, so the contact holds that
  // session even when it is our own start that nothing confirmed yet: what
  // the contact sealed in it before renewing (the receipt it held back for
  // our first message while we were a request, late messages) must still open.
  auto prev = previous_for(&state, conversation, now_ms + kTakenPrevLifeMs, start.kind == kStartRekey);
  if (!prev) return bad_key;

  // Read from the old state before the new one replaces it. When the contact's fresh start
  // displaces our unconfirmed one, the contact may not hold our keys, so a reseal is owed even if
  // the contact did not ask for it with the flag.
  const bool superseded_own = start.kind == kStartFresh && state.role != 0 && state.initiator && !state.confirmed;
  SessionState s = carried_from(&state);
  s.role = start.kind;
  s.initiator = false;
  // Both ends have contributed once a start is taken, so the new session counts as confirmed at
  // once and the back-off begins again at zero.
  s.confirmed = true;
  s.backoff_level = 0;
  s.epoch = start.epoch;
  s.session_key = std::move(session->root);
  s.receiving_chain = std::move(session->initiator_sending);
  s.sending_chain = std::move(session->responder_sending);
  PeerSessionPrekey& next = s.peer_session_prekey.emplace();
  next.x25519_public = start.next_x25519;
  std::copy(start.next_mlkem.begin(), start.next_mlkem.end(), next.mlkem_public.begin());
  s.start_ts_ms = start.ms;
  // Kept apart from start_ts_ms, which our own next start overwrites. This one goes on recording
  // the contact's last start for the replay check.
  s.peer_start_ms = start.ms;
  s.epoch_started_ms = now_ms;
  s.prev = std::move(*prev);
  // Taking a fresh start adds an owed rekey. Taking a rekey does not, so two ends do not keep
  // renewing in answer to each other.
  if (start.kind == kStartFresh) s.owed |= kOwedRekey;
  if (start.flag == 1 || superseded_own) s.owed |= kOwedReseal;
  detail::drop_expired_prev(s, now_ms);
  return s;
}

}  // namespace

std::expected<SessionState, StartRefusal> take_session_start(const Identity& own, ByteView peer_block,
                                                             const ParsedStart& start, ByteView body,
                                                             const SessionState& state,
                                                             const ConversationSessionInputs& conversation,
                                                             const ParsedPrekeySecret* prekey,
                                                             ByteView peer_dsa_public, std::uint64_t now_ms) {
  // Goes straight to the derivation. Signatures, times and epoch rules are the caller's to have
  // checked, as verify_session_start does before it reaches take_start.
  auto keys = corvane::unlock_identity_keys(own);
  auto peer = split_key_block(peer_block);
  if (!keys || !peer) return std::unexpected(StartRefusal::BadKey);
  std::optional<Digest32> own_dsa_hash;
  if (start.version == StartVersion::Qns4) {
    auto hash = corvane::my_dsa_hash(own);
    if (!hash) return std::unexpected(StartRefusal::BadKey);
    own_dsa_hash = *hash;
  }
  return take_start(*keys, *peer, start, body, state, conversation, prekey, peer_dsa_public,
                    own_dsa_hash ? &*own_dsa_hash : nullptr, now_ms);
}

// ---- checking -------------------------------------------------------------------

std::string_view start_outcome_name(StartOutcome outcome) noexcept {
  // The switch has no default, so a compiler that checks enum switches can point out a value added
  // later. A number outside the enum falls through to "Rejected".
  switch (outcome) {
    case StartOutcome::Taken: return "Taken";
    case StartOutcome::MineOwed: return "MineOwed";
    case StartOutcome::MineAgain: return "MineAgain";
    case StartOutcome::WaitsForPqKey: return "WaitsForPqKey";
    case StartOutcome::DowngradeRefused: return "DowngradeRefused";
    case StartOutcome::Rejected: return "Rejected";
  }
  return "Rejected";
}

std::string_view start_refusal_name(StartRefusal reason) noexcept {
  switch (reason) {
    case StartRefusal::BadFrame: return "BadFrame";
    case StartRefusal::WrongSender: return "WrongSender";
    case StartRefusal::WrongRecipient: return "WrongRecipient";
    case StartRefusal::BadSignature: return "BadSignature";
    case StartRefusal::TooOld: return "TooOld";
    case StartRefusal::TooFarAhead: return "TooFarAhead";
    case StartRefusal::Replay: return "Replay";
    case StartRefusal::WrongKid: return "WrongKid";
    case StartRefusal::BadKey: return "BadKey";
    case StartRefusal::Stale: return "Stale";
    case StartRefusal::StartDowngrade: return "StartDowngrade";
  }
  return "BadFrame";
}

namespace {

// Carries no state, so a caller has nothing new to store and the same start can be judged again
// later.
StartCheck rejected(StartRefusal reason) { return {StartOutcome::Rejected, reason, std::nullopt}; }

// Used when the outcome changes what must be remembered, which includes some refusals. The state
// comes back with an expired previous session already removed.
StartCheck with_state(StartOutcome outcome, SessionState state, std::uint64_t now_ms,
                      std::optional<StartRefusal> reason = std::nullopt) {
  StartCheck out{outcome, reason, std::move(state)};
  drop_expired(out.state, now_ms);
  return out;
}

// The start parsed by its generation, with the ML-DSA-65 signature of a QNS4 one.
struct ReadStart {
  // Both views below point into the data given to read_start, so they are valid only as long as it
  // is.
  ParsedStart start;
  ByteView body;
  ByteView dsa_signature;
};

std::optional<ReadStart> read_start(ByteView data, bool v4) {
  ReadStart out;
  // Without a V4Context a QNS4 frame goes on to the QNS3 parser, where its size does not fit. With
  // one, the exact size is tested before the split, and only a fresh kind is let through because
  // rekeys are sent as QNS3.
  if (v4 && data.size() > 3 && begins_with(data, "QNS4")) {
    if (data.size() != kQns4WireBytes) return std::nullopt;
    out.body = data.first(kStartBodyBytes);
    out.dsa_signature = data.subspan(kStartBodyBytes);
    auto parsed = parse_session_start(out.body, StartVersion::Qns4);
    if (!parsed || parsed->kind != kStartFresh) return std::nullopt;
    out.start = std::move(*parsed);
    return out;
  }
  out.body = data;
  auto parsed = parse_session_start(data, StartVersion::Qns3);
  if (!parsed) return std::nullopt;
  out.start = std::move(*parsed);
  return out;
}

void raise_floor(SessionState& s, std::uint32_t epoch) noexcept {
  // Our next fresh start must open above any epoch the contact has used. With floor 4 and a start
  // at epoch 9 the floor becomes 10; with floor 12 it stays.
  s.epoch_floor = std::max<std::uint32_t>(s.epoch_floor, epoch + 1);
}

SessionState mine_owed(SessionState s, const ParsedStart& start) {
  // Other pending steps are dropped because the fresh start replaces them; only the carried marks
  // survive. The session keys stay as they are.
  s.owed = static_cast<std::uint8_t>((s.owed & kCarriedOwed) | kOwedFreshStart);
  raise_floor(s, start.epoch);
  // Recording the time makes a second copy of this start a Replay and not the cause of another
  // start of ours.
  s.peer_start_ms = start.ms;
  return s;
}

bool rekey_matches(const SessionState& s, const ParsedStart& start) {
  if (!s.own_session_prekey || s.role == 0) return false;
  auto tag = previous_session_tag(s.session_key.view());
  if (!tag) return false;
  // The id shows that the rekey was made for the prekey we sent last, the tag that it builds on
  // our current root key. Both are compared before they are combined, so either mismatch takes the
  // same path.
  const bool id_ok = corvane::bytes_equal_ct(start.key_id, s.own_session_prekey->prekey_id);
  const bool tag_ok = corvane::bytes_equal_ct(start.prev_tag, *tag);
  return id_ok && tag_ok;
}

}  // namespace

StartCheck verify_session_start(const Identity& own, ByteView peer_block, const SessionState* state,
                                const ConversationSessionInputs& conversation, ByteView data, ByteView signature,
                                const V4Context* v4, std::uint64_t now_ms) {
  auto keys = corvane::unlock_identity_keys(own);
  auto peer = split_key_block(peer_block);
  if (!keys || !peer) return rejected(StartRefusal::BadKey);

  // Nothing read here is believed until the signature checks below pass. Up to that point each
  // refusal returns without a state.
  std::optional<ReadStart> read = read_start(data, v4 != nullptr);
  if (!read) return rejected(StartRefusal::BadFrame);
  const ParsedStart& start = read->start;
  const bool qns4 = start.version == StartVersion::Qns4;
  if (!corvane::bytes_equal_ct(start.sender_key, peer->signing_key)) return rejected(StartRefusal::WrongSender);
  if (!corvane::bytes_equal_ct(start.recipient_key, keys->signing_public)) {
    return rejected(StartRefusal::WrongRecipient);
  }
  if (signature.size() != kStartSignatureBytes ||
      !corvane::ed25519_verify_labeled(peer->signing_key, label_of(start.version), read->body, signature)) {
    return rejected(StartRefusal::BadSignature);
  }
  if (qns4) {
    // The Ed25519 signature has passed but the ML-DSA one cannot be checked yet. No state is
    // returned and no time is recorded, so the same start can be given again once the key is
    // known.
    if (v4->dsa_public.empty()) return {StartOutcome::WaitsForPqKey, std::nullopt, std::nullopt};
    const Bytes message = corvane::concat_bytes({detail::as_bytes(kStartLabelV4), read->body});
    if (v4->dsa_public.size() != corvane::kMlDsa65PublicKeyBytes ||
        !corvane::mldsa65_verify(v4->dsa_public, message, detail::as_bytes(kStartDsaContext), read->dsa_signature)) {
      return rejected(StartRefusal::BadSignature);
    }
  }

  SessionState s;
  // All changes are made on a copy and reach the caller only through the returned check. Without a
  // state, the conversation's epoch and its owner stand in for the epoch rules.
  if (state != nullptr) {
    s = state->clone();
  } else {
    s.epoch = conversation.epoch;
    s.initiator = conversation.epoch_mine;
  }
  const bool mine = s.initiator;

  // In both time checks the comparison comes before the subtraction, which would wrap in unsigned
  // arithmetic.
  if (now_ms > start.ms && now_ms - start.ms > kStartMaxAgeMs) return rejected(StartRefusal::TooOld);
  if (start.ms > now_ms && start.ms - now_ms > kStartMaxAheadMs) return rejected(StartRefusal::TooFarAhead);
  // The time of the contact's last start seen here. A state stored before it
  // was kept on its own has only `start_ts_ms`, which is that time while the
  // current keys are the contact's and our own start's time while they are
  // ours; with no start of the contact recorded nothing can be a copy of one.
  const std::uint64_t last_peer_ms =
      s.peer_start_ms != 0 ? s.peer_start_ms : (!mine && s.role != 0 ? s.start_ts_ms : 0);
  if (last_peer_ms != 0 && start.ms <= last_peer_ms) {
    // The last start itself, sent again, is a copy. An earlier time is also a
    // fresh start the contact made after its clock was put back, when it
    // opens an epoch above ours or crosses our own: that one goes on to the
    // epoch and tie rules. Below that it is a copy of one already dealt
    // with, and answering it with a start of ours would undo a settled tie.
    const bool same = start.ms == last_peer_ms;
    // Take a last time of 5000 and a current epoch 3 that the contact opened. A fresh start at
    // 4000 with epoch 4 goes on, one with epoch 3 is a Replay, and a rekey at 4000 is a Replay at
    // any epoch.
    const bool crosses =
        start.kind == kStartFresh && (start.epoch > s.epoch || (mine && start.epoch == s.epoch));
    if (same || !crosses) return rejected(StartRefusal::Replay);
  }

  const bool fresh = start.kind == kStartFresh;
  const std::uint32_t e = start.epoch;
  const std::uint32_t m = s.epoch;
  const bool confirmed = s.confirmed;
  const std::uint8_t k = s.role;

  // A contact known to have full capabilities is expected to open with QNS4. The older form is
  // refused, but its epoch and time are recorded so that our owed start opens above it. Rekeys are
  // exempt since they have only the QNS3 form.
  if (v4 != nullptr && v4->full_caps && fresh && !qns4) {
    s.owed |= kOwedStartWhenQuiet;
    raise_floor(s, e);
    s.peer_start_ms = start.ms;
    return with_state(StartOutcome::DowngradeRefused, std::move(s), now_ms, StartRefusal::StartDowngrade);
  }

  bool take = false;
  bool tie_passed = false;
  if (mine && fresh && e == m && !confirmed) {
    // Both ends opened the same epoch, and the lower signing key wins. Each end compares the same
    // two keys from its own side, so they agree: if the contact's key begins with 10 and ours with
    // 7f, we take its start, while the contact sees the larger key and keeps its own.
    take = k != 1 || std::memcmp(peer->signing_key.data(), keys->signing_public.data(), 32) < 0;
    tie_passed = !take;
  } else if (e > m) {
    // A fresh start at a higher epoch stands by itself. A rekey there is of use only if it grew
    // out of our current session; otherwise its keys cannot be derived and we owe a fresh start.
    take = fresh || rekey_matches(s, start);
    if (!take) return with_state(StartOutcome::MineOwed, mine_owed(std::move(s), start), now_ms);
  } else {
    // The start lies at or below our epoch and is not taken. If our own unconfirmed start is still
    // open, sending it again is enough; otherwise a new one is owed.
    tie_passed = k == 1 && !confirmed;
  }

  if (!take) {
    // A start made "later" than now, after the clock was put back, counts as young. The limit of
    // 1,814,400,000 ms is 21 days.
    const bool young = now_ms < s.start_made_ms || now_ms - s.start_made_ms < kOwnStartLifeMs;
    if (tie_passed && mine && s.kept_start && young) {
      s.owed |= kOwedResend;
      // The contact's start is not taken, so its request for a reseal would be lost if it were not
      // noted here.
      if (fresh && start.flag == 1) s.owed |= kOwedReseal;
      if (fresh && s.tie_since_ms == 0) {
        // Zero means that no tie is running, so a clock of zero is stored as 1. Later copies of
        // the tie leave the first time and the count alone.
        s.tie_since_ms = std::max<std::uint64_t>(now_ms, 1);
        s.tie_resends = 0;
      }
      s.peer_start_ms = start.ms;
      return with_state(StartOutcome::MineAgain, std::move(s), now_ms);
    }
    return with_state(StartOutcome::MineOwed, mine_owed(std::move(s), start), now_ms);
  }

  const ParsedPrekeySecret* prekey = nullptr;
  ByteView peer_dsa;
  std::optional<Digest32> own_dsa_hash;
  if (qns4) {
    // The loop does not stop at a match, so with two equal ids the later entry is used.
    for (const ParsedPrekeySecret& candidate : v4->prekeys) {
      if (corvane::bytes_equal_ct(candidate.prekey_id, start.key_id)) prekey = &candidate;
    }
    // The prekey's secret is no longer at hand, so this start cannot be opened. A fresh start of
    // ours is owed in its place.
    if (prekey == nullptr) return with_state(StartOutcome::MineOwed, mine_owed(std::move(s), start), now_ms);
    auto hash = corvane::my_dsa_hash(own);
    if (!hash) return rejected(StartRefusal::BadKey);
    own_dsa_hash = *hash;
    peer_dsa = v4->dsa_public;
  }
  auto taken = take_start(*keys, *peer, start, read->body, s, conversation, prekey, peer_dsa,
                          own_dsa_hash ? &*own_dsa_hash : nullptr, now_ms);
  if (!taken) {
    // A failed take leaves the session keys in s untouched, as take_start works on its own state.
    // Only the time is noted, so the same start fails as a Replay next time.
    s.peer_start_ms = start.ms;
    return with_state(StartOutcome::Rejected, std::move(s), now_ms, taken.error());
  }
  return with_state(StartOutcome::Taken, std::move(*taken), now_ms);
}

StartVerdict SessionStartChecker::verify_session_start(const Identity& identity, ByteView contact_block,
                                                       const SessionState* state, ByteView start, ByteView signature,
                                                       const PeerBundleKeys& keys,
                                                       std::span<const ParsedPrekeySecret> prekey_secrets,
                                                       bool full_caps, std::uint64_t now_ms) {
  // The context is always handed over here, so QNS4 starts are read on this path. It only holds
  // views and a flag for the length of the call.
  const V4Context v4{keys.dsa_public, prekey_secrets, full_caps};
  StartCheck check =
      qen::proto::verify_session_start(identity, contact_block, state, conversation_, start, signature, &v4, now_ms);
  StartVerdict verdict;
  verdict.taken = check.outcome == StartOutcome::Taken;
  verdict.outcome = static_cast<std::uint8_t>(check.outcome);
  if (check.reason) verdict.reason = static_cast<std::uint8_t>(*check.reason);
  // An absent state stays absent: the plain refusals and WaitsForPqKey give the caller nothing to
  // store.
  verdict.state = std::move(check.state);
  return verdict;
}

std::expected<AcceptedStart, ProtoError> accept_session_start(const Identity& identity, ByteView contact_block,
                                                              ByteView session_blob, ByteView start,
                                                              ByteView signature,
                                                              const ContactProtocolInputs& contact,
                                                              const ConversationSessionInputs& conversation,
                                                              std::span<const ByteView> prekey_secrets,
                                                              std::uint64_t now_ms) {
  // The checker lives only for this call and carries the conversation's fields into the check; the
  // overload below does the rest.
  SessionStartChecker checker(conversation);
  return accept_session_start(checker, identity, contact_block, session_blob, start, signature, contact,
                              prekey_secrets, now_ms);
}

// ---- keyed helpers ----------------------------------------------------------------

std::expected<SecretArray<32>, ProtoError> derive_call_binding(ByteView session_blob, std::uint32_t epoch,
                                                               std::uint64_t now_ms, ByteView call_id,
                                                               ByteView caller_key, ByteView callee_key,
                                                               ByteView value) {
  if (session_blob.empty()) return fail(ProtoError::NoSession);
  auto state = decode_session_state(session_blob);
  if (!state) return fail(state.error());
  std::optional<SecretArray<32>> session_key;
  // The caller names the epoch, so both ends use the same session even if one has just moved on.
  // The current session is tried first, then the previous one while its end time still lies ahead;
  // at exactly that time it no longer counts.
  if (state->role != 0 && state->epoch == epoch) {
    session_key = state->session_key.clone();
  } else if (state->prev && state->prev->prev_epoch == epoch && now_ms < state->prev->prev_expires_ms) {
    session_key = state->prev->prev_session_key.clone();
  }
  // The decoded state holds other keys too and is cleared once the one needed has been cloned,
  // before any of the later checks can return.
  wipe_session_state(*state);
  if (!session_key) return fail(ProtoError::NoSession);
  // Only the call id varies in length. With both keys fixed at 32 bytes, the joined info splits in
  // just one way, and two different inputs cannot give the same bytes.
  if (caller_key.size() != 32 || callee_key.size() != 32 || call_id.empty() || call_id.size() > 255) {
    return fail(ProtoError::WrongLength);
  }
  // Caller and callee must differ, since their order in the info is what tells the two roles
  // apart.
  if (corvane::bytes_equal_ct(caller_key, callee_key) || value.size() != 32) return fail(ProtoError::UnusableKey);

  const Bytes info = corvane::concat_bytes({call_id, caller_key, callee_key});
  // Two steps: the session key with the call's identity gives k1, then k1 followed by value gives
  // the result under a second salt. The session key is wiped before k1 is checked, so it is
  // cleared on failure too.
  auto k1 = corvane::hkdf_sha256_32(detail::as_bytes(kCallBindSalt), session_key->view(), info);
  session_key->wipe();
  if (!k1) return fail(k1.error());
  KeyMaterial material;
  material.add(k1->view());
  material.add(value);
  k1->wipe();
  return corvane::hkdf_sha256_32(detail::as_bytes(kCallBindFrameSalt), material.view(), {});
}

std::expected<Bytes, ProtoError> encode_tlv(std::uint8_t type, ByteView value) {
  constexpr std::size_t kMaxValue = 65'535;
  constexpr std::size_t kItemLimit = 65'536;
  // The length field has two bytes, and the three header bytes count towards the item as well. The
  // largest value that passes is therefore 65,532 bytes: 3 + 65,532 = 65,535 is below the limit,
  // one more reaches it.
  if (value.size() > kMaxValue || 3 + value.size() >= kItemLimit) return fail(ProtoError::TooLarge);
  Bytes out;
  out.reserve(3 + value.size());
  // The item is the type, the length in big-endian order and the value. Type 7 with a two-byte
  // value starts with 07 00 02, and an empty value gives just three bytes.
  out.push_back(type);
  corvane::put_u16_be(out, static_cast<std::uint16_t>(value.size()));
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

}  // namespace qen::proto
