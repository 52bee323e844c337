/*
 * Gives browser guests their way into a hosted meeting: links, key messages, the signalling key
 * and a free slot. The host signs a fixed byte layout that ties a meeting key to its token, slot
 * and epoch, and sends it as JSON. Messages for a guest are sealed with AES-GCM under a key that
 * guest_signaling_key can derive from the token and the guest key. Slots are handed out through
 * the registry, which holds the meeting state.
 */
#include "qen/engine/meetings/guests.hpp"

#include <algorithm>

#include "corvane/aes_gcm.hpp"
#include "corvane/base64.hpp"
#include "corvane/crypto.hpp"
#include "corvane/json/record.hpp"
#include "corvane/random.hpp"

namespace qen::engine {

namespace {

constexpr std::string_view kOnionBasePrefix = "http://";
constexpr std::string_view kOnionBaseSuffix = ".onion/group/";
constexpr std::size_t kOnionNameChars = 56;
// This value is part of the signed bytes, so changing it changes what every guest key signature
// covers.
constexpr std::uint8_t kRoomSize = 9;

// This is the URL-safe base64 alphabet without padding, so a token made of it needs no escaping in
// a link.
bool url_safe_symbol(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Declared in the order the guest page expects.
struct GuestKeyMessageText {
  std::string kind;
  std::uint16_t epoch = 0;
  corvane::SecretBytes emk;
  std::uint32_t max_members = kMeetingMaxMembers;
  bool video = false;
  // The slots are widened from bytes so that they are written as a list of numbers rather than as
  // a byte string.
  std::optional<std::vector<std::uint32_t>> active;
  std::uint32_t g = 2;
  std::string sig2;
  std::optional<std::uint32_t> fv;
};
constexpr auto json_record(std::type_identity<GuestKeyMessageText>) {
  using namespace corvane::json;
  using M = GuestKeyMessageText;
  return record(field("kind", &M::kind), field("epoch", &M::epoch), field("emk", &M::emk),
                field("max_members", &M::max_members), field("video", &M::video),
                field("active", &M::active, omit_at_default), field("g", &M::g), field("sig2", &M::sig2),
                field("fv", &M::fv, omit_at_default));
}

}  // namespace

// The base must already end in a slash, since the token is appended directly. Everything after the
// # is a URL fragment, which browsers do not send to the server, so the guest key stays out of the
// page request. A video call for slot 3 ends in "#g=2&slot=3&k=...&h=...&v=1".
std::string build_group_link(std::string_view base, std::string_view token, std::uint8_t slot, Key32 guest_key,
                             Key32 group_public, bool video) {
  std::string link(base);
  link += token;
  link += "#g=2&slot=" + std::to_string(slot);
  link += "&k=" + corvane::encode_base64url(guest_key);
  link += "&h=" + corvane::encode_base64url(group_public);
  if (video) link += "&v=1";
  return link;
}

std::string web_group_link_base(std::string_view host) { return "https://" + std::string(host) + "/group/"; }

std::string default_sfu_url(std::string_view media_host) { return "wss://" + std::string(media_host) + "/sfu/"; }

std::optional<std::string> check_onion_url_base(std::string_view text) {
  // The exact length, 7 + 56 + 13 = 76, guarantees that prefix and suffix cannot overlap and that
  // exactly 56 characters remain between them.
  if (text.size() != kOnionBasePrefix.size() + kOnionNameChars + kOnionBaseSuffix.size()) return std::nullopt;
  if (!text.starts_with(kOnionBasePrefix) || !text.ends_with(kOnionBaseSuffix)) return std::nullopt;
  const std::string_view name = text.substr(kOnionBasePrefix.size(), kOnionNameChars);
  // Only lowercase base32 is accepted; capitals and the digits 0, 1, 8 and 9 are refused.
  if (!std::all_of(name.begin(), name.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'); }))
    return std::nullopt;
  return std::string(text);
}

bool is_group_token(std::string_view text) noexcept {
  return text.size() == kGroupTokenChars && std::all_of(text.begin(), text.end(), url_safe_symbol);
}

// Shows the first 8 bytes of the SHA-256 digest as four groups of four capitals or digits, in the
// form "1A2B 3C4D 5E6F 7081", short enough for people to compare.
std::string host_key_fingerprint(Key32 group_public) {
  const auto digest = corvane::sha256_digest(group_public);
  std::string out;
  for (std::size_t i = 0; i < 8; i += 2) {
    if (!out.empty()) out += ' ';
    out += corvane::to_hex_upper(corvane::ByteView(digest.data() + i, 2));
  }
  return out;
}

// The order is label, token, slot, kind, epoch with the high byte first, room size, video flag and
// key digest. Epoch 258 is stored as 1, 2. The verifier must rebuild the same layout, and the part
// sizes must add up to kGuestKeySignedBytes.
std::optional<std::array<std::uint8_t, kGuestKeySignedBytes>> guest_key_signed_message(
    std::string_view token, std::uint8_t slot, GuestKeyKind kind, std::uint16_t epoch, bool video, Key32 emk) {
  // The copies below do no bounds checks; a token of any other length would shift the later fields
  // or run past the array.
  if (!is_group_token(token)) return std::nullopt;
  std::array<std::uint8_t, kGuestKeySignedBytes> out{};
  auto at = std::copy(kGuestKeyLabel.begin(), kGuestKeyLabel.end(), out.begin());
  at = std::copy(token.begin(), token.end(), at);
  *at++ = slot;
  *at++ = static_cast<std::uint8_t>(kind);
  *at++ = static_cast<std::uint8_t>(epoch >> 8);
  *at++ = static_cast<std::uint8_t>(epoch & 0xff);
  *at++ = kRoomSize;
  *at++ = video ? 1 : 0;
  // Signing a digest binds the key without placing the key itself in the message.
  const auto digest = corvane::sha256_digest(emk);
  std::copy(digest.begin(), digest.end(), at);
  return out;
}

// Needs a meeting with an admission part, whose group secret does the signing. The message carries
// the same kind, epoch, video flag and key that are signed, so a change to one side has to be made
// on the other.
std::expected<corvane::SecretBytes, EngineError> build_guest_key_message(
    const HostedMeeting& meeting, std::uint8_t slot, GuestKeyKind kind, const corvane::SecretArray<32>& key,
    std::uint16_t epoch, const std::optional<std::vector<std::uint8_t>>& active) {
  GuestKeyMessageText text;
  text.kind = kind == GuestKeyKind::Emk ? "emk" : "emk_rotate";
  text.epoch = epoch;
  text.emk = corvane::SecretBytes(corvane::ByteView(key.view()));
  text.video = meeting.video;
  if (active) text.active.emplace(active->begin(), active->end());
  if (!meeting.admission) return std::unexpected(EngineError::other("not a v2 call"));
  const auto message = guest_key_signed_message(meeting.token, slot, kind, epoch, meeting.video, key.view());
  if (!message) return std::unexpected(EngineError::other("the call's token has an unexpected form"));
  auto signature = corvane::ed25519_sign(corvane::Bytes(message->begin(), message->end()),
                                         corvane::SecretBytes(corvane::ByteView(meeting.admission->group_secret.view())));
  if (!signature) return std::unexpected(EngineError::other("the key could not be signed: " + signature.error().text()));
  text.sig2 = corvane::to_hex_lower(*signature);
  // For other frame formats the field stays empty and is left out of the JSON.
  if (meeting.admission->frame_format == FrameFormat::V2) text.fv = 2;
  auto written = corvane::json::write(text);
  if (!written) return std::unexpected(EngineError::other("json"));
  return std::move(*written);
}

// The digest of the token serves as salt, so one guest key gives different signalling keys in
// different meetings. The same inputs give the same key again, so nothing needs to be stored.
std::expected<corvane::SecretArray<32>, EngineError> guest_signaling_key(std::string_view token, Key32 guest_key) {
  const auto salt = corvane::sha256_digest(corvane::as_byte_view(token));
  auto key = corvane::hkdf_sha256_32(salt, guest_key, corvane::as_byte_view(kGuestSignalingInfo));
  if (!key) return std::unexpected(EngineError::crypto_failed("the guest signalling key could not be derived"));
  return std::move(*key);
}

std::expected<std::string, EngineError> encrypt_for_guest(const corvane::SecretArray<32>& key,
                                                          corvane::ByteView plaintext) {
  // The layout is nonce, ciphertext, tag. With a 12-byte nonce and a 16-byte tag, 5 bytes of
  // plaintext take 33 bytes before base64.
  corvane::Bytes sealed(corvane::kAesGcmNonceBytes + plaintext.size() + corvane::kAesGcmTagBytes);
  corvane::AesGcmNonce nonce{};
  // Each message needs a fresh nonce, because repeating one under the same key breaks AES-GCM.
  if (auto drawn = corvane::os_random().fill(nonce); !drawn)
    return std::unexpected(EngineError::crypto_failed("no random nonce: " + drawn.error()));
  auto cipher = corvane::AesGcm256::create(key.view());
  if (!cipher) return std::unexpected(EngineError::crypto_failed("no cipher context"));
  std::copy(nonce.begin(), nonce.end(), sealed.begin());
  if (!cipher->seal(nonce, {}, plaintext, std::span<std::uint8_t>(sealed).subspan(nonce.size())))
    return std::unexpected(EngineError::crypto_failed("the message could not be sealed"));
  return corvane::encode_base64(sealed);
}

std::expected<GuestAccess, EngineError> meeting_guest_access(MeetingRegistry& registry, std::string_view token,
                                                             std::uint64_t now_ms) {
  // Ticket expiry is kept in seconds, so the division rounds down: 1,999 ms counts as second 1.
  const std::uint64_t now_s = now_ms / 1'000;
  return registry.with_hosted(token, [&](HostedMeeting* meeting) -> std::expected<GuestAccess, EngineError> {
    if (meeting == nullptr) return std::unexpected(EngineError::not_found("meeting"));
    for (auto& m : meeting->members) {
      // A free slot is still passed over while its ticket runs; it becomes available in the very
      // second the ticket expires.
      if (!m.occupant.is_free() || (m.ticket_holder && now_s < m.ticket_expiry_s)) continue;
      // Taking the slot before returning means the next call hands out a different one.
      m.occupant = SlotOccupant::guest();
      // A meeting without admission reports g as 1 with no host key; with admission it is 2 and
      // the fingerprint is added.
      GuestAccess access{m.guest_link, m.onion_link, 1, {}};
      if (meeting->admission) {
        access.g = 2;
        access.host_key = host_key_fingerprint(meeting->admission->group_public);
      }
      return access;
    }
    return std::unexpected(
        EngineError::other("the meeting is full (" + std::to_string(kMeetingMaxMembers) + " participants)"));
  });
}

}  // namespace qen::engine
