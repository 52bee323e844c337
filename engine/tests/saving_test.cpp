// Saving a file into the user's folder: where that folder is, the free name
// chosen with its " (n)" forms, nothing already there ever replaced, the
// zone mark's logged failure, and the sweep of unfinished downloads.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "corvane/log.hpp"
#include "corvane/utf8.hpp"
#include "qen/engine/attachments/file_names.hpp"
#include "qen/engine/engine/attachments/download.hpp"
#include "qen/engine/engine/attachments/saving.hpp"
#include "qen/test_support/temp_folder.hpp"

namespace qen::engine {
namespace {

using corvane::Bytes;

// Binary mode keeps the bytes as they are, so the result can be compared with what was saved.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(SavedFilesFolder, IsDownloadsQenDesktopUnderTheProfileFolderElseTheTempFolder) {
  auto env = [](std::map<std::string, std::string> values) {
    return [values](const char* name) -> std::optional<std::string> {
      auto it = values.find(name);
      if (it == values.end()) return std::nullopt;
      return it->second;
    };
  };
  // `HOME` wins over `TMPDIR` when both are set.
  EXPECT_EQ(saved_files_folder(env({{"HOME", "/home/ann"}, {"TMPDIR", "/var/tmp"}})),
            std::filesystem::path("/home/ann/Downloads/Qen Desktop"));
  EXPECT_EQ(saved_files_folder(env({{"TMPDIR", "/var/tmp"}})), std::filesystem::path("/var/tmp/Downloads/Qen Desktop"));
  // A relative `HOME` is passed over, and with no `TMPDIR` either the folder falls back to `/tmp`.
  EXPECT_EQ(saved_files_folder(env({{"HOME", "relative"}})), std::filesystem::path("/tmp/Downloads/Qen Desktop"));
}

TEST(SaveNewFile, TakenNamesGetTheNextNumberBeforeTheExtension) {
  test_support::TempFolder root;
  // Neither level exists yet, so the first save also has to create the folder.
  const auto folder = root.path() / "Downloads" / "Qen Desktop";
  struct Case {
    const char* name;
    const char* saved_as;
  };
  // The order matters, since all cases share one folder: the third `holiday.jpg` finds two names
  // taken and becomes `holiday (2).jpg`. A leading dot does not start an extension, and only the
  // last extension counts, so the number goes before `.gz`. Characters such as `:` and `?` become
  // `_`, an empty name becomes `file_`, and `.lnk` gets `.txt` added.
  const Case cases[] = {
      {"holiday.jpg", "holiday.jpg"},       {"holiday.jpg", "holiday (1).jpg"}, {"holiday.jpg", "holiday (2).jpg"},
      {".profile", ".profile"},             {".profile", ".profile (1)"},       {"archive.tar.gz", "archive.tar.gz"},
      {"archive.tar.gz", "archive.tar (1).gz"}, {"re:port?.pdf", "re_port_.pdf"}, {"", "file_"},
      {"link.lnk", "link.lnk.txt"},
  };
  for (const Case& c : cases) {
    // Each file holds its own requested name, so the read below shows that the right bytes went to
    // the right path.
    const Bytes bytes(c.name, c.name + std::strlen(c.name));
    auto saved = save_new_file(folder, c.name, bytes);
    ASSERT_TRUE(saved) << c.name;
    EXPECT_EQ(*saved, folder / c.saved_as);
    EXPECT_EQ(read_text(*saved), c.name);
  }
}

// The longest clean name still takes its number: the stem gives way, never
// the number, so a taken long name is saved and not refused as too long.
TEST(SaveNewFile, TheNumberOfATakenLongNameStillFitsInOneName) {
  test_support::TempFolder root;
  // Each of these characters takes 3 bytes in UTF-8, so the string is 360 bytes long, too long for
  // a file name.
  std::string han;
  for (int i = 0; i < 120; ++i) han += "\u6587";
  // Clean names of 251 bytes, the longest kept: " (10)" no longer fits
  // beside them, so the stem or, with no room in it, the extension gives way.
  const std::string stem = han.substr(0, 82 * 3);
  // 2 + 249 = 251 bytes, the same as the stem above with `.pdfx`: 246 + 5. Adding the 5 bytes of "
  // (10)" would make 256.
  const std::string long_extension = "a." + han.substr(0, 83 * 3);
  for (const std::string& name : {han + ".txt", stem + ".pdfx", long_extension}) {
    std::vector<std::filesystem::path> saved;
    // The first save takes the plain name, so `saved[n]` carries number n. Twelve rounds go past
    // the step from one digit to two, where the name has to give up another byte.
    for (int n = 0; n < 12; ++n) {
      auto path = save_new_file(root.path(), name, Bytes{1});
      ASSERT_TRUE(path) << path.error().text();
      EXPECT_LE(path->filename().native().size(), kMaxFileNameBytes);
      // A cut must fall between characters; one inside a 3-byte character would leave invalid
      // UTF-8.
      EXPECT_TRUE(corvane::is_valid_utf8(path->filename().native()));
      saved.push_back(*path);
    }
    // Shortened names could run into each other; a set as large as the list shows that no two
    // saves share a path.
    EXPECT_EQ(std::set<std::filesystem::path>(saved.begin(), saved.end()).size(), saved.size());
    const std::string tenth = saved[10].filename().native();
    EXPECT_NE(tenth.find(" (10)"), std::string::npos) << tenth;
  }
}

TEST(SaveNewFile, WhatIsAlreadyThereIsNeverReplaced) {
  test_support::TempFolder root;
  std::filesystem::create_directories(root.path() / "report.pdf (folder)");
  std::ofstream(root.path() / "report.pdf") << "the user's own report";
  // The plain name is taken by a file and number 1 by a folder, so the search has to go on to 2.
  std::filesystem::create_directory(root.path() / "report (1).pdf");
  const Bytes bytes{'n', 'e', 'w'};
  auto saved = save_new_file(root.path(), "report.pdf", bytes);
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, root.path() / "report (2).pdf") << "a folder of that name counts as taken";
  EXPECT_EQ(read_text(root.path() / "report.pdf"), "the user's own report");
}

