/*
 * Opens, checks, creates and removes folders for installing and uninstalling, through descriptors
 * and not repeated path lookups. A path is walked one name at a time, each opened relative to the
 * folder before it. The prefix and the folders opened below it must belong to an accepted owner
 * and not be writable by others, with stricter rules when the process runs as root. The rest
 * handles the short-lived folders beside an installation: it names them, recognises them later and
 * deletes them, which callers do under the lock taken here.
 */
#include "prefix_folders.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

namespace qen::installer::detail {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNameCharacters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t kFreshCharacters = 6;

// "." + target + tag, built by appending (g++ 12 warns wrongly on the sum of a
// literal and a temporary).
std::string fresh_head(std::string_view target, std::string_view tag) {
  std::string head(1, '.');
  head.append(target);
  head.append(tag);
  return head;
}

// The file type bits are masked off, so a folder of mode 0775 shows as "0775"; four digits and the
// end mark fit the buffer.
std::string mode_text(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// The check is made on the open descriptor, so it holds for the folder that is then used even if
// its name is moved.
std::expected<void, std::string> check_folder(int fd, const fs::path& path, const FolderRules& rules) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return failed("look at", path, errno);
  if (!S_ISDIR(st.st_mode)) return std::unexpected("refusing " + path.string() + ": it is not a folder");
  // Without strict rules a folder of root's is accepted beside the user's own.
  const bool owner_ok = st.st_uid == rules.owner || (!rules.strict && st.st_uid == 0);
  if (!owner_ok) {
    return std::unexpected("refusing " + path.string() + ": it belongs to user " + std::to_string(st.st_uid) +
                           (rules.strict ? ", not root" : ", not to whoever installs"));
  }
  // A folder of mode 0775 passes for a normal user but is refused for root, where the group may
  // not write either.
  const mode_t others_write = rules.strict ? (S_IWGRP | S_IWOTH) : S_IWOTH;
  if ((st.st_mode & others_write) != 0) {
    return std::unexpected("refusing " + path.string() + ": others than its owner may write it (mode " +
                           mode_text(st.st_mode) + ")");
  }
  return {};
}

// Opens a folder of `at`, making it (0755, whatever the umask) when asked
// and missing. `follow`: whether a link there is followed.
std::expected<HeldFolder, std::string> open_folder_at(int at, const fs::path& path, const std::string& name,
                                                       bool follow, Missing missing, bool* absent) {
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
  bool made = false;
  int fd = ::openat(at, name.c_str(), flags);
  if (fd < 0 && errno == ENOENT) {
    if (missing == Missing::Fail) {
      if (absent != nullptr) *absent = true;
      return failed("open", path, ENOENT);
    }
    // EEXIST means someone else made it in the meantime; the second open then decides whether it
    // can be used.
    if (::mkdirat(at, name.c_str(), 0755) != 0 && errno != EEXIST) return failed("create", path, errno);
    made = true;
    fd = ::openat(at, name.c_str(), flags);
  }
  if (fd < 0) {
    // Kept because the fstatat below, which only serves a clearer message, may change errno.
    const int err = errno;
    struct stat st {};
    if (!follow && ::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      return std::unexpected("refusing " + path.string() + ": it is a link, and an installation for everyone follows none");
    }
    return failed("open", path, err);
  }
  HeldFolder folder(fd, path);
  // The mode of a folder that was there at the first open is left alone.
  if (made && ::fchmod(fd, 0755) != 0) return failed("set the mode of", path, errno);
  return folder;
}

// The names in the folder open as `fd` that `keep` takes, "." and ".." never;
// nothing when it cannot be listed.
template <class Keep>
std::optional<std::vector<std::string>> names_in(int fd, Keep keep) {
  // Opened anew because closedir closes the descriptor it was given, while `fd` stays the
  // caller's. It also starts its own reading position at the first entry.
  const int listing_fd = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing_fd < 0) return std::nullopt;
  DIR* listing = ::fdopendir(listing_fd);
  if (listing == nullptr) {
    ::close(listing_fd);
    return std::nullopt;
  }
  // Names are gathered before anything is done with them, so callers can delete entries without
  // disturbing a listing in progress.
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view n = entry->d_name;
    if (n != "." && n != ".." && keep(n)) names.emplace_back(n);
  }
  ::closedir(listing);
  return names;
}

}  // namespace

// Closes the folder held so far and leaves -1 in the source, so each descriptor is closed once.
// Without the self check an assignment to itself would close the folder it keeps.
HeldFolder& HeldFolder::operator=(HeldFolder&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    path_ = std::move(o.path_);
  }
  return *this;
}

HeldFolder::~HeldFolder() {
  if (fd_ >= 0) ::close(fd_);
}

// The effective user decides: root gets the strict rules, anyone else the looser ones.
FolderRules rules_for_this_process() {
  const uid_t uid = ::geteuid();
  return {uid == 0, uid};
}

std::unexpected<std::string> failed(const std::string& what, const fs::path& path, int err) {
  return std::unexpected("cannot " + what + " " + path.string() + ": " + std::strerror(err));
}

