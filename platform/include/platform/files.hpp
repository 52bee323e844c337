// Writing a whole file so that no reader ever sees a part of it.
//
// `write_file_replacing` writes the bytes to a temporary file beside the target
// (the target path with its extension replaced by "tmp": `key.dpapi` goes
// through `key.tmp`, a name without a dot through the name plus ".tmp"), flushes
// it to the disk, renames it over the target and flushes the folder so the
// rename itself survives a power cut. A reader sees the old content or the new,
// never a mixture. When a step fails the temporary file is removed and the target
// keeps what it had; only a failure of the final folder flush comes after the
// new content is in place.
//
// The file is created readable and writable by its owner only (0600): what goes
// through here is profile data.
//
// Concurrency: any thread. Two writers of the same target at once race for the
// temporary file; callers serialise writes to one target (the store lock does).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

namespace qen::platform {

class FileError {
 public:
  FileError(std::string operation, std::filesystem::path path, int error)
      : operation_(std::move(operation)), path_(std::move(path)), error_(error) {}

  // The step that failed, as a verb: "open", "write", "flush", "close", "rename".
  const std::string& operation() const noexcept { return operation_; }
  const std::filesystem::path& path() const noexcept { return path_; }
  int error() const noexcept { return error_; }
  // "cannot <operation> <path>: <system error text>"
  std::string text() const;

 private:
  std::string operation_;
  std::filesystem::path path_;
  int error_;
};

// The temporary path `write_file_replacing` writes through.
std::filesystem::path replacement_temp_path(const std::filesystem::path& target);

std::expected<void, FileError> write_file_replacing(const std::filesystem::path& target,
                                                    std::span<const std::uint8_t> bytes);

// The same through a temporary path the caller chose, which must lie in the
// target's folder: for a target that several threads may replace at once, each
// through a temporary file of its own.
std::expected<void, FileError> write_file_replacing(const std::filesystem::path& target,
                                                    const std::filesystem::path& temp,
                                                    std::span<const std::uint8_t> bytes);

// Creates a new file holding `bytes`, with the mode the user's umask gives
// any file they download (`user_file_mode`), failing with EEXIST when
// anything is at the path already, so that two writers never end up in one
// file. A failed write removes what it made.
std::expected<void, FileError> create_new_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

// Marks a saved file as coming from the internet, as the desktop systems
// with alternate data streams do ("<path>:Zone.Identifier"). This system has
// no such streams: the mark always fails with ENOTSUP, and nothing is written
// beside the file (a stray "name:Zone.Identifier" file would be all it gave).
std::expected<void, FileError> write_zone_mark(const std::filesystem::path& path);

// Creates the folder with any missing parents, each readable, writable and
// listable by its owner only (0700), whatever the umask; folders that exist
// already keep their mode. Failing "create" names the component that failed.
std::expected<void, FileError> create_private_folders(const std::filesystem::path& folder);

// The same with the mode the user's umask gives their own folders
// (`user_folder_mode`): for a folder of theirs, such as where saved files go.
std::expected<void, FileError> create_user_folders(const std::filesystem::path& folder);

// From here on, everything this process and the programs it starts create is
// the user's only (umask 077): the profile, the web engine's files, tor's.
// The mask the process was started with is kept for what becomes the user's
// own file once saved. Call once, at the start of the program, before any
// other thread runs: the umask belongs to the whole process.
void make_created_files_private();

// What the user's umask leaves of 0666 for a new file and of 0777 for a new
// folder: the mask from before `make_created_files_private`, or the current
// one when it was never called.
[[nodiscard]] mode_t user_file_mode();
[[nodiscard]] mode_t user_folder_mode();

}  // namespace qen::platform
