// SHA-256, HMAC and HKDF from OpenSSL; the byte helpers beside them.
//
// The streaming hasher keeps OpenSSL's plain-struct SHA-256 state rather than
// an EVP context: copying it is a memcpy with no allocation that could fail,
// which is what a midstate reused for every proof-of-work attempt needs.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/sha.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <exception>

#include "corvane/crypto.hpp"
#include "corvane/text.hpp"

namespace corvane {
namespace {

static_assert(sizeof(SHA256_CTX) <= 112 && alignof(SHA256_CTX) <= 8);

SHA256_CTX* ctx_of(std::array<std::uint8_t, 112>& s) noexcept { return reinterpret_cast<SHA256_CTX*>(s.data()); }

// OpenSSL treats a null pointer with length 0 unevenly across entry points;
// a real address for empty input keeps every call well defined.
const unsigned char kEmpty[1] = {0};
const unsigned char* ptr_or_empty(ByteView v) noexcept { return v.empty() ? kEmpty : v.data(); }

EVP_KDF* hkdf_method() noexcept {
  static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  return kdf;
}

// RFC 5869 extract-then-expand into `out`; an empty salt means the all-zero salt.
bool hkdf(ByteView salt, ByteView ikm, ByteView info, std::span<std::uint8_t> out) noexcept {
  if (out.empty() || out.size() > kHkdfMaxLength) return false;
  EVP_KDF* kdf = hkdf_method();
  if (kdf == nullptr) return false;
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  if (ctx == nullptr) return false;
  char digest[] = "SHA256";
  OSSL_PARAM params[5];
  OSSL_PARAM* p = params;
  *p++ = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  *p++ =
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<unsigned char*>(ptr_or_empty(ikm)), ikm.size());
  if (!salt.empty()) {
    *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()), salt.size());
  }
  if (!info.empty()) {
    *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(info.data()), info.size());
  }
  *p = OSSL_PARAM_construct_end();
  const bool ok = EVP_KDF_derive(ctx, out.data(), out.size(), params) == 1;
  EVP_KDF_CTX_free(ctx);
  if (!ok) secure_wipe(out.data(), out.size());
  return ok;
}

char hex_digit(unsigned v, bool upper) noexcept {
  return static_cast<char>(v < 10 ? '0' + v : (upper ? 'A' : 'a') + (v - 10));
}

std::string to_hex(ByteView data, bool upper) {
  std::string out;
  out.reserve(data.size() * 2);
  for (std::uint8_t b : data) {
    out.push_back(hex_digit(b >> 4, upper));
    out.push_back(hex_digit(b & 0x0F, upper));
  }
  return out;
}

}  // namespace

Sha256::Sha256() noexcept {
  state_.fill(0);
  SHA256_Init(ctx_of(state_));
}

Sha256::~Sha256() { secure_wipe(state_.data(), state_.size()); }

Sha256& Sha256::update(ByteView data) noexcept {
  if (!data.empty()) SHA256_Update(ctx_of(state_), data.data(), data.size());
  return *this;
}

Digest32 Sha256::digest() const noexcept {
  Sha256 copy(*this);
  Digest32 out;
  SHA256_Final(out.data(), ctx_of(copy.state_));
  return out;
}

Digest32 sha256_digest(ByteView data) noexcept { return Sha256().update(data).digest(); }

Digest32 sha256_parts(std::span<const ByteView> parts) noexcept {
  Sha256 h;
  for (ByteView part : parts) h.update(part);
  return h.digest();
}

Digest32 sha256_parts(std::initializer_list<ByteView> parts) noexcept {
  return sha256_parts(std::span<const ByteView>(parts.begin(), parts.size()));
}

std::array<std::uint8_t, 16> sha256_prefix16(ByteView data) noexcept {
  Digest32 full = sha256_digest(data);
  std::array<std::uint8_t, 16> out;
  std::memcpy(out.data(), full.data(), out.size());
  return out;
}

SecretArray<32> hmac_sha256(ByteView key, ByteView data) noexcept {
  // HMAC replaces a key longer than the block by its digest; doing it here keeps
  // the library's int-sized key length in range for any input.
  Digest32 hashed_key{};
  if (key.size() > 64) {
    hashed_key = sha256_digest(key);
    key = hashed_key;
  }
  SecretArray<32> out;
  unsigned int len = 0;
  const bool ok = HMAC(EVP_sha256(), ptr_or_empty(key), static_cast<int>(key.size()), ptr_or_empty(data), data.size(),
                       out.data(), &len) != nullptr &&
                  len == 32;
  secure_wipe(hashed_key.data(), hashed_key.size());
  if (!ok) {
    // Only an allocation failure inside the library gets here; there is no
    // honest digest to give, and carrying on with a wrong one would be worse.
    std::terminate();
  }
  return out;
}

Bytes concat_bytes(std::span<const ByteView> parts) {
  std::size_t total = 0;
  for (ByteView p : parts) total += p.size();
  Bytes out;
  out.reserve(total);
  for (ByteView p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes concat_bytes(std::initializer_list<ByteView> parts) {
  return concat_bytes(std::span<const ByteView>(parts.begin(), parts.size()));
}

bool bytes_equal_ct(ByteView a, ByteView b) noexcept {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string to_hex_upper(ByteView data) { return to_hex(data, true); }
std::string to_hex_lower(ByteView data) { return to_hex(data, false); }

std::optional<Bytes> from_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = hex_value(text[i]);
    int lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

std::expected<SecretArray<32>, ProtoError> hkdf_sha256_32(ByteView salt, ByteView ikm, ByteView info) noexcept {
  SecretArray<32> out;
  if (!hkdf(salt, ikm, info, out.span())) return std::unexpected(ProtoError::TooLarge);
  return out;
}

std::expected<void, ProtoError> hkdf_expand_into(ByteView ikm, ByteView info, std::span<std::uint8_t> out) noexcept {
  return hkdf_salted_into({}, ikm, info, out);
}

std::expected<void, ProtoError> hkdf_salted_into(ByteView salt, ByteView ikm, ByteView info,
                                                 std::span<std::uint8_t> out) noexcept {
  if (!hkdf(salt, ikm, info, out)) {
    secure_wipe(out.data(), out.size());
    return std::unexpected(ProtoError::TooLarge);
  }
  return {};
}

SecretBytes hkdf_sha256(SecretBytes ikm, ByteView info, std::size_t length) {
  SecretBytes out;
  if (length >= 1 && length <= kHkdfMaxLength) {
    out.resize(length);
    if (!hkdf_expand_into(ikm.view(), info, out.span())) out.wipe();
  }
  ikm.wipe();
  return out;
}

}  // namespace corvane
