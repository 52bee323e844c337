// XChaCha20-Poly1305 from libsodium, and the random draws its callers need.
//
// Large messages (attachments, long envelopes) run the same construction with
// OpenSSL's ChaCha20-Poly1305 under the HChaCha20 subkey that libsodium would
// derive: on CPUs with wide vector units OpenSSL's ChaCha20 runs about three
// times as fast. The output is the same bytes either way.
#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <climits>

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

// Below this the cipher context's set-up costs more than the faster cipher saves.
constexpr std::size_t kBulkBytes = 4096;
// Well inside the 256 GiB one IETF nonce can encrypt; beyond it libsodium serves.
constexpr std::size_t kBulkMaxBytes = std::size_t{1} << 36;

bool is_bulk(std::size_t n) noexcept { return n >= kBulkBytes && n <= kBulkMaxBytes; }

class CipherContext {
 public:
  CipherContext() noexcept : ctx_(EVP_CIPHER_CTX_new()) {}
  ~CipherContext() { EVP_CIPHER_CTX_free(ctx_); }
  CipherContext(const CipherContext&) = delete;
  CipherContext& operator=(const CipherContext&) = delete;
  EVP_CIPHER_CTX* get() const noexcept { return ctx_; }

 private:
  EVP_CIPHER_CTX* ctx_;
};

// The context keyed for XChaCha20-Poly1305 as libsodium builds it: the
// subkey HChaCha20(key, nonce[0..16]) and the IETF nonce 0^4 || nonce[16..24].
bool start_bulk(EVP_CIPHER_CTX* ctx, bool encrypt, const std::uint8_t* key, const std::uint8_t* nonce) noexcept {
  SecretArray<32> subkey;
  crypto_core_hchacha20(subkey.data(), nonce, key, nullptr);
  std::array<std::uint8_t, 12> iv{};
  std::copy(nonce + 16, nonce + 24, iv.begin() + 4);
  return EVP_CipherInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, subkey.data(), iv.data(), encrypt ? 1 : 0) == 1;
}

// EVP takes int lengths: longer input goes in pieces. A null `out` feeds
// associated data.
bool feed(EVP_CIPHER_CTX* ctx, std::uint8_t* out, ByteView in) noexcept {
  for (std::size_t done = 0; done < in.size();) {
    const int n = static_cast<int>(std::min<std::size_t>(in.size() - done, INT_MAX / 2));
    int written = 0;
    if (EVP_CipherUpdate(ctx, out == nullptr ? nullptr : out + done, &written, in.data() + done, n) != 1) return false;
    if (out != nullptr && written != n) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool bulk_seal(std::uint8_t* ciphertext, std::uint8_t* tag, const std::uint8_t* key, const std::uint8_t* nonce,
               ByteView ad, ByteView plaintext) noexcept {
  CipherContext ctx;
  int last = 0;
  return ctx.get() != nullptr && start_bulk(ctx.get(), true, key, nonce) && feed(ctx.get(), nullptr, ad) &&
         feed(ctx.get(), ciphertext, plaintext) && EVP_EncryptFinal_ex(ctx.get(), ciphertext, &last) == 1 &&
         last == 0 && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kTagBytes, tag) == 1;
}

// False for a wrong tag as for any other failure; `plain` is then not to be used.
bool bulk_open(std::uint8_t* plain, const std::uint8_t* key, const std::uint8_t* nonce, ByteView ad,
               ByteView ciphertext, const std::uint8_t* tag) noexcept {
  CipherContext ctx;
  std::array<std::uint8_t, kTagBytes> expected;
  std::copy(tag, tag + kTagBytes, expected.begin());
  int last = 0;
  return ctx.get() != nullptr && start_bulk(ctx.get(), false, key, nonce) &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kTagBytes, expected.data()) == 1 &&
         feed(ctx.get(), nullptr, ad) && feed(ctx.get(), plain, ciphertext) &&
         EVP_DecryptFinal_ex(ctx.get(), plain, &last) == 1 && last == 0;
}

bool seal_into(std::uint8_t* ciphertext, std::uint8_t* tag, const std::uint8_t* key, const std::uint8_t* nonce,
               ByteView ad, ByteView plaintext) noexcept {
  if (plaintext.size() > kMaxMessage) return false;
  detail::ensure_sodium();
  if (is_bulk(plaintext.size())) return bulk_seal(ciphertext, tag, key, nonce, ad, plaintext);
  return crypto_aead_xchacha20poly1305_ietf_encrypt_detached(out_ptr(ciphertext, plaintext.size()), tag, nullptr,
                                                             in_ptr(plaintext), plaintext.size(), in_ptr(ad), ad.size(),
                                                             nullptr, nonce, key) == 0;
}

// Opens `ciphertext` with a detached tag; the plaintext only on success.
std::optional<SecretBytes> open_into(const std::uint8_t* key, const std::uint8_t* nonce, ByteView ad,
                                     ByteView ciphertext, const std::uint8_t* tag) {
  detail::ensure_sodium();
  SecretBytes plain(ciphertext.size());
  if (is_bulk(ciphertext.size())) {
    if (!bulk_open(plain.data(), key, nonce, ad, ciphertext, tag)) return std::nullopt;
    return plain;
  }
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
