// The words of this platform: the texts and names that differ between the
// Windows build and this one, in one table, so that what the program shows
// and sends is true where it runs. A Windows build takes the first column;
// every other build the second. Other modules add their words here rather
// than spelling a platform's name in their own code.
//
// Pure constants; any thread.
#pragma once

#include <string_view>

namespace qen::platform::words {

// How this platform's programs are laid out, so the installer's version is
// read the way it is stored: a PE version resource, or an ELF note.
enum class ProgramFormat { Pe, Elf };

#if defined(_WIN32)

inline constexpr ProgramFormat kProgramFormat = ProgramFormat::Pe;

// The update service's name for this build's installers.
inline constexpr std::string_view kUpdatePlatform = "windows-x86_64";
// The staged installer is "qen-desktop-" + version + "-setup" + this.
inline constexpr std::string_view kInstallerExtension = ".exe";
// What the installer is asked to do when it is handed an update.
inline constexpr std::string_view kInstallerUpdateArguments = "/P /UPDATE";
// The user declined the permission prompt.
inline constexpr std::string_view kInstallDeclined = "The update was not installed (Windows permission declined).";
// Put before the system's code in "could not be started (... N)".
inline constexpr std::string_view kStartErrorWord = "Windows error ";

#else

inline constexpr ProgramFormat kProgramFormat = ProgramFormat::Elf;
#if defined(__x86_64__)
inline constexpr std::string_view kUpdatePlatform = "linux-x86_64";
#elif defined(__aarch64__)
inline constexpr std::string_view kUpdatePlatform = "linux-aarch64";
#else
#error "no update platform text for this processor"
#endif
inline constexpr std::string_view kInstallerExtension = ".run";
inline constexpr std::string_view kInstallerUpdateArguments = "--update";
inline constexpr std::string_view kInstallDeclined =
    "The update was not installed (administrator permission declined).";
inline constexpr std::string_view kStartErrorWord = "error ";

#endif

}  // namespace qen::platform::words
