// Guests: people without an identity who join a meeting from a link in a
// browser. The link text and the checks on what the meeting service hands
// back for it, the host key digits, the signed key message that gives a guest
// the meeting key, the guest signalling key and the sealing of what is sent
// to a guest, and the step that hands a slot's link out.
//
// Pure computations on copies, any thread; `meeting_guest_access` does its
// whole work under one hold of the registry's lock, so two invitations never
// get the same slot.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/secret.hpp"
#include "qen/engine/common/error.hpp"
#include "qen/engine/meetings/registry.hpp"

namespace qen::engine {

inline constexpr std::string_view kGuestKeyLabel = "qen-group-v2|key|";
inline constexpr std::string_view kGuestSignalingInfo = "corvane-guest-signaling-bootstrap-v1";
inline constexpr std::size_t kGroupTokenChars = 43;
inline constexpr std::size_t kGuestKeySignedBytes = 98;

using Key32 = std::span<const std::uint8_t, 32>;

// base + token + "#g=2&slot={}&k={}&h={}" (+ "&v=1" for video), k and h in
// URL-safe base64 without padding.
[[nodiscard]] std::string build_group_link(std::string_view base, std::string_view token, std::uint8_t slot,
                                           Key32 guest_key, Key32 group_public, bool video);
// "https://" + host + "/group/".
[[nodiscard]] std::string web_group_link_base(std::string_view host);
// "wss://" + host + "/sfu/".
[[nodiscard]] std::string default_sfu_url(std::string_view media_host);
// The text when it is "http://" + a version-3 onion host + "/group/".
[[nodiscard]] std::optional<std::string> check_onion_url_base(std::string_view text);
// 43 characters of the URL-safe base64 alphabet.
[[nodiscard]] bool is_group_token(std::string_view text) noexcept;
// The first 8 bytes of SHA-256 of the group key as "ABCD EF01 2345 6789".
[[nodiscard]] std::string host_key_fingerprint(Key32 group_public);

enum class GuestKeyKind : std::uint8_t { Emk = 1, EmkRotate = 2 };

// The 98 bytes the group key signs: label, token, slot, kind, epoch (big
// endian), 9, video, SHA-256 of the meeting key. None unless the token has the
// group-token form.
[[nodiscard]] std::optional<std::array<std::uint8_t, kGuestKeySignedBytes>> guest_key_signed_message(
    std::string_view token, std::uint8_t slot, GuestKeyKind kind, std::uint16_t epoch, bool video, Key32 emk);

// The JSON text of the guest key message (it carries the key). Fails with
// "not a v2 call", "the call's token has an unexpected form" or "the key could
// not be signed: {}".
[[nodiscard]] std::expected<corvane::SecretBytes, EngineError> build_guest_key_message(
    const HostedMeeting& meeting, std::uint8_t slot, GuestKeyKind kind, const corvane::SecretArray<32>& key,
    std::uint16_t epoch, const std::optional<std::vector<std::uint8_t>>& active);

// HKDF-SHA-256 with salt SHA-256(token), the slot's guest key and the
// bootstrap info.
[[nodiscard]] std::expected<corvane::SecretArray<32>, EngineError> guest_signaling_key(std::string_view token,
                                                                                       Key32 guest_key);

// Standard padded base64 of a fresh 12-byte nonce, the AES-256-GCM
// ciphertext and its tag, no associated data.
[[nodiscard]] std::expected<std::string, EngineError> encrypt_for_guest(const corvane::SecretArray<32>& key,
                                                                        corvane::ByteView plaintext);

struct GuestAccess {
  std::string url;
  std::optional<std::string> onion_url;  // written as null when absent
  std::uint32_t g = 1;
  std::string host_key;
};
constexpr auto json_record(std::type_identity<GuestAccess>) {
  using namespace corvane::json;
  return record(field("url", &GuestAccess::url), field("onion_url", &GuestAccess::onion_url),
                field("g", &GuestAccess::g), field("host_key", &GuestAccess::host_key));
}

// Hands out the first free slot whose ticket is used up as a guest slot, for
// good. NotFound "meeting", or "the meeting is full (9 participants)".
[[nodiscard]] std::expected<GuestAccess, EngineError> meeting_guest_access(MeetingRegistry& registry,
                                                                           std::string_view token,
                                                                           std::uint64_t now_ms);

}  // namespace qen::engine
