#include "envelope_seal.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>

#include "bytes.hpp"
#include "corvane/mlkem.hpp"
#include "corvane/random.hpp"
#include "corvane/wire.hpp"

namespace qen::proto {
namespace {

using corvane::Key32View;
using corvane::SecretArray;
using corvane::SecretBytes;
using corvane::WireReader;
using detail::as_bytes;

constexpr std::size_t kV3AdSize = 2 + kPrekeyIdSize + 32 + 32;
constexpr std::size_t kV2AdSize = 2 + 32;

std::array<std::uint8_t, kV3AdSize> v3_ad(const PrekeyId& id, Key32View ephemeral_public,
                                          Key32View ciphertext_hash) noexcept {
  std::array<std::uint8_t, kV3AdSize> ad;
  ad[0] = detail::kEnvelopeMagic0;
  ad[1] = detail::kEnvelopeV3Magic1;
  auto at = std::copy(id.begin(), id.end(), ad.begin() + 2);
  at = std::copy(ephemeral_public.begin(), ephemeral_public.end(), at);
  std::copy(ciphertext_hash.begin(), ciphertext_hash.end(), at);
  return ad;
}

// The length checks both formats share, in the order their codes are given.
std::expected<void, ProtoError> check_envelope_shape(ByteView envelope, std::uint8_t magic1) noexcept {
  if (envelope.size() <= 1 || envelope[0] != detail::kEnvelopeMagic0 || envelope[1] != magic1) {
    return std::unexpected(ProtoError::BadFormat);
  }
  if (envelope.size() > kEnvelopeMaxSize) return std::unexpected(ProtoError::TooLarge);
  const EnvelopeBucket bucket = envelope_bucket_size(envelope.size());
  if (!bucket.usable || bucket.size != envelope.size()) return std::unexpected(ProtoError::WrongLength);
  return {};
}

std::expected<void, ProtoError> check_own_keys(ByteView secret, ByteView public_key) noexcept {
  if (secret.size() != 32 || public_key.size() != 32) return std::unexpected(ProtoError::UnusableKey);
  return {};
}

// Whether `record` is the prekey record `id` names: its raw id says so. A
// record whose raw id differs is passed over without the cost of reading it:
// reading could only confirm that id, never turn it into this one.
bool names_prekey(ByteView record, const PrekeyId& id) noexcept {
  return record.size() >= 1 + kPrekeyIdSize && std::equal(id.begin(), id.end(), record.begin() + 1);
}

// The first stored record, in stored order, that parses and carries `id`,
// read for this call only.
std::shared_ptr<const OpeningPrekey> read_prekey(std::span<const ByteView> records, const PrekeyId& id) {
  for (ByteView record : records) {
    if (!names_prekey(record, id)) continue;
    if (auto read = read_opening_prekey(record)) return std::make_shared<const OpeningPrekey>(std::move(*read));
  }
  return nullptr;
}

bool same_record(ByteView a, ByteView b) noexcept { return a.size() == b.size() && corvane::bytes_equal_ct(a, b); }

}  // namespace

EnvelopeBucket envelope_bucket_size(std::size_t n) noexcept {
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  auto round_up = [](std::size_t v, std::size_t step) { return (v + step - 1) / step * step; };
  std::size_t size;
  if (n <= 512) {
    size = 512;
  } else if (n <= 1024) {
    size = 1024;
  } else if (n <= 2048) {
    size = 2048;
  } else if (n <= 4096) {
    size = 4096;
  } else if (n <= 8192) {
    size = 8192;
  } else if (n <= 65'536) {
    size = round_up(n, 4096);
  } else if (n <= kMax - 65'535) {
    size = round_up(n, 65'536);
  } else {
    size = kMax;  // no bucket holds it
  }
  return {size, size <= kEnvelopeMaxSize};
}

std::expected<SecretArray<32>, ProtoError> derive_envelope_v3_key(Key32View dh1, Key32View dh2, Key32View ss,
                                                                  const PrekeyId& prekey_id, Key32View ephemeral_public,
                                                                  Key32View recipient_exchange,
                                                                  Key32View ciphertext_hash) {
  SecretArray<96> ikm;
  std::memcpy(ikm.data(), dh1.data(), 32);
  std::memcpy(ikm.data() + 32, dh2.data(), 32);
  std::memcpy(ikm.data() + 64, ss.data(), 32);
  std::array<std::uint8_t, kPrekeyIdSize + 3 * 32> info;
  auto at = std::copy(prekey_id.begin(), prekey_id.end(), info.begin());
  at = std::copy(ephemeral_public.begin(), ephemeral_public.end(), at);
  at = std::copy(recipient_exchange.begin(), recipient_exchange.end(), at);
  std::copy(ciphertext_hash.begin(), ciphertext_hash.end(), at);
  return corvane::hkdf_sha256_32(as_bytes(detail::kEnvelopeV3Salt), ikm.view(), info);
}

// ---- kept prekeys

std::shared_ptr<const OpeningPrekey> KeptPrekeys::find(std::span<const ByteView> records, const PrekeyId& id) {
  std::scoped_lock lock(mutex_);
  drop_others(records);
  for (ByteView record : records) {
    if (!names_prekey(record, id)) continue;
    for (const Kept& k : kept_) {
      if (same_record(k.record.view(), record)) return k.prekey;
    }
    if (auto read = read_opening_prekey(record)) {
      auto prekey = std::make_shared<const OpeningPrekey>(std::move(*read));
      kept_.push_back(Kept{SecretBytes(record), prekey});
      return prekey;
    }
  }
  return nullptr;
}

void KeptPrekeys::keep_only(std::span<const ByteView> records) {
  std::scoped_lock lock(mutex_);
  drop_others(records);
}

std::size_t KeptPrekeys::size() const {
  std::scoped_lock lock(mutex_);
  return kept_.size();
}

// An envelope being opened with a dropped key holds it until it is done; the
// key is wiped when that opening lets it go.
void KeptPrekeys::drop_others(std::span<const ByteView> records) {
  std::erase_if(kept_, [&](const Kept& k) {
    return std::none_of(records.begin(), records.end(), [&](ByteView r) { return same_record(k.record.view(), r); });
  });
}

namespace detail {

std::expected<Bytes, ProtoError> seal_v3_padded(const VerifiedBundle& bundle, Key32View recipient_exchange,
                                                const SecretBytes& padded) {
  const std::size_t total = padded.size() + kEnvelopeV3Overhead;
  const EnvelopeBucket bucket = envelope_bucket_size(total);
  if (!bucket.usable || bucket.size != total) return std::unexpected(ProtoError::WrongLength);

  auto ephemeral = corvane::random_bytes32(corvane::os_random());
  if (!ephemeral) return std::unexpected(ephemeral.error());
  auto randomness = corvane::random_bytes32(corvane::os_random());
  if (!randomness) return std::unexpected(randomness.error());
  auto nonce = corvane::random_nonce24();
  if (!nonce) return std::unexpected(nonce.error());

  const corvane::PublicKey32 ephemeral_public = corvane::x25519_public_of(ephemeral->view());
  auto dh1 = corvane::x25519_checked(ephemeral->view(), bundle.x25519_public);
  if (!dh1) return std::unexpected(dh1.error());
  auto dh2 = corvane::x25519_checked(ephemeral->view(), recipient_exchange);
  if (!dh2) return std::unexpected(dh2.error());
  auto kem = corvane::mlkem_encapsulate_seeded(bundle.mlkem_public, std::move(*randomness));
  if (!kem) return std::unexpected(kem.error());
  const corvane::Digest32 h = corvane::sha256_digest(kem->ciphertext);
  auto key = derive_envelope_v3_key(dh1->view(), dh2->view(), kem->shared_secret.view(), bundle.prekey_id,
                                    ephemeral_public, recipient_exchange, h);
  if (!key) return std::unexpected(key.error());

  Bytes out(total);
  auto at = out.begin();
  *at++ = kEnvelopeMagic0;
  *at++ = kEnvelopeV3Magic1;
  at = std::copy(bundle.prekey_id.begin(), bundle.prekey_id.end(), at);
  at = std::copy(ephemeral_public.begin(), ephemeral_public.end(), at);
  at = std::copy(kem->ciphertext.begin(), kem->ciphertext.end(), at);
  std::copy(nonce->begin(), nonce->end(), at);
  const auto ad = v3_ad(bundle.prekey_id, ephemeral_public, h);
  auto sealed = corvane::seal_detached_into(key->view(), *nonce, ad, padded.view(),
                                            std::span<std::uint8_t>(out).subspan(kEnvelopeV3HeaderSize));
  corvane::secure_wipe(nonce->data(), nonce->size());
  if (!sealed) return std::unexpected(sealed.error());
  return out;
}

std::expected<OpenedPadded, ProtoError> open_v3_padded(ByteView own_exchange_secret, ByteView own_exchange_public,
                                                       std::span<const ByteView> prekey_secrets, ByteView envelope,
                                                       KeptPrekeys* kept) {
  if (auto ok = check_own_keys(own_exchange_secret, own_exchange_public); !ok) return std::unexpected(ok.error());
  if (auto ok = check_envelope_shape(envelope, kEnvelopeV3Magic1); !ok) return std::unexpected(ok.error());

  WireReader r(envelope.subspan(2));
  auto id = r.read_array<kPrekeyIdSize>();
  auto ephemeral_public = r.read_array32();
  auto ciphertext = r.read_bytes(corvane::kMlkemCiphertextSize);
  auto nonce = r.read_array24();
  if (!id || !ephemeral_public || !ciphertext || !nonce) return std::unexpected(ProtoError::WrongLength);
  const ByteView sealed = envelope.subspan(2 + r.position());

  const std::shared_ptr<const OpeningPrekey> prekey =
      kept ? kept->find(prekey_secrets, *id) : read_prekey(prekey_secrets, *id);
  if (!prekey) return OpenedPadded{true, {}};

  auto dh1 = corvane::x25519_checked(prekey->secret.x25519_secret.view(), *ephemeral_public);
  if (!dh1) return std::unexpected(dh1.error());
  auto dh2 = corvane::x25519_checked(own_exchange_secret.first<32>(), *ephemeral_public);
  if (!dh2) return std::unexpected(dh2.error());
  auto ss = prekey->mlkem.decapsulate(*ciphertext);
  if (!ss) return std::unexpected(ss.error());
  const corvane::Digest32 h = corvane::sha256_digest(*ciphertext);
  auto key = derive_envelope_v3_key(dh1->view(), dh2->view(), ss->view(), *id, *ephemeral_public,
                                    own_exchange_public.first<32>(), h);
  if (!key) return std::unexpected(key.error());

  auto plain = corvane::open_detached(key->view(), *nonce, v3_ad(*id, *ephemeral_public, h), sealed);
  if (!plain) return std::unexpected(plain.error());
  return OpenedPadded{false, std::move(*plain)};
}

std::expected<SecretBytes, ProtoError> open_v2_padded(ByteView own_exchange_secret, ByteView own_exchange_public,
                                                      ByteView envelope) {
  if (auto ok = check_own_keys(own_exchange_secret, own_exchange_public); !ok) return std::unexpected(ok.error());
  if (auto ok = check_envelope_shape(envelope, kEnvelopeV2Magic1); !ok) return std::unexpected(ok.error());

  WireReader r(envelope.subspan(2));
  auto ephemeral_public = r.read_array32();
  auto nonce = r.read_array24();
  if (!ephemeral_public || !nonce) return std::unexpected(ProtoError::WrongLength);
  const ByteView sealed = envelope.subspan(2 + r.position());

  auto dh = corvane::x25519_checked(own_exchange_secret.first<32>(), *ephemeral_public);
  if (!dh) return std::unexpected(dh.error());
  std::array<std::uint8_t, 64> info;
  std::copy(ephemeral_public->begin(), ephemeral_public->end(), info.begin());
  std::copy(own_exchange_public.begin(), own_exchange_public.end(), info.begin() + 32);
  auto key = corvane::hkdf_sha256_32(as_bytes(kEnvelopeV2Salt), dh->view(), info);
  if (!key) return std::unexpected(key.error());

  std::array<std::uint8_t, kV2AdSize> ad;
  ad[0] = kEnvelopeMagic0;
  ad[1] = kEnvelopeV2Magic1;
  std::copy(ephemeral_public->begin(), ephemeral_public->end(), ad.begin() + 2);
  return corvane::open_detached(key->view(), *nonce, ad, sealed);
}

std::expected<ByteView, ProtoError> unpad_message(ByteView padded) noexcept {
  WireReader r(padded);
  auto length = r.read_u32();
  if (!length) return std::unexpected(length.error());
  auto message = r.read_bytes(corvane::load_u32_be(*length));
  if (!message) return std::unexpected(message.error());
  const ByteView padding = padded.subspan(r.position());
  if (std::any_of(padding.begin(), padding.end(), [](std::uint8_t b) { return b != 0; })) {
    return std::unexpected(ProtoError::BadFormat);
  }
  return *message;
}

}  // namespace detail
}  // namespace qen::proto
