// Prekeys: the short-lived X25519 and ML-KEM-768 keys an identity publishes so
// that contacts can seal envelopes to it while it is offline, the signed bundle
// that carries them, and the 121-byte secret record that stays on this PC.
//
// A bundle is signed twice, with Ed25519 by the identity's signing key and with
// ML-DSA-65 by its derived identity key, and verification of a contact's bundle
// answers one code of its own twelve-step scale (`BundleCheck`), not a
// `ProtoError`. Times are unsigned milliseconds since the Unix epoch.
//
// Pure; any thread. Secrets (`ParsedPrekeySecret`, `NewPrekey::secret`) are
// wiped when dropped, and every working copy is wiped before a call returns.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "corvane/crypto.hpp"
#include "corvane/errors.hpp"
#include "corvane/mldsa.hpp"
#include "corvane/mlkem.hpp"
#include "corvane/random.hpp"
#include "corvane/secret.hpp"
#include "qen/proto/identity.hpp"

namespace qen::proto {

inline constexpr std::size_t kPrekeyIdSize = 8;
inline constexpr std::size_t kPrekeySecretSize = 121;
inline constexpr std::size_t kPrekeyBundleBodySize = 1308;
inline constexpr std::size_t kPrekeyBundleSize = 6633;

// 21 days: a bundle's `expires` is `created` plus this, and no verifier accepts a longer life.
inline constexpr std::uint64_t kBundleLifeMs = 1'814'400'000;
// 7 days: our own bundle is replaced at this age, and a contact's counts as fresh below it.
inline constexpr std::uint64_t kBundleRenewalAgeMs = 604'800'000;
// 1 day: how far ahead of our clock a bundle's `created` may lie.
inline constexpr std::uint64_t kBundleClockAllowanceMs = 86'400'000;
// 48 hours: how long after `expires` a prekey secret still opens envelopes.
inline constexpr std::uint64_t kPrekeySecretGraceMs = 172'800'000;

inline constexpr std::string_view kPrekeyLabel = "qen-prekey-v1|";
inline constexpr std::string_view kPrekeyContext = "qen-prekey-v1";
inline constexpr std::string_view kPrekeyUploadLabel = "corvane-prekey-put-v1|";

using PrekeyId = std::array<std::uint8_t, kPrekeyIdSize>;

// The parsed 121-byte secret record. The ML-KEM keys are regenerated from the seed when needed.
struct ParsedPrekeySecret {
  PrekeyId prekey_id{};
  std::uint64_t created = 0;
  std::uint64_t expires = 0;
  corvane::SecretArray<32> x25519_secret;
  corvane::MlkemSeed mlkem_seed;  // d, then z
};

// What `build_prekey_bundle` makes: the bundle to publish and the secret to keep.
struct NewPrekey {
  PrekeyId prekey_id{};
  corvane::SecretArray<kPrekeySecretSize> secret;
  Bytes bundle;  // kPrekeyBundleSize bytes
  std::uint64_t created = 0;
  std::uint64_t expires = 0;
};

// The parts of a bundle that passed every check.
struct VerifiedBundle {
  corvane::MlkemPublicKey mlkem_public{};
  std::array<std::uint8_t, corvane::kMlDsa65PublicKeyBytes> dsa_public{};
  corvane::PublicKey32 signing_public{};
  corvane::Digest32 dsa_hash{};
  PrekeyId prekey_id{};
  std::uint64_t created = 0;
  std::uint64_t expires = 0;
  corvane::PublicKey32 x25519_public{};
};

// The refusals of `verify_prekey_bundle`, in the order they are tested (the
// three time checks come last, lifetime first). `kBundleVerified` stands for
// success where a bare code is reported.
enum class BundleCheck : std::uint8_t {
  WrongLength = 0,
  BadMagic = 1,
  OtherSigningKey = 2,
  BadEd25519Signature = 3,
  DsaKeyNotHashed = 4,
  BadMlDsaSignature = 5,
  OtherDsaHash = 6,
  WrongPrekeyId = 7,
  UnusablePrekey = 8,
  NotYetValid = 9,
  Expired = 10,
  BadLifetime = 11,
};
inline constexpr std::uint8_t kBundleVerified = 12;

constexpr std::uint8_t code_of(BundleCheck c) noexcept { return static_cast<std::uint8_t>(c); }

struct FetchedBundleCheck {
  bool verified = false;
  std::uint8_t code = 0;  // kBundleVerified, or the failing BundleCheck
  // Only when verified:
  PrekeyId prekey_id{};
  Bytes dsa_public;
  Bytes dsa_hash;
  std::uint64_t expires = 0;
  bool learned = false;  // no dsa_hash was known for the contact before
};

enum class BundleRating : std::uint8_t { Unusable = 0, Fresh = 1, Stale = 2 };

struct PublishedBundleState {
  bool renew = false;    // build and publish a new bundle
  bool differs = false;  // the server does not hold our current bundle
};

// What is kept of a contact's post-quantum keys: its last verified bundle and
// the ML-DSA key hash and key pinned for it (each may be empty).
struct PeerBundleKeys {
  ByteView bundle;
  ByteView dsa_hash;
  ByteView dsa_public;
};

// ---- secrets ---------------------------------------------------------------

// UnsupportedVersion for a version byte other than 1, WrongLength for a short
// record or bytes after the seed, UnusableKey when `expires` is before
// `created` or the id does not name the keys the record holds.
std::expected<ParsedPrekeySecret, ProtoError> parse_prekey_secret(ByteView record);
// Records that do not parse are left out, so one damaged record never blocks the others.
std::vector<ParsedPrekeySecret> parse_prekey_secrets(std::span<const ByteView> records);
// True when the record parses and `now_ms` is before `expires` plus the grace.
bool prekey_secret_usable(ByteView record, std::uint64_t now_ms);

// A record read for opening envelopes with it again and again: the parsed
// record, whose seed is wiped, and its ML-KEM key expanded from the seed by
// the one key generation that checking the record's id needs anyway.
struct OpeningPrekey {
  ParsedPrekeySecret secret;  // mlkem_seed all zero
  corvane::MlkemDecapsulationKey mlkem;
};
// Refuses what `parse_prekey_secret` refuses, with the same codes.
std::expected<OpeningPrekey, ProtoError> read_opening_prekey(ByteView record);

void wipe_prekey_secret(ParsedPrekeySecret& secret) noexcept;
void wipe_prekey_secrets(std::vector<ParsedPrekeySecret>& secrets) noexcept;

// The first 8 bytes of SHA-256 of the two public prekeys.
PrekeyId compute_prekey_id(corvane::Key32View x25519_public,
                           std::span<const std::uint8_t, corvane::kMlkemPublicKeySize> mlkem_public) noexcept;

// ---- our own bundle --------------------------------------------------------

// Fresh prekeys from the operating system's source, signed with both identity
// keys. The identity's key tests pass their codes through; a failed draw is
// RandomFailed; a `now_ms` so late that `expires` would not fit is TooLarge.
std::expected<NewPrekey, ProtoError> build_prekey_bundle(const Identity& identity, std::uint64_t now_ms);

// body ‖ Ed25519 signature ‖ the key's ML-DSA-65 public key ‖ ML-DSA-65 signature.
// A body that is not kPrekeyBundleBodySize bytes is WrongLength and a key without
// its 1952-byte public key UnusableKey, so the result is always a whole bundle.
std::expected<Bytes, ProtoError> sign_prekey_bundle(corvane::RandomSource& random, ByteView signing_secret,
                                                    const corvane::MlDsaIdentityKey& key, ByteView body);

// Whether our stored bundle needs replacing, and whether the server's copy is stale.
PublishedBundleState published_bundle_state(ByteView stored_bundle, ByteView server_copy, std::uint64_t now_ms);

// The Ed25519 proof that authorises publishing `bundle` at `timestamp_ms`.
std::expected<corvane::Signature64, ProtoError> sign_prekey_upload(const Identity& identity, std::uint64_t timestamp_ms,
                                                                   ByteView bundle);

// ---- a contact's bundle ----------------------------------------------------

// `known_dsa_hash` may be empty; a known value of another length than 32 never matches.
std::expected<VerifiedBundle, BundleCheck> verify_prekey_bundle(ByteView bundle, ByteView expected_signing_key,
                                                                ByteView known_dsa_hash, std::uint64_t now_ms);

// Verifies a bundle just fetched for a contact, against the signing key of its key block.
FetchedBundleCheck check_fetched_bundle(ByteView bundle, ByteView contact_key_block, ByteView known_dsa_hash,
                                        std::uint64_t now_ms);

BundleRating rate_contact_bundle(ByteView stored_bundle, std::uint64_t fetched_ms, ByteView contact_key_block,
                                 ByteView known_dsa_hash, std::uint64_t now_ms);

// The contact's stored bundle, checked against its pinned ML-DSA key hash (or
// the hash of its pinned key); no result when anything fails.
std::optional<VerifiedBundle> check_peer_bundle(const PeerBundleKeys& keys, ByteView contact_key_block,
                                                std::uint64_t now_ms);

// The prekey id a bundle names, read without any check; none below 76 bytes.
std::optional<PrekeyId> bundle_key_id(ByteView bundle) noexcept;

}  // namespace qen::proto
