// Against a real Secret Service, inside platform/tests/with-keyring.sh: the
// uninstaller's --remove-data finds the program's keyring entry and removes
// it, and leaves another program's entry of the same attributes alone.
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <array>

#include "platform/data_protection.hpp"
#include "qen/installer/user_data.hpp"

namespace qen::installer {
namespace {

// With SECRET_SCHEMA_NONE, libsecret matches the schema name as well as the attributes, so a
// lookup through this schema cannot return the wrap key although both entries share one purpose
// value.
const SecretSchema* other_schema() {
  // Static because callers keep the returned pointer past this call; the null name ends the
  // attribute list.
  static const SecretSchema s = {
      "org.example.Other", SECRET_SCHEMA_NONE, {{"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
  };
  return &s;
}

TEST(UninstallKeyring, RemovesTheProgramsEntryAndNoOneElses) {
  std::array<std::uint8_t, platform::kWrapKeyBytes> key{};
  key.fill(7);
  ASSERT_TRUE(platform::keyring_wrap_keys().add_wrap_key(0x00000000000000a1ULL, key));
  GError* error = nullptr;
  ASSERT_TRUE(secret_password_store_sync(other_schema(), SECRET_COLLECTION_DEFAULT, "another program's", "secret",
                                         nullptr, &error, "purpose", "user-data-protection", nullptr))
      << (error != nullptr ? error->message : "");

  const auto entries = find_keyring_entries();
  ASSERT_TRUE(entries) << "no Secret Service answered gdbus";
  // Exactly one proves the foreign entry was not picked up. It also means the keyring must hold no
  // wrap key before the test starts.
  ASSERT_EQ(entries->size(), 1u);
  ASSERT_TRUE(remove_keyring_entries(*entries));

  const auto left = platform::keyring_wrap_keys().list_wrap_keys();
  ASSERT_TRUE(left) << left.error().text();
  EXPECT_TRUE(left->empty());
  // The lookup answers null when nothing matches, so a non-null result shows the foreign entry
  // survived the removal.
  gchar* other = secret_password_lookup_sync(other_schema(), nullptr, &error, "purpose", "user-data-protection", nullptr);
  ASSERT_NE(other, nullptr);
  EXPECT_STREQ(other, "secret");
  secret_password_free(other);
  // With nothing left, the search must still succeed with an empty list.
  const auto again = find_keyring_entries();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
}

}  // namespace
}  // namespace qen::installer
