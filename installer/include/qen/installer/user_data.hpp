// The data the program keeps for the user who runs it, which uninstalling
// leaves unless asked: the profile (and the new and retired identities kept
// beside it), the machine-local state (downloaded updates), the window's
// cache, and the keyring entry that protects the profile's key.
//
// The folders follow the program's own rules (platform/folders.hpp): the XDG
// variable when it holds an absolute path, else the folder under HOME. The
// installer links nothing, so it reads them here rather than through the
// platform library.
//
// The keyring is reached through the desktop's own D-Bus tool (gdbus), the
// one way a program that links nothing can speak to the Secret Service; the
// entry is one key for every profile of this user, so a profile kept
// elsewhere (--data-dir) cannot be opened once it is gone.
//
// Blocking; any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qen::installer {

// Answers an environment variable's value, or null when it is unset.
using EnvRead = std::function<const char*(const char* name)>;

struct UserDataFolder {
  std::filesystem::path path;
  std::string what;  // "profile", "state", "cache"
};

// The folders of the user's data that are there.
[[nodiscard]] std::vector<UserDataFolder> find_user_data(const EnvRead& env);
[[nodiscard]] std::expected<void, std::string> remove_user_data(const std::vector<UserDataFolder>& folders);

inline constexpr std::string_view kKeyringEntryLabel = "Qen Teams data protection key";

// The D-Bus object paths of the keyring entries; nothing when no Secret
// Service answers (or there is no gdbus).
[[nodiscard]] std::optional<std::vector<std::string>> find_keyring_entries();
// Removes them; the error names what stayed.
[[nodiscard]] std::expected<void, std::string> remove_keyring_entries(const std::vector<std::string>& entries);

}  // namespace qen::installer
