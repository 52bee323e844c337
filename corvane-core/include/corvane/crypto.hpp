// Thin wrappers around the published primitives every format rests on:
// SHA-256 and HMAC, HKDF-SHA256, XChaCha20-Poly1305, X25519 and Ed25519, plus
// hex text, constant-time comparison and the random draws they need.
//
// Two families live here. The protocol operations answer `ProtoError` (or, for
// a test, a plain bool). The core-library operations (`hkdf_sha256`,
// `encrypt_with_key`, `open_xchacha`, `x25519_shared`, `ed25519_sign`,
// `ed25519_verify`) answer `CryptoError`, take their secret inputs by value and
// wipe them before returning.
//
// Every function is pure and may run on any thread at once. Secret results come
// back in SecretBytes / SecretArray; secret working copies are wiped.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "corvane/errors.hpp"
#include "corvane/random.hpp"
#include "corvane/secret.hpp"

namespace corvane {

using Digest32 = std::array<std::uint8_t, 32>;
using Key32View = std::span<const std::uint8_t, 32>;
using Nonce24 = std::array<std::uint8_t, 24>;
using Tag16 = std::array<std::uint8_t, 16>;
using Signature64 = std::array<std::uint8_t, 64>;
using PublicKey32 = std::array<std::uint8_t, 32>;

inline constexpr std::size_t kKeyBytes = 32;
inline constexpr std::size_t kNonceBytes = 24;
inline constexpr std::size_t kTagBytes = 16;
inline constexpr std::size_t kSignatureBytes = 64;
inline constexpr std::size_t kHkdfMaxLength = 255 * 32;

// ---- hashing and bytes ----------------------------------------------------

// Streaming SHA-256. Copying a hasher copies its state, so a common prefix can
// be hashed once and reused (the proof of work does this per attempt).
class Sha256 {
 public:
  Sha256() noexcept;
  Sha256(const Sha256& other) noexcept = default;
  Sha256& operator=(const Sha256& other) noexcept = default;
  ~Sha256();

  Sha256& update(ByteView data) noexcept;
  // The digest of everything given so far; the hasher stays usable.
  Digest32 digest() const noexcept;

 private:
  // Holds the library's plain-struct state; its layout is checked where it is used.
  alignas(8) std::array<std::uint8_t, 112> state_;
};

// SHA-256 of one fixed prefix followed by a short suffix that changes from
// hash to hash, for searches over many suffixes (the proof of work's nonce).
// The prefix's whole blocks are hashed once; each digest is then one or two
// compressions of the prepared last blocks. It holds two suffixes: with the
// CPU's SHA instructions both are hashed side by side, in about the time of
// one, since one hash alone leaves the instructions waiting on each other.
// Only for public data: nothing here is wiped. Copy one per thread; a copy
// is independent.
class Sha256Suffixed {
 public:
  static constexpr std::size_t kMaxSuffix = 55;
  // `suffix_bytes` at most kMaxSuffix; both suffixes start as zeros.
  Sha256Suffixed(ByteView prefix, std::size_t suffix_bytes) noexcept;

  // lane 0 or 1
  std::span<std::uint8_t> suffix(std::size_t lane = 0) noexcept {
    return {blocks_[lane & 1].data() + suffix_at_, suffix_bytes_};
  }
  // SHA-256(prefix || suffix(0)) for the suffix as it is now.
  Digest32 digest() const noexcept;
  // The digests of both lanes, lane 0 first.
  std::array<Digest32, 2> digests() const noexcept;
  // For an 8-byte suffix: the first counter c in [first, last] for which
  // SHA-256(prefix || c as 8 bytes little-endian) starts with at least
  // `zero_bits` (at most 64) zero bits, if any. The suffixes stay as they are;
  // with the CPU's SHA instructions two counters are hashed side by side.
  std::optional<std::uint64_t> find_zero_bits(std::uint64_t first, std::uint64_t last,
                                              std::uint32_t zero_bits) const noexcept;

