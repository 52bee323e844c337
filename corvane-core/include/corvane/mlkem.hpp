// ML-KEM-768 (FIPS 203): key pairs from a 64-byte seed, encapsulation to a
// peer's key, and decapsulation with implicit rejection.
//
// Two families share the one implementation: the byte-format operations answer
// `ProtoError` (or no result), the core-library ones answer `CryptoError` with
// the text "ml_kem: invalid input". Secret inputs (seeds, encapsulation
// randomness, decapsulation keys) are taken by value so the caller decides
// between moving them in and passing a clone; the function wipes what it was
// given and every working copy before it returns. Shared secrets come back in
// `SecretArray<32>`.
//
// The work on secret data has no secret-dependent branch or memory index; only
// the expansion of the public matrix rejects samples, and it reads public
// bytes. A wrong ciphertext is not reported: decapsulation then yields a
// pseudorandom secret that the sender cannot know.
//
// Pure; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "corvane/errors.hpp"
#include "corvane/secret.hpp"

namespace corvane {

inline constexpr std::size_t kMlkemPublicKeySize = 1184;
inline constexpr std::size_t kMlkemSecretKeySize = 2400;
inline constexpr std::size_t kMlkemCiphertextSize = 1088;
inline constexpr std::size_t kMlkemSharedSecretSize = 32;
inline constexpr std::size_t kMlkemSeedSize = 64;        // d, then z
inline constexpr std::size_t kMlkemRandomnessSize = 32;  // the encapsulation's m

using MlkemPublicKey = std::array<std::uint8_t, kMlkemPublicKeySize>;
using MlkemCiphertext = std::array<std::uint8_t, kMlkemCiphertextSize>;
using MlkemSeed = SecretArray<kMlkemSeedSize>;
using MlkemRandomness = SecretArray<kMlkemRandomnessSize>;
using MlkemSharedSecret = SecretArray<kMlkemSharedSecretSize>;

struct MlkemKeyPair {
  SecretBytes decapsulation_key;     // 2400 bytes
  MlkemPublicKey encapsulation_key;  // 1184 bytes
};

struct MlkemEncapsulation {
  MlkemCiphertext ciphertext;
  MlkemSharedSecret shared_secret;
};

// KeyGen_internal(d, z) with d the first 32 bytes of the seed and z the last 32.
MlkemKeyPair mlkem_keypair_from_seed(MlkemSeed seed);
// Only the encapsulation key of that pair.
MlkemPublicKey mlkem_public_from_seed(MlkemSeed seed);

// The modulus check of an encapsulation key: 1184 bytes, and every 12-bit value
// packed in the first 1152 bytes at most 3328.
bool check_mlkem_public(ByteView key) noexcept;

// The test of an encapsulation key taken from someone else: the modulus check,
// and a packed vector that is not all zero. Zero values pass the modulus check,
// yet with an all-zero vector every shared secret encapsulated to the key
// follows from the ciphertext alone, whatever its 32-byte seed part holds.
bool mlkem_public_usable(ByteView key) noexcept;

// Encaps_internal with the given randomness. A key that is not 1184 bytes gives
// no result; the modulus check is the caller's (see the two below).
std::optional<MlkemEncapsulation> mlkem_encapsulate_with(ByteView key, MlkemRandomness m);

// Core: refuses a key failing `check_mlkem_public`, then encapsulates with 32
// bytes from `thread_random()`. A failing random source is reported too, as
// "ml_kem: random source failed: " and its reason.
std::expected<MlkemEncapsulation, CryptoError> mlkem_encapsulate(ByteView key);

// Core: the key must be 2400 bytes, its embedded encapsulation key must pass the
// modulus check and hash to the digest stored beside it, and the ciphertext must
// be 1088 bytes; anything else is "ml_kem: invalid input".
std::expected<MlkemSharedSecret, CryptoError> mlkem_decapsulate(ByteView ciphertext, SecretBytes decapsulation_key);

// Byte formats: WrongLength for a key that is not 1184 bytes, UnusableKey for one
// failing the modulus check. The same randomness always gives the same ciphertext.
std::expected<MlkemEncapsulation, ProtoError> mlkem_encapsulate_seeded(ByteView key, MlkemRandomness randomness);

// Byte formats: derives the key pair from the seed and decapsulates; WrongLength
// for a ciphertext that is not 1088 bytes. The derived decapsulation key is wiped.
std::expected<MlkemSharedSecret, ProtoError> mlkem_decapsulate_seed(MlkemSeed seed, ByteView ciphertext);

// A decapsulation key expanded once, for a key that opens many ciphertexts:
// beside its 2400 bytes it keeps the secret vector and the encapsulation
// key's vector decoded and the matrix of its seed sampled, so a decapsulation
// does neither a key generation nor a matrix expansion. It gives the secret
// `mlkem_decapsulate_seed` gives for the same seed and ciphertext. Move-only;
// every part of it is wiped when it is dropped. Decapsulating with one key
// from several threads at once is safe: it only reads the key.
class MlkemDecapsulationKey {
 public:
  struct Expanded;

  // The key pair of the seed, as mlkem_keypair_from_seed gives it; the seed is
  // wiped.
  static MlkemDecapsulationKey from_seed(MlkemSeed seed);

  MlkemDecapsulationKey(MlkemDecapsulationKey&&) noexcept;
  MlkemDecapsulationKey& operator=(MlkemDecapsulationKey&&) noexcept;
  ~MlkemDecapsulationKey();

  const MlkemPublicKey& encapsulation_key() const noexcept;
  // The 2400-byte decapsulation key.
  ByteView bytes() const noexcept;
  // WrongLength for a ciphertext that is not 1088 bytes.
  std::expected<MlkemSharedSecret, ProtoError> decapsulate(ByteView ciphertext) const;

 private:
  explicit MlkemDecapsulationKey(std::unique_ptr<Expanded> expanded) noexcept;
  std::unique_ptr<Expanded> expanded_;
};

}  // namespace corvane
