#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "files_steps.hpp"
#include "platform/unique_fd.hpp"

namespace qen::platform {

std::string FileError::text() const {
  return "cannot " + operation_ + " " + path_.string() + ": " + std::strerror(error_);
}

std::filesystem::path replacement_temp_path(const std::filesystem::path& target) {
  return std::filesystem::path(target).replace_extension("tmp");
}

namespace detail {
namespace {

struct Steps {
  const WriteFault& fault;

  // errno of the step: the injected one, else the real call's.
  template <class Call>
  int run(WriteStep step, Call call) const {
    if (fault) {
      if (int err = fault(step); err != 0) return err;
    }
    return call() ? 0 : errno;
  }
};

}  // namespace

std::expected<void, FileError> write_file_replacing(const std::filesystem::path& target,
                                                    std::span<const std::uint8_t> bytes, const WriteFault& fault) {
  return write_file_replacing(target, replacement_temp_path(target), bytes, fault);
}

std::expected<void, FileError> write_file_replacing(const std::filesystem::path& target,
                                                    const std::filesystem::path& temp,
                                                    std::span<const std::uint8_t> bytes, const WriteFault& fault) {
  const Steps steps{fault};
  UniqueFd fd;
  bool temp_made = false;
  auto fail = [&](const char* operation, const std::filesystem::path& path, int err) {
    fd.reset();
    if (temp_made) ::unlink(temp.c_str());
    return std::unexpected(FileError(operation, path, err));
  };

  if (int err = steps.run(WriteStep::Open, [&] {
        fd.reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0600));
        return fd.valid();
      })) {
    return fail("open", temp, err);
  }
  temp_made = true;

  if (int err = steps.run(WriteStep::Write, [&] {
        std::size_t done = 0;
        while (done < bytes.size()) {
          const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
          if (n < 0) {
            if (errno == EINTR) continue;
            return false;
          }
          done += static_cast<std::size_t>(n);
        }
        return true;
      })) {
    return fail("write", temp, err);
  }
  if (int err = steps.run(WriteStep::Flush, [&] { return ::fsync(fd.get()) == 0; })) {
    return fail("flush", temp, err);
  }
  // A deferred write error can surface only at close, so it is checked.
  if (int err = steps.run(WriteStep::Close, [&] { return ::close(fd.release()) == 0; })) {
    return fail("close", temp, err);
  }
  if (int err = steps.run(WriteStep::Rename, [&] { return ::rename(temp.c_str(), target.c_str()) == 0; })) {
    return fail("rename", temp, err);
  }
  temp_made = false;

  auto folder = target.parent_path();
  if (folder.empty()) folder = ".";
  if (int err = steps.run(WriteStep::FlushFolder, [&] {
        UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        return dir.valid() && ::fsync(dir.get()) == 0;
      })) {
    return fail("flush", folder, err);
  }
  return {};
}

}  // namespace detail

std::expected<void, FileError> write_file_replacing(const std::filesystem::path& target,
                                                    std::span<const std::uint8_t> bytes) {
  return detail::write_file_replacing(target, bytes, {});
}

std::expected<void, FileError> write_file_replacing(const std::filesystem::path& target,
                                                    const std::filesystem::path& temp,
                                                    std::span<const std::uint8_t> bytes) {
  return detail::write_file_replacing(target, temp, bytes, {});
}

namespace {

// -1 until the program narrows its umask; then the mask it was started with.
std::atomic<int> started_umask{-1};

// The current mask, read without changing it: umask(2) can only be read by
// setting it, which would race with files other threads create meanwhile.
mode_t current_umask() {
  std::FILE* status = std::fopen("/proc/self/status", "re");
  unsigned mask = 022;
  if (status != nullptr) {
    char line[256];
    while (std::fgets(line, sizeof line, status) != nullptr) {
      if (std::sscanf(line, "Umask: %o", &mask) == 1) break;
    }
    std::fclose(status);
  }
  return static_cast<mode_t>(mask);
}

mode_t user_umask() {
  const int started = started_umask.load();
  return started >= 0 ? static_cast<mode_t>(started) : current_umask();
}

// Creates the missing components of `folder` with `mode`; a component made
// here gets exactly that mode, whatever the process's umask took away.
std::expected<void, FileError> create_folders(const std::filesystem::path& folder, mode_t mode) {
  std::filesystem::path at;
  for (const auto& part : folder) {
    at /= part;
    if (::mkdir(at.c_str(), mode) == 0) {
      if (::chmod(at.c_str(), mode) != 0) return std::unexpected(FileError("create", at, errno));
    } else if (errno != EEXIST) {
      return std::unexpected(FileError("create", at, errno));
    }
  }
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return std::unexpected(FileError("create", folder, errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(FileError("create", folder, ENOTDIR));
  return {};
}

}  // namespace

std::expected<void, FileError> create_private_folders(const std::filesystem::path& folder) {
  return create_folders(folder, 0700);
}

std::expected<void, FileError> create_user_folders(const std::filesystem::path& folder) {
  return create_folders(folder, user_folder_mode());
}

void make_created_files_private() {
  const mode_t before = ::umask(077);
  int unset = -1;
  started_umask.compare_exchange_strong(unset, static_cast<int>(before));
}

mode_t user_file_mode() { return 0666 & ~user_umask(); }
mode_t user_folder_mode() { return 0777 & ~user_umask(); }

}  // namespace qen::platform

namespace qen::platform {

std::expected<void, FileError> create_new_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(FileError("create", path, errno));
  // The program's own umask keeps everything private; a saved file is the
  // user's and gets what their umask gives any download.
  if (::fchmod(fd.get(), user_file_mode()) != 0) {
    const int err = errno;
    fd.reset();
    ::unlink(path.c_str());
    return std::unexpected(FileError("create", path, err));
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      ::unlink(path.c_str());
      return std::unexpected(FileError("write", path, err));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd.release()) != 0) {
    const int err = errno;
    ::unlink(path.c_str());
    return std::unexpected(FileError("close", path, err));
  }
  return {};
}

std::expected<void, FileError> write_zone_mark(const std::filesystem::path& path) {
  return std::unexpected(FileError("mark", path.string() + ":Zone.Identifier", ENOTSUP));
}

}  // namespace qen::platform
