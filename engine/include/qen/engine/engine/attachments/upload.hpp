// Uploading a file too large to travel inside its message: it is encrypted
// under a fresh key on the blocking pool, an upload token is asked of the
// server (a signed request, retried on transport failures, corrected once
// for clock skew), the daily quota is counted, and the encrypted bytes go to
// the file host. The answer is the descriptor the message carries and the
// attachment the sender keeps.
//
// Concurrency: `upload_attachment` is one task; several may run at once. It
// takes the store lock itself, only to reserve the quota and to record the
// server's answer, never across the encryption, the token request or the
// upload: call it without the lock held. `encrypt_attachment` blocks (run it
// on the blocking pool).
#pragma once

#include <array>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "corvane/json/record.hpp"
#include "corvane/secret.hpp"
#include "qen/engine/attachments/attachment.hpp"
#include "qen/engine/common/error.hpp"
#include "qen/engine/records/message.hpp"
#include "qen/engine/records/presence.hpp"

namespace qen::engine {

struct Engine;

inline constexpr std::uint32_t kDailyUploadTokens = 20;
inline constexpr std::uint64_t kUploadWindowMs = 86'400'000;
inline constexpr std::uint64_t kDefaultRateLimitWaitMs = 3'600'000;
// A server's wait beyond this is taken as this: a week keeps a broken
// answer from blocking uploads for good.
inline constexpr std::uint64_t kMaxServerBlockMs = 7 * kUploadWindowMs;
inline constexpr std::uint32_t kTokenRequestRetries = 3;
inline constexpr std::string_view kUploadTokenLabel = "corvane-swarm-token-v1|";

struct UploadTokenRequest {
  std::string recipient_pubkey;
  std::uint64_t timestamp_ms = 0;
  std::string timestamp_sig;
  std::string type = "REQUEST_UPLOAD_TOKEN";
};
constexpr auto json_record(std::type_identity<UploadTokenRequest>) {
  using namespace corvane::json;
  return record(field("recipient_pubkey", &UploadTokenRequest::recipient_pubkey, required),
                field("timestamp_ms", &UploadTokenRequest::timestamp_ms, required),
                field("timestamp_sig", &UploadTokenRequest::timestamp_sig, required),
                field("type", &UploadTokenRequest::type, required));
}

struct TokenAnswer {
  bool ok = false;
  std::optional<std::string> jwt;
  std::optional<std::string> gateway;
  std::optional<std::string> error;
  std::optional<std::uint64_t> retry_after_ms;
  std::optional<std::uint64_t> server_time;
};
constexpr auto json_record(std::type_identity<TokenAnswer>) {
  using namespace corvane::json;
  return record(field("ok", &TokenAnswer::ok), field("jwt", &TokenAnswer::jwt), field("gateway", &TokenAnswer::gateway),
                field("error", &TokenAnswer::error), field("retry_after_ms", &TokenAnswer::retry_after_ms),
                field("server_time", &TokenAnswer::server_time));
}

struct EncryptedAttachment {
  corvane::Bytes sealed;  // ciphertext then tag
  corvane::SecretArray<32> key;
  std::array<std::uint8_t, kAttachmentIvBytes> nonce{};
};

struct UploadedAttachment {
  corvane::Bytes descriptor;
  StoredAttachment attachment;
};

// A fresh key and nonce from the operating system's source; the plaintext's
// buffer becomes the sealed file (room for the tag reserved ahead spares a
// copy). Fails only when the random source does.
[[nodiscard]] std::expected<EncryptedAttachment, EngineError> encrypt_attachment(corvane::Bytes plaintext);

// Reserves one token of the quota at `now`, or answers how long to wait.
// The caller holds the store lock and saves the quota it changed.
[[nodiscard]] std::expected<void, std::uint64_t> reserve_upload_slot(UploadQuota& quota, std::uint64_t now_ms) noexcept;

[[nodiscard]] asio::awaitable<std::expected<UploadedAttachment, EngineError>> upload_attachment(
    Engine& engine, std::string name, std::string mime, corvane::ByteView data);

}  // namespace qen::engine
