#include "platform/data_protection.hpp"
#include "qen/test_support/fake_keyring.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <optional>

namespace qen::platform {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Kind = DataProtectionError::Kind;

using FakeKeyring = test_support::FakeKeyring;

Bytes store_key() {
  Bytes key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0xA0 + i);
  return key;
}

WrapKeyId id_in(const Bytes& blob) {
  WrapKeyId id = 0;
  for (int i = 1; i <= 8; ++i) id = (id << 8) | blob[i];
  return id;
}

std::expected<Bytes, std::string> open_store_key(const Bytes& blob, WrapKeyStore& store) {
  Bytes out(unprotected_size(blob));
  auto n = unprotect_store_key(blob, out, store);
  if (!n) return std::unexpected(n.error());
  out.resize(*n);
  return out;
}

TEST(StoreKeyProtector, RoundTripsUnderOneKeyMadeOnFirstUse) {
  FakeKeyring keyring;
  const Bytes key = store_key();

  auto first = protect_store_key(key, keyring);
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(keyring.keys.size(), 1u);
  ASSERT_EQ(first->size(), kProtectedOverhead + key.size());
  EXPECT_EQ((*first)[0], kProtectedFormatVersion);
  EXPECT_EQ(id_in(*first), keyring.keys.begin()->first);
  EXPECT_FALSE(std::search(first->begin(), first->end(), key.begin(), key.end()) != first->end());

  auto second = protect_store_key(key, keyring);
  ASSERT_TRUE(second);
  EXPECT_EQ(keyring.keys.size(), 1u) << "the key is read, not made again";
  EXPECT_NE(*first, *second) << "every call draws a fresh nonce";

  EXPECT_EQ(open_store_key(*first, keyring), key);
  EXPECT_EQ(open_store_key(*second, keyring), key);

  auto empty = protect_store_key({}, keyring);
  ASSERT_TRUE(empty);
  EXPECT_EQ(open_store_key(*empty, keyring), Bytes{});
}

TEST(StoreKeyProtector, EntropyLabelIsFixedAndRequired) {
  EXPECT_EQ(kStoreKeyEntropy.size(), 22u);
  FakeKeyring keyring;
  const Bytes key = store_key();
  const std::vector<std::string_view> others = {"", "wren-hollow-gate-lock8",
                                                 std::string_view("wren-hollow-gate-lock9\0", 23)};
  for (auto other : others) {
    SCOPED_TRACE(other.size());
    auto blob = protect(key, other, keyring);
    ASSERT_TRUE(blob);
    EXPECT_EQ(open_store_key(*blob, keyring), std::unexpected(std::string(kUnprotectStoreKeyFailed)));
  }
}

TEST(StoreKeyProtector, AlteredBytesAreRefused) {
  FakeKeyring keyring;
  const auto blob = *protect_store_key(store_key(), keyring);
  struct Case {
    const char* what;
    std::function<void(Bytes&)> alter;
    Kind kind;
  };
  const std::vector<Case> cases = {
      {"unknown version", [](Bytes& b) { b[0] = 0x02; }, Kind::BadFormat},
      {"truncated below the overhead", [](Bytes& b) { b.resize(kProtectedOverhead - 1); }, Kind::BadFormat},
      {"key id of no kept key", [](Bytes& b) { b[8] ^= 0x01; }, Kind::KeyMissing},
      {"nonce", [](Bytes& b) { b[9] ^= 0x80; }, Kind::Refused},
      {"ciphertext", [](Bytes& b) { b[40] ^= 0x01; }, Kind::Refused},
      {"tag", [](Bytes& b) { b.back() ^= 0x01; }, Kind::Refused},
      {"one byte cut from the end", [](Bytes& b) { b.pop_back(); }, Kind::Refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes altered = blob;
    c.alter(altered);
    Bytes out(unprotected_size(altered), 0xEE);
    auto opened = unprotect(altered, kStoreKeyEntropy, keyring, out);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind(), c.kind);
    // Nothing of a refused plaintext is left in the caller's buffer.
    EXPECT_TRUE(std::none_of(out.begin(), out.end(), [](std::uint8_t b) { return b >= 0xA0 && b < 0xC0; }));
    EXPECT_EQ(open_store_key(altered, keyring), std::unexpected(std::string(kUnprotectStoreKeyFailed)));
  }
}

TEST(StoreKeyProtector, UnprotectNeverMakesAKey) {
  FakeKeyring maker;
  const auto blob = *protect_store_key(store_key(), maker);
  FakeKeyring other_user;
  Bytes out(unprotected_size(blob));
  auto opened = unprotect(blob, kStoreKeyEntropy, other_user, out);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind(), Kind::KeyMissing);
  EXPECT_EQ(opened.error().text(), "the keyring holds no key for this data");
  EXPECT_TRUE(other_user.keys.empty());
}

