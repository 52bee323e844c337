// The signed update message and the small readers around it: version codes,
// 32-byte hex digests and keys, and the hex signatures of a manifest.
//
// The message is the one byte string both update signatures cover: a label,
// the installer's digest, the version (code and name), the platform text and
// the issue time, each fixed in place so no two updates share a message.
// Pure; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/crypto.hpp"
#include "platform/words.hpp"

namespace qen::engine::updater {

inline constexpr std::string_view kUpdateMessageLabel = "qen-desktop-update-v1|";
// The update service's name for this build's platform; the message carries it
// with its length, so the layout is the same for every platform.
inline constexpr std::string_view kUpdatePlatform = platform::words::kUpdatePlatform;
inline constexpr std::size_t kSlhSignatureBytes = 7856;

// a.b.c gives a * 1,000,000 + b * 1,000 + c: three parts of 1 to 7 ASCII
// digits, b and c below 1,000, the code below 2^31.
std::optional<std::uint32_t> parse_version_code(std::string_view name);
// Exactly 64 hex digits of either case.
std::optional<corvane::Digest32> parse_hex32(std::string_view text);
// Every item through parse_hex32, or nothing when any fails.
std::optional<std::vector<corvane::Digest32>> parse_hash_list(std::span<const std::string> texts);
// The decoded bytes of a hex signature, when they are exactly 64.
std::optional<corvane::Signature64> signature_from_hex(corvane::ByteView decoded);

// Nothing unless the name's code is exactly `version_code`, the platform text
// is kUpdatePlatform and `issued` is not 0.
std::optional<corvane::Bytes> build_update_message(const corvane::Digest32& installer_digest,
                                                   std::uint32_t version_code, std::string_view version_name,
                                                   std::string_view platform, std::uint64_t issued);

}  // namespace qen::engine::updater
