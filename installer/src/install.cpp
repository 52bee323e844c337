#include "qen/installer/install.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "platform/install_layout.hpp"

extern char** environ;

namespace qen::installer {
namespace {

namespace fs = std::filesystem;
namespace layout = platform::layout;

// How long an update waits for the program it replaces to end.
constexpr int kProgramEndWaitMs = 60'000;

std::unexpected<std::string> failed(const std::string& what, const fs::path& path, int err) {
  return std::unexpected("cannot " + what + " " + path.string() + ": " + std::strerror(err));
}

std::expected<void, std::string> make_folders(const fs::path& folder) {
  fs::path at;
  for (const auto& part : folder) {
    at /= part;
    if (::mkdir(at.c_str(), 0755) != 0 && errno != EEXIST) return failed("create", at, errno);
  }
  return {};
}

std::expected<void, std::string> write_file(const fs::path& path, ByteView bytes, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return failed("create", path, errno);
  std::size_t done = 0;
  int err = 0;
  while (done < bytes.size() && err == 0) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno != EINTR) err = errno;
    if (n > 0) done += static_cast<std::size_t>(n);
  }
  // The mode asked for, whatever the umask took away.
  if (err == 0 && ::fchmod(fd, mode) != 0) err = errno;
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) return failed("write", path, err);
  return {};
}

void sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

std::expected<fs::path, std::string> fresh_folder_beside(const fs::path& target, const char* tag) {
  std::string pattern = (target.parent_path() / ("." + target.filename().string() + tag + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return failed("create a folder beside", target, errno);
  ::chmod(pattern.c_str(), 0755);
  return fs::path(pattern);
}

// The new folder takes the target's place in one step where the file system
// can swap two names; elsewhere the old folder is moved aside first.
std::expected<void, std::string> put_in_place(const fs::path& fresh, const fs::path& target) {
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0) {
    if (errno != ENOENT) return failed("look at", target, errno);
    if (::rename(fresh.c_str(), target.c_str()) != 0) return failed("move into place", target, errno);
    return {};
  }
  if (!S_ISDIR(st.st_mode)) return std::unexpected(target.string() + " is there and is not a folder");
  if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
    std::error_code ignored;
    fs::remove_all(fresh, ignored);  // now the old installation
    return {};
  }
  if (errno != EINVAL && errno != ENOSYS) return failed("swap in", target, errno);
  auto aside = fresh_folder_beside(target, ".old-");
  if (!aside) return std::unexpected(aside.error());
  if (::rename(target.c_str(), aside->c_str()) != 0) return failed("move aside", target, errno);
  if (::rename(fresh.c_str(), target.c_str()) != 0) {
    const int err = errno;
    (void)::rename(aside->c_str(), target.c_str());
    return failed("move into place", target, err);
  }
  std::error_code ignored;
  fs::remove_all(*aside, ignored);
  return {};
}

// A link or small file replaced by a rename over it.
std::expected<void, std::string> replace_link(const fs::path& link, const fs::path& to) {
  if (auto made = make_folders(link.parent_path()); !made) return made;
  const fs::path temp = link.string() + ".new";
  ::unlink(temp.c_str());
  if (::symlink(to.c_str(), temp.c_str()) != 0) return failed("create the link", temp, errno);
  if (::rename(temp.c_str(), link.c_str()) != 0) return failed("move into place", link, errno);
  return {};
}

std::expected<void, std::string> replace_text(const fs::path& path, const std::string& text) {
  if (auto made = make_folders(path.parent_path()); !made) return made;
  const fs::path temp = path.string() + ".new";
  ::unlink(temp.c_str());
  const auto bytes = ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  if (auto written = write_file(temp, bytes, 0644); !written) return written;
  if (::rename(temp.c_str(), path.c_str()) != 0) return failed("move into place", path, errno);
  return {};
}

std::string menu_entry(const fs::path& program) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Qen Desktop\n"
         "Comment=Private messages, teams and calls\n"
         "Exec=" +
         menu_entry_exec(program) +
         "\n"
         "Terminal=false\n"
         "Categories=Network;InstantMessaging;\n";
}

void wait_for_end(pid_t pid) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return;  // gone already
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, kProgramEndWaitMs) < 0 && errno == EINTR) {
  }
  ::close(fd);
}

// The program on its own, with our environment: it outlives the installer.
void start_program(const fs::path& program) {
  posix_spawnattr_t attr;
  if (::posix_spawnattr_init(&attr) != 0) return;
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  pid_t pid = -1;
  (void)::posix_spawn(&pid, program.c_str(), nullptr, &attr, argv, environ);
  ::posix_spawnattr_destroy(&attr);
}

}  // namespace

std::string menu_entry_exec(const fs::path& program) {
  std::string out = "\"";
  for (const char c : program.string()) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    // A lone % would be read as a field code.
    if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
}

std::expected<void, std::string> install_payload(std::span<const PayloadEntry> files, const InstallRequest& request) {
  if (!request.prefix.is_absolute()) return std::unexpected("the prefix " + request.prefix.string() + " is not absolute");
  const fs::path target = layout::program_folder(request.prefix);
  if (auto made = make_folders(target.parent_path()); !made) return made;
  auto fresh = fresh_folder_beside(target, ".new-");
  if (!fresh) return std::unexpected(fresh.error());
  auto give_up = [&](std::string error) {
    std::error_code ignored;
    fs::remove_all(*fresh, ignored);
    return std::unexpected(std::move(error));
  };
  for (const auto& file : files) {
    const fs::path path = *fresh / file.path;
    if (auto made = make_folders(path.parent_path()); !made) return give_up(made.error());
    if (auto written = write_file(path, file.bytes, file.mode); !written) return give_up(written.error());
  }
  sync_folder(*fresh);
  if (auto placed = put_in_place(*fresh, target); !placed) return give_up(placed.error());
  sync_folder(target.parent_path());

  const fs::path program = target / layout::kProgramName;
  if (auto linked = replace_link(request.prefix / layout::kLauncherLink, fs::path("..") / layout::kProgramFolder /
                                                                             layout::kProgramName);
      !linked) {
    return linked;
  }
  if (auto entry = replace_text(request.prefix / layout::kMenuEntry, menu_entry(program)); !entry) return entry;

  if (request.restart_after) {
    wait_for_end(*request.restart_after);
    start_program(program);
  }
  return {};
}

}  // namespace qen::installer
