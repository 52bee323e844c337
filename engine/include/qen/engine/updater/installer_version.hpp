// The version an installer carries in its own bytes, as each platform stores
// it: a Windows installer's version resource (VS_VERSION_INFO), or on ELF
// platforms a note of our own, named "QenTeams", whose 16-byte descriptor is
// four 32-bit little-endian words: major, minor, patch, 0. The packaging step
// writes that note's words into the installer it makes.
//
// Every read is checked against the bytes' length; damaged input answers
// false or nothing. Pure; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "corvane/secret.hpp"

namespace qen::engine::updater {

inline constexpr std::string_view kVersionNoteName = "QenTeams";
inline constexpr std::uint32_t kVersionNoteType = 1;
inline constexpr std::size_t kVersionNoteWords = 4;

using VersionWords = std::array<std::uint32_t, kVersionNoteWords>;

// major.minor.patch.0 of a version name, or nothing when the name has no
// version code.
[[nodiscard]] std::optional<VersionWords> version_words(std::string_view version_name);

// Where the one version note of an ELF program of this processor lies, and
// what it says; nothing when there is none, or more than one.
struct ElfVersionNote {
  std::size_t words_offset = 0;  // of the descriptor, in the file
  VersionWords words{};
};
[[nodiscard]] std::optional<ElfVersionNote> find_elf_version_note(corvane::ByteView program);

// Each format's reading of "carries exactly this version".
[[nodiscard]] bool pe_version_matches(corvane::ByteView installer, std::string_view version_name);
[[nodiscard]] bool elf_version_matches(corvane::ByteView installer, std::string_view version_name);

}  // namespace qen::engine::updater
