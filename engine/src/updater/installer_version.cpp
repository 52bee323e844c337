// The installer's version block, read from the file's bytes: the PE headers,
// the section table, the resource tree down to the version resource, and its
// fixed version information. Every read is checked against the file's length.
#include <cstdint>
#include <optional>

#include "qen/engine/updater/folder.hpp"
#include "qen/engine/updater/message.hpp"

namespace qen::engine::updater {

namespace {

constexpr std::uint16_t kPe32Magic = 0x10B;
constexpr std::uint16_t kPe32PlusMagic = 0x20B;
constexpr std::uint32_t kResourceDirectory = 2;
constexpr std::uint32_t kVersionResourceType = 16;
constexpr std::uint32_t kMaxSections = 96;
constexpr std::uint32_t kMaxIdEntries = 4096;
constexpr std::uint32_t kSubdirectoryBit = 0x8000'0000;
constexpr std::uint32_t kFixedInfoSignature = 0xFEEF'04BD;
constexpr std::uint64_t kMinVersionInfoBytes = 82;
// The 6-byte header and the key with its zero, rounded up to 4 bytes.
constexpr std::uint64_t kFixedInfoOffset = 40;
constexpr char16_t kVersionKey[] = u"VS_VERSION_INFO";

class Image {
 public:
  explicit Image(corvane::ByteView bytes) : b_(bytes) {}

  std::optional<std::uint16_t> u16(std::uint64_t at) const {
    if (at > b_.size() || b_.size() - at < 2) return std::nullopt;
    return static_cast<std::uint16_t>(b_[at] | b_[at + 1] << 8);
  }
  std::optional<std::uint32_t> u32(std::uint64_t at) const {
    if (at > b_.size() || b_.size() - at < 4) return std::nullopt;
    return static_cast<std::uint32_t>(b_[at]) | static_cast<std::uint32_t>(b_[at + 1]) << 8 |
           static_cast<std::uint32_t>(b_[at + 2]) << 16 | static_cast<std::uint32_t>(b_[at + 3]) << 24;
  }
  bool holds(std::uint64_t at, std::uint64_t n) const { return at <= b_.size() && b_.size() - at >= n; }

 private:
  corvane::ByteView b_;
};

struct Sections {
  std::uint64_t table = 0;
  std::uint32_t count = 0;
};

std::optional<std::uint64_t> rva_to_file_offset(const Image& img, const Sections& s, std::uint32_t rva) {
  for (std::uint32_t i = 0; i < s.count && i < kMaxSections; ++i) {
    const std::uint64_t at = s.table + std::uint64_t{i} * 40;
    const auto virtual_size = img.u32(at + 8);
    const auto virtual_address = img.u32(at + 12);
    const auto raw_size = img.u32(at + 16);
    const auto raw_pointer = img.u32(at + 20);
    if (!virtual_size || !virtual_address || !raw_size || !raw_pointer) return std::nullopt;
    const std::uint64_t end = std::uint64_t{*virtual_address} + std::max(*virtual_size, *raw_size);
    if (rva >= *virtual_address && rva < end) return std::uint64_t{*raw_pointer} + (rva - *virtual_address);
  }
  return std::nullopt;
}

// In the resource directory at `directory_rva`, the entry with `id` (or the
// first id entry when `id` is empty); its offset word.
std::optional<std::uint32_t> find_resource_entry(const Image& img, const Sections& s, std::uint32_t directory_rva,
                                                 std::optional<std::uint32_t> id) {
  const auto at = rva_to_file_offset(img, s, directory_rva);
  if (!at) return std::nullopt;
  const auto named = img.u16(*at + 12);
  const auto ids = img.u16(*at + 14);
  if (!named || !ids) return std::nullopt;
  const std::uint64_t first_id = *at + 16 + std::uint64_t{*named} * 8;
  for (std::uint32_t i = 0; i < *ids && i < kMaxIdEntries; ++i) {
    const std::uint64_t entry = first_id + std::uint64_t{i} * 8;
    const auto entry_id = img.u32(entry);
    const auto offset = img.u32(entry + 4);
    if (!entry_id || !offset) return std::nullopt;
    if (!id || *entry_id == *id) return offset;
  }
  return std::nullopt;
}

struct Version {
  std::uint32_t high = 0;  // major << 16 | minor
  std::uint32_t low = 0;   // patch << 16 | 0
};

std::optional<Version> expected_version(std::string_view name) {
  const auto code = parse_version_code(name);
  if (!code) return std::nullopt;
  const std::uint32_t major = *code / 1'000'000;
  const std::uint32_t minor = (*code / 1'000) % 1'000;
  const std::uint32_t patch = *code % 1'000;
  if (major > 0xFFFF) return std::nullopt;
  return Version{major << 16 | minor, patch << 16};
}

}  // namespace

bool installer_version_matches(corvane::ByteView installer, std::string_view version_name) {
  const auto want = expected_version(version_name);
  if (!want) return false;
  const Image img(installer);
  if (installer.size() < 64 || installer[0] != 'M' || installer[1] != 'Z') return false;
  const std::uint64_t e = *img.u32(60);
  if (img.u32(e) != 0x0000'4550u) return false;  // "PE\0\0"
  const auto section_count = img.u16(e + 6);
  const auto optional_size = img.u16(e + 20);
  const auto magic = img.u16(e + 24);
  if (!section_count || !optional_size || !magic) return false;
  std::uint64_t directories;
  if (*magic == kPe32Magic) {
    directories = e + 120;
  } else if (*magic == kPe32PlusMagic) {
    directories = e + 136;
  } else {
    return false;
  }
  const auto directory_count = img.u32(directories - 4);
  if (!directory_count || *directory_count < 3) return false;
  const auto resource_rva = img.u32(directories + kResourceDirectory * 8);
  if (!resource_rva || *resource_rva == 0) return false;
  const Sections sections{e + 24 + *optional_size, *section_count};

  const auto type = find_resource_entry(img, sections, *resource_rva, kVersionResourceType);
  if (!type || !(*type & kSubdirectoryBit)) return false;
  const auto name = find_resource_entry(img, sections, *resource_rva + (*type & ~kSubdirectoryBit), std::nullopt);
  if (!name || !(*name & kSubdirectoryBit)) return false;
  const auto language =
      find_resource_entry(img, sections, *resource_rva + (*name & ~kSubdirectoryBit), std::nullopt);
  if (!language || (*language & kSubdirectoryBit)) return false;

  const auto data_entry = rva_to_file_offset(img, sections, *resource_rva + *language);
  if (!data_entry) return false;
  const auto data_rva = img.u32(*data_entry);
  const auto data_size = img.u32(*data_entry + 4);
  if (!data_rva || !data_size || *data_size < kMinVersionInfoBytes) return false;
  const auto data = rva_to_file_offset(img, sections, *data_rva);
  if (!data || !img.holds(*data, *data_size)) return false;
  for (std::size_t i = 0; i + 1 < std::size(kVersionKey); ++i) {
    if (img.u16(*data + 6 + 2 * i) != static_cast<std::uint16_t>(kVersionKey[i])) return false;
  }
  const std::uint64_t fixed = *data + kFixedInfoOffset;
  if (img.u32(fixed) != kFixedInfoSignature) return false;
  return img.u32(fixed + 8) == want->high && img.u32(fixed + 12) == want->low && img.u32(fixed + 16) == want->high &&
         img.u32(fixed + 20) == want->low;
}

}  // namespace qen::engine::updater
