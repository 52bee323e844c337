// What one side keeps about its pairwise session with one contact, and the
// blob it is stored as: the keys and counters of the current epoch, the
// previous epoch for a while after a change, the one-off session prekeys, the
// last start this side made (so it can be sent again) and the times and flags
// that decide the next session step.
//
// The conversation record keeps the blob opaque. Every change decodes it,
// works on the decoded value and encodes a new blob; an empty blob means there
// is no session. Decoded states hold chain and session keys in secret
// containers that wipe themselves, and the blob itself comes back as secret
// bytes for the same reason.
//
// Pure; any thread. The caller serialises changes of one contact's blob.
// Decoding never reads past its input and allocates no more than it holds.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "corvane/crypto.hpp"
#include "corvane/errors.hpp"
#include "corvane/mlkem.hpp"
#include "corvane/secret.hpp"

namespace qen::proto {

using corvane::Bytes;
using corvane::ByteView;
using corvane::ProtoError;
using corvane::SecretArray;
using corvane::SecretBytes;

// The highest epoch a session may have, and the highest floor a new one may be given.
inline constexpr std::uint32_t kMaxSessionEpoch = 2'147'483'632;
inline constexpr std::uint32_t kMaxEpochFloor = 2'147'483'633;
// Sizes of a kept start of each generation, and where a QNS4 start names the
// contact's prekey it was sealed to.
inline constexpr std::size_t kQns3StartBytes = 2506;
inline constexpr std::size_t kQns4StartBytes = 5815;
inline constexpr std::size_t kQns4PrekeyIdOffset = 114;
// How far above the current epoch a message or receipt may be and still wait
// for the session frame that brings its epoch.
inline constexpr std::uint32_t kMaxEpochAhead = 16;
// The most tie-break resends a state counts: one per rung of the ladder, and
// none after its last.
inline constexpr std::uint8_t kMaxTieResends = 4;
// How long the previous epoch stays usable once the current one is confirmed.
inline constexpr std::uint64_t kPrevSessionGraceMs = 600'000;

// Bits of `SessionState::owed`.
inline constexpr std::uint8_t kOwedRekey = 0x01;       // the session came from the contact's fresh start
inline constexpr std::uint8_t kOwedFreshStart = 0x02;  // a fresh start of ours, at once
inline constexpr std::uint8_t kOwedResend = 0x04;      // the kept start again
inline constexpr std::uint8_t kOwedReseal = 0x08;
inline constexpr std::uint8_t kOwedNeverValid = 0x10;
inline constexpr std::uint8_t kOwedStartWhenQuiet = 0x20;  // once the last frame is a minute old
inline constexpr std::uint8_t kOwedHeld = 0x40;            // messages to the contact are held
inline constexpr std::uint8_t kOwedReleased = 0x80;        // with kOwedReseal when held messages go out

using PrekeyId = std::array<std::uint8_t, 8>;

struct PrevSession {
  std::uint32_t prev_epoch = 0;
  std::uint32_t prev_recv_counter = 0;
  std::uint64_t prev_expires_ms = 0;
  SecretArray<32> prev_receiving_chain;
  SecretArray<32> prev_session_key;
  bool prev_from_older = false;  // taken over from the conversation's older session fields
  bool prev_cut = false;         // its expiry was shortened when the current session was confirmed

  PrevSession clone() const;
};

// The contact's one-off session prekey, offered in its start.
struct PeerSessionPrekey {
  corvane::PublicKey32 x25519_public{};
  corvane::MlkemPublicKey mlkem_public{};
};

// Our own one-off session prekey secret.
struct OwnSessionPrekey {
  SecretArray<32> x25519_secret;
  corvane::MlkemSeed mlkem_seed;
  PrekeyId prekey_id{};

  OwnSessionPrekey clone() const;
};

struct SessionState {
  std::uint8_t role = 0;  // 0 none yet, 1 from a fresh start, 2 from a rekey start
  bool initiator = false;
  bool confirmed = false;
  std::uint8_t owed = 0;
  std::uint8_t backoff_level = 0;
  std::uint32_t epoch = 0;
  std::uint32_t epoch_floor = 0;
  std::uint32_t send_counter = 0;
  std::uint32_t recv_counter = 0;
  std::uint32_t message_count = 0;  // saturates
  std::uint64_t epoch_started_ms = 0;
  std::uint64_t last_frame_ms = 0;
  std::uint64_t start_made_ms = 0;
  std::uint64_t start_ts_ms = 0;
  std::uint64_t last_rekey_ms = 0;
  std::array<std::uint64_t, 3> recv_times_ms{};  // oldest first; 0 = none yet
  SecretArray<32> session_key;
  SecretArray<32> sending_chain;
  SecretArray<32> receiving_chain;
  std::optional<PrevSession> prev;
  std::optional<PeerSessionPrekey> peer_session_prekey;
  std::optional<OwnSessionPrekey> own_session_prekey;
  // Our last start exactly as sent. Only 2506-byte QNS3 starts and 5815-byte
  // QNS4 starts are ever kept; the encoder refuses anything else.
  std::optional<SecretBytes> kept_start;
  std::optional<PrekeyId> kept_start_prekey_id;  // the contact's prekey a kept QNS4 start was sealed to
  std::uint8_t tie_resends = 0;
  std::uint64_t tie_since_ms = 0;  // 0 = no tie-break ladder
  // The time field of the contact's last start that was taken or turned
  // down: what a replayed start is recognised by. `start_ts_ms` stays the
  // time of the start the current session came from. 0 = none recorded yet
  // (every state stored before the two were kept apart).
  std::uint64_t peer_start_ms = 0;

  SessionState clone() const;
};

// What the caller of a session step needs to know without touching the keys.
struct SessionSummary {
  bool present = true;
  std::uint32_t epoch = 0;
  std::uint8_t role = 0;
  bool initiator = false;
  bool confirmed = false;
  SecretBytes session_key;  // empty when role is 0
  std::uint32_t send_counter = 0;
  std::uint32_t recv_counter = 0;
  bool prev_usable = false;
  std::uint32_t prev_epoch = 0;  // 0 unless prev_usable
  SecretBytes prev_session_key;  // empty unless prev_usable
  bool start_owed = false;
  bool reseal_owed = false;
  bool held = false;
  bool rekey_due = false;
};

std::expected<SessionState, ProtoError> decode_session_state(ByteView blob);
// The blob in the version the state needs, or BadFormat for a state that the
// decoder would refuse to read back (a start that its version cannot keep, a
// tie-break ladder without our unconfirmed fresh start, an epoch over its
// limit, ...): storing it would lose the session at the next operation.
std::expected<SecretBytes, ProtoError> encode_session_state(const SessionState& state);
// Encodes and drops (wiping) the state; no state gives the empty blob, which
// callers read as "nothing changed".
std::expected<SecretBytes, ProtoError> encode_session_result(std::optional<SessionState> state);

// NoSession for an empty blob, else the decoder's code.
std::expected<SessionSummary, ProtoError> summarize_session_state(ByteView blob, std::uint64_t now_ms);

// True without a kept start, or for a 2506-byte start that is not QNS4.
bool is_v3_start_or_none(std::optional<ByteView> kept_start) noexcept;

// The contact has shown it holds the session: the kept start is no longer
// needed, the back-off ends, and the previous epoch gets at most ten more minutes.
void mark_session_confirmed(SessionState& state, std::uint64_t now_ms);

// Overwrites every key and counter with zeros and drops the optional parts.
void wipe_session_state(SessionState& state) noexcept;

}  // namespace qen::proto
