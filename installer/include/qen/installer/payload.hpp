// The installer file: one program that carries the files it installs. The
// installer program (an ELF executable) comes first, so the file runs as it
// is; the payload follows, and a fixed trailer at the very end says where the
// payload lies:
//
//   trailer (32 bytes): "QENPAYL1" | payload offset | payload length | file count
//   each file:          path length (16 bits) | path | mode (32 bits) | size (64 bits) | bytes
//
// Numbers are little-endian. A path is relative, its parts joined by "/",
// none of them empty, "." or ".."; the mode is 0755 or 0644. The installer
// file as a whole is what the update signatures cover, payload included.
//
// This library links nothing but the C++ runtime, so the installer program
// built on it stands on its own. Pure; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qen::installer {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::string_view kTrailerMagic = "QENPAYL1";
inline constexpr std::size_t kTrailerBytes = 32;

struct PayloadFile {
  std::string path;
  std::uint32_t mode = 0644;
  Bytes bytes;
};

// A file of the payload, viewed inside the installer's bytes.
struct PayloadEntry {
  std::string path;
  std::uint32_t mode = 0644;
  ByteView bytes;
};

// A path the payload may carry: see above.
[[nodiscard]] bool is_payload_path(std::string_view path);

// The installer program followed by the payload and its trailer; the error
// names the first file that cannot be carried.
[[nodiscard]] std::expected<Bytes, std::string> append_payload(ByteView program, std::span<const PayloadFile> files);

// The files of an installer file, checked against the trailer and each other;
// the error says what is wrong.
[[nodiscard]] std::expected<std::vector<PayloadEntry>, std::string> read_payload(ByteView installer);

}  // namespace qen::installer
