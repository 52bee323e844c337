// Installing the payload's files into a prefix, in the layout of
// platform/install_layout.hpp, so that a program folder is never seen half
// written: the files go into a new folder beside it, which then takes the
// old one's place in one rename (the old one is removed after). The link in
// bin/ and the menu entry are replaced the same way, each by a rename.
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

#include "qen/installer/payload.hpp"

namespace qen::installer {

struct InstallRequest {
  std::filesystem::path prefix;           // absolute
  std::optional<pid_t> restart_after;     // start the program again once this process ended
};

// The error says which step failed and why, for the installer's own message.
[[nodiscard]] std::expected<void, std::string> install_payload(std::span<const PayloadEntry> files,
                                                               const InstallRequest& request);

// The menu entry's Exec value for a program path, quoted as the desktop-entry
// format asks.
[[nodiscard]] std::string menu_entry_exec(const std::filesystem::path& program);

}  // namespace qen::installer