std::expected<HeldFolder, std::string> open_prefix(const fs::path& prefix, const FolderRules& rules, Missing missing,
                                                   bool* absent) {
  if (!prefix.is_absolute()) return std::unexpected("the prefix " + prefix.string() + " is not absolute");
  std::vector<std::string> parts;
  // The path is normalised as text first: "/opt/x/../qen/" is walked as "opt", "qen", and the
  // empty part from the last slash is dropped.
  for (const auto& part : prefix.lexically_normal().relative_path()) {
    if (!part.empty()) parts.push_back(part.string());
  }
  const int root = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return failed("open", "/", errno);
  HeldFolder at(root, "/");
  // The folders above the prefix are the system's or the user's: followed
  // as they are, and only made where missing.
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    // Under strict rules only the last part may not be a link; the folders above it may be.
    // `absent` is also set when one of those is missing.
    auto next = open_folder_at(at.fd(), at.path() / parts[i], parts[i], !last || !rules.strict, missing, absent);
    if (!next) return std::unexpected(next.error());
    at = std::move(*next);
  }
  if (auto checked = check_folder(at.fd(), at.path(), rules); !checked) return std::unexpected(checked.error());
  return at;
}

// Unlike the folders above the prefix, each one opened here is checked, and under strict rules a
// link is refused at every level.
std::expected<HeldFolder, std::string> open_below(const HeldFolder& parent, std::string_view name,
                                                  const FolderRules& rules, Missing missing, bool* absent) {
  const std::string n(name);
  auto folder = open_folder_at(parent.fd(), parent.path() / n, n, !rules.strict, missing, absent);
  if (!folder) return folder;
  if (auto checked = check_folder(folder->fd(), folder->path(), rules); !checked) return std::unexpected(checked.error());
  return folder;
}

// A missing entry counts as removed, and a link is deleted itself without being followed. The
// first error ends the work with part of the tree already gone. Each level keeps its folder open
// while it deletes what is inside.
std::expected<void, std::string> remove_tree_at(const HeldFolder& parent, const std::string& name) {
  const fs::path path = parent.path() / name;
  struct stat st {};
  if (::fstatat(parent.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return failed("look at", path, errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(parent.fd(), name.c_str(), 0) != 0 && errno != ENOENT) return failed("remove", path, errno);
    return {};
  }
  const int fd = ::openat(parent.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return failed("open", path, errno);
  HeldFolder folder(fd, path);
  const auto names = names_in(fd, [](std::string_view) { return true; });
  if (!names) return failed("list", path, errno);
  for (const auto& n : *names) {
    if (auto removed = remove_tree_at(folder, n); !removed) return removed;
  }
  if (::unlinkat(parent.fd(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return failed("remove", path, errno);
  return {};
}

// For the target "qen", ".qen.new-a1B2c3" matches: a head of 9 characters and 6 letters or digits.
// Matching both length and characters keeps other names that merely start alike from being
// deleted.
bool is_leftover_name(std::string_view name, std::string_view target) {
  for (const std::string_view tag : {".new-", ".old-"}) {
    const std::string head = fresh_head(target, tag);
    if (name.size() != head.size() + kFreshCharacters || !name.starts_with(head)) continue;
    const std::string_view tail = name.substr(head.size());
    if (tail.find_first_not_of(kNameCharacters) == std::string_view::npos) return true;
  }
  return false;
}

std::expected<std::string, std::string> make_fresh_folder(const HeldFolder& parent, std::string_view target,
                                                          std::string_view tag) {
  // Only a name already taken leads to another attempt; any other error ends the search at once.
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[kFreshCharacters];
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
      return failed("draw a name beside", parent.path() / target, errno);
    }
    std::string name = fresh_head(target, tag);
    // The remainder picks one of 62 characters: a byte of 200 gives 14, which is "O".
    for (const unsigned char r : random) name += kNameCharacters[r % kNameCharacters.size()];
    if (::mkdirat(parent.fd(), name.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return failed("create a folder beside", parent.path() / target, errno);
    }
    const int fd = ::openat(parent.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Made as 0700 and opened up only here, so the final mode does not depend on the umask.
    if (fd < 0 || ::fchmod(fd, 0755) != 0) {
      const int err = errno;
      if (fd >= 0) ::close(fd);
      (void)remove_tree_at(parent, name);
      return failed("create a folder beside", parent.path() / target, err);
    }
    ::close(fd);
    return name;
  }
  return failed("create a folder beside", parent.path() / target, EEXIST);
}

// Call this with the lock held, or the new folder of an installation still running would be
// deleted. Failures are passed over, as leftovers only take up space and the next run tries again.
void clear_leftovers(const HeldFolder& parent, std::string_view target) {
  const auto names = names_in(parent.fd(), [target](std::string_view n) { return is_leftover_name(n, target); });
  if (!names) return;
  for (const auto& n : *names) (void)remove_tree_at(parent, n);
}

// Waits without a time limit while another run holds the lock. It is released when the folder's
// descriptor is closed, also when the process dies, so no stale lock remains.
std::expected<void, std::string> lock_for_install(const HeldFolder& folder) {
  while (::flock(folder.fd(), LOCK_EX) != 0) {
    if (errno != EINTR) return failed("lock", folder.path(), errno);
  }
  return {};
}

}  // namespace qen::installer::detail
