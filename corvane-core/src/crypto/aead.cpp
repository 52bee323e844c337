// XChaCha20-Poly1305 from libsodium, and the random draws its callers need.
#include <sodium.h>

#include "corvane/crypto.hpp"
#include "crypto/sodium_ready.hpp"

namespace corvane {
namespace {

// libsodium aborts the process on a message beyond its limit, so the limit is
// checked here and refused like any other bad input.
constexpr unsigned long long kMaxMessage = crypto_aead_xchacha20poly1305_ietf_MESSAGEBYTES_MAX;

unsigned char g_scratch[1];
const unsigned char* in_ptr(ByteView v) noexcept { return v.empty() ? g_scratch : v.data(); }
unsigned char* out_ptr(std::uint8_t* p, std::size_t n) noexcept { return n == 0 ? g_scratch : p; }

bool seal_into(std::uint8_t* ciphertext, std::uint8_t* tag, const std::uint8_t* key, const std::uint8_t* nonce,
               ByteView ad, ByteView plaintext) noexcept {
  if (plaintext.size() > kMaxMessage) return false;
  detail::ensure_sodium();
  return crypto_aead_xchacha20poly1305_ietf_encrypt_detached(out_ptr(ciphertext, plaintext.size()), tag, nullptr,
                                                             in_ptr(plaintext), plaintext.size(), in_ptr(ad), ad.size(),
                                                             nullptr, nonce, key) == 0;
}

// Opens `ciphertext` with a detached tag; the plaintext only on success.
std::optional<SecretBytes> open_into(const std::uint8_t* key, const std::uint8_t* nonce, ByteView ad,
                                     ByteView ciphertext, const std::uint8_t* tag) {
  detail::ensure_sodium();
  SecretBytes plain(ciphertext.size());
  if (crypto_aead_xchacha20poly1305_ietf_decrypt_detached(out_ptr(plain.data(), plain.size()), nullptr,
                                                          in_ptr(ciphertext), ciphertext.size(), tag, in_ptr(ad),
                                                          ad.size(), nonce, key) != 0) {
    return std::nullopt;
  }
  return plain;
}

}  // namespace

std::expected<Bytes, ProtoError> seal_detached_with_nonce(Key32View key, std::span<const std::uint8_t, 24> nonce,
                                                          ByteView ad, ByteView plaintext) {
  if (plaintext.size() > kMaxMessage) return std::unexpected(ProtoError::TooLarge);
  Bytes out(plaintext.size() + kTagBytes);
  if (!seal_into(out.data(), out.data() + plaintext.size(), key.data(), nonce.data(), ad, plaintext)) {
    return std::unexpected(ProtoError::TooLarge);
  }
  return out;
}

std::expected<void, ProtoError> seal_detached_into(Key32View key, std::span<const std::uint8_t, 24> nonce, ByteView ad,
                                                   ByteView plaintext, std::span<std::uint8_t> out) noexcept {
  if (plaintext.size() > kMaxMessage) return std::unexpected(ProtoError::TooLarge);
  if (out.size() != plaintext.size() + kTagBytes) return std::unexpected(ProtoError::WrongLength);
  if (!seal_into(out.data(), out.data() + plaintext.size(), key.data(), nonce.data(), ad, plaintext)) {
    return std::unexpected(ProtoError::TooLarge);
  }
  return {};
}

std::expected<DetachedSeal, ProtoError> seal_detached(ByteView key, ByteView plaintext, ByteView ad) {
  if (key.size() != kKeyBytes) return std::unexpected(ProtoError::UnusableKey);
  auto nonce = random_nonce24();
  if (!nonce) return std::unexpected(nonce.error());
  if (plaintext.size() > kMaxMessage) return std::unexpected(ProtoError::TooLarge);
  DetachedSeal out{*nonce, Bytes(plaintext.size()), {}};
  if (!seal_into(out.ciphertext.data(), out.tag.data(), key.data(), out.nonce.data(), ad, plaintext)) {
    return std::unexpected(ProtoError::TooLarge);
  }
  return out;
}

std::expected<SecretBytes, ProtoError> open_detached(Key32View key, ByteView nonce, ByteView ad, ByteView sealed) {
  if (nonce.size() != kNonceBytes || sealed.size() < kTagBytes) return std::unexpected(ProtoError::WrongLength);
  const std::size_t body = sealed.size() - kTagBytes;
  auto plain = open_into(key.data(), nonce.data(), ad, sealed.first(body), sealed.data() + body);
  if (!plain) return std::unexpected(ProtoError::DecryptFailed);
  return std::move(*plain);
}

std::expected<SecretBytes, ProtoError> open_with_key(ByteView key, ByteView nonce, ByteView ciphertext, ByteView tag,
                                                     ByteView ad) {
  if (key.size() != kKeyBytes) return std::unexpected(ProtoError::UnusableKey);
  if (tag.size() != kTagBytes) return std::unexpected(ProtoError::WrongLength);
  const Bytes sealed = concat_bytes({ciphertext, tag});
  return open_detached(key.first<kKeyBytes>(), nonce, ad, sealed);
}

std::expected<EncryptedData, CryptoError> encrypt_with_key(SecretBytes plaintext, SecretBytes key) {
  if (key.size() != kKeyBytes) return std::unexpected(CryptoError(CryptoError::Kind::InvalidKeyLength));
  EncryptedData out{Bytes(plaintext.size()), Bytes(kNonceBytes), Bytes(kTagBytes)};
  if (auto drawn = os_random().fill(out.nonce); !drawn) {
    return std::unexpected(CryptoError::crypto("nonce RNG failure: " + drawn.error()));
  }
  if (!seal_into(out.ciphertext.data(), out.tag.data(), key.data(), out.nonce.data(), {}, plaintext.view())) {
    return std::unexpected(CryptoError::crypto("Encryption failed"));
  }
  return out;
}

std::expected<SecretBytes, CryptoError> open_xchacha(EncryptedData encrypted, SecretBytes key) {
  if (key.size() != kKeyBytes) return std::unexpected(CryptoError(CryptoError::Kind::InvalidKeyLength));
  if (encrypted.nonce.size() != kNonceBytes) return std::unexpected(CryptoError::crypto("Invalid nonce length"));
  // The tag is whatever follows the ciphertext once the two are joined; a tag of
  // the wrong length therefore just fails to verify.
  SecretBytes joined;
  joined.reserve(encrypted.ciphertext.size() + encrypted.tag.size());
  joined.append(encrypted.ciphertext);
  joined.append(encrypted.tag);
  if (joined.size() < kTagBytes) return std::unexpected(CryptoError(CryptoError::Kind::AuthenticationFailed));
  const std::size_t body = joined.size() - kTagBytes;
  auto plain = open_into(key.data(), encrypted.nonce.data(), {}, joined.view().first(body), joined.data() + body);
  if (!plain) return std::unexpected(CryptoError(CryptoError::Kind::AuthenticationFailed));
  return std::move(*plain);
}

std::expected<Nonce24, ProtoError> random_nonce24() noexcept {
  Nonce24 nonce;
  if (!os_random().fill(nonce)) return std::unexpected(ProtoError::RandomFailed);
  return nonce;
}

std::expected<SecretArray<32>, ProtoError> random_bytes32(RandomSource& source) noexcept {
  SecretArray<32> out;
  if (!source.fill(out.span())) {
    out.wipe();
    return std::unexpected(ProtoError::RandomFailed);
  }
  return out;
}

std::expected<SecretArray<64>, ProtoError> random_bytes64() noexcept {
  SecretArray<64> out;
  if (!os_random().fill(out.span())) {
    out.wipe();
    return std::unexpected(ProtoError::RandomFailed);
  }
  return out;
}

}  // namespace corvane
