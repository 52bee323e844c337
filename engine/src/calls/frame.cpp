/*
 * Builds, reads and checks the JSON frames that start, answer, restart and end a call. Outgoing
 * frames come from the builder functions and are serialised by write_call_frame. Incoming ones
 * enter through read_call_frame, which refuses just a bad shape, id or kind, so the other checks
 * have to run on its result before the optional fields are relied on. An offer also ties its SDP
 * to the key encapsulation ciphertext: one function appends a hash line and another recomputes it.
 * The closing functions derive a frame key from the shared secret and pass it on for binding to
 * the session. No state is kept between calls.
 */
#include "qen/engine/calls/frame.hpp"

#include <array>
#include <limits>
#include <utility>

#include "corvane/base64.hpp"
#include "corvane/utf8.hpp"
#include "qen/proto/session_start.hpp"

namespace qen::engine::calls {

namespace {

// The pointer leads into the object itself, so it must not outlive it. Null means the key is
// absent; a key holding JSON null gives a non-null pointer.
const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A value of another type reads the same as a missing one, so callers test just one condition.
std::optional<std::string> text_member(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* v = member(object, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// A JSON number that is a whole non-negative integer as written; a fraction
// or an exponent is not one, however it rounds.
std::optional<std::uint64_t> unsigned_member(const nlohmann::json& object, std::string_view key) {
  // A JSON integer too large for 64 bits is parsed as a floating number, so it also ends at
  // nullopt instead of wrapping.
  const nlohmann::json* v = member(object, key);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  // A value built in code from a signed int is stored as signed even when it is positive, so this
  // branch accepts 5 and refuses -5.
  if (v->is_number_integer()) {
    const auto n = v->get<std::int64_t>();
    if (n >= 0) return static_cast<std::uint64_t>(n);
  }
  return std::nullopt;
}

nlohmann::json value_or_null(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* v = member(object, key);
  return v ? *v : nlohmann::json(nullptr);
}

// An absent or empty text fails, and the limit itself passes. The size counts bytes, not
// characters.
bool length_within(const std::optional<std::string>& text, std::size_t most) noexcept {
  return text && !text->empty() && text->size() <= most;
}

// The lines of a description: split at LF, each without its trailing CRs.
template <class Fn>
void for_each_line(std::string_view sdp, Fn&& fn) {
  // fn returns false to stop early. Text that ends in LF yields one last empty line: "a\r\nb\r\n"
  // gives "a", "b" and "".
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = sdp.find('\n', start);
    std::string_view line = sdp.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!fn(line)) return;
    if (end == std::string_view::npos) return;
    start = end + 1;
  }
}

// Keeps the end of the last code point that is not white space, so leading and inner spaces stay.
// For "a b \r\n" keep ends at 3; for text of white space alone it stays 0 and the result is empty.
std::string_view without_trailing_white_space(std::string_view text) noexcept {
  std::size_t keep = 0;
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const std::size_t n = corvane::next_code_point(text, i, cp);
    i += n;
    if (!corvane::is_white_space(cp)) keep = i;
  }
  return text.substr(0, keep);
}

}  // namespace

std::string_view call_frame_kind_text(CallFrameKind kind) noexcept {
  for (const auto& [value, word] : corvane::json::word_table<CallFrameKind>.entries)
    if (value == kind) return word;
  return {};
}

// The match is exact, including case. It reads the same table as call_frame_kind_text, so a word
// added there works in both directions.
std::optional<CallFrameKind> call_frame_kind_from(std::string_view text) noexcept {
  for (const auto& [value, word] : corvane::json::word_table<CallFrameKind>.entries)
    if (word == text) return value;
  return std::nullopt;
}

// The side that may send each kind. The return after the switch covers a value outside the listed
// enumerators.
CallSide call_frame_sender(CallFrameKind kind) noexcept {
  switch (kind) {
    case CallFrameKind::Offer:
    case CallFrameKind::IceRestartOffer: return CallSide::Caller;
    case CallFrameKind::Answer:
    case CallFrameKind::Decline:
    case CallFrameKind::IceRestartAnswer:
    case CallFrameKind::IceRestartRequest: return CallSide::Callee;
    case CallFrameKind::Hangup:
    case CallFrameKind::IceCandidate: return CallSide::Either;
  }
  return CallSide::Either;
}

