/*
 * Gives names to sanitize_saved_file_name and compares the exact name to be saved, covering path
 * separators, reserved device names, shortcut-like endings and length; a last test covers the
 * cutting helper utf8_prefix_within. Two limits act together, one in characters and one in bytes,
 * so the second table uses wide characters to reach the byte limit first.
 */
#include "qen/engine/attachments/file_names.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qen::engine {
namespace {

// Counts copies of s and not bytes: 83 copies of a three-byte character are 249 bytes.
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
  // The order of steps shows in the long names. The cut to 120 characters comes before the look at
  // the ending, so 120 letters with ".url" lose it and get no ".txt". Dots and spaces are trimmed
  // after the cut: 115 letters and "  . ." make 120, and 115 remain.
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

// Characters of three and four bytes reach the file system's 255 bytes well
// before 120 characters: the name is cut between characters, with room left
// for an added ".txt".
TEST(SavedFileNames, FitInOneFileSystemName) {
  struct Case {
    const char* what;
    std::string given;
    std::string saved;
  };
  const std::string han = "\u6587";         // three bytes
  const std::string emoji = "\U0001F600";   // four bytes
  // Four bytes are kept free for ".txt", which leaves 251 of 255. That holds 83 three-byte
  // characters (249 bytes) or 62 of four bytes (248), and "ab" with 83 fills it exactly. With 82
  // and ".lnk" the name has 250 bytes, and 254 once ".txt" is added.
  const std::vector<Case> cases = {
      {"120 three-byte characters", repeat(han, 120), repeat(han, 83)},
      {"four-byte characters", repeat(emoji, 100), repeat(emoji, 62)},
      {"a cut that would split a character", "ab" + repeat(han, 100), "ab" + repeat(han, 83)},
      {"a cut that leaves dots at the end", repeat(han, 83) + ".." + repeat(han, 5), repeat(han, 83)},
      {"a dangerous extension still fits with its .txt", repeat(han, 82) + ".lnk", repeat(han, 82) + ".lnk.txt"},
  };
  for (const Case& c : cases) {
    const std::string saved = sanitize_saved_file_name(c.given);
    EXPECT_EQ(saved, c.saved) << c.what;
    EXPECT_LE(saved.size(), kMaxFileNameBytes) << c.what;
  }
}

TEST(SavedFileNames, Utf8PrefixEndsBetweenCharacters) {
  const std::string text = "a\u00e9\u6587\U0001F600";  // 1, 2, 3 and 4 bytes
  // The prefixes can end after 1, 3, 6 or 10 bytes; a limit in between falls back to the one
  // before, so 5 gives the first 3 bytes.
  const std::vector<std::pair<std::size_t, std::string>> cases = {
      {0, ""}, {1, "a"}, {2, "a"}, {3, "a\u00e9"}, {5, "a\u00e9"}, {6, "a\u00e9\u6587"}, {9, "a\u00e9\u6587"},
      {10, text}, {99, text}};
  for (const auto& [max, prefix] : cases) EXPECT_EQ(utf8_prefix_within(text, max), prefix) << max;
}

}  // namespace
}  // namespace qen::engine
