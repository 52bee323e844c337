// The two signature checks of an update, and the file opening the updater uses
// for files it must trust.
//
// Ed25519 is checked here; SLH-DSA-SHA2-128s by the separate verifier program,
// which is trusted only as the file pinned beside this program whose SHA-256
// is the release's: it is opened without following a link at the file itself,
// hashed through that descriptor, and that same open file is the one run, with
// an empty environment and every stream a pipe.
//
// `verify_update_signatures` blocks for up to the verifier's time limit (20 s)
// and starts three threads of its own, joined before it returns: call it on
// the blocking pool, never on a scheduler thread. Everything else is plain
// blocking file work; any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "corvane/crypto.hpp"
#include "platform/unique_fd.hpp"
#include "qen/engine/updater/error.hpp"

namespace qen::engine::updater {

inline constexpr std::string_view kVerifierFileName = "qen-update-verify";

struct UpdateKeys {
  std::filesystem::path verifier_path;
  corvane::Digest32 verifier_digest{};
  corvane::PublicKey32 ed25519_key{};
  std::array<std::uint8_t, 32> slh_key{};  // PK.seed then PK.root
};

// The release's texts turned into keys: the key text is two hex keys joined by
// a comma (white space around each allowed), Ed25519 first, and they must
// differ; the verifier sits in `program_folder`, which must be absolute.
std::optional<UpdateKeys> update_keys_from(std::string_view key_text, std::string_view verifier_digest_hex,
                                           const std::filesystem::path& program_folder);

// How long the verifier may run and how often it is asked whether it ended.
// Tests pass a clock of their own so a hung verifier is given up on at once.
struct VerifierTiming {
  std::chrono::milliseconds limit{20'000};
  std::chrono::milliseconds poll{5};
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  // Called once the verifier file passed its checks, right before it starts:
  // a test's moment to change the file behind the check.
  std::function<void()> checked;
};

// Valid, or Ed25519Failed (the verifier is then not touched), or SlhDsaFailed
// for every failure of the verifier route.
[[nodiscard]] std::expected<void, UpdateError> verify_update_signatures(
    const UpdateKeys& keys, corvane::ByteView message, std::span<const std::uint8_t, 64> signature,
    corvane::ByteView slh_signature, const VerifierTiming& timing = {});

// A regular file opened for reading; a link at the file itself, a folder or
// any other kind of entry is Refused(MisplacedFile), as is a failed open.
[[nodiscard]] std::expected<platform::UniqueFd, UpdateFailure> open_guarded_file(const std::filesystem::path& path);
// The same for an entry of a held folder.
[[nodiscard]] std::expected<platform::UniqueFd, UpdateFailure> open_guarded_file_at(int folder,
                                                                                  const std::string& name);

// True when `path`, resolved, is the open file's own final path. Paths are
// compared exactly: two names that differ in letter case are two files here.
[[nodiscard]] bool is_same_final_path(int file, const std::filesystem::path& path);

}  // namespace qen::engine::updater
