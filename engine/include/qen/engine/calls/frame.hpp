// The call frame two engines exchange to set up a one-to-one call, and the
// keys of a call: the frame key carried in the offer, the commitment to it
// inside the offer's session description, and its binding to the chat session.
//
// Frames are written by the record codec in a fixed member order; frames are
// read leniently from the JSON value the session code opened, because a peer's
// optional members of another type mean "absent" rather than "refuse the call".
// Lines of a session description that begin with "a=corvane-" belong to the two
// engines; `strip_private_sdp_lines` keeps them from the web view.
//
// Pure; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "corvane/crypto.hpp"
#include "corvane/errors.hpp"
#include "corvane/json/record.hpp"
#include "corvane/secret.hpp"

namespace qen::engine::calls {

// The frame format's label; also the HKDF info of the frame key.
inline constexpr std::string_view call_frame_label = "corvane-call-frame-v1";
inline constexpr std::string_view kPqdtlsLinePrefix = "a=corvane-pqdtls-v1:";
inline constexpr std::string_view kPqdtlsKem = "ML-KEM-768";
inline constexpr std::string_view kPrivateSdpPrefix = "a=corvane-";
inline constexpr std::size_t kCallIdMaxBytes = 100;
inline constexpr std::size_t kRestartNonceMaxBytes = 128;
inline constexpr std::size_t kRestartIdMaxBytes = 100;
inline constexpr std::size_t kOfferCiphertextBytes = 1088;
inline constexpr std::size_t kFrameKeyBytes = 32;

enum class CallFrameKind : std::uint8_t {
  Offer,
  Answer,
  Decline,
  Hangup,
  IceCandidate,
  IceRestartOffer,
  IceRestartAnswer,
  IceRestartRequest,
};

constexpr auto json_words(std::type_identity<CallFrameKind>) {
  return corvane::json::words<CallFrameKind>({{CallFrameKind::Offer, "OFFER"},
                                              {CallFrameKind::Answer, "ANSWER"},
                                              {CallFrameKind::Decline, "DECLINE"},
                                              {CallFrameKind::Hangup, "HANGUP"},
                                              {CallFrameKind::IceCandidate, "ICE_CANDIDATE"},
                                              {CallFrameKind::IceRestartOffer, "ICE_RESTART_OFFER"},
                                              {CallFrameKind::IceRestartAnswer, "ICE_RESTART_ANSWER"},
                                              {CallFrameKind::IceRestartRequest, "ICE_RESTART_REQUEST"}});
}

std::string_view call_frame_kind_text(CallFrameKind kind) noexcept;
// Byte for byte; none for any other text.
std::optional<CallFrameKind> call_frame_kind_from(std::string_view text) noexcept;

enum class CallSide : std::uint8_t { Caller, Callee, Either };
// Which side of a call may send a frame of this kind.
CallSide call_frame_sender(CallFrameKind kind) noexcept;

// Whether this side may send (`sending`) or take a restart frame of `kind`.
// Restart offers go from the caller to the callee, restart answers and requests
// the other way; any other text fails.
bool restart_kind_allowed(std::string_view kind, bool is_caller, bool sending) noexcept;

// A frame as this side writes it; absent members stay out of the JSON.
struct CallFrame {
  std::string call_id;
  CallFrameKind kind = CallFrameKind::Hangup;
  std::string sdp;
  std::optional<std::string> pq_encapsulated_key_b64;
  std::optional<std::string> anti_replay_nonce;
  std::optional<std::uint64_t> anti_replay_timestamp_ms;
  std::optional<std::string> sender_fingerprint_hash;
  std::optional<bool> video_enabled;
  std::optional<std::uint32_t> call_bind;
  std::optional<std::uint32_t> call_bind_epoch;
  std::optional<std::uint32_t> fv;
  std::optional<std::string> ice_restart_id;
};

constexpr auto json_record(std::type_identity<CallFrame>) {
  using namespace corvane::json;
  return record(field("callId", &CallFrame::call_id, required), field("kind", &CallFrame::kind, required),
                field("sdp", &CallFrame::sdp, required),
                field("pqEncapsulatedKeyB64", &CallFrame::pq_encapsulated_key_b64, omit_at_default),
                field("antiReplayNonce", &CallFrame::anti_replay_nonce, omit_at_default),
                field("antiReplayTimestampMs", &CallFrame::anti_replay_timestamp_ms, omit_at_default),
                field("senderFingerprintHash", &CallFrame::sender_fingerprint_hash, omit_at_default),
                field("videoEnabled", &CallFrame::video_enabled, omit_at_default),
                field("callBind", &CallFrame::call_bind, omit_at_default),
                field("callBindEpoch", &CallFrame::call_bind_epoch, omit_at_default),
                field("fv", &CallFrame::fv, omit_at_default),
                field("iceRestartId", &CallFrame::ice_restart_id, omit_at_default));
}

// The compact JSON of a frame, for sealing.
[[nodiscard]] std::expected<corvane::SecretBytes, corvane::json::JsonError> write_call_frame(const CallFrame& frame);

// What the frames this side sends carry besides their kind.
struct OfferParts {
  std::string call_id;
  std::string sdp;                  // as the web view gave it
  corvane::ByteView ciphertext;     // the record's encapsulation
  std::string anti_replay_nonce;    // 32 lowercase hex digits
  std::uint64_t now_ms = 0;
  corvane::ByteView own_signing_public;
  bool video = true;
  std::optional<std::uint32_t> bind_epoch;  // set when the record is bound
  std::uint8_t frame_format = 1;
};
CallFrame offer_frame(const OfferParts& parts);
CallFrame answer_frame(std::string call_id, std::string sdp, bool bound, std::uint8_t frame_format);
// DECLINE or HANGUP.
CallFrame end_frame(std::string call_id, CallFrameKind kind);
// A restart request carries no description and no restart id, whatever it was given.
CallFrame restart_frame(std::string call_id, CallFrameKind kind, std::string sdp, std::string restart_id,
                        std::string anti_replay_nonce, std::uint64_t now_ms, corvane::ByteView own_signing_public);

// Lowercase hex of SHA-256 over a signing key: what `senderFingerprintHash` holds.
std::string sender_fingerprint(corvane::ByteView signing_public);

// A frame as it arrived: the members a reader needs, each in the form it takes
// them in (a member of another type reads as absent).
struct ReceivedCallFrame {
  std::string call_id;
  CallFrameKind kind = CallFrameKind::Hangup;
  std::optional<std::string> sdp;
  std::optional<std::string> pq_encapsulated_key_b64;
  std::optional<std::string> anti_replay_nonce;
  std::optional<std::uint64_t> anti_replay_timestamp_ms;
  std::optional<std::string> sender_fingerprint_hash;
  bool video_enabled = true;  // a missing or non-boolean value counts as video
  bool call_bind = false;     // `callBind` is the integer 1
  std::optional<std::uint32_t> call_bind_epoch;  // a non-negative integer below 2^32
  bool fv2 = false;                              // `fv` is the integer 2
  std::optional<std::string> ice_restart_id;
  // A candidate's members, passed on as they came (null when absent).
  nlohmann::json candidate;
  nlohmann::json sdp_mid;
  nlohmann::json sdp_mline_index;
};

enum class FrameRefusal : std::uint8_t { NotAnObject, BadCallId, UnknownKind };

// The frame, or why it is dropped without a trace: not an object, a `callId`
// that is not a text of 1 to 100 bytes, a `kind` outside the known ones.
[[nodiscard]] std::expected<ReceivedCallFrame, FrameRefusal> read_call_frame(const nlohmann::json& signal);

// An OFFER carries its description, key, nonce and fingerprint as texts and its
// timestamp as a non-negative integer.
bool offer_has_required_fields(const ReceivedCallFrame& frame) noexcept;
// A restart frame taken by this side: a nonce of 1 to 128 bytes, a timestamp, a
// restart id of 1 to 100 bytes for an offer or an answer, and the right side.
bool restart_frame_acceptable(const ReceivedCallFrame& frame, bool is_caller) noexcept;
// The offer names the sender whose signing key is given.
bool sender_fingerprint_matches(const ReceivedCallFrame& frame, corvane::ByteView signing_public) noexcept;

// --- the commitment line and private lines --------------------------------

// "a=corvane-pqdtls-v1:" + hex SHA-256 of the ciphertext + ":ML-KEM-768".
std::string pqdtls_commitment_line(corvane::ByteView ciphertext);
// The description without its trailing white space, CR LF, the commitment
// line and a final CR LF.
std::string add_pqdtls_commitment(std::string_view sdp, corvane::ByteView ciphertext);

enum class CommitmentFault : std::uint8_t { Missing, UnsupportedKem, Mismatch };
struct CommitmentError {
  CommitmentFault fault = CommitmentFault::Missing;
  std::string kem;  // the named encapsulation, for UnsupportedKem
  std::string text() const;
};
// The first commitment line of the description must name ML-KEM-768 and the
// hash of exactly these ciphertext bytes.
[[nodiscard]] std::expected<void, CommitmentError> check_pqdtls_commitment(std::string_view sdp,
                                                                           corvane::ByteView ciphertext);

// Every line but empty ones and those beginning with "a=corvane-", joined with
// CR LF and ended with one; the empty text when no line is left.
std::string strip_private_sdp_lines(std::string_view sdp);

// --- keys ---------------------------------------------------------------------

// HKDF-SHA256 of the encapsulated secret, no salt, info `call_frame_label`.
corvane::SecretArray<32> derive_frame_key(corvane::Key32View shared_secret);

// The frame key tied to the chat session of `epoch`: the caller's signing key
// always goes first, on both sides.
struct BindingInputs {
  corvane::ByteView session_state;
  std::uint32_t epoch = 0;
  std::uint64_t now_ms = 0;
  std::string_view call_id;
  corvane::ByteView caller_signing_public;
  corvane::ByteView callee_signing_public;
};
[[nodiscard]] std::expected<corvane::SecretArray<32>, corvane::ProtoError> bind_frame_key(
    const BindingInputs& in, corvane::Key32View frame_key);

// The frame key as the web view takes it: standard base64 with padding.
std::string frame_key_text(corvane::Key32View frame_key);

}  // namespace qen::engine::calls
