// The exclusive lock on a profile's `lock` file: the one guard between two
// processes that would open the same profile.
//
// `FileLock::acquire` opens the file (creating it, keeping its content) and takes
// an exclusive flock(2) that fails at once instead of waiting. The file must be
// this user's own and not a symbolic link: another user's file is refused with
// `LockError::Kind::NotOwned`, a link with `LockError::Kind::Io` (ELOOP). The lock belongs to
// that open file description: it is held for the life of the `FileLock` object
// and released when the object is destroyed, or by the kernel when the process
// ends. A second acquire on the same file, from this process or another, is
// refused with `LockError::Kind::InUse` while the first is held; every other
// failure is `LockError::Kind::Io` or `LockError::Kind::NotOwned`.
//
// Concurrency: `acquire` may be called from any thread. A `FileLock` is a value
// with one owner; moving it moves the lock.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "platform/unique_fd.hpp"

namespace qen::platform {

class LockError {
 public:
  enum class Kind {
    InUse,     // another open of the file holds the lock
    Io,        // the file could not be opened or locked
    NotOwned,  // the file belongs to another user
  };

  LockError(Kind kind, std::filesystem::path path, int error) : kind_(kind), path_(std::move(path)), error_(error) {}

  Kind kind() const noexcept { return kind_; }
  const std::filesystem::path& path() const noexcept { return path_; }
  // The errno of the failed call (EWOULDBLOCK for InUse, EPERM for NotOwned).
  int error() const noexcept { return error_; }
  std::string text() const;

 private:
  Kind kind_;
  std::filesystem::path path_;
  int error_;
};

class FileLock {
 public:
  static std::expected<FileLock, LockError> acquire(const std::filesystem::path& path);

  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept = default;

  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  FileLock(UniqueFd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}

  // Closing the descriptor releases the lock.
  UniqueFd fd_;
  std::filesystem::path path_;
};

}  // namespace qen::platform
