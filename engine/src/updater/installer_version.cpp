// The installer's version block, read from the file's bytes. A PE image: the
// headers, the section table, the resource tree down to the version resource,
// and its fixed version information. An ELF program: the program headers and
// the notes of its note segments. Every read is checked against the file's
// length.
#include "qen/engine/updater/installer_version.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>

#include "platform/words.hpp"
#include "qen/engine/updater/folder.hpp"
#include "qen/engine/updater/message.hpp"

namespace qen::engine::updater {

namespace {

constexpr std::uint16_t kPe32Magic = 0x10B;
constexpr std::uint16_t kPe32PlusMagic = 0x20B;
// Position of the resource table among the image's 8-byte data directories, so its entry starts 16
// bytes into them.
constexpr std::uint32_t kResourceDirectory = 2;
constexpr std::uint32_t kVersionResourceType = 16;
constexpr std::uint32_t kMaxSections = 96;
constexpr std::uint32_t kMaxIdEntries = 4096;
// Set in an entry's offset word when it leads to another directory, clear when it leads to a data
// entry. It must be masked off before the word is used as an offset.
constexpr std::uint32_t kSubdirectoryBit = 0x8000'0000;
constexpr std::uint32_t kFixedInfoSignature = 0xFEEF'04BD;
// The last field compared in pe_version_matches ends at 40 + 24 = 64 bytes, so a block of this
// size contains all of them.
constexpr std::uint64_t kMinVersionInfoBytes = 82;
// The 6-byte header and the key with its zero, rounded up to 4 bytes.
constexpr std::uint64_t kFixedInfoOffset = 40;
constexpr char16_t kVersionKey[] = u"VS_VERSION_INFO";

// Reads little-endian numbers at file offsets and gives an empty result when they would pass the
// end. An empty result equals no number, so callers can compare directly with an expected value.
class Image {
 public:
  explicit Image(corvane::ByteView bytes) : b_(bytes) {}

  std::optional<std::uint16_t> u16(std::uint64_t at) const {
    // Compares by subtraction, because `at + 2` could wrap for a huge offset. The first test must
    // come first: it keeps the unsigned subtraction from going below zero.
    if (at > b_.size() || b_.size() - at < 2) return std::nullopt;
    return static_cast<std::uint16_t>(b_[at] | b_[at + 1] << 8);
  }
  std::optional<std::uint8_t> u8(std::uint64_t at) const {
    if (at >= b_.size()) return std::nullopt;
    return b_[at];
  }
  std::optional<std::uint32_t> u32(std::uint64_t at) const {
    if (at > b_.size() || b_.size() - at < 4) return std::nullopt;
    return static_cast<std::uint32_t>(b_[at]) | static_cast<std::uint32_t>(b_[at + 1]) << 8 |
           static_cast<std::uint32_t>(b_[at + 2]) << 16 | static_cast<std::uint32_t>(b_[at + 3]) << 24;
  }
  std::optional<std::uint64_t> u64(std::uint64_t at) const {
    const auto low = u32(at);
    const auto high = u32(at + 4);
    if (!low || !high) return std::nullopt;
    return std::uint64_t{*high} << 32 | *low;
  }
  bool holds(std::uint64_t at, std::uint64_t n) const { return at <= b_.size() && b_.size() - at >= n; }
  // Does no check of its own; the range must have been confirmed first, with holds or by bounds
  // derived from it.
  corvane::ByteView bytes(std::uint64_t at, std::uint64_t n) const { return b_.subspan(at, n); }

