/*
 * Tests the readers that find a version inside an installer, in the version resource of a PE image
 * or in a note of an ELF program, and compare it with the version expected. Builders produce a
 * small image that says 1.2.3, a row changes one thing in it, and the matcher must give the row's
 * answer. In both formats the first three numbers must equal the expected ones and the fourth must
 * be zero. Cutting the good images at each shorter length shows that an incomplete file is refused
 * too.
 */
#include <gtest/gtest.h>

#include <functional>

#include "elf_builder.hpp"
#include "pe_builder.hpp"
#include "qen/engine/updater/folder.hpp"
#include "qen/engine/updater/installer_version.hpp"

namespace qen::engine::updater {
namespace {

using testing::PeBuilder;
using testing::PeSpec;

// Versions are compared as numbers and not as text, so "01.002.3" matches 1, 2, 3. File and
// product version are spoiled in separate rows, because a reader that looked at only one of them
// would pass the other row.
TEST(InstallerVersion, BothPeVersionsMustBeTheSignedOneWithZeroBuild) {
  struct Case {
    std::string name;
    std::function<void(PeSpec&)> change;
    std::string_view expected_version;
    bool matches;
  };
  // The largest version, 2147.483.647, corresponds to the code 2'147'483'647, the highest signed
  // 32-bit value. 0x10B is the optional-header magic of a 32-bit image, and 0xFEEF04BE is one
  // above the signature that fixed version information carries.
  const std::vector<Case> cases = {
      {"64-bit image", nullptr, "1.2.3", true},
      {"32-bit image", [](PeSpec& s) { s.magic = 0x10B; }, "1.2.3", true},
      {"leading zeros in the name", nullptr, "01.002.3", true},
      {"largest version", [](PeSpec& s) { s.file_version = s.product_version = {2147, 483, 647, 0}; },
       "2147.483.647", true},
      {"another version expected", nullptr, "1.2.4", false},
      {"name that is no version", nullptr, "1.2", false},
      {"file version with a build number", [](PeSpec& s) { s.file_version[3] = 1; }, "1.2.3", false},
      {"only the product version differs", [](PeSpec& s) { s.product_version[2] = 4; }, "1.2.3", false},
      {"unknown optional-header magic", [](PeSpec& s) { s.magic = 0x107; }, "1.2.3", false},
      {"too few data directories", [](PeSpec& s) { s.directory_count = 2; }, "1.2.3", false},
      {"no resource directory", [](PeSpec& s) { s.resource_rva = 0; }, "1.2.3", false},
      {"resources outside every section", [](PeSpec& s) { s.resource_rva = 0x9000; }, "1.2.3", false},
      {"no version resource", [](PeSpec& s) { s.version_type = 6; }, "1.2.3", false},
      {"language level is not data", [](PeSpec& s) { s.language_is_subdirectory = true; }, "1.2.3", false},
      {"another key", [](PeSpec& s) { s.key = u"VS_VERSION_INFX"; }, "1.2.3", false},
      {"fixed-information signature", [](PeSpec& s) { s.fixed_signature = 0xFEEF04BE; }, "1.2.3", false},
  };
  for (const auto& c : cases) {
    PeSpec spec;
    // A row with nullptr tests the builder's default image; calling the empty function would
    // throw.
    if (c.change) c.change(spec);
    EXPECT_EQ(pe_version_matches(PeBuilder::build(spec), c.expected_version), c.matches) << c.name;
  }
}

// Every read is bounded by the file: any cut of a good image is refused, and
// nothing reads past its end (the sanitizer build watches that).
TEST(InstallerVersion, EveryTruncationOfAPeImageIsRefused) {
  const auto image = PeBuilder::build({});
  // The version block ends at 0x4DC; past it the cut keeps what is read.
  for (std::size_t n = 0; n < 0x4DC; ++n) {
    ASSERT_FALSE(pe_version_matches(corvane::ByteView(image).first(n), "1.2.3")) << n;
  }
  // The counterpart to the loop: 0x4DC is 1244, so cuts of 0 to 1243 bytes are refused and 1244
  // bytes suffice. Without this line a matcher that refused everything would pass.
  EXPECT_TRUE(pe_version_matches(corvane::ByteView(image).first(0x4DC), "1.2.3"));
}

TEST(InstallerVersion, HeadersOfOtherPeFiles) {
  auto image = PeBuilder::build({});
  // The image is built again before each change, so the faults do not add up and each refusal has
  // one cause.
  image[0] = 'Z';
  EXPECT_FALSE(pe_version_matches(image, "1.2.3"));
  image = PeBuilder::build({});
  image[0x82] = 'X';  // "PE\0\0" becomes "PX\0\0"
  EXPECT_FALSE(pe_version_matches(image, "1.2.3"));
  image = PeBuilder::build({});
  // The offset is stored low byte first in bytes 60 to 63, which makes it at least 0x7F0000F0,
  // over two thousand million, yet still positive as a signed 32-bit number.
  image[60] = 0xF0;  // the header offset points far past the end
  image[63] = 0x7F;
  EXPECT_FALSE(pe_version_matches(image, "1.2.3"));
}

using testing::ElfBuilder;
using testing::ElfNote;
using testing::ElfSpec;

TEST(InstallerVersion, TheElfNoteMustSayExactlyTheSignedVersion) {
  struct Case {
    std::string name;
    std::function<void(ElfSpec&)> change;
    std::string_view expected_version;
    bool matches;
  };
  // The return type has to be spelled out: without it the lambda would return a copy, and the
  // rows' changes would be lost with no compile error.
  auto note = [](ElfSpec& s) -> ElfNote& { return s.segments[0].second[0]; };
  // A default ElfNote is the version note for 1.2.3, so the row with two of them is refused
  // although both say the right thing: exactly one may exist. The search passes over foreign notes
  // and goes on into later segments. All four words must be present, even though the last is zero.
  // Machine 62 is x86-64 and 183 is AArch64; that row switches to whichever the builder did not
  // choose, so it holds on both.
  const std::vector<Case> cases = {
      {"the note", nullptr, "1.2.3", true},
      {"leading zeros in the name", nullptr, "01.002.3", true},
      {"largest version", [&](ElfSpec& s) { note(s).words = {2147, 483, 647, 0}; }, "2147.483.647", true},
      {"beside other notes, padded to 8",
       [](ElfSpec& s) { s.segments = {{8, {ElfNote{"GNU", 5, {1, 2}}, ElfNote{}}}}; }, "1.2.3", true},
      {"in a later note segment", [](ElfSpec& s) { s.segments.insert(s.segments.begin(), {4, {ElfNote{"GNU", 3, {7}}}}); },
       "1.2.3", true},
      {"a fixed-position program", [](ElfSpec& s) { s.type = 2; }, "1.2.3", true},
      {"another version expected", nullptr, "1.2.4", false},
      {"name that is no version", nullptr, "1.2", false},
      {"a build number", [&](ElfSpec& s) { note(s).words[3] = 1; }, "1.2.3", false},
      {"three words", [&](ElfSpec& s) { note(s).words = {1, 2, 3}; }, "1.2.3", false},
      {"another note name", [&](ElfSpec& s) { note(s).name = "QenTeamz"; }, "1.2.3", false},
      {"another note type", [&](ElfSpec& s) { note(s).type = 2; }, "1.2.3", false},
      {"two version notes", [](ElfSpec& s) { s.segments[0].second.push_back(ElfNote{}); }, "1.2.3", false},
      {"no version note", [](ElfSpec& s) { s.segments[0].second = {ElfNote{"GNU", 1, {1, 2, 3, 0}}}; }, "1.2.3",
       false},
      {"32-bit program", [](ElfSpec& s) { s.elf_class = 1; }, "1.2.3", false},
      {"another processor's program", [](ElfSpec& s) { s.machine = s.machine == 62 ? 183 : 62; }, "1.2.3", false},
      {"a relocatable object", [](ElfSpec& s) { s.type = 1; }, "1.2.3", false},
  };
  for (const auto& c : cases) {
    ElfSpec spec;
    if (c.change) c.change(spec);
    EXPECT_EQ(elf_version_matches(ElfBuilder::build(spec), c.expected_version), c.matches) << c.name;
  }
  // A PE image is no installer here, and the note is none for a PE reading.
  EXPECT_FALSE(installer_version_matches(PeBuilder::build({}), "1.2.3"));
  EXPECT_FALSE(pe_version_matches(ElfBuilder::build({}), "1.2.3"));
  // Shows that the refusal of the PE image above comes from its format, as the same version in an
  // ELF program is accepted.
  EXPECT_TRUE(installer_version_matches(ElfBuilder::build({}), "1.2.3"));
}

TEST(InstallerVersion, EveryTruncationOfAnElfProgramIsRefused) {
  const auto program = ElfBuilder::build({});
  // Here, unlike in the PE image, the loop runs to the full size: losing even the last byte must
  // be noticed.
  for (std::size_t n = 0; n < program.size(); ++n) {
    ASSERT_FALSE(elf_version_matches(corvane::ByteView(program).first(n), "1.2.3")) << n;
  }
  EXPECT_TRUE(elf_version_matches(program, "1.2.3"));
  const auto note = find_elf_version_note(program);
  ASSERT_TRUE(note);
  // words_offset counts from the start of the file to the note's first word. That word is the 1 of
  // 1.2.3, stored low byte first, so its first byte is 1.
  EXPECT_EQ(corvane::ByteView(program).subspan(note->words_offset, 4)[0], 1);
}

}  // namespace
}  // namespace qen::engine::updater
