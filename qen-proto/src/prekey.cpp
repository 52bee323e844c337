#include "qen/proto/prekey.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "bytes.hpp"
#include "corvane/numbers.hpp"
#include "corvane/wire.hpp"

namespace qen::proto {
namespace {

using corvane::bytes_equal_ct;
using corvane::WireReader;
using detail::as_bytes;

constexpr std::array<std::uint8_t, 4> kBundleMagic = {'Q', 'N', 'K', '1'};
constexpr std::uint8_t kSecretVersion = 1;

// Bundle layout: the body, then the two signatures around the ML-DSA key.
constexpr std::size_t kMagicAt = 0;
constexpr std::size_t kSigningKeyAt = 4;
constexpr std::size_t kDsaHashAt = 36;
constexpr std::size_t kPrekeyIdAt = 68;
constexpr std::size_t kCreatedAt = 76;
constexpr std::size_t kExpiresAt = 84;
constexpr std::size_t kX25519At = 92;
constexpr std::size_t kMlkemAt = 124;
constexpr std::size_t kEd25519SigAt = kPrekeyBundleBodySize;
constexpr std::size_t kDsaPublicAt = kEd25519SigAt + corvane::kSignatureBytes;
constexpr std::size_t kDsaSigAt = kDsaPublicAt + corvane::kMlDsa65PublicKeyBytes;
static_assert(kMlkemAt + corvane::kMlkemPublicKeySize == kPrekeyBundleBodySize);
static_assert(kDsaSigAt + corvane::kMlDsa65SignatureBytes == kPrekeyBundleSize);

void store_u64_at(std::uint8_t* out, std::uint64_t v) noexcept {
  for (int i = 7; i >= 0; --i, v >>= 8) out[i] = static_cast<std::uint8_t>(v);
}

template <std::size_t N>
std::array<std::uint8_t, N> array_at(ByteView bytes, std::size_t at) noexcept {
  std::array<std::uint8_t, N> out;
  std::memcpy(out.data(), bytes.data() + at, N);
  return out;
}

// The expected signing key of a contact: the first 32 bytes of its key block,
// or 32 zero bytes (which no bundle can carry validly) when the block is not whole.
std::array<std::uint8_t, 32> signing_key_or_zero(ByteView key_block) noexcept {
  std::array<std::uint8_t, 32> key{};
  if (key_block.size() == corvane::kKeyBlockBytes) std::memcpy(key.data(), key_block.data(), key.size());
  return key;
}

Bytes labeled_body(ByteView body) {
  Bytes message(kPrekeyLabel.size() + body.size());
  std::copy(kPrekeyLabel.begin(), kPrekeyLabel.end(), message.begin());
  std::copy(body.begin(), body.end(), message.begin() + static_cast<std::ptrdiff_t>(kPrekeyLabel.size()));
  return message;
}

}  // namespace

// ---- secrets ---------------------------------------------------------------

namespace {

// Steps 1 and 2 of reading a record, and its times; the id is checked by the
// caller against the keys it regenerates.
std::expected<ParsedPrekeySecret, ProtoError> read_prekey_fields(ByteView record) {
  WireReader r(record);
  auto version = r.read_u8();
  if (!version) return std::unexpected(version.error());
  if (*version != kSecretVersion) return std::unexpected(ProtoError::UnsupportedVersion);

  auto id = r.read_array8();
  auto created = r.read_array8();
  auto expires = r.read_array8();
  // Borrowed views, so the secret halves are copied only into wiping storage.
  auto x25519_secret = r.read_bytes(32);
  auto seed = r.read_bytes(corvane::kMlkemSeedSize);
  if (!id || !created || !expires || !x25519_secret || !seed) return std::unexpected(ProtoError::WrongLength);
  if (auto done = r.finish(); !done) return std::unexpected(done.error());

  ParsedPrekeySecret out;
  out.prekey_id = *id;
  out.created = corvane::load_u64_be(*created);
  out.expires = corvane::load_u64_be(*expires);
  std::memcpy(out.x25519_secret.data(), x25519_secret->data(), 32);
  std::memcpy(out.mlkem_seed.data(), seed->data(), corvane::kMlkemSeedSize);
  if (out.expires < out.created) return std::unexpected(ProtoError::UnusableKey);
  return out;
}

bool carries_own_id(const ParsedPrekeySecret& secret, const corvane::MlkemPublicKey& mlkem_public) {
  const corvane::PublicKey32 x25519_public = corvane::x25519_public_of(secret.x25519_secret.view());
  return compute_prekey_id(x25519_public, mlkem_public) == secret.prekey_id;
}

}  // namespace

std::expected<ParsedPrekeySecret, ProtoError> parse_prekey_secret(ByteView record) {
  auto out = read_prekey_fields(record);
  if (!out) return out;
  if (!carries_own_id(*out, corvane::mlkem_public_from_seed(out->mlkem_seed.clone()))) {
    return std::unexpected(ProtoError::UnusableKey);
  }
  return out;
}

std::expected<OpeningPrekey, ProtoError> read_opening_prekey(ByteView record) {
  auto fields = read_prekey_fields(record);
  if (!fields) return std::unexpected(fields.error());
  auto mlkem = corvane::MlkemDecapsulationKey::from_seed(fields->mlkem_seed.clone());
  OpeningPrekey out{std::move(*fields), std::move(mlkem)};
  if (!carries_own_id(out.secret, out.mlkem.encapsulation_key())) return std::unexpected(ProtoError::UnusableKey);
  // The expanded key stands for the seed from here on.
  out.secret.mlkem_seed.wipe();
  return out;
}

std::vector<ParsedPrekeySecret> parse_prekey_secrets(std::span<const ByteView> records) {
  std::vector<ParsedPrekeySecret> out;
  out.reserve(records.size());
  for (ByteView record : records) {
    if (auto parsed = parse_prekey_secret(record)) out.push_back(std::move(*parsed));
  }
  return out;
}

bool prekey_secret_usable(ByteView record, std::uint64_t now_ms) {
  auto parsed = parse_prekey_secret(record);
  return parsed && now_ms < corvane::saturating_add(parsed->expires, kPrekeySecretGraceMs);
}

void wipe_prekey_secret(ParsedPrekeySecret& secret) noexcept {
  secret.x25519_secret.wipe();
  secret.mlkem_seed.wipe();
  secret.prekey_id.fill(0);
  secret.created = 0;
  secret.expires = 0;
}

void wipe_prekey_secrets(std::vector<ParsedPrekeySecret>& secrets) noexcept {
  for (auto& s : secrets) wipe_prekey_secret(s);
  secrets.clear();
}

PrekeyId compute_prekey_id(corvane::Key32View x25519_public,
                           std::span<const std::uint8_t, corvane::kMlkemPublicKeySize> mlkem_public) noexcept {
  const corvane::Digest32 digest = corvane::sha256_parts({x25519_public, mlkem_public});
  PrekeyId id;
  std::copy_n(digest.begin(), id.size(), id.begin());
  return id;
}

// ---- our own bundle --------------------------------------------------------

std::expected<Bytes, ProtoError> sign_prekey_bundle(corvane::RandomSource& random, ByteView signing_secret,
                                                    const corvane::MlDsaIdentityKey& key, ByteView body) {
  if (body.size() != kPrekeyBundleBodySize) return std::unexpected(ProtoError::WrongLength);
  if (key.public_key.size() != corvane::kMlDsa65PublicKeyBytes) return std::unexpected(ProtoError::UnusableKey);
  auto ed_sig = corvane::ed25519_sign_labeled(signing_secret, kPrekeyLabel, body);
  if (!ed_sig) return std::unexpected(ed_sig.error());
  auto dsa_sig = corvane::mldsa65_sign(key, random, labeled_body(body), as_bytes(kPrekeyContext), false);
  if (!dsa_sig) return std::unexpected(dsa_sig.error());
  if (dsa_sig->size() != corvane::kMlDsa65SignatureBytes) return std::unexpected(ProtoError::UnusableKey);

  Bytes bundle(kPrekeyBundleSize);
  auto at = std::copy(body.begin(), body.end(), bundle.begin());
  at = std::copy(ed_sig->begin(), ed_sig->end(), at);
  at = std::copy(key.public_key.begin(), key.public_key.end(), at);
  std::copy(dsa_sig->begin(), dsa_sig->end(), at);
  return bundle;
}

std::expected<NewPrekey, ProtoError> build_prekey_bundle(const Identity& identity, std::uint64_t now_ms) {
  auto keys = corvane::unlock_identity_keys(identity);
  if (!keys) return std::unexpected(keys.error());
  auto dsa_key = corvane::derive_mldsa_identity_key(identity);
  if (!dsa_key) return std::unexpected(dsa_key.error());

  auto x25519_secret = corvane::random_bytes32(corvane::os_random());
  if (!x25519_secret) return std::unexpected(x25519_secret.error());
  auto seed = corvane::random_bytes64();
  if (!seed) return std::unexpected(seed.error());

  const corvane::PublicKey32 x25519_public = corvane::x25519_public_of(x25519_secret->view());
  const corvane::MlkemPublicKey mlkem_public = corvane::mlkem_public_from_seed(seed->clone());
  const PrekeyId id = compute_prekey_id(x25519_public, mlkem_public);

  if (now_ms >= std::numeric_limits<std::uint64_t>::max() - kBundleLifeMs) {
    return std::unexpected(ProtoError::TooLarge);
  }
  const std::uint64_t created = now_ms;
  const std::uint64_t expires = now_ms + kBundleLifeMs;

  std::array<std::uint8_t, kPrekeyBundleBodySize> body;
  std::copy(kBundleMagic.begin(), kBundleMagic.end(), body.begin() + kMagicAt);
  std::copy(keys->signing_public.begin(), keys->signing_public.end(), body.begin() + kSigningKeyAt);
  std::copy(dsa_key->dsa_hash.begin(), dsa_key->dsa_hash.end(), body.begin() + kDsaHashAt);
  std::copy(id.begin(), id.end(), body.begin() + kPrekeyIdAt);
  store_u64_at(body.data() + kCreatedAt, created);
  store_u64_at(body.data() + kExpiresAt, expires);
  std::copy(x25519_public.begin(), x25519_public.end(), body.begin() + kX25519At);
  std::copy(mlkem_public.begin(), mlkem_public.end(), body.begin() + kMlkemAt);

  auto bundle = sign_prekey_bundle(corvane::os_random(), keys->signing_private, *dsa_key, body);
  if (!bundle) return std::unexpected(bundle.error());

  NewPrekey out;
  out.prekey_id = id;
  out.created = created;
  out.expires = expires;
  out.bundle = std::move(*bundle);
  std::uint8_t* s = out.secret.data();
  s[0] = kSecretVersion;
  std::copy(id.begin(), id.end(), s + 1);
  store_u64_at(s + 9, created);
  store_u64_at(s + 17, expires);
  std::memcpy(s + 25, x25519_secret->data(), 32);
  std::memcpy(s + 57, seed->data(), corvane::kMlkemSeedSize);
  return out;
}

PublishedBundleState published_bundle_state(ByteView stored_bundle, ByteView server_copy, std::uint64_t now_ms) {
  PublishedBundleState state;
  if (stored_bundle.size() != kPrekeyBundleSize) {
    state.renew = true;
  } else {
    const std::uint64_t created = corvane::load_u64_be_at(stored_bundle, kCreatedAt);
    const std::uint64_t age = now_ms > created ? now_ms - created : 0;
    state.renew = age >= kBundleRenewalAgeMs;
  }
  const bool server_holds_it = !server_copy.empty() && server_copy.size() == stored_bundle.size() && !state.renew &&
                               std::equal(server_copy.begin(), server_copy.end(), stored_bundle.begin());
  state.differs = !server_holds_it;
  return state;
}

std::expected<corvane::Signature64, ProtoError> sign_prekey_upload(const Identity& identity, std::uint64_t timestamp_ms,
                                                                   ByteView bundle) {
  if (const std::uint8_t code = corvane::check_signing_key(identity); code != corvane::kProtoOk) {
    return std::unexpected(detail::as_error(code));
  }
  const std::string text = std::to_string(timestamp_ms) + "|" + corvane::to_hex_lower(corvane::sha256_digest(bundle));
  return corvane::ed25519_sign_labeled(identity.signing_private.view(), kPrekeyUploadLabel, as_bytes(text));
}

// ---- a contact's bundle ----------------------------------------------------

std::expected<VerifiedBundle, BundleCheck> verify_prekey_bundle(ByteView bundle, ByteView expected_signing_key,
                                                                ByteView known_dsa_hash, std::uint64_t now_ms) {
  if (bundle.size() != kPrekeyBundleSize) return std::unexpected(BundleCheck::WrongLength);
  if (!std::equal(kBundleMagic.begin(), kBundleMagic.end(), bundle.begin() + kMagicAt)) {
    return std::unexpected(BundleCheck::BadMagic);
  }
  const ByteView body = bundle.first(kPrekeyBundleBodySize);
  const ByteView signing_key = bundle.subspan(kSigningKeyAt, 32);
  if (!bytes_equal_ct(signing_key, expected_signing_key)) return std::unexpected(BundleCheck::OtherSigningKey);
  if (!corvane::ed25519_verify_labeled(signing_key, kPrekeyLabel, body,
                                       bundle.subspan(kEd25519SigAt, corvane::kSignatureBytes))) {
    return std::unexpected(BundleCheck::BadEd25519Signature);
  }
  const ByteView dsa_public = bundle.subspan(kDsaPublicAt, corvane::kMlDsa65PublicKeyBytes);
  const ByteView dsa_hash = bundle.subspan(kDsaHashAt, 32);
  if (!bytes_equal_ct(corvane::sha256_digest(dsa_public), dsa_hash)) {
    return std::unexpected(BundleCheck::DsaKeyNotHashed);
  }
  if (!corvane::mldsa65_verify(dsa_public, labeled_body(body), as_bytes(kPrekeyContext),
                               bundle.subspan(kDsaSigAt, corvane::kMlDsa65SignatureBytes))) {
    return std::unexpected(BundleCheck::BadMlDsaSignature);
  }
  if (!known_dsa_hash.empty() && !bytes_equal_ct(known_dsa_hash, dsa_hash)) {
    return std::unexpected(BundleCheck::OtherDsaHash);
  }

  VerifiedBundle out;
  out.x25519_public = array_at<32>(bundle, kX25519At);
  out.mlkem_public = array_at<corvane::kMlkemPublicKeySize>(bundle, kMlkemAt);
  out.prekey_id = array_at<kPrekeyIdSize>(bundle, kPrekeyIdAt);
  if (compute_prekey_id(out.x25519_public, out.mlkem_public) != out.prekey_id) {
    return std::unexpected(BundleCheck::WrongPrekeyId);
  }
  if (!corvane::x25519_key_not_low_order(out.x25519_public) || !corvane::mlkem_public_usable(out.mlkem_public)) {
    return std::unexpected(BundleCheck::UnusablePrekey);
  }
  out.created = corvane::load_u64_be_at(bundle, kCreatedAt);
  out.expires = corvane::load_u64_be_at(bundle, kExpiresAt);
  if (out.expires < out.created || out.expires - out.created > kBundleLifeMs) {
    return std::unexpected(BundleCheck::BadLifetime);
  }
  if (out.created > corvane::saturating_add(now_ms, kBundleClockAllowanceMs)) return std::unexpected(BundleCheck::NotYetValid);
  if (now_ms >= out.expires) return std::unexpected(BundleCheck::Expired);

  out.signing_public = array_at<32>(bundle, kSigningKeyAt);
  out.dsa_hash = array_at<32>(bundle, kDsaHashAt);
  out.dsa_public = array_at<corvane::kMlDsa65PublicKeyBytes>(bundle, kDsaPublicAt);
  return out;
}

FetchedBundleCheck check_fetched_bundle(ByteView bundle, ByteView contact_key_block, ByteView known_dsa_hash,
                                        std::uint64_t now_ms) {
  FetchedBundleCheck check;
  auto verified = verify_prekey_bundle(bundle, signing_key_or_zero(contact_key_block), known_dsa_hash, now_ms);
  if (!verified) {
    check.code = code_of(verified.error());
    return check;
  }
  check.verified = true;
  check.code = kBundleVerified;
  check.prekey_id = verified->prekey_id;
  check.dsa_public.assign(verified->dsa_public.begin(), verified->dsa_public.end());
  check.dsa_hash.assign(verified->dsa_hash.begin(), verified->dsa_hash.end());
  check.expires = verified->expires;
  check.learned = known_dsa_hash.empty();
  return check;
}

BundleRating rate_contact_bundle(ByteView stored_bundle, std::uint64_t fetched_ms, ByteView contact_key_block,
                                 ByteView known_dsa_hash, std::uint64_t now_ms) {
  if (stored_bundle.empty()) return BundleRating::Unusable;
  if (!verify_prekey_bundle(stored_bundle, signing_key_or_zero(contact_key_block), known_dsa_hash, now_ms)) {
    return BundleRating::Unusable;
  }
  // A fetch time ahead of our clock (the clock was set back) still counts as fresh.
  if (now_ms < fetched_ms || now_ms - fetched_ms < kBundleRenewalAgeMs) return BundleRating::Fresh;
  return BundleRating::Stale;
}

std::optional<VerifiedBundle> check_peer_bundle(const PeerBundleKeys& keys, ByteView contact_key_block,
                                                std::uint64_t now_ms) {
  if (contact_key_block.size() != corvane::kKeyBlockBytes) return std::nullopt;
  corvane::Digest32 pk_hash{};
  ByteView dsa_hash;
  if (!keys.dsa_hash.empty()) {
    dsa_hash = keys.dsa_hash;
  } else if (!keys.dsa_public.empty()) {
    pk_hash = corvane::sha256_digest(keys.dsa_public);
    dsa_hash = pk_hash;
  }
  auto verified = verify_prekey_bundle(keys.bundle, contact_key_block.first(32), dsa_hash, now_ms);
  if (!verified) return std::nullopt;
  return std::move(*verified);
}

std::optional<PrekeyId> bundle_key_id(ByteView bundle) noexcept {
  if (bundle.size() < kPrekeyIdAt + kPrekeyIdSize) return std::nullopt;
  return array_at<kPrekeyIdSize>(bundle, kPrekeyIdAt);
}

}  // namespace qen::proto