// The caller sends restart offers and the callee sends answers and requests, so is_caller and
// sending must agree for the first and differ for the others. A caller receiving a request has
// true and false, which differ, so it is allowed.
bool restart_kind_allowed(std::string_view kind, bool is_caller, bool sending) noexcept {
  if (kind == "ICE_RESTART_OFFER") return is_caller == sending;
  if (kind == "ICE_RESTART_ANSWER" || kind == "ICE_RESTART_REQUEST") return is_caller != sending;
  return false;
}

std::expected<corvane::SecretBytes, corvane::json::JsonError> write_call_frame(const CallFrame& frame) {
  return corvane::json::write(frame);
}

// Lower-case hex of a SHA-256 digest, 64 characters. Builders and sender_fingerprint_matches share
// it, so changing its form breaks matching with peers that use the old one.
std::string sender_fingerprint(corvane::ByteView signing_public) {
  return corvane::to_hex_lower(corvane::sha256_digest(signing_public));
}

CallFrame offer_frame(const OfferParts& parts) {
  CallFrame f;
  f.call_id = parts.call_id;
  f.kind = CallFrameKind::Offer;
  // The hash line and the base64 field must come from the same ciphertext, or
  // check_pqdtls_commitment reports a mismatch at the receiver.
  f.sdp = add_pqdtls_commitment(parts.sdp, parts.ciphertext);
  f.pq_encapsulated_key_b64 = corvane::encode_base64(parts.ciphertext);
  f.anti_replay_nonce = parts.anti_replay_nonce;
  f.anti_replay_timestamp_ms = parts.now_ms;
  f.sender_fingerprint_hash = sender_fingerprint(parts.own_signing_public);
  f.video_enabled = parts.video;
  // The flag and the epoch are set together, so an offer without an epoch does not claim binding.
  if (parts.bind_epoch) {
    f.call_bind = 1;
    f.call_bind_epoch = *parts.bind_epoch;
  }
  // Other formats leave the field unset; a reader takes a frame without it as not being format 2.
  if (parts.frame_format == 2) f.fv = 2;
  return f;
}

// Echoes binding and format 2, which judge_answer demands when the call record has them. The epoch
// is not repeated here.
CallFrame answer_frame(std::string call_id, std::string sdp, bool bound, std::uint8_t frame_format) {
  CallFrame f;
  f.call_id = std::move(call_id);
  f.kind = CallFrameKind::Answer;
  f.sdp = std::move(sdp);
  if (bound) f.call_bind = 1;
  if (frame_format == 2) f.fv = 2;
  return f;
}

CallFrame end_frame(std::string call_id, CallFrameKind kind) {
  CallFrame f;
  f.call_id = std::move(call_id);
  f.kind = kind;
  return f;
}

CallFrame restart_frame(std::string call_id, CallFrameKind kind, std::string sdp, std::string restart_id,
                        std::string anti_replay_nonce, std::uint64_t now_ms, corvane::ByteView own_signing_public) {
  CallFrame f;
  f.call_id = std::move(call_id);
  f.kind = kind;
  // A request carries neither text: whatever the caller passes for them is dropped, and
  // restart_frame_acceptable asks for no restart id on that kind.
  if (kind != CallFrameKind::IceRestartRequest) {
    f.sdp = std::move(sdp);
    f.ice_restart_id = std::move(restart_id);
  }
  f.anti_replay_nonce = std::move(anti_replay_nonce);
  f.anti_replay_timestamp_ms = now_ms;
  f.sender_fingerprint_hash = sender_fingerprint(own_signing_public);
  return f;
}

