// Profile folder names: the sibling folders an identity's history lives in.
//
// A profile is a folder. A prepared new identity waits in the sibling
// `<profile>.new-identity`; a retired identity is kept in the sibling archive
// `<profile>.retired-<yyyy-mm-dd>-<4 hex>`. These helpers tell such names
// apart, build sibling paths, list a profile's archives, choose a fresh archive
// name and rename a folder that another process may still hold for a moment.
//
// Name tests and path building are pure; the listing and renames touch the
// file system and may run on any thread (renames belong on a blocking thread,
// since a retried one can take 15 seconds).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "corvane/random.hpp"
#include "qen/engine/store/error.hpp"

namespace qen::engine {

inline constexpr std::string_view kDefaultProfileFolderName = "QenTeams";
inline constexpr std::string_view kNewIdentitySuffix = ".new-identity";
inline constexpr std::string_view kRetiredMark = ".retired-";

inline constexpr std::string_view kSwitchMarker = "switch-to-new-identity";

struct RetiredArchive {
  std::string folder;      // the archive's folder name, profile name included
  std::string retired_on;  // the first 10 characters after ".retired-"
  bool operator==(const RetiredArchive&) const = default;
};

// The last component as text; "QenTeams" when there is none or it is not valid UTF-8.
std::string get_profile_folder_name(const std::filesystem::path& path);

bool is_retired_entry_name(const std::filesystem::path& path);
bool is_new_identity_entry_name(const std::filesystem::path& path);

// The path with its last component replaced by `name` (appended when there is none).
std::filesystem::path with_file_name(const std::filesystem::path& path, std::string_view name);
// The sibling named after this folder with `suffix` added.
std::filesystem::path sibling_with_suffix(const std::filesystem::path& path, std::string_view suffix);

// The folder holds both the key file `key.dpapi` and the database `qen.db`,
// each as something other than a folder.
bool is_identity_folder(const std::filesystem::path& folder);

// 1 to 40 ASCII letters, digits or '-': what may follow ".retired-".
bool is_folder_suffix(std::string_view text);

// The next entry of the listing that is an identity folder (holding `key.dpapi`
// and `qen.db`) named `prefix` then 1 to 40 ASCII letters, digits or '-'.
// Unreadable entries are skipped; nothing at the end of the listing.
std::optional<RetiredArchive> next_retired_archive(std::filesystem::directory_iterator& listing,
                                                   std::string_view prefix);

// The first entry of the listing named `prefix`... that holds the switch
// marker; no name rule beyond the prefix, so a hand-made name still finishes
// the switch it was part of.
std::optional<std::filesystem::path> find_switch_marker_folder(std::filesystem::directory_iterator& listing,
                                                               std::string_view prefix);

// The archives of this profile, sorted by folder name; empty when the parent
// folder cannot be listed.
std::vector<RetiredArchive> list_retired_profiles(const std::filesystem::path& profile);

// The UTC calendar date of a time in ms since 1970, as yyyy-mm-dd.
std::string utc_date_text(std::uint64_t now_ms);

// A sibling archive path dated `now_ms` at which nothing exists yet. Fails only
// when the random source does.
std::expected<std::filesystem::path, StoreError> unique_retired_path(const std::filesystem::path& profile,
                                                                     std::uint64_t now_ms,
                                                                     corvane::RandomSource& random);
std::expected<std::filesystem::path, StoreError> unique_retired_path(const std::filesystem::path& profile);

// One rename; a file already at the target is replaced.
std::expected<void, std::error_code> rename_path(const std::filesystem::path& from, const std::filesystem::path& to);

// Tries the rename for about 15 seconds, every 250 ms, and gives up at once on
// "not found" and "already exists". Anything at the target, an empty folder
// too, already exists: it is never replaced. Answers the last attempt's error.
std::expected<void, std::error_code> rename_with_retry(const std::filesystem::path& from,
                                                       const std::filesystem::path& to);

namespace detail {
struct RenameSteps {
  std::function<std::expected<void, std::error_code>(const std::filesystem::path&, const std::filesystem::path&)>
      rename;
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
};
std::expected<void, std::error_code> rename_with_retry(const std::filesystem::path& from,
                                                       const std::filesystem::path& to, const RenameSteps& steps);
}  // namespace detail

}  // namespace qen::engine
