// The meeting service client: the HTTP/1.1 text of one request to the
// server's meeting port, the reader of its answer (a chunked body unwrapped
// within the bytes received), the decision between an answer and a refusal,
// the signed `auth` object, and the bodies of the four endpoints.
//
// Nothing here is retried: one request is one attempt, and the callers decide
// what a failure means to them. Bodies are written by the record codec with
// their keys declared in ascending byte order, so every body goes out sorted.
//
// The requests themselves go over the network from the meeting flows
// (engine/meetings/requests.hpp).
//
// Concurrency: the readers, writers and records are pure (any thread).
// `sign_group_request` takes a timestamp from the shared request clock, which
// is safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <span>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/crypto.hpp"
#include "corvane/json/record.hpp"
#include "corvane/secret.hpp"
#include "qen/engine/common/error.hpp"
#include "qen/engine/mailbox/context.hpp"

namespace qen::engine {

inline constexpr std::string_view kGenerateV2Path = "/api/group/generate-v2";
inline constexpr std::string_view kSfuTicketPath = "/api/group/sfu-ticket";
inline constexpr std::string_view kSignalPollPath = "/api/group/signal-poll";
inline constexpr std::string_view kSignalSendPath = "/api/group/signal-send";

inline constexpr std::string_view kGenerateV2Label = "corvane-group-link-generate-v2";
inline constexpr std::string_view kSfuTicketLabel = "corvane-group-sfu-ticket-v1";
inline constexpr std::string_view kSignalPollLabel = "corvane-group-signal-poll-v1";
inline constexpr std::string_view kSignalSendLabel = "corvane-group-signal-send-v1";

inline constexpr std::string_view kMeetingServiceUnreadable = "unreadable answer from the meeting service";

// A meeting has the host and eight member slots.
inline constexpr std::uint32_t kMeetingMaxMembers = 9;
// How long the service may hold a signal poll.
inline constexpr std::uint64_t kSignalPollWaitMs = 20'000;

struct HttpAnswer {
  std::uint16_t status = 0;
  corvane::Bytes body;  // with a chunked coding removed
};

// None for bytes that are not an answer: no blank line after the head, a head
// that is not UTF-8, a status that is not an optional "+" and decimal digits up
// to 65,535, or a chunked body whose sizes are unreadable, whose chunks are
// cut short or which ends before its size-0 chunk. The body is never longer
// than the bytes given, whatever the chunk sizes claim.
[[nodiscard]] std::optional<HttpAnswer> parse_http_answer(corvane::ByteView raw);

// The POST text for `path` on `host`, with the body's length, "Connection:
// close", and the body after the blank line.
[[nodiscard]] corvane::Bytes build_meeting_request(std::string_view path, std::string_view host, corvane::ByteView body);

struct ServiceAnswered {
  nlohmann::json value;  // null for an empty body or one that is not JSON
};
struct ServiceRefused {
  std::uint16_t status = 0;
  std::string text;  // the answer's `error` string, else "status {}"
};
struct ServiceFailed {
  EngineError error;
};
using ServiceOutcome = std::variant<ServiceAnswered, ServiceRefused, ServiceFailed>;

// The outcome of the answer bytes the transport read: unreadable, a refusal
// (any status but 200, or an `ok` of exactly false), or the answered value.
[[nodiscard]] ServiceOutcome read_service_answer(corvane::ByteView raw);

// A refusal becomes "the meeting service refused: {}".
[[nodiscard]] std::expected<nlohmann::json, EngineError> answered_or_error(ServiceOutcome outcome);

// ---- the signed `auth` object ------------------------------------------------

struct GroupAuth {
  std::string group_token;
  std::string signature;      // 128 lowercase hex digits
  std::string signer_pubkey;  // 64 lowercase hex digits
  std::uint64_t timestamp_ms = 0;
};
constexpr auto json_record(std::type_identity<GroupAuth>) {
  using namespace corvane::json;
  return record(field("group_token", &GroupAuth::group_token, required),
                field("signature", &GroupAuth::signature, required),
                field("signer_pubkey", &GroupAuth::signer_pubkey, required),
                field("timestamp_ms", &GroupAuth::timestamp_ms, required));
}

// "{label}|{token}|{timestamp}".
[[nodiscard]] std::string group_auth_text(std::string_view label, std::string_view token, std::uint64_t timestamp_ms);

// The next request timestamp of the shared clock, as the service reads it.
[[nodiscard]] std::uint64_t next_request_timestamp(RequestClock& clock) noexcept;

// Signs with this identity's signing key (seed, or seed then public key) under
// the next timestamp. A signing failure is "could not derive the identity: {}".
[[nodiscard]] std::expected<GroupAuth, EngineError> sign_group_request(RequestClock& clock,
                                                                       corvane::ByteView signing_private,
                                                                       corvane::ByteView signing_public,
                                                                       std::string_view label,
                                                                       std::string_view group_token);

// ---- endpoint bodies ------------------------------------------------------------

enum class SfuAdmission : std::uint8_t { Open, Ticket };
constexpr auto json_words(std::type_identity<SfuAdmission>) {
  return corvane::json::words<SfuAdmission>({{SfuAdmission::Open, "open"}, {SfuAdmission::Ticket, "ticket"}});
}

struct GenerateV2Request {
  std::vector<std::string> claim_verifiers;  // slots 1 to 8, base64url without padding
  std::uint32_t max_members = kMeetingMaxMembers;
  SfuAdmission sfu = SfuAdmission::Ticket;
  std::string signature;
  std::string signer_pubkey;
  std::uint64_t timestamp_ms = 0;
  bool video = false;
};
constexpr auto json_record(std::type_identity<GenerateV2Request>) {
  using namespace corvane::json;
  return record(field("claim_verifiers", &GenerateV2Request::claim_verifiers, required),
                field("max_members", &GenerateV2Request::max_members, required),
                field("sfu", &GenerateV2Request::sfu, required),
                field("signature", &GenerateV2Request::signature, required),
                field("signer_pubkey", &GenerateV2Request::signer_pubkey, required),
                field("timestamp_ms", &GenerateV2Request::timestamp_ms, required),
                field("video", &GenerateV2Request::video, required));
}

// The creation text: label, timestamp, 9, video as "1"/"0", the admission
// word and the SHA-256 of the eight verifiers in slot order (base64url,
// unpadded), joined by "|".
[[nodiscard]] std::string generate_v2_text(std::uint64_t timestamp_ms, bool video, SfuAdmission sfu,
                                           std::span<const corvane::Digest32> verifiers);

struct SfuTicketRequest {
  GroupAuth auth;
  std::vector<std::uint32_t> idx;
};
constexpr auto json_record(std::type_identity<SfuTicketRequest>) {
  using namespace corvane::json;
  return record(field("auth", &SfuTicketRequest::auth, required), field("idx", &SfuTicketRequest::idx, required));
}

struct SignalPollRequest {
  std::uint64_t ack = 0;
  GroupAuth auth;
  std::uint64_t wait_ms = kSignalPollWaitMs;
};
constexpr auto json_record(std::type_identity<SignalPollRequest>) {
  using namespace corvane::json;
  return record(field("ack", &SignalPollRequest::ack, required), field("auth", &SignalPollRequest::auth, required),
                field("wait_ms", &SignalPollRequest::wait_ms, required));
}

// The envelope of a signal-send: the hangup that ends the call, or one sealed
// message for one guest slot.
struct HangupEnvelope {};
struct GuestEnvelope {
  std::string ciphertext;  // `encrypt_for_guest` text
  std::uint32_t to_idx = 0;
};

struct SignalSendRequest {
  GroupAuth auth;
  std::variant<HangupEnvelope, GuestEnvelope> envelope;
};

// Written by hand, since the envelope's "type" sorts after its other keys and
// the codec's unions write their tag first. Fails only as "json".
[[nodiscard]] std::expected<corvane::SecretBytes, EngineError> write_signal_send(const SignalSendRequest& request);

}  // namespace qen::engine