// Refusals come in a fixed order: shape, call id, kind. Any other field that is missing or of the
// wrong type is left empty without failing the frame.
std::expected<ReceivedCallFrame, FrameRefusal> read_call_frame(const nlohmann::json& signal) {
  if (!signal.is_object()) return std::unexpected(FrameRefusal::NotAnObject);
  ReceivedCallFrame f;
  auto call_id = text_member(signal, "callId");
  if (!length_within(call_id, kCallIdMaxBytes)) return std::unexpected(FrameRefusal::BadCallId);
  f.call_id = std::move(*call_id);
  const auto kind_text = text_member(signal, "kind");
  const auto kind = kind_text ? call_frame_kind_from(*kind_text) : std::nullopt;
  if (!kind) return std::unexpected(FrameRefusal::UnknownKind);
  f.kind = *kind;
  f.sdp = text_member(signal, "sdp");
  f.pq_encapsulated_key_b64 = text_member(signal, "pqEncapsulatedKeyB64");
  f.anti_replay_nonce = text_member(signal, "antiReplayNonce");
  f.anti_replay_timestamp_ms = unsigned_member(signal, "antiReplayTimestampMs");
  f.sender_fingerprint_hash = text_member(signal, "senderFingerprintHash");
  if (const nlohmann::json* v = member(signal, "videoEnabled"); v && v->is_boolean()) f.video_enabled = v->get<bool>();
  // An empty optional compares unequal to 1, so a missing field, true or 1.0 all read as not
  // bound.
  f.call_bind = unsigned_member(signal, "callBind") == 1u;
  // An epoch above 32 bits is left unset, because the cast would turn 4294967296 into 0, a
  // different epoch.
  if (auto epoch = unsigned_member(signal, "callBindEpoch");
      epoch && *epoch <= std::numeric_limits<std::uint32_t>::max()) {
    f.call_bind_epoch = static_cast<std::uint32_t>(*epoch);
  }
  f.fv2 = unsigned_member(signal, "fv") == 2u;
  f.ice_restart_id = text_member(signal, "iceRestartId");
  // The "sdp" key is read twice: above as text, here as the raw JSON value, which call_ice_event
  // passes on as the candidate.
  f.candidate = value_or_null(signal, "sdp");
  f.sdp_mid = value_or_null(signal, "sdpMid");
  f.sdp_mline_index = value_or_null(signal, "sdpMLineIndex");
  return f;
}

// Tests presence alone; empty texts pass, and the contents are left to other checks.
bool offer_has_required_fields(const ReceivedCallFrame& f) noexcept {
  return f.sdp && f.pq_encapsulated_key_b64 && f.anti_replay_nonce && f.sender_fingerprint_hash &&
         f.anti_replay_timestamp_ms;
}

// is_caller describes the receiving side. The last step also refuses kinds that are not restarts,
// since restart_kind_allowed returns false for them.
bool restart_frame_acceptable(const ReceivedCallFrame& f, bool is_caller) noexcept {
  if (!length_within(f.anti_replay_nonce, kRestartNonceMaxBytes) || !f.anti_replay_timestamp_ms) return false;
  if (f.kind != CallFrameKind::IceRestartRequest && !length_within(f.ice_restart_id, kRestartIdMaxBytes)) return false;
  return restart_kind_allowed(call_frame_kind_text(f.kind), is_caller, /*sending=*/false);
}

// The comparison is on the hex text, so an upper-case fingerprint of the same key does not match.
bool sender_fingerprint_matches(const ReceivedCallFrame& f, corvane::ByteView signing_public) noexcept {
  if (!f.sender_fingerprint_hash) return false;
  const std::string expected = sender_fingerprint(signing_public);
  return corvane::bytes_equal_ct(corvane::as_byte_view(*f.sender_fingerprint_hash), corvane::as_byte_view(expected));
}

std::string pqdtls_commitment_line(corvane::ByteView ciphertext) {
  std::string line(kPqdtlsLinePrefix);
  line += corvane::to_hex_lower(corvane::sha256_digest(ciphertext));
  line += ':';
  line += kPqdtlsKem;
  return line;
}

