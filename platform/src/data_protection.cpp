#include "platform/data_protection.hpp"

#include <sodium.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace qen::platform {

std::string DataProtectionError::text() const {
  switch (kind_) {
    case Kind::Keyring: return "the keyring could not be used: " + detail_;
    case Kind::KeyringLocked: return "the keyring is locked";
    case Kind::NoKeyring: return "no keyring service answers: " + detail_;
    case Kind::KeyMissing: return "the keyring holds no key for this data";
    case Kind::BadFormat: return "the bytes are not protected data of a known format";
    case Kind::Refused: return "the protected data does not open with this user's key and label";
    case Kind::RandomFailed: return "the random number generator failed: " + detail_;
    case Kind::OutputTooSmall: return "the buffer for the unprotected data is too small";
  }
  return "data protection failed";
}

namespace {

constexpr std::size_t kIdOffset = 1;
constexpr std::size_t kNonceOffset = kIdOffset + 8;
constexpr std::size_t kCipherOffset = kNonceOffset + crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
static_assert(kCipherOffset + crypto_aead_xchacha20poly1305_ietf_ABYTES == kProtectedOverhead);
static_assert(crypto_aead_xchacha20poly1305_ietf_KEYBYTES == kWrapKeyBytes);

// The wrap key while it is in use here; wiped on every way out.
struct WrapKey {
  std::array<std::uint8_t, kWrapKeyBytes> bytes{};
  WrapKey() = default;
  WrapKey(const WrapKey&) = delete;
  WrapKey& operator=(const WrapKey&) = delete;
  ~WrapKey() { sodium_memzero(bytes.data(), bytes.size()); }
};

std::expected<void, DataProtectionError> fill_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(DataProtectionError(DataProtectionError::Kind::RandomFailed, std::strerror(errno)));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<void, DataProtectionError> ready() {
  if (sodium_init() < 0) return std::unexpected(DataProtectionError(DataProtectionError::Kind::RandomFailed, "sodium_init"));
  return {};
}

// The key that new data is protected under: the smallest id kept, after adding a
// first key when there is none.
std::expected<WrapKeyId, DataProtectionError> current_key(WrapKeyStore& store, WrapKey& key) {
  auto ids = store.list_wrap_keys();
  if (!ids) return std::unexpected(ids.error());
  if (ids->empty()) {
    WrapKey fresh;
    std::array<std::uint8_t, 8> id_bytes{};
    if (auto r = fill_random(fresh.bytes); !r) return std::unexpected(r.error());
    if (auto r = fill_random(id_bytes); !r) return std::unexpected(r.error());
    WrapKeyId id = 0;
    for (auto b : id_bytes) id = (id << 8) | b;
    if (auto r = store.add_wrap_key(id, fresh.bytes); !r) return std::unexpected(r.error());
    // Listed again: another process may have added its own first key meanwhile.
    ids = store.list_wrap_keys();
    if (!ids) return std::unexpected(ids.error());
    if (ids->empty()) {
      return std::unexpected(DataProtectionError(DataProtectionError::Kind::Keyring, "the new key was not kept"));
    }
  }
  const WrapKeyId id = *std::min_element(ids->begin(), ids->end());
  auto found = store.read_wrap_key(id, key.bytes);
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::unexpected(DataProtectionError(DataProtectionError::Kind::KeyMissing));
  return id;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, DataProtectionError> protect(std::span<const std::uint8_t> data,
                                                                      std::string_view entropy,
                                                                      WrapKeyStore& store) {
  if (auto r = ready(); !r) return std::unexpected(r.error());
  WrapKey key;
  auto id = current_key(store, key);
  if (!id) return std::unexpected(id.error());

  std::vector<std::uint8_t> out(kProtectedOverhead + data.size());
  out[0] = kProtectedFormatVersion;
  for (int i = 0; i < 8; ++i) out[kIdOffset + i] = static_cast<std::uint8_t>(*id >> (56 - 8 * i));
  auto nonce = std::span(out).subspan(kNonceOffset, crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
  if (auto r = fill_random(nonce); !r) return std::unexpected(r.error());
  unsigned long long written = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + kCipherOffset, &written, data.data(), data.size(),
                                             reinterpret_cast<const unsigned char*>(entropy.data()), entropy.size(),
                                             nullptr, nonce.data(), key.bytes.data());
  return out;
}

std::size_t unprotected_size(std::span<const std::uint8_t> protected_bytes) noexcept {
  return protected_bytes.size() < kProtectedOverhead ? 0 : protected_bytes.size() - kProtectedOverhead;
}

std::expected<std::size_t, DataProtectionError> unprotect(std::span<const std::uint8_t> protected_bytes,
                                                          std::string_view entropy, WrapKeyStore& store,
                                                          std::span<std::uint8_t> out) {
  using Kind = DataProtectionError::Kind;
  if (protected_bytes.size() < kProtectedOverhead || protected_bytes[0] != kProtectedFormatVersion) {
    return std::unexpected(DataProtectionError(Kind::BadFormat));
  }
  const std::size_t n = unprotected_size(protected_bytes);
  if (out.size() < n) return std::unexpected(DataProtectionError(Kind::OutputTooSmall));
  if (auto r = ready(); !r) return std::unexpected(r.error());

  WrapKeyId id = 0;
  for (int i = 0; i < 8; ++i) id = (id << 8) | protected_bytes[kIdOffset + i];
  WrapKey key;
  auto found = store.read_wrap_key(id, key.bytes);
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::unexpected(DataProtectionError(Kind::KeyMissing));

  // The tag is checked before anything is decrypted, so `out` never holds
  // plaintext of data that does not authenticate.
  unsigned long long written = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(
          out.data(), &written, nullptr, protected_bytes.data() + kCipherOffset,
          protected_bytes.size() - kCipherOffset, reinterpret_cast<const unsigned char*>(entropy.data()),
          entropy.size(), protected_bytes.data() + kNonceOffset, key.bytes.data()) != 0) {
    return std::unexpected(DataProtectionError(Kind::Refused));
  }
  return static_cast<std::size_t>(written);
}

std::string_view store_key_failure_text(StoreKeyStep step, const DataProtectionError& error) noexcept {
  switch (error.kind()) {
    case DataProtectionError::Kind::KeyringLocked: return kKeyringLockedText;
    case DataProtectionError::Kind::NoKeyring: return kNoKeyringText;
    default: return step == StoreKeyStep::Protect ? kProtectStoreKeyFailed : kUnprotectStoreKeyFailed;
  }
}

std::expected<std::vector<std::uint8_t>, std::string> protect_store_key(std::span<const std::uint8_t> key,
                                                                        WrapKeyStore& store) {
  auto r = protect(key, kStoreKeyEntropy, store);
  if (!r) return std::unexpected(std::string(store_key_failure_text(StoreKeyStep::Protect, r.error())));
  return std::move(*r);
}

std::expected<std::size_t, std::string> unprotect_store_key(std::span<const std::uint8_t> protected_key,
                                                            std::span<std::uint8_t> out, WrapKeyStore& store) {
  auto r = unprotect(protected_key, kStoreKeyEntropy, store, out);
  if (!r) return std::unexpected(std::string(store_key_failure_text(StoreKeyStep::Unprotect, r.error())));
  return *r;
}

}  // namespace qen::platform
