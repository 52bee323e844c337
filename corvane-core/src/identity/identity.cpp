// Identity keys from the master seed, and the tests run on stored keys.
#include "corvane/identity.hpp"

#include <algorithm>

#include "crypto/ed25519_points.hpp"

namespace corvane {
namespace {

constexpr std::string_view kSigningInfo = "corvane-ed25519-signing";
constexpr std::string_view kExchangeInfo = "corvane-x25519-exchange";
constexpr std::string_view kMlkemInfo = "corvane-mlkem768-pq";
constexpr std::string_view kMldsaSalt = "corvane-mldsa65-identity-v1";

ByteView as_bytes(std::string_view text) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

bool signing_secret_length_ok(const SecretBytes& secret) noexcept { return secret.size() == 32 || secret.size() == 64; }

template <std::size_t N>
SecretArray<N> expand(ByteView seed, std::string_view info) {
  SecretArray<N> out;
  // The lengths here are fixed and far below the limit, so this cannot fail.
  (void)hkdf_expand_into(seed, as_bytes(info), out.span());
  return out;
}

}  // namespace

Identity Identity::clone() const {
  return Identity{signing_private.clone(),
                  signing_public.clone(),
                  exchange_private.clone(),
                  exchange_public.clone(),
                  pq_private.clone(),
                  pq_public.clone(),
                  display_id};
}

void wipe_key_set(Identity& keys) noexcept {
  keys.signing_private.wipe();
  keys.signing_public.wipe();
  keys.exchange_private.wipe();
  keys.exchange_public.wipe();
  keys.pq_private.wipe();
  keys.pq_public.wipe();
}

std::string display_id_of(ByteView signing_public, ByteView pq_public) {
  const Digest32 digest = sha256_parts({signing_public, pq_public});
  return "CX-" + to_hex_upper(ByteView(digest).first(8));
}

Identity derive_identity_keys(std::span<const std::uint8_t, kMasterSeedBytes> seed) {
  Identity id;

  SecretArray<32> signing_seed = expand<32>(seed, kSigningInfo);
  id.signing_private = SecretBytes(signing_seed.view());
  // A 32-byte seed always has a public key.
  const PublicKey32 signing_public = ed25519_public_of(signing_seed.view()).value_or(PublicKey32{});
  id.signing_public = SecretBytes(signing_public);
  signing_seed.wipe();

  SecretArray<32> exchange = expand<32>(seed, kExchangeInfo);
  id.exchange_private = SecretBytes(exchange.view());
  id.exchange_public = SecretBytes(x25519_public_of(exchange.view()));
  exchange.wipe();

  MlkemKeyPair pq = mlkem_keypair_from_seed(expand<kMlkemSeedSize>(seed, kMlkemInfo));
  id.pq_private = std::move(pq.decapsulation_key);
  id.pq_public = SecretBytes(pq.encapsulation_key);

  id.display_id = display_id_of(id.signing_public.view(), id.pq_public.view());
  return id;
}

std::expected<Identity, CryptoError> seed_from_phrase(RecoveryWords words, SecretBytes passphrase) {
  auto seed = master_seed_from_phrase(std::move(words), std::move(passphrase));
  if (!seed) return std::unexpected(seed.error());
  Identity id = derive_identity_keys(seed->view());
  seed->wipe();
  return id;
}

std::expected<MlDsaIdentityKey, ProtoError> derive_mldsa_identity_key(const Identity& identity) {
  if (!signing_secret_length_ok(identity.signing_private) || identity.pq_private.size() != kMlkemSecretKeySize) {
    return std::unexpected(ProtoError::UnusableKey);
  }
  SecretBytes material(identity.signing_private.view().first(32));
  material.append(identity.pq_private.view());
  auto seed = hkdf_sha256_32(as_bytes(kMldsaSalt), material.view(), {});
  material.wipe();
  if (!seed) return std::unexpected(ProtoError::UnusableKey);
  MlDsaIdentityKey key = make_mldsa_identity_key(seed->view());
  seed->wipe();
  return key;
}

std::expected<Digest32, ProtoError> my_dsa_hash(const Identity& identity) {
  auto key = derive_mldsa_identity_key(identity);
  if (!key) return std::unexpected(key.error());
  const Digest32 hash = key->dsa_hash;
  wipe_mldsa_key(*key);
  return hash;
}

std::expected<Bytes, ProtoError> my_dsa_hash_vec(const Identity& identity) {
  auto hash = my_dsa_hash(identity);
  if (!hash) return std::unexpected(hash.error());
  return Bytes(hash->begin(), hash->end());
}

std::expected<IdentityKeys, ProtoError> unlock_identity_keys(const Identity& identity) {
  const auto unusable = std::unexpected(ProtoError::UnusableKey);
  if (!signing_secret_length_ok(identity.signing_private) || identity.pq_private.size() != kMlkemSecretKeySize ||
      identity.pq_public.size() != kMlkemPublicKeySize) {
    return unusable;
  }
  if (identity.exchange_private.size() != 32 || identity.signing_public.size() != 32 ||
      identity.exchange_public.size() != 32) {
    return unusable;
  }
  auto signing_public = ed25519_public_of(identity.signing_private.view());
  if (!signing_public || !bytes_equal_ct(*signing_public, identity.signing_public.view())) return unusable;

  IdentityKeys keys;
  keys.exchange_private = SecretArray<32>(identity.exchange_private.view().first<32>());
  keys.exchange_public = x25519_public_of(keys.exchange_private.view());
  if (!bytes_equal_ct(keys.exchange_public, identity.exchange_public.view())) return unusable;

  const ByteView embedded = identity.pq_private.view().subspan(kEmbeddedPublicOffset, kMlkemPublicKeySize);
  if (!bytes_equal_ct(embedded, identity.pq_public.view())) return unusable;

  keys.signing_private = identity.signing_private.view();
  keys.decapsulation_key = identity.pq_private.view();
  keys.encapsulation_key = identity.pq_public.view();
  keys.signing_public = *signing_public;
  keys.pq_hash = sha256_digest(identity.pq_public.view());
  return keys;
}

Ed25519KeyShape ed25519_key_shape(std::span<const std::uint8_t, 32> key) noexcept {
  Ed25519KeyShape shape;
  const auto point = detail::ed25519_decode_point(key);
  if (!point) return shape;
  shape.on_curve = true;
  shape.canonical = std::equal(point->begin(), point->end(), key.begin());
  shape.small_order = detail::ed25519_is_small_order(*point);
  return shape;
}

std::uint8_t check_key_block(ByteView block) noexcept {
  if (block.size() != kKeyBlockBytes) return code_of(ProtoError::WrongLength);
  const std::uint8_t unusable = code_of(ProtoError::UnusableKey);
  const Ed25519KeyShape signing = ed25519_key_shape(block.first<32>());
  if (!signing.on_curve || !signing.canonical || signing.small_order) return unusable;
  if (!x25519_key_not_low_order(block.subspan<32, 32>())) return unusable;
  if (!mlkem_public_usable(block.subspan(64))) return unusable;
  return kProtoOk;
}

std::uint8_t check_identity_keys(const Identity& identity) {
  auto keys = unlock_identity_keys(identity);
  if (!keys) return code_of(keys.error());
  const Bytes block =
      concat_bytes({identity.signing_public.view(), identity.exchange_public.view(), identity.pq_public.view()});
  return check_key_block(block);
}

std::uint8_t check_signing_key(const Identity& identity) {
  if (identity.signing_public.size() != 32) return code_of(ProtoError::UnusableKey);
  auto derived = ed25519_public_of(identity.signing_private.view());
  if (!derived || !bytes_equal_ct(*derived, identity.signing_public.view())) return code_of(ProtoError::UnusableKey);
  return kProtoOk;
}

}  // namespace corvane