 private:
  corvane::ByteView b_;
};

// `table` is the file offset of the first 40-byte section header.
struct Sections {
  std::uint64_t table = 0;
  std::uint32_t count = 0;
};

// Translates an address in the loaded image to a place in the file, through the section that
// covers it. With a section at address 0x1000 stored at 0x400, rva 0x1010 gives 0x410. The result
// may still lie outside the file, so callers read through Image's checked methods.
std::optional<std::uint64_t> rva_to_file_offset(const Image& img, const Sections& s, std::uint32_t rva) {
  for (std::uint32_t i = 0; i < s.count && i < kMaxSections; ++i) {
    const std::uint64_t at = s.table + std::uint64_t{i} * 40;
    const auto virtual_size = img.u32(at + 8);
    const auto virtual_address = img.u32(at + 12);
    const auto raw_size = img.u32(at + 16);
    const auto raw_pointer = img.u32(at + 20);
    if (!virtual_size || !virtual_address || !raw_size || !raw_pointer) return std::nullopt;
    // Summed in 64 bits, so a section near the top of the 32-bit range does not wrap to a small
    // end.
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
  // The directory header takes 16 bytes and entries with names come before those with ids, 8 bytes
  // each. For a directory at 0x400 with one named entry, the ids start at 0x418.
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

// The two words of a PE version: each part must fit its 16 bits.
std::optional<Version> expected_pe_version(std::string_view name) {
  const auto words = version_words(name);
  // Only the first word needs the test: the second and third are remainders below 1000 and fit
  // anyway.
  if (!words || (*words)[0] > 0xFFFF) return std::nullopt;
  // Version words 1, 2, 3 become high 0x00010002 and low 0x00030000.
  return Version{(*words)[0] << 16 | (*words)[1], (*words)[2] << 16};
}

// ELF identification and header fields of a 64-bit little-endian program.
constexpr std::uint8_t kElfClass64 = 2;
constexpr std::uint8_t kElfLittleEndian = 1;
constexpr std::uint16_t kElfExecutable = 2;
constexpr std::uint16_t kElfSharedObject = 3;  // position-independent programs
constexpr std::uint32_t kElfNoteSegment = 4;
constexpr std::uint16_t kElfProgramHeaderBytes = 56;
constexpr std::uint16_t kMaxProgramHeaders = 64;
#if defined(__x86_64__)
constexpr std::uint16_t kElfThisMachine = 62;
#elif defined(__aarch64__)
constexpr std::uint16_t kElfThisMachine = 183;
#else
constexpr std::uint16_t kElfThisMachine = 0;
#endif

// Rounds n up to a multiple of a, which must not be zero. With a = 4, 13 becomes 16 and 16 stays
// 16.
constexpr std::uint64_t align_up(std::uint64_t n, std::uint64_t a) { return (n + a - 1) / a * a; }

}  // namespace

// Splits the version code into groups of three decimal digits: 1002003 gives 1, 2, 3 and a fourth
// word that is 0. An invalid name gives nothing.
std::optional<VersionWords> version_words(std::string_view version_name) {
  const auto code = parse_version_code(version_name);
  if (!code) return std::nullopt;
  return VersionWords{*code / 1'000'000, (*code / 1'000) % 1'000, *code % 1'000, 0};
}

// Finds the single version note and returns its words with the file offset of its descriptor. No
// note, a malformed file and a repeated note all give an empty result.
std::optional<ElfVersionNote> find_elf_version_note(corvane::ByteView program) {
  const Image img(program);
  static constexpr std::uint8_t kMagic[] = {0x7F, 'E', 'L', 'F'};
  // A 64-bit ELF header has 64 bytes, so the header fields read below are present once this
  // passes.
  if (program.size() < 64 || !std::equal(std::begin(kMagic), std::end(kMagic), program.begin())) return std::nullopt;
  if (img.u8(4) != kElfClass64 || img.u8(5) != kElfLittleEndian) return std::nullopt;
  const auto type = img.u16(16);
  if (type != kElfExecutable && type != kElfSharedObject) return std::nullopt;
  // A program for another processor is turned away even if its version note would match.
  if (img.u16(18) != kElfThisMachine) return std::nullopt;
  const auto table = img.u64(32);
  const auto entry_size = img.u16(54);
  const auto count = img.u16(56);
  if (!table || entry_size != kElfProgramHeaderBytes || !count) return std::nullopt;

  std::optional<ElfVersionNote> found;
  for (std::uint16_t i = 0; i < *count && i < kMaxProgramHeaders; ++i) {
    const std::uint64_t header = *table + std::uint64_t{i} * kElfProgramHeaderBytes;
    // Confirms the whole 56-byte header at once, which is why the reads from it below are
    // dereferenced without a test.
    if (!img.holds(header, kElfProgramHeaderBytes)) return std::nullopt;
    if (img.u32(header) != kElfNoteSegment) continue;
    const std::uint64_t start = *img.u64(header + 8);
    const std::uint64_t size = *img.u64(header + 32);
    // Notes are padded to the segment's alignment: 8 for 64-bit ones, else 4.
    const std::uint64_t pad = *img.u64(header + 48) == 8 ? 8 : 4;
    // Everything in the loop relies on this: the segment lies inside the file and start + size
    // cannot wrap.
    if (!img.holds(start, size)) return std::nullopt;
    // A note begins with three 4-byte words; fewer than 12 bytes left at the end cannot hold one
    // and are ignored.
    for (std::uint64_t at = start; at + 12 <= start + size;) {
      const std::uint32_t name_size = *img.u32(at);
      const std::uint32_t desc_size = *img.u32(at + 4);
      const std::uint32_t note_type = *img.u32(at + 8);
      // The descriptor and the next note start at the padding boundary past
      // what comes before them, counted from the segment's start.
      const std::uint64_t name_at = at + 12;
      // For a first note with a 5-byte name, the name ends at 17. With padding 4 the descriptor
      // starts at 20, and 16 descriptor bytes put the next note at 36; with padding 8 they are 24
      // and 40.
      const std::uint64_t desc_at = start + align_up(name_at - start + name_size, pad);
      const std::uint64_t next = start + align_up(desc_at - start + desc_size, pad);
      // One note running past its segment rejects the whole program. Passing this also puts the
      // name and descriptor inside the file, so the reads below need no further check.
      if (next > start + size) return std::nullopt;
      const auto name = img.bytes(name_at, name_size);
      // The stored size counts the closing zero, hence the + 1. The size is compared first, so
      // back() is not called on an empty name.
      const bool ours = name_size == kVersionNoteName.size() + 1 && name.back() == 0 &&
                        std::equal(kVersionNoteName.begin(), kVersionNoteName.end(), name.begin());
      if (ours && note_type == kVersionNoteType) {
        // Two version notes would leave the version to whoever reads first.
        if (found || desc_size != kVersionNoteWords * 4) return std::nullopt;
        found = ElfVersionNote{static_cast<std::size_t>(desc_at), {}};
        for (std::size_t w = 0; w < kVersionNoteWords; ++w) found->words[w] = *img.u32(desc_at + 4 * w);
      }
      // `next` is at least 12 bytes further on, so the loop advances even for a note with an empty
      // name and descriptor.
      at = next;
    }
  }
  return found;
}

bool elf_version_matches(corvane::ByteView installer, std::string_view version_name) {
  const auto want = version_words(version_name);
  const auto note = find_elf_version_note(installer);
  return want && note && note->words == *want;
}

// The format is fixed when the program is built, not chosen by the file. An installer in the other
// format fails at its first bytes.
bool installer_version_matches(corvane::ByteView installer, std::string_view version_name) {
  if constexpr (platform::words::kProgramFormat == platform::words::ProgramFormat::Pe) {
    return pe_version_matches(installer, version_name);
  } else {
    return elf_version_matches(installer, version_name);
  }
}

// Any missing field, unexpected value or offset outside the file gives false, the same answer as a
// different version.
bool pe_version_matches(corvane::ByteView installer, std::string_view version_name) {
  const auto want = expected_pe_version(version_name);
  if (!want) return false;
  const Image img(installer);
  if (installer.size() < 64 || installer[0] != 'M' || installer[1] != 'Z') return false;
  // Readable because the size is at least 64. Held in 64 bits, so the sums of offsets below do not
  // wrap.
  const std::uint64_t e = *img.u32(60);
  if (img.u32(e) != 0x0000'4550u) return false;  // "PE\0\0"
  const auto section_count = img.u16(e + 6);
  const auto optional_size = img.u16(e + 20);
  const auto magic = img.u16(e + 24);
  if (!section_count || !optional_size || !magic) return false;
  std::uint64_t directories;
  if (*magic == kPe32Magic) {
    // The optional header starts at e + 24 and its data directories 96 bytes into it, or 112 in
    // the PE32+ form below, which makes e + 120 and e + 136. The directory count is the 4 bytes
    // just before them.
    directories = e + 120;
  } else if (*magic == kPe32PlusMagic) {
    directories = e + 136;
  } else {
    return false;
  }
  const auto directory_count = img.u32(directories - 4);
  // The resource directory has index 2, so at least three must be present.
  if (!directory_count || *directory_count < 3) return false;
  const auto resource_rva = img.u32(directories + kResourceDirectory * 8);
  if (!resource_rva || *resource_rva == 0) return false;
  // The section table follows the optional header, whose length is taken from the file.
  const Sections sections{e + 24 + *optional_size, *section_count};

  // The tree has three levels: type, name, language. The first two must lead to subdirectories and
  // the third to a data entry. Offsets at each level count from the root of the resources, not
  // from the directory holding them.
  const auto type = find_resource_entry(img, sections, *resource_rva, kVersionResourceType);
  if (!type || !(*type & kSubdirectoryBit)) return false;
  const auto name = find_resource_entry(img, sections, *resource_rva + (*type & ~kSubdirectoryBit), std::nullopt);
  if (!name || !(*name & kSubdirectoryBit)) return false;
  const auto language =
      find_resource_entry(img, sections, *resource_rva + (*name & ~kSubdirectoryBit), std::nullopt);
  if (!language || (*language & kSubdirectoryBit)) return false;

  const auto data_entry = rva_to_file_offset(img, sections, *resource_rva + *language);
  if (!data_entry) return false;
  // Unlike the offsets in the tree, this is an address in the image, so it goes through the
  // section table without adding resource_rva.
  const auto data_rva = img.u32(*data_entry);
  const auto data_size = img.u32(*data_entry + 4);
  if (!data_rva || !data_size || *data_size < kMinVersionInfoBytes) return false;
  const auto data = rva_to_file_offset(img, sections, *data_rva);
  if (!data || !img.holds(*data, *data_size)) return false;
  // The key is UTF-16 after a 6-byte header. The loop stops before the closing zero, so only the
  // 15 visible characters are compared.
  for (std::size_t i = 0; i + 1 < std::size(kVersionKey); ++i) {
    if (img.u16(*data + 6 + 2 * i) != static_cast<std::uint16_t>(kVersionKey[i])) return false;
  }
  const std::uint64_t fixed = *data + kFixedInfoOffset;
  if (img.u32(fixed) != kFixedInfoSignature) return false;
  // The block carries a file version and a product version, two words each, and both must equal
  // the expected one.
  return img.u32(fixed + 8) == want->high && img.u32(fixed + 12) == want->low && img.u32(fixed + 16) == want->high &&
         img.u32(fixed + 20) == want->low;
}

}  // namespace qen::engine::updater
