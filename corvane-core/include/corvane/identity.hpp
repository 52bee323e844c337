// An identity's keys: the three key pairs that follow from the recovery phrase
// (Ed25519 for signing, X25519 for key exchange, ML-KEM-768 for post-quantum
// key exchange), the ML-DSA-65 key derived from two of them, the display id,
// and the tests every signing or opening operation runs on stored keys before
// it trusts them.
//
// Stored keys come back from the profile store with lengths nobody has
// checked, so `Identity` holds plain byte strings and every user goes through
// `unlock_identity_keys` or `check_signing_key` first.
//
// Pure; any thread. `seed_from_phrase` runs Argon2id over 64 MiB: call it on
// the blocking pool only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "corvane/crypto.hpp"
#include "corvane/errors.hpp"
#include "corvane/mldsa.hpp"
#include "corvane/mlkem.hpp"
#include "corvane/phrase.hpp"
#include "corvane/secret.hpp"

namespace corvane {

inline constexpr std::size_t kKeyBlockBytes = 32 + 32 + kMlkemPublicKeySize;  // 1248
// Where the decapsulation key carries its own encapsulation key.
inline constexpr std::size_t kEmbeddedPublicOffset = 1152;

// This identity's six keys and its display id. All six are wiped when the
// record is dropped or passed to `wipe_key_set`. Move-only; `clone()` is the
// temporary copy an operation takes and drops again.
struct Identity {
  SecretBytes signing_private;   // Ed25519 seed (32; 64 = seed then public key)
  SecretBytes signing_public;    // 32
  SecretBytes exchange_private;  // X25519 secret as derived, unclamped (32)
  SecretBytes exchange_public;   // 32
  SecretBytes pq_private;        // ML-KEM-768 decapsulation key (2400)
  SecretBytes pq_public;         // ML-KEM-768 encapsulation key (1184)
  std::string display_id;        // "CX-" and 16 upper-case hex digits

  Identity clone() const;
};

// Wipes the six keys of a copy, in the record's order; the display id stays.
void wipe_key_set(Identity& keys) noexcept;

// "CX-" and the first 8 bytes of SHA-256(signing key || encapsulation key) in
// upper-case hex. The exchange key does not enter it.
std::string display_id_of(ByteView signing_public, ByteView pq_public);

// The keys and display id that a 64-byte master seed determines. Every
// intermediate value is wiped.
Identity derive_identity_keys(std::span<const std::uint8_t, kMasterSeedBytes> seed);

// The identity of a recovery phrase: InvalidMnemonic for a phrase that is not
// valid, a Crypto error when the stretch gave nothing usable. Words, passphrase
// and the master seed are wiped whatever the outcome. This program always
// passes an empty passphrase.
std::expected<Identity, CryptoError> seed_from_phrase(RecoveryWords words, SecretBytes passphrase);

// The ML-DSA-65 identity key, derived again each time from the signing seed
// and the decapsulation key; UnusableKey when either has the wrong length.
std::expected<MlDsaIdentityKey, ProtoError> derive_mldsa_identity_key(const Identity& identity);
// SHA-256 of that key's public half, the value contacts learn from a binding.
std::expected<Digest32, ProtoError> my_dsa_hash(const Identity& identity);
std::expected<Bytes, ProtoError> my_dsa_hash_vec(const Identity& identity);

// The tested key set. The three views borrow from the `Identity` it was
// unlocked from and are valid only while that record lives unchanged; the
// exchange secret is a copy, wiped when the set is dropped.
struct IdentityKeys {
  ByteView signing_private;    // 32 or 64 bytes; only the first 32 sign
  ByteView decapsulation_key;  // 2400
  ByteView encapsulation_key;  // 1184
  PublicKey32 signing_public{};
  SecretArray<32> exchange_private;
  PublicKey32 exchange_public{};
  Digest32 pq_hash{};  // SHA-256 of the encapsulation key
};

// UnusableKey unless every key has its length and each public key is the one
// its secret gives (the encapsulation key also as embedded in the
// decapsulation key).
std::expected<IdentityKeys, ProtoError> unlock_identity_keys(const Identity& identity);

// The test of a received (or our own) key block, 1248 bytes: Ed25519 key |
// X25519 key | ML-KEM-768 encapsulation key. Answers kProtoOk, WrongLength for
// any other length, or UnusableKey when the Ed25519 key is not the canonical
// encoding of a curve point outside the small-order subgroup, the X25519 key
// is of low order, or the encapsulation key fails `mlkem_public_usable` (its
// packed vector all zero, or a value above the modulus). Never reads beyond
// the block.
std::uint8_t check_key_block(ByteView block) noexcept;

// kProtoOk when the keys unlock and their key block passes `check_key_block`,
// else the first failing code.
std::uint8_t check_identity_keys(const Identity& identity);

// kProtoOk when `signing_public` is the 32-byte public key of
// `signing_private`, else UnusableKey. Every builder of a signed statement
// starts with it.
std::uint8_t check_signing_key(const Identity& identity);

// Point tests on an Ed25519 public key as received: whether it decodes to a
// curve point (any encoding), whether that encoding is the canonical one, and
// whether the point is of small order (eight times it is the neutral point).
struct Ed25519KeyShape {
  bool on_curve = false;
  bool canonical = false;
  bool small_order = false;
};
Ed25519KeyShape ed25519_key_shape(std::span<const std::uint8_t, 32> key) noexcept;

}  // namespace corvane
