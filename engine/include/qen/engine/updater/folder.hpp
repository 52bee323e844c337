// The update folder and the staged update in it: the `Ready` record and its
// file "ready.json", the installer and partial-download names, the start-up
// clean-up, the resume scan of a partial download, and the holds on the folder.
//
// Work inside the folder goes through a descriptor of the folder and *at()
// calls that never follow a link at the entry itself, so a link swapped in for
// the folder or for one of its entries after it was opened redirects nothing.
//
// The readers answer nothing for a damaged, missing or oversized record and
// never raise. All of it is blocking file work; the check lock keeps one writer
// of the folder at a time. Any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "corvane/crypto.hpp"
#include "corvane/json/error.hpp"
#include "platform/folders.hpp"
#include "platform/unique_fd.hpp"
#include "qen/engine/updater/error.hpp"
#include "qen/engine/updater/plan.hpp"

namespace qen::engine::updater {

inline constexpr std::string_view kReadyFileName = "ready.json";
inline constexpr std::string_view kReadyTempFileName = "ready.json.tmp";
inline constexpr std::size_t kMaxReadyBytes = 65'536;

struct Ready {
  std::string version_name;
  std::uint32_t version_code = 0;
  std::uint64_t issued = 0;
  std::uint64_t size = 0;
  std::string sha256_hex;
  std::string signature_hex;
  std::string signature_pq_hex;

  bool operator==(const Ready&) const = default;
};

// "QenTeams/update" under the machine-local data folder, when there is one.
std::optional<std::filesystem::path> update_folder_of(const platform::EnvLookup& env);

// "qen-desktop-" + version name + "-setup" + this platform's installer extension
std::string installer_file_name(std::string_view version_name);
// "pending-" + the first 8 digest bytes in lowercase hex + ".part"
std::string part_file_name(const corvane::Digest32& installer_digest);

// The compact record: the seven fields in order, no spaces, no line end.
[[nodiscard]] std::expected<std::string, corvane::json::JsonError> write_ready_json(const Ready& ready);
// The record from its text, by the strict reader's rules; also as the array of
// the seven values in order.
[[nodiscard]] std::optional<Ready> parse_ready_json(std::string_view text);

// An open folder, not followed through a link at the folder itself.
[[nodiscard]] std::expected<platform::UniqueFd, std::error_code> open_folder(const std::filesystem::path& path);

[[nodiscard]] std::optional<Ready> read_ready_json(int folder);
[[nodiscard]] std::optional<Ready> read_ready_json(const std::filesystem::path& folder);
// The record when it names a version newer than the running one.
[[nodiscard]] std::optional<Ready> read_pending_update(const std::filesystem::path& folder,
                                                       std::uint32_t running_code);
// At start-up: removes a staged update that is unreadable or not newer, and
// keeps a folder without a record (a partial download resumes).
void prepare_update_folder(const std::filesystem::path& folder, std::uint32_t running_code);

// Writes the record through "ready.json.tmp", flushed, then renamed over
// "ready.json".
[[nodiscard]] std::expected<void, UpdateFailure> store_ready_json(int folder, const Ready& ready);

// The installer's name when exactly the plan's update is staged in the folder.
[[nodiscard]] std::optional<std::string> find_staged_update(int folder, const UpdatePlan& plan);

// SHA-256 from the file's current position to its end.
[[nodiscard]] std::expected<corvane::Digest32, std::error_code> sha256_of_file(int file);

struct GoodPieces {
  std::uint64_t count = 0;
  std::uint64_t bytes = 0;
  bool operator==(const GoodPieces&) const = default;
};
// The leading pieces of a partial file that are whole and match the plan.
[[nodiscard]] std::expected<GoodPieces, std::error_code> count_good_pieces(int file, const UpdatePlan& plan);

// Removes every entry whose name is not one of `keep` (case-sensitive): a file
// or link as one entry, a real folder with all it holds.
[[nodiscard]] std::expected<void, std::error_code> remove_other_entries(int folder,
                                                                        std::span<const std::string> keep);
// True when the folder has exactly two entries, named a and b in any letter case.
[[nodiscard]] bool folder_holds_exactly(int folder, std::string_view a, std::string_view b);

// The update folder and its parent, open until the hold is dropped; the
// folder is opened inside the held parent, and neither through a link.
struct FolderHold {
  platform::UniqueFd parent;
  platform::UniqueFd folder;
};
[[nodiscard]] std::expected<FolderHold, UpdateFailure> hold_update_folders(const std::filesystem::path& folder);

// True when the installer's version block carries exactly this version, as
// major.minor.patch.0, in the form of this platform's programs
// (installer_version.hpp): a PE image's file and product version, or an ELF
// program's version note.
[[nodiscard]] bool installer_version_matches(corvane::ByteView installer, std::string_view version_name);

}  // namespace qen::engine::updater
