#include <gtest/gtest.h>

#include <functional>

#include "pe_builder.hpp"
#include "qen/engine/updater/folder.hpp"

namespace qen::engine::updater {
namespace {

using testing::PeBuilder;
using testing::PeSpec;

TEST(InstallerVersion, BothVersionsMustBeTheSignedOneWithZeroBuild) {
  struct Case {
    std::string name;
    std::function<void(PeSpec&)> change;
    std::string_view expected_version;
    bool matches;
  };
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
    if (c.change) c.change(spec);
    EXPECT_EQ(installer_version_matches(PeBuilder::build(spec), c.expected_version), c.matches) << c.name;
  }
}

// Every read is bounded by the file: any cut of a good image is refused, and
// nothing reads past its end (the sanitizer build watches that).
TEST(InstallerVersion, EveryTruncationIsRefused) {
  const auto image = PeBuilder::build({});
  // The version block ends at 0x4DC; past it the cut keeps what is read.
  for (std::size_t n = 0; n < 0x4DC; ++n) {
    ASSERT_FALSE(installer_version_matches(corvane::ByteView(image).first(n), "1.2.3")) << n;
  }
  EXPECT_TRUE(installer_version_matches(corvane::ByteView(image).first(0x4DC), "1.2.3"));
}

TEST(InstallerVersion, HeadersOfOtherFiles) {
  auto image = PeBuilder::build({});
  image[0] = 'Z';
  EXPECT_FALSE(installer_version_matches(image, "1.2.3"));
  image = PeBuilder::build({});
  image[0x82] = 'X';  // "PE\0\0" becomes "PX\0\0"
  EXPECT_FALSE(installer_version_matches(image, "1.2.3"));
  image = PeBuilder::build({});
  image[60] = 0xF0;  // the header offset points far past the end
  image[63] = 0x7F;
  EXPECT_FALSE(installer_version_matches(image, "1.2.3"));
}

}  // namespace
}  // namespace qen::engine::updater
