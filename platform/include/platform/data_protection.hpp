// Protecting small secrets (the store key) so that only the same user on the
// same computer can open them again.
//
// A per-user 32-byte wrap key lives in the desktop keyring: the Secret Service,
// reached over the session D-Bus through libsecret. `protect` seals data under
// it with XChaCha20-Poly1305 and the caller's entropy label as associated data;
// `unprotect` opens it only with the same user's keyring and the same label. The
// wrap key is made on the first `protect` and read thereafter; `unprotect`
// never makes one.
//
// Protected bytes (offsets in bytes):
//   0    1      format version, 0x01
//   1    8      key id, big-endian: names the wrap key in the keyring
//   9    24     XChaCha20-Poly1305 nonce, fresh for every call
//   33   n+16   ciphertext of the n data bytes, then the Poly1305 tag
// The associated data is the entropy label alone. A changed key id only selects
// another key (or none), which then fails to authenticate.
//
// Why a key id: a wrap key in the keyring is never replaced. Two processes that
// both find no key on first use each add one under a fresh id; each then lists
// the keys again and protects under the smallest id it sees, and data protected
// under the other key still opens because the bytes name their key. Replacing one
// shared item instead would orphan whatever had been protected under the key it
// replaced.
//
// Keys are read through `WrapKeyStore`: `keyring_wrap_keys()` is the Secret
// Service; tests pass a store of their own and never touch a keyring.
//
// Concurrency: every function may be called from any thread and keeps no state
// of its own. Keyring calls block on D-Bus round trips, so they belong on a
// blocking thread. They never ask for an unlock: a locked keyring is a Keyring
// failure, not a password dialog.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qen::platform {

inline constexpr std::size_t kWrapKeyBytes = 32;
inline constexpr std::uint8_t kProtectedFormatVersion = 0x01;
// version + key id + nonce + tag
inline constexpr std::size_t kProtectedOverhead = 1 + 8 + 24 + 16;

class DataProtectionError {
 public:
  enum class Kind {
    Keyring,        // the keyring refused the request for another reason
    KeyringLocked,  // the keyring answers but is locked, and no unlock is asked for
    NoKeyring,      // no keyring service answers on the session bus, or there is no session bus
    KeyMissing,     // the keyring holds no wrap key named by the data
    BadFormat,     // the bytes are not protected data of a known version
    Refused,       // the data does not authenticate under the key and label
    RandomFailed,  // the operating system's random source failed
    OutputTooSmall,
  };

  explicit DataProtectionError(Kind kind, std::string detail = {}) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind() const noexcept { return kind_; }
  // The keyring's own message for Keyring and NoKeyring, the errno text for RandomFailed.
  const std::string& detail() const noexcept { return detail_; }
  std::string text() const;

 private:
  Kind kind_;
  std::string detail_;
};

using WrapKeyId = std::uint64_t;

// Where the wrap keys of this user are kept.
class WrapKeyStore {
 public:
  virtual ~WrapKeyStore() = default;
  // The ids of all wrap keys kept, in no particular order.
  virtual std::expected<std::vector<WrapKeyId>, DataProtectionError> list_wrap_keys() = 0;
  // Copies the key into `out`; false when no key has this id.
  virtual std::expected<bool, DataProtectionError> read_wrap_key(WrapKeyId id,
                                                                 std::span<std::uint8_t, kWrapKeyBytes> out) = 0;
  // Keeps a new key under an id no key has yet.
  virtual std::expected<void, DataProtectionError> add_wrap_key(WrapKeyId id,
                                                                std::span<const std::uint8_t, kWrapKeyBytes> key) = 0;
};

// The Secret Service store: items of the schema "org.qen.teams.WrapKey" with the
// attributes "purpose" = "user-data-protection" and "key-id" = 16 lower-case hex
// digits, in the default collection, holding the 32 key bytes.
WrapKeyStore& keyring_wrap_keys();

std::expected<std::vector<std::uint8_t>, DataProtectionError> protect(std::span<const std::uint8_t> data,
                                                                      std::string_view entropy,
                                                                      WrapKeyStore& store);

// The number of bytes `unprotect` writes for these protected bytes (0 when they
// are too short to be protected data).
std::size_t unprotected_size(std::span<const std::uint8_t> protected_bytes) noexcept;

// Opens into `out`, which must hold at least unprotected_size() bytes; answers
// the number of bytes written. The plaintext only ever lands in `out`, so a
// caller that keeps it in a wiping buffer keeps it nowhere else.
std::expected<std::size_t, DataProtectionError> unprotect(std::span<const std::uint8_t> protected_bytes,
                                                          std::string_view entropy, WrapKeyStore& store,
                                                          std::span<std::uint8_t> out);

// --- The store key protector of the desktop program ---
//
// The same two operations with the fixed entropy label, answering the failure
// text the store shows. A locked keyring and a missing keyring service are
// causes the user can mend, so they are named; every other failure answers
// the text of its direction. The detail of a failure is not reported here;
// `protect` and `unprotect` give it to a caller that wants it.

// 22 ASCII bytes, the same in every build; passed without a terminating zero.
inline constexpr std::string_view kStoreKeyEntropy = "wren-hollow-gate-lock9";
inline constexpr std::string_view kProtectStoreKeyFailed = "the system keyring could not protect the store key";
inline constexpr std::string_view kUnprotectStoreKeyFailed =
    "the system keyring could not unlock the store key (was this profile created by another user or on another "
    "PC?)";

inline constexpr std::string_view kKeyringLockedText =
    "the system keyring is locked: unlock it (logging in again unlocks it) and start Qen Desktop again";
inline constexpr std::string_view kNoKeyringText =
    "no system keyring is running (a Secret Service such as gnome-keyring): start one and start Qen Desktop again";

enum class StoreKeyStep { Protect, Unprotect };

// What the store shows when `step` failed with `error`.
[[nodiscard]] std::string_view store_key_failure_text(StoreKeyStep step, const DataProtectionError& error) noexcept;

std::expected<std::vector<std::uint8_t>, std::string> protect_store_key(std::span<const std::uint8_t> key,
                                                                        WrapKeyStore& store = keyring_wrap_keys());

// Writes the unprotected key into `out` (at least unprotected_size() bytes) and
// answers its length; the store then requires exactly 32.
std::expected<std::size_t, std::string> unprotect_store_key(std::span<const std::uint8_t> protected_key,
                                                            std::span<std::uint8_t> out,
                                                            WrapKeyStore& store = keyring_wrap_keys());

}  // namespace qen::platform
