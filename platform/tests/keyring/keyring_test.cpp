// Against a real Secret Service: run inside tests/with-keyring.sh (Keyring.*),
// or with no session bus at all (NoKeyring.*).
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "platform/data_protection.hpp"

namespace qen::platform {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes sample_key() {
  Bytes key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return key;
}

TEST(Keyring, StoreKeyRoundTripsUnderOneKeptKey) {
  auto before = keyring_wrap_keys().list_wrap_keys();
  ASSERT_TRUE(before) << before.error().text();
  EXPECT_TRUE(before->empty()) << "the test keyring starts empty";

  const Bytes key = sample_key();
  auto blob = protect_store_key(key);
  ASSERT_TRUE(blob) << blob.error() << " / " << protect(key, kStoreKeyEntropy, keyring_wrap_keys()).error().text();
  auto again = protect_store_key(key);
  ASSERT_TRUE(again);

  auto ids = keyring_wrap_keys().list_wrap_keys();
  ASSERT_TRUE(ids);
  ASSERT_EQ(ids->size(), 1u) << "made on first use, read thereafter";

  for (const Bytes* b : {&*blob, &*again}) {
    Bytes out(unprotected_size(*b));
    auto n = unprotect_store_key(*b, out);
    ASSERT_TRUE(n) << n.error();
    out.resize(*n);
    EXPECT_EQ(out, key);
  }
}

TEST(Keyring, KeysAreNeverReplaced) {
  const WrapKeyId id = 0x0123456789abcdefULL;
  std::array<std::uint8_t, kWrapKeyBytes> key{};
  key.fill(0x42);
  ASSERT_TRUE(keyring_wrap_keys().add_wrap_key(id, key));
  std::array<std::uint8_t, kWrapKeyBytes> read{};
  auto found = keyring_wrap_keys().read_wrap_key(id, read);
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_TRUE(*found);
  EXPECT_EQ(read, key);

  auto absent = keyring_wrap_keys().read_wrap_key(id + 1, read);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);

  auto ids = keyring_wrap_keys().list_wrap_keys();
  ASSERT_TRUE(ids);
  EXPECT_NE(std::find(ids->begin(), ids->end(), id), ids->end());
}

TEST(Keyring, WrongLabelAndUnknownKeyAreRefused) {
  const Bytes key = sample_key();
  auto blob = protect(key, "another label", keyring_wrap_keys());
  ASSERT_TRUE(blob);
  Bytes out(unprotected_size(*blob));
  auto wrong_label = unprotect(*blob, kStoreKeyEntropy, keyring_wrap_keys(), out);
  ASSERT_FALSE(wrong_label);
  EXPECT_EQ(wrong_label.error().kind(), DataProtectionError::Kind::Refused);

  Bytes other_key = *blob;
  other_key[1] ^= 0xFF;
  auto missing = unprotect(other_key, "another label", keyring_wrap_keys(), out);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), DataProtectionError::Kind::KeyMissing);
  EXPECT_EQ(unprotect_store_key(other_key, out), std::unexpected(std::string(kUnprotectStoreKeyFailed)));
}

// Locks the default collection, as after a screen lock or at a login that did
// not unlock it. Locking never asks anything.
void lock_default_collection() {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  ASSERT_NE(service, nullptr) << (error ? error->message : "");
  SecretCollection* collection =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  ASSERT_NE(collection, nullptr) << (error ? error->message : "no default collection");
  GList* objects = g_list_append(nullptr, collection);
  const gint locked = secret_service_lock_sync(service, objects, nullptr, nullptr, &error);
  g_list_free(objects);
  EXPECT_EQ(locked, 1) << (error ? error->message : "");
  if (error) g_error_free(error);
  g_object_unref(collection);
  g_object_unref(service);
}

// Counts the calls this process makes that would put a dialog on the screen:
// an Unlock of the service, or a prompt it answered with. The filter sees the
// messages of the session connection libsecret shares.
class PromptWatch {
 public:
  PromptWatch() : bus_(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    if (bus_) id_ = g_dbus_connection_add_filter(bus_, &PromptWatch::filter, this, nullptr);
  }
  ~PromptWatch() {
    if (bus_) {
      g_dbus_connection_remove_filter(bus_, id_);
      g_object_unref(bus_);
    }
  }
  int calls() const { return calls_; }

 private:
  static GDBusMessage* filter(GDBusConnection*, GDBusMessage* m, gboolean incoming, gpointer self) {
    if (!incoming && g_dbus_message_get_message_type(m) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
      const char* member = g_dbus_message_get_member(m);
      const char* interface = g_dbus_message_get_interface(m);
      if ((member && std::strcmp(member, "Unlock") == 0) ||
          (interface && std::strcmp(interface, "org.freedesktop.Secret.Prompt") == 0)) {
        ++static_cast<PromptWatch*>(self)->calls_;
      }
    }
    return m;
  }

  GDBusConnection* bus_;
  guint id_ = 0;
  std::atomic<int> calls_{0};
};

// Declared last among the Keyring cases, so it runs last: the keyring stays locked, since opening
// it again would need the password dialog this must never show.
TEST(Keyring, LockedKeyringFailsWithItsTextInsteadOfAPrompt) {
  const Bytes key = sample_key();
  auto blob = protect_store_key(key);
  ASSERT_TRUE(blob) << blob.error();
  lock_default_collection();
  PromptWatch prompts;

  auto ids = keyring_wrap_keys().list_wrap_keys();
  ASSERT_TRUE(ids) << ids.error().text();
  ASSERT_FALSE(ids->empty());
  std::array<std::uint8_t, kWrapKeyBytes> read{};
  auto locked_read = keyring_wrap_keys().read_wrap_key(ids->front(), read);
  ASSERT_FALSE(locked_read);
  EXPECT_EQ(locked_read.error().kind(), DataProtectionError::Kind::KeyringLocked);
  auto locked_add = keyring_wrap_keys().add_wrap_key(0x7777777777777777ULL, read);
  ASSERT_FALSE(locked_add);
  EXPECT_EQ(locked_add.error().kind(), DataProtectionError::Kind::KeyringLocked);

  Bytes out(unprotected_size(*blob));
  EXPECT_EQ(unprotect_store_key(*blob, out), std::unexpected(std::string(kKeyringLockedText)));
  EXPECT_EQ(protect_store_key(key), std::unexpected(std::string(kKeyringLockedText)));
  EXPECT_EQ(prompts.calls(), 0);
}

// Run twice: with no session bus at all, and on a bus where nothing provides
// the Secret Service.
TEST(NoKeyring, BothDirectionsNameTheMissingKeyring) {
  const Bytes key = sample_key();
  auto detailed = protect(key, kStoreKeyEntropy, keyring_wrap_keys());
  ASSERT_FALSE(detailed);
  EXPECT_EQ(detailed.error().kind(), DataProtectionError::Kind::NoKeyring) << detailed.error().text();
  EXPECT_FALSE(detailed.error().detail().empty());
  EXPECT_EQ(protect_store_key(key), std::unexpected(std::string(kNoKeyringText)));

  Bytes blob(kProtectedOverhead + 32, 0);
  blob[0] = kProtectedFormatVersion;
  Bytes out(32);
  auto opened = unprotect(blob, kStoreKeyEntropy, keyring_wrap_keys(), out);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind(), DataProtectionError::Kind::NoKeyring) << opened.error().text();
  EXPECT_EQ(unprotect_store_key(blob, out), std::unexpected(std::string(kNoKeyringText)));
}

}  // namespace
}  // namespace qen::platform
