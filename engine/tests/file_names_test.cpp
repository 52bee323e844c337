#include "qen/engine/media/file_names.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qen::engine {
namespace {

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(SavedFileNames, AreSafeToSave) {
  struct Case {
    std::string given;
    std::string saved;
  };
  const std::string cyrillic = "\u0436";  // two bytes, one character
  const std::vector<Case> cases = {
      {"C:\\temp\\a/b.txt", "b.txt"},
      {"folder/", "file_"},
      {"re:port?.pdf", "re_port_.pdf"},
      {"a\tb<c>d|e*f\"g.txt", "a_b_c_d_e_f_g.txt"},
      {"zero\u200Bwidth.txt", "zerowidth.txt"},
      {"\u00A0  notes.txt . . ..  ", "notes.txt"},
      {"con", "file_con"},
      {"Con.txt", "file_Con.txt"},
      {"NUL.tar.gz", "file_NUL.tar.gz"},
      {"conout$", "file_conout$"},
      {"com1.log", "file_com1.log"},
      {"LPTx", "file_LPTx"},
      {"COM10.txt", "COM10.txt"},
      {"console.txt", "console.txt"},
      {"...", "file_"},
      {"", "file_"},
      {"\u200B\u2060\uFEFF", "file_"},
      {"link.LNK", "link.LNK.txt"},
      {"a.search-ms", "a.search-ms.txt"},
      {"Desktop.INI", "Desktop.INI.txt"},
      {"notes.lnk.pdf", "notes.lnk.pdf"},
      {"url", "url"},
      {"\u0444\u043e\u0442\u043e.jpg", "\u0444\u043e\u0442\u043e.jpg"},
      {repeat(cyrillic, 200), repeat(cyrillic, 120)},
      {repeat("a", 120) + ".url", repeat("a", 120)},
      {repeat("a", 115) + "  . .b", repeat("a", 115)},
      {std::string("bad\xFF.txt"), "bad\uFFFD.txt"},
      // Dots alone past the cut leave nothing; the name must still be usable.
      {repeat(".", 130) + "x", "file_"},
  };
  for (const Case& c : cases) EXPECT_EQ(sanitize_saved_file_name(c.given), c.saved) << c.given;
}

}  // namespace
}  // namespace qen::engine
