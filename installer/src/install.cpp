/*
 * Installs a payload below a prefix and takes it away again. An installation writes the files into
 * a new folder beside the program folder, swaps that into place, and only then renews the launcher
 * link, the menu entry and, when asked, the running program. Work goes through open folder
 * descriptors, so a path is not looked up again from the root between steps. A lock on the folder
 * that holds the program folder keeps two runs from changing it at once. Uninstalling recognises
 * the link and the menu entry by what they contain, so the text written here and the text looked
 * for there must stay alike.
 */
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
#include <functional>

#include "platform/install_layout.hpp"
#include "prefix_folders.hpp"

extern char** environ;

namespace qen::installer {
namespace {

namespace fs = std::filesystem;
namespace layout = platform::layout;

// How long an update waits for the program it replaces to end.
constexpr int kProgramEndWaitMs = 60'000;

using detail::failed;

// What the link in bin/ holds: relative, so the prefix can be moved whole.
fs::path launcher_target() { return fs::path("..") / layout::kProgramFolder / layout::kProgramName; }

using detail::HeldFolder;
using detail::Missing;

// One folder of a path below `top`, each part made where missing.
std::expected<HeldFolder, std::string> open_path_below(const HeldFolder& top, const fs::path& relative,
                                                       const detail::FolderRules& rules) {
  // `at` owns the deepest folder opened so far, and `parent` is either `top` or `at`. `relative`
  // needs at least one part, since with none the folder returned was never opened.
  HeldFolder at;
  const HeldFolder* parent = &top;
  for (const auto& part : relative) {
    auto next = detail::open_below(*parent, part.string(), rules, Missing::Create);
    if (!next) return next;
    // The child is already open when this assignment closes its parent, so one descriptor is held
    // however deep the path goes.
    at = std::move(*next);
    parent = &at;
  }
  return at;
}

// O_EXCL makes an existing name an error, so callers write into a fresh folder or unlink the name
// first. A failed write leaves the partial file behind: install_payload removes it with the whole
// new folder, and replace_text_at unlinks its temporary name on the next run.
std::expected<void, std::string> write_file_at(const HeldFolder& folder, const std::string& name, ByteView bytes,
                                               mode_t mode) {
  const fs::path path = folder.path() / name;
  const int fd = ::openat(folder.fd(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return failed("create", path, errno);
  std::size_t done = 0;
  int err = 0;
  // write may take fewer bytes than offered or be interrupted by a signal; both lead to another
  // round from `done`, and any other error ends the loop.
  while (done < bytes.size() && err == 0) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno != EINTR) err = errno;
    if (n > 0) done += static_cast<std::size_t>(n);
  }
  // The mode asked for, whatever the umask took away.
  if (err == 0 && ::fchmod(fd, mode) != 0) err = errno;
  // The contents reach the disk before a caller renames the file or its folder into place, so a
  // crash does not leave the final name on an empty file.
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  // close can report a late write error, so its result counts, but an earlier error is kept
  // because it is nearer the cause.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) return failed("write", path, err);
  return {};
}

// The payload's files into a fresh folder of our own: nobody else can write
// in it, so its own subfolders need no checks.
std::expected<void, std::string> write_payload_at(const HeldFolder& fresh, std::span<const PayloadEntry> files) {
  const detail::FolderRules own = detail::rules_for_this_process();
  for (const auto& file : files) {
    const fs::path path(file.path);
    HeldFolder sub;
    // For "icons/a.png" the folder "icons" is opened into `sub` and "a.png" written there; a path
    // without a folder goes straight into `fresh`. `sub` is closed at the end of each round.
    const HeldFolder* in = &fresh;
    if (path.has_parent_path()) {
      auto opened = open_path_below(fresh, path.parent_path(), own);
      if (!opened) return std::unexpected(opened.error());
      sub = std::move(*opened);
      in = &sub;
    }
    if (auto written = write_file_at(*in, path.filename().string(), file.bytes, file.mode); !written) return written;
  }
  return {};
}

// The new folder takes the target's place in one step where the file system
// can swap two names; elsewhere the old folder is moved aside first.
std::expected<void, std::string> put_in_place(const HeldFolder& parent, const std::string& fresh,
                                              const std::string& target) {
  const fs::path target_path = parent.path() / target;
  struct stat st {};
  // The link itself is looked at and not what it points to, so a link in the target's place is
  // refused below like any other thing that is not a folder.
  if (::fstatat(parent.fd(), target.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return failed("look at", target_path, errno);
    if (::renameat(parent.fd(), fresh.c_str(), parent.fd(), target.c_str()) != 0) {
      return failed("move into place", target_path, errno);
    }
    return {};
  }
  if (!S_ISDIR(st.st_mode)) return std::unexpected(target_path.string() + " is there and is not a folder");
  // After the exchange `fresh` names the old installation. Failing to delete it is no error,
  // because the new one is already in place and clear_leftovers finds the old one by its name on
  // the next run.
  if (::renameat2(parent.fd(), fresh.c_str(), parent.fd(), target.c_str(), RENAME_EXCHANGE) == 0) {
    (void)detail::remove_tree_at(parent, fresh);  // now the old installation
    return {};
  }
  // EINVAL means the file system cannot exchange names and ENOSYS that the kernel lacks the call;
  // only these two lead to the slower way.
  if (errno != EINVAL && errno != ENOSYS) return failed("swap in", target_path, errno);
  // This reserves a free name: rename may put a folder over an empty one, so the old installation
  // can take the place of the folder just made.
  auto aside = detail::make_fresh_folder(parent, target, ".old-");
  if (!aside) return std::unexpected(aside.error());
  if (::renameat(parent.fd(), target.c_str(), parent.fd(), aside->c_str()) != 0) {
    return failed("move aside", target_path, errno);
  }
  // Between the two renames there is no program folder at all, so when the second fails the first
  // is undone.
  if (::renameat(parent.fd(), fresh.c_str(), parent.fd(), target.c_str()) != 0) {
    // Saved first, because the rename that undoes the move may overwrite errno.
    const int err = errno;
    (void)::renameat(parent.fd(), aside->c_str(), parent.fd(), target.c_str());
    return failed("move into place", target_path, err);
  }
  (void)detail::remove_tree_at(parent, *aside);
  return {};
}

// A link replaced by a rename over it.
std::expected<void, std::string> replace_link_at(const HeldFolder& folder, const std::string& name, const fs::path& to) {
  // symlinkat cannot overwrite, so the link is made under a second name and renamed over the
  // first. Anyone opening `name` meets the old link or the new one, never a gap. The unlink clears
  // what an interrupted run left under the second name, which would otherwise make symlinkat fail.
  const std::string temp = name + ".new";
  ::unlinkat(folder.fd(), temp.c_str(), 0);
  if (::symlinkat(to.c_str(), folder.fd(), temp.c_str()) != 0) return failed("create the link", folder.path() / temp, errno);
  if (::renameat(folder.fd(), temp.c_str(), folder.fd(), name.c_str()) != 0) {
    return failed("move into place", folder.path() / name, errno);
  }
  return {};
}

// The same steps as replace_link_at, for a small text file: the new text is complete and synced
// under ".new" before the rename makes it visible.
std::expected<void, std::string> replace_text_at(const HeldFolder& folder, const std::string& name,
                                                 const std::string& text) {
  const std::string temp = name + ".new";
  ::unlinkat(folder.fd(), temp.c_str(), 0);
  const auto bytes = ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  if (auto written = write_file_at(folder, temp, bytes, 0644); !written) return written;
  if (::renameat(folder.fd(), temp.c_str(), folder.fd(), name.c_str()) != 0) {
    return failed("move into place", folder.path() / name, errno);
  }
  return {};
}

// The Exec line must stay a whole line with nothing added, since uninstall_program searches for
// exactly that line, newlines included, to know the entry as ours.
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

// A pidfd becomes readable when its process ends, which also works for a process that is not our
// child, where waitpid would not. After a minute the wait ends without saying whether the process
// did. A signal starts the full minute again.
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
  // A session of its own keeps the program clear of signals meant for the installer's terminal. A
  // failed start is not reported, as the installation is complete by then.
  posix_spawnattr_t attr;
  if (::posix_spawnattr_init(&attr) != 0) return;
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  pid_t pid = -1;
  (void)::posix_spawn(&pid, program.c_str(), nullptr, &attr, argv, environ);
  ::posix_spawnattr_destroy(&attr);
}

}  // namespace

// The path is put in double quotes, with a backslash before the four characters listed and each %
// doubled: /opt/a$b%c becomes "/opt/a\$b%%c". Uninstalling builds the same text to compare, so a
// change here stops it from recognising entries written before.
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

// Up to put_in_place a failure leaves the installed program as it was. After it nothing is rolled
// back: an error from the link or the menu entry is returned with the new program already in
// place, and running the installation again repeats those steps.
std::expected<void, std::string> install_payload(std::span<const PayloadEntry> files, const InstallRequest& request) {
  if (!request.prefix.is_absolute()) return std::unexpected("the prefix " + request.prefix.string() + " is not absolute");
  const auto rules = detail::rules_for_this_process();
  auto prefix = detail::open_prefix(request.prefix, rules, Missing::Create);
  if (!prefix) return std::unexpected(prefix.error());
  const fs::path folder_path(layout::kProgramFolder);
  auto lib = open_path_below(*prefix, folder_path.parent_path(), rules);
  if (!lib) return std::unexpected(lib.error());
  // The lock belongs to the descriptor in `lib` and so lasts until this function returns, the wait
  // for the old program included. The descriptor is close-on-exec, so the started program does not
  // inherit the lock.
  if (auto locked = detail::lock_for_install(*lib); !locked) return locked;
  const std::string target = folder_path.filename().string();
  // What an installation cut short left: no other one runs while we hold the lock.
  detail::clear_leftovers(*lib, target);

  // Made beside the target and not in a temporary folder, because a rename works only within one
  // file system.
  auto fresh_name = detail::make_fresh_folder(*lib, target, ".new-");
  if (!fresh_name) return std::unexpected(fresh_name.error());
  auto give_up = [&](std::string error) {
    (void)detail::remove_tree_at(*lib, *fresh_name);
    return std::unexpected(std::move(error));
  };
  {
    // The inner scope closes the new folder before put_in_place moves it.
    auto fresh = detail::open_below(*lib, *fresh_name, rules, Missing::Fail);
    if (!fresh) return give_up(fresh.error());
    if (auto written = write_payload_at(*fresh, files); !written) return give_up(written.error());
    (void)::fsync(fresh->fd());
  }
  if (auto placed = put_in_place(*lib, *fresh_name, target); !placed) return give_up(placed.error());
  (void)::fsync(lib->fd());

  // The menu entry carries this full path, while the link in bin/ is relative.
  const fs::path program = layout::program_folder(request.prefix) / layout::kProgramName;
  const fs::path link(layout::kLauncherLink);
  auto bin = open_path_below(*prefix, link.parent_path(), rules);
  if (!bin) return std::unexpected(bin.error());
  if (auto linked = replace_link_at(*bin, link.filename().string(), launcher_target());
      !linked) {
    return linked;
  }
  const fs::path entry(layout::kMenuEntry);
  auto menu = open_path_below(*prefix, entry.parent_path(), rules);
  if (!menu) return std::unexpected(menu.error());
  if (auto written = replace_text_at(*menu, entry.filename().string(), menu_entry(program)); !written) return written;

  // Last on purpose: the new program is started when its files, link and menu entry are there and
  // the old process has had its time to end.
  if (request.restart_after) {
    wait_for_end(*request.restart_after);
    start_program(program);
  }
  return {};
}

namespace {

// The first 64 KiB of a plain file (a menu entry is far smaller); nothing
// for anything else, which is not ours.
std::optional<std::string> read_small_file_at(const HeldFolder& folder, const std::string& name) {
  // Not blocking: a pipe of that name would hold the uninstall forever.
  const int fd = ::openat(folder.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  // Asked of the open descriptor, so the answer is about the very file that is read next.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  // The size is tested before each append: after 16 full reads of 4096 the text holds 65536 bytes,
  // and what the next read brings is dropped. A longer file is therefore cut and not refused.
  std::string text;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0 && text.size() < 65536) text.append(buffer, n);
  ::close(fd);
  if (n < 0) return std::nullopt;
  return text;
}

// readlinkat writes no end mark, and a result that fills the buffer may have been cut, so that
// counts as no match. Anything that is not a link makes it fail, which is also no match. The text
// of the link is compared, not the place it leads to.
bool is_our_link(const HeldFolder& folder, const std::string& name, const fs::path& to) {
  char target[4096];
  const ssize_t n = ::readlinkat(folder.fd(), name.c_str(), target, sizeof target);
  return n > 0 && static_cast<std::size_t>(n) < sizeof target && fs::path(std::string(target, n)) == to;
}

// A link that points at nothing still counts as there.
bool exists_at(const HeldFolder& folder, const std::string& name) {
  struct stat st {};
  return ::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// One folder below the prefix that uninstalling reads: absent is no error.
std::expected<std::optional<HeldFolder>, std::string> open_existing(const HeldFolder& prefix, const fs::path& relative,
                                                                    const detail::FolderRules& rules) {
  // Three results: the open folder, an empty optional when some part is absent, or an error for a
  // folder that is there but refused. Unlike open_path_below it creates nothing.
  HeldFolder at;
  const HeldFolder* parent = &prefix;
  for (const auto& part : relative) {
    bool absent = false;
    auto next = detail::open_below(*parent, part.string(), rules, Missing::Fail, &absent);
    if (!next && absent) return std::optional<HeldFolder>();
    if (!next) return std::unexpected(next.error());
    at = std::move(*next);
    parent = &at;
  }
  return std::optional<HeldFolder>(std::move(at));
}

}  // namespace

// Missing pieces are no error, so a run that stopped halfway can be repeated. An error returns
// only its text, even when the menu entry or the link is already removed.
std::expected<Uninstalled, std::string> uninstall_program(const fs::path& prefix_path) {
  const auto rules = detail::rules_for_this_process();
  Uninstalled out;
  bool absent = false;
  auto prefix = detail::open_prefix(prefix_path, rules, Missing::Fail, &absent);
  if (!prefix && absent) return out;
  if (!prefix) return std::unexpected(prefix.error());
  const fs::path program = layout::program_folder(prefix_path) / layout::kProgramName;

  // The menu entry and the link first: once the folder is gone they would
  // point at nothing. Each goes only when it is the one we put there; the
  // ".new" an interrupted replacement left goes with it.
  auto remove_if_ours = [&](const fs::path& relative,
                            const std::function<bool(const HeldFolder&, const std::string&)>& ours)
      -> std::expected<void, std::string> {
    auto folder = open_existing(*prefix, relative.parent_path(), rules);
    if (!folder) return std::unexpected(folder.error());
    if (!*folder) return {};
    const std::string name = relative.filename().string();
    if (ours(**folder, name)) {
      if (::unlinkat((*folder)->fd(), name.c_str(), 0) != 0) return failed("remove", prefix_path / relative, errno);
      out.removed.push_back(prefix_path / relative);
    } else if (exists_at(**folder, name)) {
      out.not_ours.push_back(prefix_path / relative);
    }
    ::unlinkat((*folder)->fd(), (name + ".new").c_str(), 0);
    return {};
  };
  // An entry for a program under another prefix has another Exec line, so it is reported as not
  // ours and stays.
  if (auto menu = remove_if_ours(layout::kMenuEntry, [&](const HeldFolder& f, const std::string& name) {
        const auto text = read_small_file_at(f, name);
        return text && text->find("\nExec=" + menu_entry_exec(program) + "\n") != std::string::npos;
      });
      !menu) {
    return std::unexpected(menu.error());
  }
  if (auto link = remove_if_ours(layout::kLauncherLink, [](const HeldFolder& f, const std::string& name) {
        return is_our_link(f, name, launcher_target());
      });
      !link) {
    return std::unexpected(link.error());
  }

  const fs::path folder(layout::kProgramFolder);
  auto lib = open_existing(*prefix, folder.parent_path(), rules);
  if (!lib) return std::unexpected(lib.error());
  if (*lib) {
    if (auto locked = detail::lock_for_install(**lib); !locked) return std::unexpected(locked.error());
    const std::string target = folder.filename().string();
    detail::clear_leftovers(**lib, target);
    struct stat st {};
    // A link or file in the program folder's place is reported and left alone; only a real folder
    // is removed.
    if (::fstatat((*lib)->fd(), target.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (!S_ISDIR(st.st_mode)) {
        out.not_ours.push_back(prefix_path / folder);
      } else {
        if (auto removed = detail::remove_tree_at(**lib, target); !removed) return std::unexpected(removed.error());
        out.removed.push_back(prefix_path / folder);
      }
    }
  }
  return out;
}

}  // namespace qen::installer