TEST(SaveNewFile, AFolderThatCannotBeMadeIsTheStoresInputOutputError) {
  test_support::TempFolder root;
  // A regular file stands where a parent folder is needed, so creating the folder fails before any
  // name is tried.
  std::ofstream(root.path() / "Downloads") << "a file where the folder would go";
  auto saved = save_new_file(root.path() / "Downloads" / "Qen Desktop", "a.txt", Bytes{1});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind(), EngineError::Kind::StoreFailed);
  EXPECT_TRUE(saved.error().text().starts_with("cannot read or write the local data: ")) << saved.error().text();
}

TEST(ZoneMark, ItsFailureIsLoggedAndNothingIsWrittenBesideTheFile) {
  test_support::TempFolder root;
  const auto file = root.path() / "saved.txt";
  std::ofstream(file) << "x";
  corvane::log::ScopedCapture log;
  // The call reports nothing to its caller, so the log is the only place where the failure shows.
  mark_from_internet(file);
  EXPECT_TRUE(log.contains("a saved file could not be marked as coming from the internet: "));
  // Counts what is in the folder, since a mark written as a separate file would appear as a second
  // entry.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(root.path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(PartialDownloads, OnlyTemporaryFilesAreSweptFromTheFilesFolder) {
  test_support::TempFolder profile;
  const auto files = profile.path() / "files";
  std::filesystem::create_directories(files);
  // Two names end in exactly `.part`. `notes.partial` merely contains those letters, and `m-123`
  // has no extension, so both must stay.
  for (const char* name : {"0f8e2c1a-1111-4222-8333-944455556666.part", "b.part", "m-123", "notes.partial"})
    std::ofstream(files / name) << "x";
  EXPECT_EQ(sweep_partial_downloads(profile.path()), 2u);
  EXPECT_TRUE(std::filesystem::exists(files / "m-123"));
  EXPECT_TRUE(std::filesystem::exists(files / "notes.partial"));
  EXPECT_FALSE(std::filesystem::exists(files / "b.part"));
  test_support::TempFolder empty;
  // A missing folder counts as nothing to sweep, not as an error.
  EXPECT_EQ(sweep_partial_downloads(empty.path()), 0u) << "no files folder yet";
}

}  // namespace
}  // namespace qen::engine
