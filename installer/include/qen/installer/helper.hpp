// The installation's helper for elevated updates: the one program of an
// installation for everyone that the updater asks the system to run as root.
// It lives in the root-owned program folder, so its path and bytes are fixed,
// and it trusts nothing the user's program sends it: it reads the staged
// record and the installer's bytes on its standard input, checks them again
// with the keys and the version built into it (the digest named on its
// command line included), and only then runs exactly those bytes, from a
// sealed copy, to update the installation it belongs to.
//
// Exit codes: what the installer ends with once it ran; 2 for a wrong command
// line or input that cannot be read; 10 + the refusal's code (qen/engine/
// updater/error.hpp) for an update it refuses; 1 for any other failure.
//
// Blocking; the helper runs it once and ends.
#pragma once

#include <filesystem>
#include <span>
#include <string>

namespace qen::installer {

inline constexpr int kHelperUsage = 2;
inline constexpr int kHelperRefusedBase = 10;

struct HelperSettings {
  std::string package_version;
  std::string key_text;
  std::string verifier_digest_hex;
  std::string issue_time_text;
  std::filesystem::path program_folder;  // the helper's own
};

// Reads standard input; on success it does not return (the installer takes
// the process over).
[[nodiscard]] int run_install_helper(const HelperSettings& settings, std::span<const std::string> args);

}  // namespace qen::installer