TEST(StoreKeyProtector, UnreachableKeyringGivesTheTextOfEachDirection) {
  FakeKeyring keyring;
  const auto blob = *protect_store_key(store_key(), keyring);
  keyring.failure = "Cannot autolaunch D-Bus without X11 $DISPLAY";

  // The store shows these words as they are; they are pinned here, not taken
  // from the constants they are checked against elsewhere.
  EXPECT_EQ(protect_store_key(store_key(), keyring),
            std::unexpected(std::string("the system keyring could not protect the store key")));
  EXPECT_EQ(open_store_key(blob, keyring),
            std::unexpected(std::string("the system keyring could not unlock the store key (was this profile "
                                        "created by another user or on another PC?)")));
  auto detailed = protect(store_key(), kStoreKeyEntropy, keyring);
  ASSERT_FALSE(detailed);
  EXPECT_EQ(detailed.error().text(), "the keyring could not be used: Cannot autolaunch D-Bus without X11 $DISPLAY");
}

// A cause the user can mend is named in both directions; any other failure
// keeps the sentence of its direction.
TEST(StoreKeyProtector, ALockedOrMissingKeyringIsNamedInBothDirections) {
  const std::string protect_text = "the system keyring could not protect the store key";
  const std::string unprotect_text =
      "the system keyring could not unlock the store key (was this profile created by another user or on another PC?)";
  const std::string locked_text =
      "the system keyring is locked: unlock it (logging in again unlocks it) and start Qen Desktop again";
  const std::string missing_text =
      "no system keyring is running (a Secret Service such as gnome-keyring): start one and start Qen Desktop again";
  struct Case {
    Kind kind;
    std::string protect, unprotect;
  };
  const Case cases[] = {
      {Kind::Keyring, protect_text, unprotect_text},
      {Kind::KeyringLocked, locked_text, locked_text},
      {Kind::NoKeyring, missing_text, missing_text},
      {Kind::RandomFailed, protect_text, unprotect_text},
  };
  for (const Case& c : cases) {
    FakeKeyring keyring;
    const auto blob = *protect_store_key(store_key(), keyring);
    keyring.failure = "org.freedesktop.DBus.Error.ServiceUnknown";
    keyring.failure_kind = c.kind;
    EXPECT_EQ(protect_store_key(store_key(), keyring), std::unexpected(c.protect)) << static_cast<int>(c.kind);
    EXPECT_EQ(open_store_key(blob, keyring), std::unexpected(c.unprotect)) << static_cast<int>(c.kind);
  }
  // The cases the sentence of the unprotect direction names: another user's
  // keyring, a damaged file, another label.
  for (Kind kind : {Kind::KeyMissing, Kind::BadFormat, Kind::Refused}) {
    EXPECT_EQ(store_key_failure_text(StoreKeyStep::Unprotect, DataProtectionError(kind)), unprotect_text);
  }
}

TEST(StoreKeyProtector, ConcurrentFirstUseKeepsBothKeysUsable) {
  FakeKeyring keyring;
  // Another process adds its first key, under the smallest id there is, while
  // this one adds its own.
  keyring.on_add = [&] {
    keyring.on_add = nullptr;
    keyring.keys[0].fill(0x55);
  };
  const Bytes key = store_key();
  auto ours = protect_store_key(key, keyring);
  ASSERT_TRUE(ours);
  EXPECT_EQ(keyring.keys.size(), 2u) << "no key is replaced";
  EXPECT_EQ(id_in(*ours), 0u) << "everyone converges on the smallest id";

  // What this process protected under its own key before it saw the other one
  // still opens: the bytes name their key.
  const WrapKeyId our_id = std::max_element(keyring.keys.begin(), keyring.keys.end())->first;
  FakeKeyring only_ours;
  only_ours.keys[our_id] = keyring.keys[our_id];
  auto made_before = protect_store_key(key, only_ours);
  ASSERT_TRUE(made_before);
  EXPECT_EQ(id_in(*made_before), our_id);
  EXPECT_EQ(open_store_key(*made_before, keyring), key);
}

TEST(StoreKeyProtector, OutputMustHoldThePlaintext) {
  FakeKeyring keyring;
  const auto blob = *protect_store_key(store_key(), keyring);
  Bytes small(31);
  auto opened = unprotect(blob, kStoreKeyEntropy, keyring, small);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind(), Kind::OutputTooSmall);
}

}  // namespace
}  // namespace qen::platform
