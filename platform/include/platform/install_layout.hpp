// Where an installation of the program keeps its files, under one prefix: a
// user's own ~/.local by default, or a folder for everyone such as /opt/qen-teams.
//
//   <prefix>/lib/qen-teams/            the program folder: the program, the update
//                                      verifier beside it, the installation's
//                                      helper for elevated updates
//   <prefix>/bin/qen-teams             a link to the program
//   <prefix>/share/applications/qen-teams.desktop   the desktop's menu entry
//
// The installer writes this layout; the updater finds the prefix of the running
// program from the program folder, so an update replaces the installation the
// program runs from.
//
// Header only, so that the installer program can use it without linking
// anything. Pure; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace qen::platform::layout {

inline constexpr std::string_view kProgramFolder = "lib/qen-teams";
inline constexpr std::string_view kProgramName = "qen-teams";
inline constexpr std::string_view kHelperName = "qen-install-helper";
inline constexpr std::string_view kLauncherLink = "bin/qen-teams";
inline constexpr std::string_view kMenuEntry = "share/applications/qen-teams.desktop";

inline std::filesystem::path program_folder(const std::filesystem::path& prefix) { return prefix / kProgramFolder; }

// The prefix of a program folder laid out as above, or nothing.
inline std::optional<std::filesystem::path> prefix_of(const std::filesystem::path& program_folder) {
  const std::filesystem::path folder = program_folder.lexically_normal();
  if (!folder.is_absolute() || folder.filename() != "qen-teams" || folder.parent_path().filename() != "lib") {
    return std::nullopt;
  }
  return folder.parent_path().parent_path();
}

}  // namespace qen::platform::layout