 private:
  std::array<std::uint32_t, 8> midstate_{};
  std::array<std::array<std::uint8_t, 128>, 2> blocks_{};
  std::size_t suffix_at_ = 0;
  std::size_t suffix_bytes_ = 0;
  std::size_t block_count_ = 1;
};

Digest32 sha256_digest(ByteView data) noexcept;
// SHA-256 of the parts joined in order, with no separators or lengths.
Digest32 sha256_parts(std::initializer_list<ByteView> parts) noexcept;
Digest32 sha256_parts(std::span<const ByteView> parts) noexcept;
std::array<std::uint8_t, 16> sha256_prefix16(ByteView data) noexcept;

// HMAC-SHA256. The result is usually a key, so it is kept as a secret.
SecretArray<32> hmac_sha256(ByteView key, ByteView data) noexcept;

Bytes concat_bytes(std::initializer_list<ByteView> parts);
Bytes concat_bytes(std::span<const ByteView> parts);

// False for different lengths; otherwise reads every byte pair before answering.
bool bytes_equal_ct(ByteView a, ByteView b) noexcept;

std::string to_hex_upper(ByteView data);
std::string to_hex_lower(ByteView data);
// Strict: an even number of hex digits (either case) and nothing else.
std::optional<Bytes> from_hex(std::string_view text);

// ---- key derivation (HKDF-SHA256) ------------------------------------------

// Extract with `salt`, expand with `info` to 32 bytes.
std::expected<SecretArray<32>, ProtoError> hkdf_sha256_32(ByteView salt, ByteView ikm, ByteView info) noexcept;
// Extract without salt, expand with `info` into all of `out` (1..8160 bytes,
// else TooLarge). The inputs are left as they are; on failure `out` is zeroed.
std::expected<void, ProtoError> hkdf_expand_into(ByteView ikm, ByteView info, std::span<std::uint8_t> out) noexcept;
// Extract with `salt`, expand with `info` into all of `out` (1..8160 bytes,
// else TooLarge); on failure `out` is zeroed.
std::expected<void, ProtoError> hkdf_salted_into(ByteView salt, ByteView ikm, ByteView info,
                                                 std::span<std::uint8_t> out) noexcept;
// Core: the same as `hkdf_expand_into` with a fresh output of `length` bytes;
// any length outside 1..8160 gives an empty result. The key material is wiped.
SecretBytes hkdf_sha256(SecretBytes ikm, ByteView info, std::size_t length);

// ---- authenticated encryption (XChaCha20-Poly1305) -------------------------

struct DetachedSeal {
  Nonce24 nonce;
  Bytes ciphertext;
  Tag16 tag;
};

// The result of `encrypt_with_key`; lengths are not trusted on the way back in.
struct EncryptedData {
  Bytes ciphertext;
  Bytes nonce;
  Bytes tag;
};

// Ciphertext followed by the tag; TooLarge beyond the cipher's message limit.
std::expected<Bytes, ProtoError> seal_detached_with_nonce(Key32View key, std::span<const std::uint8_t, 24> nonce,
                                                          ByteView ad, ByteView plaintext);
// The same into a caller's buffer of exactly plaintext.size() + 16 bytes, so a
// format can place the sealed text inside a larger record without a copy.
// WrongLength for any other buffer size.
std::expected<void, ProtoError> seal_detached_into(Key32View key, std::span<const std::uint8_t, 24> nonce, ByteView ad,
                                                   ByteView plaintext, std::span<std::uint8_t> out) noexcept;
// UnusableKey unless the key is 32 bytes; RandomFailed when no nonce can be drawn.
std::expected<DetachedSeal, ProtoError> seal_detached(ByteView key, ByteView plaintext, ByteView ad);
// `sealed` is ciphertext then tag. WrongLength for a nonce that is not 24 bytes or
// a sealed text under 16; DecryptFailed when the tag does not verify.
std::expected<SecretBytes, ProtoError> open_detached(Key32View key, ByteView nonce, ByteView ad, ByteView sealed);
// UnusableKey for a key that is not 32 bytes, then WrongLength for a tag that is
// not 16, then as `open_detached`.
std::expected<SecretBytes, ProtoError> open_with_key(ByteView key, ByteView nonce, ByteView ciphertext, ByteView tag,
                                                     ByteView ad);

// Core: seals with empty associated data under a fresh nonce from the operating
// system's source. Plaintext and key are wiped.
std::expected<EncryptedData, CryptoError> encrypt_with_key(SecretBytes plaintext, SecretBytes key);
// Core: opens with empty associated data. The key and the joined working copy are wiped.
std::expected<SecretBytes, CryptoError> open_xchacha(EncryptedData encrypted, SecretBytes key);

// ---- randomness ------------------------------------------------------------

// From the operating system's source.
std::expected<Nonce24, ProtoError> random_nonce24() noexcept;
std::expected<SecretArray<32>, ProtoError> random_bytes32(RandomSource& source) noexcept;
std::expected<SecretArray<64>, ProtoError> random_bytes64() noexcept;

// ---- X25519 ----------------------------------------------------------------

// The stored secret is the raw 32 bytes; clamping happens inside.
PublicKey32 x25519_public_of(Key32View secret) noexcept;
// UnusableKey when the shared secret is all zero (a low-order peer key).
std::expected<SecretArray<32>, ProtoError> x25519_checked(Key32View secret, Key32View peer_public) noexcept;
// The low-order test of every X25519 key received from a peer.
bool x25519_key_not_low_order(Key32View peer_public) noexcept;
// Core: InvalidKeyLength unless both are 32 bytes; an all-zero result is refused.
std::expected<SecretArray<32>, CryptoError> x25519_shared(SecretBytes secret, ByteView peer_public);

// ---- Ed25519 ---------------------------------------------------------------
//
// Strict verification: S below the group order, R a curve point, neither R nor
// the key of small order, R recomputed without the cofactor and compared by its
// encoding. A secret is the 32-byte seed or 64 bytes of seed then public key;
// only the first 32 bytes are used.

std::expected<PublicKey32, ProtoError> ed25519_public_of(ByteView secret) noexcept;
// Signs `label` followed by `body`.
std::expected<Signature64, ProtoError> ed25519_sign_labeled(ByteView secret, std::string_view label, ByteView body);
// False unless the key is the canonical encoding of a curve point, then strict.
bool ed25519_verify_labeled(ByteView public_key, std::string_view label, ByteView body, ByteView signature);

// Core: InvalidKeyLength for a secret under 32 bytes; the secret is wiped.
std::expected<Signature64, CryptoError> ed25519_sign(Bytes message, SecretBytes secret);
// Core: false unless the key decodes to a curve point (any encoding of it), then
// strict. Nothing here is secret, so the inputs are borrowed.
bool ed25519_verify(ByteView message, ByteView signature, ByteView public_key);

}  // namespace corvane
