// Installing the payload's files into a prefix, in the layout of
// platform/install_layout.hpp, so that a program folder is never seen half
// written: the files go into a new folder beside it, which then takes the
// old one's place in one rename (the old one is removed after). The link in
// bin/ and the menu entry are replaced the same way, each by a rename.
//
// Uninstalling takes away the program folder, the link and the menu entry,
// each only when it is the one an installation puts there; the user's data
// is the program's and stays unless asked for (qen/installer/user_data.hpp).
//
// Each step opens the prefix once and works from the folders it checked
// (src/prefix_folders.hpp): as root it follows no link in the prefix and
// refuses folders that anyone but root may write.
//
// Installing again over an installation replaces it; this is also what an
// update does. An update started by the running program may name that
// program's process: the new program is then started once that process has
// ended. Only the program's own, unelevated start names one: the elevated
// helper never does, so nothing of a user's is started as root.
//
// Blocking file work; one installation into one prefix at a time.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "qen/installer/payload.hpp"

namespace qen::installer {

struct InstallRequest {
  std::filesystem::path prefix;           // absolute
  std::optional<pid_t> restart_after;     // start the program again once this process ended
};

// The error says which step failed and why, for the installer's own message.
[[nodiscard]] std::expected<void, std::string> install_payload(std::span<const PayloadEntry> files,
                                                               const InstallRequest& request);

// What an uninstall took away, by path; empty when nothing was installed.
struct Uninstalled {
  std::vector<std::filesystem::path> removed;
  // There but not the installation's (a link or an entry of someone else's): left.
  std::vector<std::filesystem::path> not_ours;
};
[[nodiscard]] std::expected<Uninstalled, std::string> uninstall_program(const std::filesystem::path& prefix);

// The menu entry's Exec value for a program path, quoted as the desktop-entry
// format asks.
[[nodiscard]] std::string menu_entry_exec(const std::filesystem::path& program);

}  // namespace qen::installer
