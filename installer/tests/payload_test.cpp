#include "qen/installer/payload.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace qen::installer {
namespace {

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The second file is empty and lies in a subfolder, so zero length and a slash are both covered.
const std::vector<PayloadFile> kFiles = {{"qen-teams", 0755, text("program")},
                                         {"share/readme", 0644, text("")},
                                         {"qen-update-verify", 0755, text("verifier")}};

TEST(Payload, CarriesEachFileWithItsModeAfterTheProgram) {
  const auto installer = append_payload(text("ELF..."), kFiles);
  ASSERT_TRUE(installer) << installer.error();
  EXPECT_EQ(Bytes(installer->begin(), installer->begin() + 6), text("ELF..."));
  const auto files = read_payload(*installer);
  ASSERT_TRUE(files) << files.error();
  // A wrong count stops here, before the loop indexes past the end.
  ASSERT_EQ(files->size(), kFiles.size());
  for (std::size_t i = 0; i < kFiles.size(); ++i) {
    EXPECT_EQ((*files)[i].path, kFiles[i].path);
    EXPECT_EQ((*files)[i].mode, kFiles[i].mode);
    EXPECT_EQ(Bytes((*files)[i].bytes.begin(), (*files)[i].bytes.end()), kFiles[i].bytes);
  }
}

TEST(Payload, RefusesWhatItMayNotCarryOrRead) {
  for (const std::string path : {"", "/etc/passwd", "../up", "a/../b", "a//b", "./a", "a/"}) {
    EXPECT_FALSE(is_payload_path(path)) << path;
    EXPECT_FALSE(append_payload({}, std::vector<PayloadFile>{{path, 0644, {}}})) << path;
  }
  EXPECT_FALSE(append_payload({}, std::vector<PayloadFile>{{"a", 0777, {}}}));
  EXPECT_FALSE(append_payload({}, std::vector<PayloadFile>{{"a", 0644, {}}, {"a", 0644, {}}}));

  // The three-byte program puts the payload at offset 3, which the offsets below count from.
  const Bytes good = *append_payload(text("ELF"), kFiles);
  struct Case {
    std::string name;
    std::function<void(Bytes&)> spoil;
  };
  // The first path, "qen-teams", takes bytes 5 to 13 after a two-byte length; its mode starts at
  // 14 and its size at 18. Overwriting bytes 5 to 7 gives "../-teams", still nine long, so only
  // the path rule can refuse it.
  const std::vector<Case> cases = {
      {"no trailer", [](Bytes& b) { b.pop_back(); }},
      {"another magic", [](Bytes& b) { b[b.size() - kTrailerBytes] = 'X'; }},
      {"one file more announced", [](Bytes& b) { ++b[b.size() - 8]; }},
      {"payload said to start later", [](Bytes& b) { ++b[b.size() - 24]; }},
      {"a file longer than the payload", [](Bytes& b) { b[3 + 2 + 9 + 4] = 0xFF; }},
      {"a path climbing out", [](Bytes& b) { b[3 + 2] = '.', b[3 + 3] = '.', b[3 + 4] = '/'; }},
      {"a mode not allowed", [](Bytes& b) { b[3 + 2 + 9] = 0xFF; }},
  };
  for (const auto& c : cases) {
    // Each case spoils a fresh copy, so damage never adds up.
    Bytes spoiled = good;
    c.spoil(spoiled);
    EXPECT_FALSE(read_payload(spoiled)) << c.name;
  }
  // Every cut loses the trailer or a file: nothing reads past the end.
  for (std::size_t n = 0; n < good.size(); ++n) ASSERT_FALSE(read_payload(Bytes(good.begin(), good.begin() + n))) << n;
}

}  // namespace
}  // namespace qen::installer
