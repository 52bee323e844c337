// The folders of a prefix, held open from their check to their last use, for
// the install and uninstall steps.
//
// The prefix is opened once; every folder below it is then reached from its
// parent's descriptor, never by path again, so a name swapped for a link or
// another folder after the check changes nothing of what is written. Each
// folder is checked when it is opened: its owner, and that no one else may
// write it. As root the rules are strict: no links at or below the prefix,
// owned by root, writable by root alone, since another user who could change
// them would choose what root installs. A user installing for themselves may
// have links in their own prefix (a ~/.local/bin kept elsewhere) and group
// write on their own folders (a group of their own, on many systems).
//
// Folders this step makes get 0755 whatever the umask: an installation for
// everyone must be readable by everyone.
//
// Blocking file work; any thread.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace qen::installer::detail {

class HeldFolder {
 public:
  HeldFolder() = default;
  HeldFolder(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  HeldFolder(HeldFolder&& o) noexcept : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)) {}
  HeldFolder& operator=(HeldFolder&& o) noexcept;
  HeldFolder(const HeldFolder&) = delete;
  HeldFolder& operator=(const HeldFolder&) = delete;
  ~HeldFolder();

  int fd() const { return fd_; }
  // For messages only.
  const std::filesystem::path& path() const { return path_; }

 private:
  int fd_ = -1;
  std::filesystem::path path_;
};

struct FolderRules {
  bool strict = false;  // as root: see above
  uid_t owner = 0;      // who must own each folder
};

// The rules for whoever runs this process.
FolderRules rules_for_this_process();

std::unexpected<std::string> failed(const std::string& what, const std::filesystem::path& path, int err);

enum class Missing { Create, Fail };

// The prefix (absolute), its missing parts made; the prefix itself checked.
// With Missing::Fail a prefix that is not there answers ENOENT's message and
// `absent` is set.
std::expected<HeldFolder, std::string> open_prefix(const std::filesystem::path& prefix, const FolderRules& rules,
                                                   Missing missing, bool* absent = nullptr);

// One folder of `parent`, named by one component, checked.
std::expected<HeldFolder, std::string> open_below(const HeldFolder& parent, std::string_view name,
                                                  const FolderRules& rules, Missing missing, bool* absent = nullptr);

// Removes `name` in `parent` and everything in it, never following a link.
std::expected<void, std::string> remove_tree_at(const HeldFolder& parent, const std::string& name);

// Whether `name` is one of this step's own folders beside `target` in a
// parent: "." + target + ".new-" or ".old-" + six characters, as made by
// `fresh_folder_name`.
bool is_leftover_name(std::string_view name, std::string_view target);
// Such a name, not yet taken in `parent`: made there as an empty folder.
std::expected<std::string, std::string> make_fresh_folder(const HeldFolder& parent, std::string_view target,
                                                          std::string_view tag);
// Removes every leftover folder of `target` in `parent`.
void clear_leftovers(const HeldFolder& parent, std::string_view target);

// Waits for, then holds, the one installation into a program folder's parent
// at a time; released with the folder.
std::expected<void, std::string> lock_for_install(const HeldFolder& folder);

}  // namespace qen::installer::detail
