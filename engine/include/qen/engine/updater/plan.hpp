// An update that passed every check of its manifest: what the download fetches
// and checks, piece by piece and as a whole. Plain value; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "corvane/crypto.hpp"

namespace qen::engine::updater {

inline constexpr std::uint64_t kMaxInstallerBytes = 64ull * 1024 * 1024;
inline constexpr std::uint64_t kMaxPieceBytes = 8ull * 1024 * 1024;
inline constexpr std::uint64_t kMaxPieces = 256;

struct UpdatePlan {
  std::string version_name;
  std::uint32_t version_code = 0;
  std::uint64_t total_size = 0;
  std::uint64_t piece_size = 0;
  std::uint64_t piece_count = 0;
  std::vector<corvane::Digest32> piece_digests;
  corvane::Digest32 installer_digest{};
  corvane::Signature64 signature{};
  corvane::Bytes slh_signature;
  std::uint64_t issued = 0;

  // The length of piece i: the piece size, or what is left for the last one.
  std::uint64_t piece_length(std::uint64_t i) const noexcept {
    const std::uint64_t start = i * piece_size;
    return start >= total_size ? 0 : std::min(piece_size, total_size - start);
  }
};

}  // namespace qen::engine::updater
