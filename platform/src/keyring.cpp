// The wrap keys in the Secret Service, through libsecret's synchronous calls.
#include <libsecret/secret.h>

#include <cstdio>
#include <optional>
#include <cstring>

#include "platform/data_protection.hpp"
#include "keyring_ids.hpp"

namespace qen::platform {
namespace {

constexpr const char* kPurpose = "user-data-protection";
constexpr const char* kItemLabel = "Qen Teams data protection key";
constexpr const char* kContentType = "application/octet-stream";

const SecretSchema* schema() {
  static const SecretSchema s = {
      "org.qen.teams.WrapKey",
      SECRET_SCHEMA_NONE,
      {
          {"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"key-id", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
  };
  return &s;
}

// Whether the error says that nothing answers for the Secret Service: no
// session bus, no service by that name and none to start, or one that hangs.
bool no_service(const GError* error) {
  if (error->domain == G_IO_ERROR) return true;
  if (error->domain != G_DBUS_ERROR) return false;
  switch (error->code) {
    case G_DBUS_ERROR_SERVICE_UNKNOWN:
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
    case G_DBUS_ERROR_NO_SERVER:
    case G_DBUS_ERROR_DISCONNECTED:
    case G_DBUS_ERROR_NO_REPLY:
    case G_DBUS_ERROR_TIMEOUT:
    case G_DBUS_ERROR_TIMED_OUT:
    case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
    case G_DBUS_ERROR_SPAWN_FORK_FAILED:
    case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
    case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
    case G_DBUS_ERROR_SPAWN_FAILED:
    case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND: return true;
    default: return false;
  }
}

DataProtectionError keyring_error(GError* error, const char* fallback) {
  using Kind = DataProtectionError::Kind;
  if (error == nullptr) return DataProtectionError(Kind::Keyring, fallback);
  Kind kind = Kind::Keyring;
  if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED) {
    kind = Kind::KeyringLocked;
  } else if (no_service(error)) {
    kind = Kind::NoKeyring;
  }
  DataProtectionError out(kind, error->message);
  g_error_free(error);
  return out;
}

// Without a service there is nothing else it could be.
DataProtectionError no_keyring(GError* error) {
  if (error == nullptr) return DataProtectionError(DataProtectionError::Kind::NoKeyring, "the keyring service is not there");
  DataProtectionError out = keyring_error(error, "");
  return out.kind() == DataProtectionError::Kind::Keyring ? DataProtectionError(DataProtectionError::Kind::NoKeyring, out.detail())
                                                          : out;
}

DataProtectionError locked() { return DataProtectionError(DataProtectionError::Kind::KeyringLocked); }

class KeyringWrapKeys final : public WrapKeyStore {
 public:
  std::expected<std::vector<WrapKeyId>, DataProtectionError> list_wrap_keys() override {
    GError* error = nullptr;
    // Attributes are readable while the keyring is locked, so listing never
    // asks for an unlock.
    GList* items =
        secret_password_search_sync(schema(), SECRET_SEARCH_ALL, nullptr, &error, "purpose", kPurpose, nullptr);
    if (error != nullptr) return std::unexpected(keyring_error(error, ""));
    std::vector<WrapKeyId> ids;
    for (GList* it = items; it != nullptr; it = it->next) {
      GHashTable* attributes = secret_retrievable_get_attributes(SECRET_RETRIEVABLE(it->data));
      if (attributes == nullptr) continue;
      // An item with an id we cannot read is someone else's and not ours to use.
      if (auto id = parse_id(static_cast<const char*>(g_hash_table_lookup(attributes, "key-id")))) {
        ids.push_back(*id);
      }
      g_hash_table_unref(attributes);
    }
    g_list_free_full(items, g_object_unref);
    return ids;
  }

  // Never unlocks: a locked keyring would ask its password in a dialog, and
  // the store key is asked for where no dialog may appear. A locked item or
  // collection is a failure of its own instead.
  std::expected<bool, DataProtectionError> read_wrap_key(WrapKeyId id,
                                                         std::span<std::uint8_t, kWrapKeyBytes> out) override {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (service == nullptr) return std::unexpected(no_keyring(error));
    const IdText idt = id_text(id);
    GHashTable* attributes = secret_attributes_build(schema(), "purpose", kPurpose, "key-id", idt.text, nullptr);
    GList* items = secret_service_search_sync(service, schema(), attributes, SECRET_SEARCH_LOAD_SECRETS, nullptr, &error);
    g_hash_table_unref(attributes);
    g_object_unref(service);
    if (error != nullptr) return std::unexpected(keyring_error(error, ""));
    std::expected<bool, DataProtectionError> found = false;
    if (items != nullptr) found = copy_secret(SECRET_ITEM(items->data), out);
    g_list_free_full(items, g_object_unref);
    return found;
  }

  std::expected<void, DataProtectionError> add_wrap_key(WrapKeyId id,
                                                        std::span<const std::uint8_t, kWrapKeyBytes> key) override {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (service == nullptr) return std::unexpected(no_keyring(error));
    // Looked up, never made: making the default collection asks for a password.
    SecretCollection* collection =
        secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    g_object_unref(service);
    if (collection == nullptr) return std::unexpected(keyring_error(error, "the keyring has no default collection"));
    if (secret_collection_get_locked(collection)) {
      g_object_unref(collection);
      return std::unexpected(locked());
    }
    const IdText idt = id_text(id);
    GHashTable* attributes = secret_attributes_build(schema(), "purpose", kPurpose, "key-id", idt.text, nullptr);
    SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(key.data()), kWrapKeyBytes, kContentType);
    SecretItem* item = secret_item_create_sync(collection, schema(), attributes, kItemLabel, value,
                                               SECRET_ITEM_CREATE_NONE, nullptr, &error);
    secret_value_unref(value);
    g_hash_table_unref(attributes);
    g_object_unref(collection);
    if (item == nullptr) return std::unexpected(keyring_error(error, "the keyring did not store the key"));
    g_object_unref(item);
    return {};
  }

 private:
  static std::expected<bool, DataProtectionError> copy_secret(SecretItem* item,
                                                              std::span<std::uint8_t, kWrapKeyBytes> out) {
    if (secret_item_get_locked(item)) {
      return std::unexpected(locked());
    }
    SecretValue* value = secret_item_get_secret(item);
    if (value == nullptr) {
      return std::unexpected(DataProtectionError(DataProtectionError::Kind::Keyring, "the keyring gave no secret"));
    }
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    if (bytes == nullptr || length != kWrapKeyBytes) {
      secret_value_unref(value);
      return std::unexpected(DataProtectionError(DataProtectionError::Kind::Keyring, "a kept key has the wrong length"));
    }
    std::memcpy(out.data(), bytes, kWrapKeyBytes);
    secret_value_unref(value);
    return true;
  }
};

}  // namespace

IdText id_text(WrapKeyId id) {
  IdText t{};
  std::snprintf(t.text, sizeof t.text, "%016llx", static_cast<unsigned long long>(id));
  return t;
}

std::optional<WrapKeyId> parse_id(const char* text) {
  if (text == nullptr || std::strlen(text) != 16) return std::nullopt;
  WrapKeyId id = 0;
  for (int i = 0; i < 16; ++i) {
    const char c = text[i];
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else return std::nullopt;
    id = (id << 4) | static_cast<WrapKeyId>(v);
  }
  return id;
}

WrapKeyStore& keyring_wrap_keys() {
  static KeyringWrapKeys store;
  return store;
}

}  // namespace qen::platform