std::string add_pqdtls_commitment(std::string_view sdp, corvane::ByteView ciphertext) {
  // Trimming first leaves exactly one CRLF before the new line: "v=0\r\n\r\n" becomes "v=0", CRLF,
  // the commitment line, CRLF. Blank lines at the end would otherwise separate it from the rest.
  std::string out(without_trailing_white_space(sdp));
  out += "\r\n";
  out += pqdtls_commitment_line(ciphertext);
  out += "\r\n";
  return out;
}

std::string CommitmentError::text() const {
  switch (fault) {
    case CommitmentFault::Missing: return "the offer has no post-quantum commitment";
    case CommitmentFault::UnsupportedKem: return "unsupported key encapsulation '" + kem + "'";
    case CommitmentFault::Mismatch: return "the post-quantum commitment does not match";
  }
  return {};
}

// The first line with the prefix decides; later ones are not looked at. The encapsulation name is
// judged before the hash, so a line wrong in both reports UnsupportedKem.
std::expected<void, CommitmentError> check_pqdtls_commitment(std::string_view sdp, corvane::ByteView ciphertext) {
  std::optional<std::string_view> rest;
  for_each_line(sdp, [&](std::string_view line) {
    if (!line.starts_with(kPqdtlsLinePrefix)) return true;
    rest = line.substr(kPqdtlsLinePrefix.size());
    return false;
  });
  if (!rest) return std::unexpected(CommitmentError{CommitmentFault::Missing, {}});
  // The rest reads as hash, colon, name, and anything after a second colon is ignored: "ab:K:x"
  // gives "ab" and "K". Without a colon the whole rest is the hash and the name stays empty.
  const std::size_t colon = rest->find(':');
  const std::string_view commitment = rest->substr(0, colon);
  std::string_view kem;
  if (colon != std::string_view::npos) {
    kem = rest->substr(colon + 1);
    kem = kem.substr(0, kem.find(':'));
  }
  if (kem != kPqdtlsKem) return std::unexpected(CommitmentError{CommitmentFault::UnsupportedKem, std::string(kem)});
  // The hash covers the raw ciphertext, so the caller passes decoded bytes, not the base64 field.
  const std::string expected = corvane::to_hex_lower(corvane::sha256_digest(ciphertext));
  if (!corvane::bytes_equal_ct(corvane::as_byte_view(commitment), corvane::as_byte_view(expected))) {
    return std::unexpected(CommitmentError{CommitmentFault::Mismatch, {}});
  }
  return {};
}

std::string strip_private_sdp_lines(std::string_view sdp) {
  std::string out;
  // The two extra bytes cover the CRLF added to a last line that had no line end.
  out.reserve(sdp.size() + 2);
  for_each_line(sdp, [&](std::string_view line) {
    // Dropping empty lines also removes the empty piece after a final LF, which would otherwise
    // become a stray CRLF.
    if (!line.empty() && !line.starts_with(kPrivateSdpPrefix)) {
      out += line;
      out += "\r\n";
    }
    return true;
  });
  return out;
}

corvane::SecretArray<32> derive_frame_key(corvane::Key32View shared_secret) {
  corvane::SecretArray<32> key;
  // 32 bytes from a 32-byte secret is always within the HKDF limits.
  (void)corvane::hkdf_expand_into(shared_secret, corvane::as_byte_view(call_frame_label), key.span());
  return key;
}

std::expected<corvane::SecretArray<32>, corvane::ProtoError> bind_frame_key(const BindingInputs& in,
                                                                            corvane::Key32View frame_key) {
  // The signing keys go in by role, caller first, not as own and peer, so both ends can supply the
  // same order.
  return qen::proto::derive_call_binding(in.session_state, in.epoch, in.now_ms, corvane::as_byte_view(in.call_id),
                                         in.caller_signing_public, in.callee_signing_public, frame_key);
}

std::string frame_key_text(corvane::Key32View frame_key) { return corvane::encode_base64(frame_key); }

}  // namespace qen::engine::calls
