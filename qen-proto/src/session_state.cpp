/*
 * Packs a session state into a versioned byte blob and reads it back, and also copies, confirms,
 * summarizes and wipes such states. Encoding picks the lowest version that holds the state, tests
 * it with the same predicates that decoding applies, and then writes the fields in the order
 * decoding reads them. A flag byte near the front says which optional parts follow, and the
 * version says which tail fields do. The two field orders are separate lists, so a change to one
 * must be made in the other.
 */
#include "qen/proto/session_state.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "corvane/wire.hpp"
#include "session_blob.hpp"

namespace qen::proto {
namespace {

using corvane::WireReader;

// Bits of the blob's third byte, so their values are part of the stored format. The 0x08 and 0x10
// bits only qualify the previous session and are refused without 0x04. All eight bits are in use,
// which is why the prekey id has its own marker byte and the later fields depend on the version.
constexpr std::uint8_t kFlagInitiator = 0x01;
constexpr std::uint8_t kFlagConfirmed = 0x02;
constexpr std::uint8_t kFlagPrev = 0x04;
constexpr std::uint8_t kFlagPrevFromOlder = 0x08;
constexpr std::uint8_t kFlagPrevCut = 0x10;
constexpr std::uint8_t kFlagPeerPrekey = 0x20;
constexpr std::uint8_t kFlagOwnPrekey = 0x40;
constexpr std::uint8_t kFlagKeptStart = 0x80;

constexpr std::uint64_t kRekeyAgeMs = 86'400'000;
// Compared with "greater than", so the 20th message makes a rekey due, not the 19th.
// session_step.cpp has its own constant of the same value; changing one leaves the other as it
// was.
constexpr std::uint32_t kRekeyMessageCount = 19;

// The size test has to come first, or memcmp would read past the end of a short view.
bool begins_qns4(ByteView start) noexcept { return start.size() >= 4 && std::memcmp(start.data(), "QNS4", 4) == 0; }

std::unexpected<ProtoError> fail(ProtoError e) { return std::unexpected(e); }

void put_bytes(SecretBytes& out, ByteView b) { out.append(b); }
void put_u8(SecretBytes& out, std::uint8_t v) { out.push_back(v); }
// High byte first, to match read_u16_be on the reading side.
void put_u16(SecretBytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
// The shift is signed so that the loop can end by going below zero. 0x01020304 goes out as 01 02
// 03 04.
void put_u32(SecretBytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}
void put_u64(SecretBytes& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// The version the state needs: the contact's last start time only fits
// version 4, the tie-break ladder version 3 or later, a QNS4 start and its
// prekey id version 2 or later, and the quiet-start bit did not exist in
// version 1. Each state keeps the lowest version that holds it, so a state
// without the newer parts stays as older versions wrote it.
std::uint8_t version_for(const SessionState& s) noexcept {
  // Tested from the newest need down, and the first match wins. A state with both a peer start
  // time and a running ladder gets version 4, which carries the ladder fields as well.
  if (s.peer_start_ms != 0) return 4;
  if (s.tie_since_ms != 0) return 3;
  if (s.kept_start_prekey_id) return 2;
  // A QNS4 start without its prekey id also lands on version 2, where kept_start_consistent
  // refuses it, so encoding ends in BadFormat.
  if (s.kept_start && s.kept_start->size() > 3 && begins_qns4(s.kept_start->view())) return 2;
  if (s.owed & kOwedStartWhenQuiet) return 2;
  return 1;
}

// Reads a fixed-size secret straight into its container, so no unwiped copy
// is left on the stack.
template <std::size_t N>
std::expected<void, ProtoError> read_secret(WireReader& r, SecretArray<N>& out) {
  // On a failed read the error is passed on and out keeps its former content.
  auto bytes = r.read_bytes(N);
  if (!bytes) return fail(bytes.error());
  std::copy(bytes->begin(), bytes->end(), out.data());
  return {};
}

// The same copy for plain arrays, used for public keys and for prekey ids, which need no wiping
// container.
template <std::size_t N>
std::expected<void, ProtoError> read_public(WireReader& r, std::array<std::uint8_t, N>& out) {
  auto bytes = r.read_bytes(N);
  if (!bytes) return fail(bytes.error());
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return {};
}

// The reader hands over raw bytes; the big-endian load here undoes put_u32.
std::expected<std::uint32_t, ProtoError> read_u32(WireReader& r) {
  auto b = r.read_u32();
  if (!b) return fail(b.error());
  return corvane::load_u32_be(*b);
}

std::expected<std::uint64_t, ProtoError> read_u64(WireReader& r) {
  auto b = r.read_array8();
  if (!b) return fail(b.error());
  return corvane::load_u64_be(*b);
}

// The head bytes every version must have: a known role and no owed bit that
// the version does not know.
bool head_consistent(std::uint8_t version, std::uint8_t role, std::uint8_t owed) noexcept {
  // Roles 0, 1 and 2 are known, and 0 stands for a state that has no session yet.
  if (role > 2 || (owed & kOwedNeverValid)) return false;
  return !(version == 1 && (owed & kOwedStartWhenQuiet));
}

// The rules a kept start and its companions must meet in each version.
bool kept_start_consistent(std::uint8_t version, const SessionState& s) {
  // Kept optional so that "no start" and "a start of zero bytes" stay apart: the first can pass
  // the checks below, the second fails on its size.
  std::optional<ByteView> start;
  if (s.kept_start) start = s.kept_start->view();
  // Version 1 keeps a start without its length, so only a QNS3 start fits:
  // read back, it is always 2506 bytes, and only its magic is in question.
  if (version == 1) return is_v3_start_or_none(start);

  // A prekey id ties the state to one exact start: right length, right magic, and the same eight
  // bytes inside the start itself. The length is checked before memcmp reads at the offset.
  // Without an id, only a QNS3-sized start or none at all is accepted.
  if (s.kept_start_prekey_id) {
    if (!start || start->size() != kQns4StartBytes || !begins_qns4(*start)) return false;
    if (std::memcmp(start->data() + kQns4PrekeyIdOffset, s.kept_start_prekey_id->data(), 8) != 0) return false;
  } else if (!is_v3_start_or_none(start)) {
    return false;
  }
  // A version 2 blob must contain something that needs version 2, in line with the lowest-version
  // rule. The ladder and the peer start time need no test here, because version_for picks 2 only
  // when both are zero.
  if (version == 2) return s.kept_start_prekey_id || (s.owed & kOwedStartWhenQuiet);

  // Version 4 is there for the contact's last start time; its ladder fields
  // follow the rule of version 3 when a ladder runs.
  if (version == 4) {
    if (s.peer_start_ms == 0) return false;
    // With no ladder running the resend count must be zero too, and the stricter rule below is
    // skipped. With one running, control falls through to that rule.
    if (s.tie_since_ms == 0) return s.tie_resends == 0;
  }

  // Version 3 exists only for a fresh start of ours that met the contact's own
  // start: an unconfirmed initiator still resending it.
  return s.tie_since_ms != 0 && s.tie_resends <= kMaxTieResends && start && start->size() >= 5 && (*start)[4] == 1 &&
         s.initiator && !s.confirmed && s.role == 1;
}

// The rules that hold whatever the version: the epoch limits, and the parts a
// session needs or may not have before it exists.
bool contents_consistent(const SessionState& s) noexcept {
  // The floor is checked against its own limit, apart from the epoch, and for role 0 as well.
  if (s.epoch > kMaxSessionEpoch || s.epoch_floor > kMaxEpochFloor) return false;
  // An existing session counts its epochs from 1, so epoch 0 together with a role is a
  // contradiction.
  if (s.role != 0 && s.epoch == 0) return false;
  if (s.role == 0 && (s.peer_session_prekey || s.kept_start || s.own_session_prekey)) return false;
  // A kept start is one we sent, so only the initiator may hold it.
  return !(s.role != 0 && s.kept_start && !s.initiator);
}

}  // namespace

// Plain fields are assigned while the two secrets need an explicit clone. A field added to the
// struct must be added here by hand, or copies will carry its default value.
PrevSession PrevSession::clone() const {
  PrevSession out;
  out.prev_epoch = prev_epoch;
  out.prev_recv_counter = prev_recv_counter;
  out.prev_expires_ms = prev_expires_ms;
  out.prev_receiving_chain = prev_receiving_chain.clone();
  out.prev_session_key = prev_session_key.clone();
  out.prev_from_older = prev_from_older;
  out.prev_cut = prev_cut;
  return out;
}

OwnSessionPrekey OwnSessionPrekey::clone() const {
  OwnSessionPrekey out;
  out.x25519_secret = x25519_secret.clone();
  out.mlkem_seed = mlkem_seed.clone();
  out.prekey_id = prekey_id;
  return out;
}

// Copied field by field because the secret members are cloned. A new field that is left out here
// still compiles, but is lost in each copy; it also needs a place in the decoder, the writer and
// version_for.
SessionState SessionState::clone() const {
  SessionState out;
  out.role = role;
  out.initiator = initiator;
  out.confirmed = confirmed;
  out.owed = owed;
  out.backoff_level = backoff_level;
  out.epoch = epoch;
  out.epoch_floor = epoch_floor;
  out.send_counter = send_counter;
  out.recv_counter = recv_counter;
  out.message_count = message_count;
  out.epoch_started_ms = epoch_started_ms;
  out.last_frame_ms = last_frame_ms;
  out.start_made_ms = start_made_ms;
  out.start_ts_ms = start_ts_ms;
  out.last_rekey_ms = last_rekey_ms;
  out.recv_times_ms = recv_times_ms;
  out.session_key = session_key.clone();
  out.sending_chain = sending_chain.clone();
  out.receiving_chain = receiving_chain.clone();
  // The optional parts that hold secrets are cloned only when present, so an absent part stays
  // absent in the copy.
  if (prev) out.prev = prev->clone();
  out.peer_session_prekey = peer_session_prekey;
  if (own_session_prekey) out.own_session_prekey = own_session_prekey->clone();
  if (kept_start) out.kept_start = kept_start->clone();
  out.kept_start_prekey_id = kept_start_prekey_id;
  out.tie_resends = tie_resends;
  out.tie_since_ms = tie_since_ms;
  out.peer_start_ms = peer_start_ms;
  return out;
}

// An absent start passes. A present one must have exactly the QNS3 length and must not begin with
// the QNS4 magic.
bool is_v3_start_or_none(std::optional<ByteView> kept_start) noexcept {
  if (!kept_start) return true;
  return kept_start->size() == kQns3StartBytes && !begins_qns4(*kept_start);
}

// Reads the head, the fixed fields, the parts named by the flags and then the version's tail, and
// only afterwards checks how they fit together. Each failure returns at once with an error, so a
// caller cannot receive a half-filled state.
std::expected<SessionState, ProtoError> decode_session_state(ByteView blob) {
  WireReader r(blob);
  SessionState s;

  auto version = r.read_u8();
  if (!version) return fail(version.error());
  // Reported apart from BadFormat, so a caller can tell an unknown version from a damaged blob.
  if (*version < 1 || *version > 4) return fail(ProtoError::UnsupportedVersion);
  auto role = r.read_u8();
  if (!role) return fail(role.error());
  auto flags = r.read_u8();
  if (!flags) return fail(flags.error());
  auto owed = r.read_u8();
  if (!owed) return fail(owed.error());
  if (!head_consistent(*version, *role, *owed)) return fail(ProtoError::BadFormat);
  if ((*flags & (kFlagPrevFromOlder | kFlagPrevCut)) && !(*flags & kFlagPrev)) return fail(ProtoError::BadFormat);

  s.role = *role;
  s.initiator = *flags & kFlagInitiator;
  s.confirmed = *flags & kFlagConfirmed;
  s.owed = *owed;
  auto backoff = r.read_u8();
  if (!backoff) return fail(backoff.error());
  s.backoff_level = *backoff;

  // The order of this pointer list is the order on the wire and must match the value list in
  // write_session_blob. Swapping two entries would still compile and would mix up counters of the
  // same width.
  for (std::uint32_t* field : {&s.epoch, &s.epoch_floor, &s.send_counter, &s.recv_counter, &s.message_count}) {
    auto v = read_u32(r);
    if (!v) return fail(v.error());
    *field = *v;
  }
  // The same holds for these eight times; the three receive times are stored in index order.
  for (std::uint64_t* field : {&s.epoch_started_ms, &s.last_frame_ms, &s.start_made_ms, &s.start_ts_ms,
                               &s.last_rekey_ms, &s.recv_times_ms[0], &s.recv_times_ms[1], &s.recv_times_ms[2]}) {
    auto v = read_u64(r);
    if (!v) return fail(v.error());
    *field = *v;
  }
  for (SecretArray<32>* key : {&s.session_key, &s.sending_chain, &s.receiving_chain}) {
    if (auto ok = read_secret(r, *key); !ok) return fail(ok.error());
  }

  // The part is created first and its secrets are read straight into it, so they do not pass
  // through a temporary.
  if (*flags & kFlagPrev) {
    PrevSession& p = s.prev.emplace();
    auto epoch = read_u32(r);
    if (!epoch) return fail(epoch.error());
    auto counter = read_u32(r);
    if (!counter) return fail(counter.error());
    auto expires = read_u64(r);
    if (!expires) return fail(expires.error());
    p.prev_epoch = *epoch;
    p.prev_recv_counter = *counter;
    p.prev_expires_ms = *expires;
    if (auto ok = read_secret(r, p.prev_receiving_chain); !ok) return fail(ok.error());
    if (auto ok = read_secret(r, p.prev_session_key); !ok) return fail(ok.error());
    p.prev_from_older = *flags & kFlagPrevFromOlder;
    p.prev_cut = *flags & kFlagPrevCut;
  }
  if (*flags & kFlagPeerPrekey) {
    PeerSessionPrekey& k = s.peer_session_prekey.emplace();
    if (auto ok = read_public(r, k.x25519_public); !ok) return fail(ok.error());
    if (auto ok = read_public(r, k.mlkem_public); !ok) return fail(ok.error());
  }
  if (*flags & kFlagOwnPrekey) {
    OwnSessionPrekey& k = s.own_session_prekey.emplace();
    if (auto ok = read_secret(r, k.x25519_secret); !ok) return fail(ok.error());
    if (auto ok = read_secret(r, k.mlkem_seed); !ok) return fail(ok.error());
    if (auto ok = read_public(r, k.prekey_id); !ok) return fail(ok.error());
  }
  if (*flags & kFlagKeptStart) {
    // Version 1 stored no length, so the QNS3 size is assumed. Later versions put a two-byte
    // length in front, since a start may then have either of two sizes.
    std::size_t length = kQns3StartBytes;
    if (*version >= 2) {
      auto n = r.read_u16_be();
      if (!n) return fail(n.error());
      length = *n;
    }
    // The length comes from the blob and may be any 16-bit value. Whether it suits the kind of
    // start is settled later by kept_start_consistent.
    auto bytes = r.read_bytes(length);
    if (!bytes) return fail(bytes.error());
    s.kept_start.emplace(*bytes);
  }
  if (*version >= 2) {
    auto marker = r.read_u8();
    if (!marker) return fail(marker.error());
    // The writer emits only 0 or 1, so any other byte is refused instead of being read as
    // "present".
    if (*marker > 1) return fail(ProtoError::BadFormat);
    if (*marker == 1) {
      PrekeyId id;
      if (auto ok = read_public(r, id); !ok) return fail(ok.error());
      s.kept_start_prekey_id = id;
    }
  }
  // Version 4 carries the ladder fields too, even when both are zero, so the test is "3 or later"
  // and not "exactly 3".
  if (*version >= 3) {
    auto resends = r.read_u8();
    if (!resends) return fail(resends.error());
    auto since = read_u64(r);
    if (!since) return fail(since.error());
    s.tie_resends = *resends;
    s.tie_since_ms = *since;
  }
  if (*version == 4) {
    auto peer_start = read_u64(r);
    if (!peer_start) return fail(peer_start.error());
    s.peer_start_ms = *peer_start;
  }

  // This waits until all parts are read, because the rules tie the start to the role, the flags,
  // the prekey id and the ladder, which lie far apart in the blob.
  if (!kept_start_consistent(*version, s)) return fail(ProtoError::BadFormat);
  if (auto done = r.finish(); !done) return fail(done.error());
  if (!contents_consistent(s)) return fail(ProtoError::BadFormat);
  return s;
}

// The state is only read here, so wiping it remains the caller's task; encode_session_result does
// both.
std::expected<SecretBytes, ProtoError> encode_session_state(const SessionState& s) {
  // A blob the decoder refuses would cost the session at the next operation,
  // so such a state is refused here, before anyone stores it.
  const std::uint8_t version = version_for(s);
  if (!head_consistent(version, s.role, s.owed) || !kept_start_consistent(version, s) || !contents_consistent(s)) {
    return fail(ProtoError::BadFormat);
  }
  return detail::write_session_blob(s);
}

namespace detail {

// Makes no checks of its own: given an inconsistent state, it writes a blob that decoding refuses.
// The version is worked out again from the same state, so it equals the one encode_session_state
// has tested.
SecretBytes write_session_blob(const SessionState& s) {
  const std::uint8_t version = version_for(s);
  SecretBytes out;
  // The fixed part takes 185 bytes: 5 for the head, 20 for the counters, 64 for the times and 96
  // for the keys. With a 2506-byte start that makes 2691, so such a blob fits without growing.
  out.reserve(4096);

  std::uint8_t flags = 0;
  if (s.initiator) flags |= kFlagInitiator;
  if (s.confirmed) flags |= kFlagConfirmed;
  // The two qualifying bits are set only inside this branch, which keeps the decoder's rule that
  // they need a previous session.
  if (s.prev) {
    flags |= kFlagPrev;
    if (s.prev->prev_from_older) flags |= kFlagPrevFromOlder;
    if (s.prev->prev_cut) flags |= kFlagPrevCut;
  }
  if (s.peer_session_prekey) flags |= kFlagPeerPrekey;
  if (s.own_session_prekey) flags |= kFlagOwnPrekey;
  if (s.kept_start) flags |= kFlagKeptStart;

  put_u8(out, version);
  put_u8(out, s.role);
  put_u8(out, flags);
  put_u8(out, s.owed);
  put_u8(out, s.backoff_level);
  for (std::uint32_t v : {s.epoch, s.epoch_floor, s.send_counter, s.recv_counter, s.message_count}) put_u32(out, v);
  for (std::uint64_t v : {s.epoch_started_ms, s.last_frame_ms, s.start_made_ms, s.start_ts_ms, s.last_rekey_ms,
                          s.recv_times_ms[0], s.recv_times_ms[1], s.recv_times_ms[2]}) {
    put_u64(out, v);
  }
  put_bytes(out, s.session_key.view());
  put_bytes(out, s.sending_chain.view());
  put_bytes(out, s.receiving_chain.view());
  if (s.prev) {
    put_u32(out, s.prev->prev_epoch);
    put_u32(out, s.prev->prev_recv_counter);
    put_u64(out, s.prev->prev_expires_ms);
    put_bytes(out, s.prev->prev_receiving_chain.view());
    put_bytes(out, s.prev->prev_session_key.view());
  }
  if (s.peer_session_prekey) {
    put_bytes(out, s.peer_session_prekey->x25519_public);
    put_bytes(out, s.peer_session_prekey->mlkem_public);
  }
  if (s.own_session_prekey) {
    put_bytes(out, s.own_session_prekey->x25519_secret.view());
    put_bytes(out, s.own_session_prekey->mlkem_seed.view());
    put_bytes(out, s.own_session_prekey->prekey_id);
  }
  if (s.kept_start) {
    // A consistent state keeps only a 2506- or 5815-byte start, far below
    // what the length field holds.
    if (version >= 2) put_u16(out, static_cast<std::uint16_t>(s.kept_start->size()));
    put_bytes(out, s.kept_start->view());
  }
  // The marker is written even when no start is kept, so the reader can expect it in each blob
  // from version 2 on.
  if (version >= 2) {
    if (s.kept_start_prekey_id) {
      put_u8(out, 1);
      put_bytes(out, *s.kept_start_prekey_id);
    } else {
      put_u8(out, 0);
    }
  }
  if (version >= 3) {
    put_u8(out, s.tie_resends);
    put_u64(out, s.tie_since_ms);
  }
  if (version == 4) put_u64(out, s.peer_start_ms);
  return out;
}

}  // namespace detail

// No state gives an empty blob and counts as success; summarize_session_state reports such a blob
// as NoSession.
std::expected<SecretBytes, ProtoError> encode_session_result(std::optional<SessionState> state) {
  if (!state) return SecretBytes{};
  auto out = encode_session_state(*state);
  // Runs whether or not encoding worked, so a refused state does not keep its keys either.
  wipe_session_state(*state);
  return out;
}

std::expected<SessionSummary, ProtoError> summarize_session_state(ByteView blob, std::uint64_t now_ms) {
  if (blob.empty()) return fail(ProtoError::NoSession);
  auto s = decode_session_state(blob);
  if (!s) return fail(s.error());

  SessionSummary out;
  out.present = true;
  out.epoch = s->epoch;
  out.role = s->role;
  out.initiator = s->initiator;
  // A responder counts as confirmed as soon as it has a session, while an initiator needs the
  // stored flag. Role 0 is not confirmed whatever the flag says.
  out.confirmed = s->role != 0 && (s->confirmed || !s->initiator);
  if (s->role != 0) out.session_key = SecretBytes(s->session_key.view());
  out.send_counter = s->send_counter;
  out.recv_counter = s->recv_counter;
  // The expiry time itself is already too late: with an expiry of 5000, the previous session is
  // usable at 4999 but not at 5000.
  out.prev_usable = s->prev && now_ms < s->prev->prev_expires_ms;
  if (out.prev_usable) {
    out.prev_epoch = s->prev->prev_epoch;
    out.prev_session_key = SecretBytes(s->prev->prev_session_key.view());
  }
  // Four different debts are folded into one answer here; which of them applies is left to
  // decide_session_step.
  out.start_owed = s->owed & (kOwedRekey | kOwedFreshStart | kOwedResend | kOwedStartWhenQuiet);
  out.reseal_owed = s->owed & kOwedReseal;
  out.held = s->owed & kOwedHeld;
  // A clock set back counts as no time passed, never as a span in the future.
  const std::uint64_t age = now_ms > s->epoch_started_ms ? now_ms - s->epoch_started_ms : 0;
  // Only the initiator in role 1 reports a rekey as due. A start time of 0 means unknown, so the
  // age is then ignored and the message count alone decides.
  out.rekey_due = s->role == 1 && s->initiator &&
                  (s->message_count > kRekeyMessageCount || (s->epoch_started_ms != 0 && age >= kRekeyAgeMs));
  return out;
}

// Once the contact has confirmed, our start need not be sent again, so the resend debt, the
// backoff and the tie-break ladder end with it. The start, its id and the ladder fields must go
// together: an id or a ladder left without a start would make encoding fail.
void mark_session_confirmed(SessionState& s, std::uint64_t now_ms) {
  s.confirmed = true;
  s.owed &= static_cast<std::uint8_t>(~kOwedResend);
  s.backoff_level = 0;
  s.kept_start.reset();
  s.kept_start_prekey_id.reset();
  s.tie_since_ms = 0;
  s.tie_resends = 0;
  // prev_cut lets the shortening happen once, so a repeated confirmation at a later time leaves
  // the expiry alone.
  if (s.prev && !s.prev->prev_cut) {
    s.prev->prev_cut = true;
    // Compared by subtraction because the sum could wrap; near the top of the range the limit
    // stays at the largest value.
    const std::uint64_t limit = now_ms > std::numeric_limits<std::uint64_t>::max() - kPrevSessionGraceMs
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : now_ms + kPrevSessionGraceMs;
    // The minimum means confirmation can shorten the previous session's life but not extend it.
    s.prev->prev_expires_ms = std::min(s.prev->prev_expires_ms, limit);
  }
}

// Replacing the whole state also covers fields added later. Clearing the old key bytes is left to
// the assignment of the secret containers.
void wipe_session_state(SessionState& state) noexcept { state = SessionState{}; }

}  // namespace qen::proto
