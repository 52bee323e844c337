#include "platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qen::platform {

std::string LockError::text() const {
  if (kind_ == Kind::InUse) return "the lock file " + path_.string() + " is already held";
  if (kind_ == Kind::NotOwned) return "the lock file " + path_.string() + " belongs to another user";
  return "cannot lock " + path_.string() + ": " + std::strerror(error_);
}

std::expected<FileLock, LockError> FileLock::acquire(const std::filesystem::path& path) {
  // A link in the lock's place is not followed: it would have this user
  // create, or lock, whatever file another user pointed it at.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0600));
  if (!fd) return std::unexpected(LockError(LockError::Kind::Io, path, errno));
  // Another user's lock file guards nothing of this user's: whoever made it
  // could hold it for ever, or hand it to anyone.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(LockError(LockError::Kind::Io, path, errno));
  if (st.st_uid != ::geteuid()) return std::unexpected(LockError(LockError::Kind::NotOwned, path, EPERM));
  int rc;
  do {
    rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    const auto kind = err == EWOULDBLOCK ? LockError::Kind::InUse : LockError::Kind::Io;
    return std::unexpected(LockError(kind, path, err));
  }
  return FileLock(std::move(fd), path);
}

}  // namespace qen::platform
