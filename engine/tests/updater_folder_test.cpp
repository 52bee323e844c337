/*
 * Checks how the update folder is read, cleaned and guarded on disk, using real files, folders and
 * links in temporary folders. Records start as sample_ready(), become text through
 * write_ready_json() and are read back from a string, a path or an open folder. The later tests
 * open or hold the folder first and then pass its descriptor on, so that the work no longer
 * depends on the path. Pieces and digests come from plan_for() over a byte pattern, and a single
 * changed bit or byte is enough to make a file stop matching.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "qen/engine/updater/folder.hpp"
#include "qen/engine/updater/message.hpp"
#include "qen/test_support/temp_folder.hpp"
#include "updater_fixture.hpp"

namespace qen::engine::updater {
namespace {

namespace fs = std::filesystem;
using testing::write_text;

// A record with filler hex of full length: 32, 64 and 7,856 bytes written as two digits each. The
// name must be one that parse_version_code() accepts, since its result is dereferenced.
Ready sample_ready(std::string name = "1.2.4") {
  Ready r;
  r.version_name = name;
  r.version_code = *parse_version_code(name);
  r.issued = 1'700'000'000;
  r.size = 1000;
  r.sha256_hex = std::string(64, 'a');
  r.signature_hex = std::string(128, 'b');
  r.signature_pq_hex = std::string(15'712, 'c');
  return r;
}

std::string ready_text(const Ready& r) { return *write_ready_json(r); }

TEST(ReadyRecord, WrittenCompactInFieldOrder) {
  Ready r = sample_ready();
  // The writer puts the text down as it stands and does not insist on the full signature length.
  r.signature_pq_hex = "cc";
  EXPECT_EQ(ready_text(r),
            R"({"version_name":"1.2.4","version_code":1002004,"issued":1700000000,"size":1000,"sha256_hex":")" +
                std::string(64, 'a') + R"(","signature_hex":")" + std::string(128, 'b') +
                R"(","signature_pq_hex":"cc"})");
}

// Unknown members, white space around the record and a plain array in field order are accepted. A
// member that is missing, repeated, null, of the wrong type or out of range refuses the whole
// record, and so does anything after its end. The one-letter hex texts pass, so this reader does
// not check their length or meaning.
TEST(ReadyRecord, StrictReader) {
  const Ready r = sample_ready();
  const std::string good = ready_text(r);
  // Begins with a comma and closes the object, so a case need only open the object and stop after
  // a value.
  const std::string tail = R"(,"size":1,"sha256_hex":"a","signature_hex":"b","signature_pq_hex":"c"})";
  const std::vector<std::pair<std::string, bool>> cases = {
      {good, true},
      {" \n" + good + "\t ", true},
      {R"({"extra":[1,{"x":2}],)" + good.substr(1), true},
      {R"(["1.2.4",1002004,1700000000,1000,"a","b","c"])", true},
      {R"({"version_name":"1.2.4","version_code":1002004,"issued":1)" + tail, true},
      {R"({"version_name":"1.2.4","version_code":1002004)" + tail, false},  // issued missing
      {R"({"version_name":"1.2.4","version_name":"1.2.4","version_code":1002004,"issued":1)" + tail, false},
      {R"({"version_name":"1.2.4","version_code":"1002004","issued":1)" + tail, false},
      {R"({"version_name":"1.2.4","version_code":4294967296,"issued":1)" + tail, false},
      {R"({"version_name":"1.2.4","version_code":-1,"issued":1)" + tail, false},
      {R"({"version_name":null,"version_code":1,"issued":1)" + tail, false},
      {good + "x", false},
      {good + good, false},
      {R"(["1.2.4",1002004,1700000000,1000,"a","b"])", false},
      {"", false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(parse_ready_json(text).has_value(), ok) << text;
  EXPECT_EQ(parse_ready_json(good), r);
}

TEST(ReadyRecord, FileSizeBound) {
  test_support::TempFolder dir;
  const std::string good = ready_text(sample_ready());
  // White space after a record is allowed, so the padding changes nothing but the size: first
  // exactly the limit, then one byte more. The record itself must be shorter than the limit, or
  // the subtraction wraps round.
  write_text(dir.path() / "ready.json", good + std::string(kMaxReadyBytes - good.size(), ' '));
  EXPECT_TRUE(read_ready_json(dir.path()));
  write_text(dir.path() / "ready.json", good + std::string(kMaxReadyBytes + 1 - good.size(), ' '));
  EXPECT_FALSE(read_ready_json(dir.path()));
  // A missing file reads as no record, just like one that is too large.
  fs::remove(dir.path() / "ready.json");
  EXPECT_FALSE(read_ready_json(dir.path()));
}

TEST(UpdateFolder, StartUpKeepsOnlyANewerRecordOrAPartialDownload) {
  // The code of 1.2.3, so 1.2.4 is the next newer version.
  constexpr std::uint32_t running = 1'002'003;
  struct Case {
    std::string name;
    std::optional<std::string> ready;
    bool kept;
  };
  // Takes name and code separately so that a case can make them disagree.
  auto record = [](std::string name, std::uint32_t code) {
    Ready r = sample_ready(name);
    r.version_code = code;
    return ready_text(r);
  };
  const std::vector<Case> cases = {
      {"newer", record("1.2.4", 1'002'004), true},
      {"same as running", record("1.2.3", 1'002'003), false},
      {"name and code differ", record("1.2.3", 1'002'004), false},
      {"unreadable record", std::string("{"), false},
      {"oversized record", ready_text(sample_ready()) + std::string(kMaxReadyBytes, ' '), false},
      {"only a partial download", std::nullopt, true},
  };
  for (const auto& c : cases) {
    test_support::TempFolder base;
    const auto folder = base.path() / "update";
    fs::create_directory(folder);
    // Every case has a partial download. A record that is stale or unreadable takes it away with
    // the whole folder, while without any record it is enough to keep the folder.
    write_text(folder / "pending-0011223344556677.part", "partial");
    if (c.ready) write_text(folder / "ready.json", *c.ready);
    prepare_update_folder(folder, running);
    EXPECT_EQ(fs::exists(folder), c.kept) << c.name;
    // A folder kept only for its partial download holds no pending update.
    EXPECT_EQ(read_pending_update(folder, running).has_value(), c.kept && c.ready.has_value()) << c.name;
  }
  test_support::TempFolder base;
  // Start-up must not create a folder that was not there.
  prepare_update_folder(base.path() / "absent", running);
  EXPECT_FALSE(fs::exists(base.path() / "absent"));
}

TEST(UpdateFolder, NamesOfItsFiles) {
  corvane::Digest32 d{};
  // Only the first 8 of the digest's 32 bytes go into the name, as 16 lowercase hex digits; the
  // zeros after them do not show.
  const std::array<std::uint8_t, 8> head{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  std::copy(head.begin(), head.end(), d.begin());
  EXPECT_EQ(part_file_name(d), "pending-0123456789abcdef.part");
  EXPECT_EQ(installer_file_name("1.2.3"), "qen-desktop-1.2.3-setup" + std::string(platform::words::kInstallerExtension));
  // Stands in for the environment with one variable set. With none set, below, there is no update
  // folder at all.
  const auto env = [](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "XDG_STATE_HOME") return "/state";
    return std::nullopt;
  };
  EXPECT_EQ(update_folder_of(env), fs::path("/state/QenTeams/update"));
  EXPECT_FALSE(update_folder_of([](const char*) { return std::optional<std::string>(); }));
}

using testing::pattern;
using testing::plan_for;

// 1,000 bytes in pieces of 300 make four pieces: 300, 300, 300 and a last one of 100. The count
// stops at the first piece that is cut short or does not match, because a download can only go on
// from an unbroken start.
TEST(PartialDownload, CountsOnlyTheLeadingWholeMatchingPieces) {
  const auto full = pattern(1000);
  const auto plan = plan_for(full, 300);
  struct Case {
    std::string name;
    corvane::Bytes file;
    GoodPieces good;
  };
  auto damaged_third = full;
  // Byte 650 lies in the third piece, which covers 600 to 899. The result is 2 pieces and 600
  // bytes, although the fourth piece is whole.
  damaged_third[650] ^= 1;
  auto longer = full;
  // One byte too many does not spoil the good pieces; it is just not counted among the 1,000
  // bytes.
  longer.push_back(0);
  const std::vector<Case> cases = {
      {"empty", {}, {0, 0}},
      {"one piece and a half", corvane::Bytes(full.begin(), full.begin() + 450), {1, 300}},
      {"third damaged, later ones whole", damaged_third, {2, 600}},
      {"complete, short last piece", full, {4, 1000}},
      {"longer than the pieces", longer, {4, 1000}},
  };
  test_support::TempFolder dir;
  for (const auto& c : cases) {
    testing::write_file(dir.path() / "part", c.file);
    platform::UniqueFd fd(::open((dir.path() / "part").c_str(), O_RDONLY | O_CLOEXEC));
    ::lseek(fd.get(), 123, SEEK_SET);  // the scan starts at the beginning wherever the file stood
    const auto good = count_good_pieces(fd.get(), plan);
    ASSERT_TRUE(good) << c.name;
    EXPECT_EQ(*good, c.good) << c.name;
  }
}

TEST(UpdateFolder, RemovesOtherEntriesAsTheyAre) {
  test_support::TempFolder base;
  const auto folder = base.path() / "update";
  const auto outside = base.path() / "outside";
  fs::create_directories(folder / "sub" / "deeper");
  fs::create_directories(outside);
  write_text(outside / "keep-me", "x");
  write_text(folder / "sub" / "deeper" / "f", "x");
  write_text(folder / "ready.json", "{}");
  // Names to keep are compared exactly, so on a case-sensitive file system this is another entry
  // and must go.
  write_text(folder / "READY.JSON", "{}");
  write_text(folder / "pending-0000000000000000.part", "x");
  fs::create_directory_symlink(outside, folder / "link-to-folder");
  fs::create_symlink(outside / "keep-me", folder / "link-to-file");

  auto fd = open_folder(folder);
  ASSERT_TRUE(fd);
  // In sorted order, because the same list is compared with the sorted listing below.
  const std::vector<std::string> keep = {"pending-0000000000000000.part", "ready.json"};
  ASSERT_TRUE(remove_other_entries(fd->get(), keep));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(folder)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, keep);
  // A link is removed as itself, never followed.
  EXPECT_TRUE(fs::exists(outside / "keep-me"));
}

// Unlike the removal above, this check ignores letter case. Both names must be there and nothing
// else: a wrong version or a third entry makes it false.
TEST(UpdateFolder, HoldsExactlyTwoNamesInAnyLetterCase) {
  test_support::TempFolder dir;
  write_text(dir.path() / "READY.json", "{}");
  write_text(dir.path() / "Qen-Desktop-1.2.4-Setup.exe", "x");
  auto fd = open_folder(dir.path());
  ASSERT_TRUE(fd);
  EXPECT_TRUE(folder_holds_exactly(fd->get(), "qen-desktop-1.2.4-setup.exe", "ready.json"));
  EXPECT_FALSE(folder_holds_exactly(fd->get(), "qen-desktop-1.2.5-setup.exe", "ready.json"));
  write_text(dir.path() / "pending-0000000000000000.part", "x");
  EXPECT_FALSE(folder_holds_exactly(fd->get(), "qen-desktop-1.2.4-setup.exe", "ready.json"));
}

// The folder itself and its parent must both be real folders; a slash at the end makes no
// difference. A path without a parent to hold, such as the root or a bare relative name, gets the
// same refusal as a link, a file or a missing folder.
TEST(UpdateFolder, HoldRefusesLinksAndNonFolders) {
  test_support::TempFolder base;
  fs::create_directories(base.path() / "real" / "update");
  fs::create_directory_symlink(base.path() / "real", base.path() / "parent-link");
  fs::create_directory_symlink(base.path() / "real" / "update", base.path() / "real" / "update-link");
  write_text(base.path() / "real" / "file", "x");
  EXPECT_TRUE(hold_update_folders(base.path() / "real" / "update"));
  EXPECT_TRUE(hold_update_folders(base.path() / "real" / "update/"));
  for (const fs::path& p : {base.path() / "real" / "update-link", base.path() / "real" / "file",
                            base.path() / "parent-link" / "update", base.path() / "real" / "absent", fs::path("/"),
                            fs::path("update")}) {
    auto hold = hold_update_folders(p);
    ASSERT_FALSE(hold) << p;
    EXPECT_TRUE(hold.error().is_refused(UpdateError::MisplacedFile)) << p;
  }
}

// Once held, a link swapped in for the folder redirects nothing: reads,
// listings and removals still act on the folder that was checked.
TEST(UpdateFolder, HoldsSurviveALinkSwappedIn) {
  test_support::TempFolder base;
  const auto folder = base.path() / "update";
  fs::create_directory(folder);
  const std::string installer = installer_file_name("1.2.4");
  write_text(folder / "ready.json", ready_text(sample_ready()));
  write_text(folder / installer, "genuine");
  // The hold must be taken before the swap below. An open descriptor stays with its folder when
  // that is renamed, while the path does not.
  auto hold = hold_update_folders(folder);
  ASSERT_TRUE(hold);

  const auto attacker = base.path() / "attacker";
  fs::create_directory(attacker);
  write_text(attacker / installer, "forged");
  write_text(attacker / "ready.json", "{}");
  // A third entry, so the check for exactly two names would fail if it looked into the swapped-in
  // folder.
  write_text(attacker / "extra", "x");
  // The real folder has to move away first, since the link takes over its old path.
  fs::rename(folder, base.path() / "moved-away");
  fs::create_directory_symlink(attacker, folder);

  EXPECT_TRUE(folder_holds_exactly(hold->folder.get(), installer, "ready.json"));
  EXPECT_EQ(read_ready_json(hold->folder.get()), sample_ready());
  auto file = open_guarded_file_at(hold->folder.get(), installer);
  ASSERT_TRUE(file);
  char buf[16] = {};
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(::read(file->get(), buf, sizeof buf))), "genuine");
  // The path now names another file, which the final check notices.
  EXPECT_FALSE(is_same_final_path(file->get(), folder / installer));
  const std::vector<std::string> keep = {"ready.json"};
  ASSERT_TRUE(remove_other_entries(hold->folder.get(), keep));
  // The installer disappears from the folder that was moved away, while the file of the same name
  // behind the link is untouched.
  EXPECT_TRUE(fs::exists(attacker / installer));
  EXPECT_FALSE(fs::exists(base.path() / "moved-away" / installer));
  // A fresh hold by path refuses the link.
  EXPECT_FALSE(hold_update_folders(folder));
}

TEST(StagedUpdate, FoundOnlyWhenRecordAndInstallerMatchThePlan) {
  test_support::TempFolder dir;
  const auto installer = pattern(1000);
  const auto plan = plan_for(installer, 300);
  testing::write_file(dir.path() / installer_file_name("1.2.4"), installer);
  // The sample's size of 1,000 already fits the installer, so only the digest has to be filled in.
  Ready r = sample_ready();
  r.sha256_hex = corvane::to_hex_lower(plan.installer_digest);
  auto fd = open_folder(dir.path());
  ASSERT_TRUE(fd);
  ASSERT_TRUE(store_ready_json(fd->get(), r));
  // The record is written without leaving its temporary file behind.
  EXPECT_FALSE(fs::exists(dir.path() / "ready.json.tmp"));
  EXPECT_EQ(read_ready_json(dir.path()), r);
  EXPECT_EQ(find_staged_update(fd->get(), plan), installer_file_name("1.2.4"));

  auto other_name = plan;
  // Digest and size still match, so the version name alone rules the staged update out.
  other_name.version_name = "1.2.5";
  EXPECT_FALSE(find_staged_update(fd->get(), other_name));
  auto upper = r;
  upper.sha256_hex = corvane::to_hex_upper(plan.installer_digest);
  ASSERT_TRUE(store_ready_json(fd->get(), upper));
  EXPECT_FALSE(find_staged_update(fd->get(), plan));  // the record's text must be the lowercase digest
  // Puts the good record back, so that the last check can fail only because of the installer.
  ASSERT_TRUE(store_ready_json(fd->get(), r));
  auto spoiled = installer;
  // The size and the record still match, so only hashing the installer again can find the changed
  // bit.
  spoiled[999] ^= 1;
  testing::write_file(dir.path() / installer_file_name("1.2.4"), spoiled);
  EXPECT_FALSE(find_staged_update(fd->get(), plan));
}

}  // namespace
}  // namespace qen::engine::updater
