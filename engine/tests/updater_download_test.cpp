/*
 * Runs download_update() against a fake update server and a real temporary folder, then checks the
 * result, the requests the server saw, the progress calls and the files left behind. The fixture
 * holds one small installer and a matching plan; tests spoil a copy of the plan or give the server
 * a fault. What is on disk carries over from one run() to the next within a test, which is how
 * resuming is tested. Loops over cases therefore delete the folder first, so that no case starts
 * with the pieces of the one before.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "corvane/async/runtime.hpp"
#include "corvane/log.hpp"
#include "qen/engine/engine/updater/download.hpp"
#include "qen/engine/updater/folder.hpp"
#include "qen/test_support/temp_folder.hpp"
#include "updater_fixture.hpp"

namespace qen::engine::updater {
namespace {

namespace fs = std::filesystem;
using testing::FakeUpdateServer;
using Progress = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

class Download : public ::testing::Test {
 protected:
  // 1,000 bytes in pieces of 100: ten pieces.
  Download() : installer_(testing::pattern(1000)), plan_(testing::plan_for(installer_, 100)) {
    // Filler, not real signatures: the runs below succeed with them, and the record must repeat
    // them in hex. The two values differ so that mixing up the two fields would show.
    plan_.signature.fill(0xAB);
    plan_.slh_signature.assign(kSlhSignatureBytes, 0xCD);
  }

  // Blocks until the download has finished, so the local progress callback outlives the coroutine
  // that uses it. The callback takes the lock because it may run on a thread of the runtime; tests
  // read progress_ without it, but only after run() has returned. progress_ holds the calls of the
  // latest run alone.
  std::expected<void, UpdateFailure> run(FakeUpdateServer& server, const UpdatePlan& plan,
                                         FreeSpaceReader free_space = free_space_of) {
    progress_.clear();
    DownloadProgress progress = [this](std::uint64_t done, std::uint64_t total) {
      std::lock_guard lock(mutex_);
      progress_.emplace_back(done, total);
    };
    return rt_.block_on(download_update(folder(), plan, server, progress, std::move(free_space)));
  }
  std::expected<void, UpdateFailure> run(FakeUpdateServer& server) { return run(server, plan_); }

  // Neither level exists at the start, so a first run() also shows that the download creates them.
  fs::path folder() const { return base_.path() / "QenTeams" / "update"; }
  // The name comes from the digest in plan_. A run with a plan whose digest was changed uses
  // another file, which this does not find.
  fs::path part() const { return folder() / part_file_name(plan_.installer_digest); }
  // Sorted because a directory listing has no fixed order. It throws if the folder does not exist.
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  corvane::Runtime rt_{2, 1};
  test_support::TempFolder base_;
  // Must stay declared above plan_: members are initialised in the order of declaration, and plan_
  // is computed from these bytes.
  corvane::Bytes installer_;
  UpdatePlan plan_;
  std::mutex mutex_;
  Progress progress_;
};

TEST_F(Download, FetchesEveryPieceAndStagesTheInstallerWithItsRecord) {
  FakeUpdateServer server(std::nullopt, installer_, 100);
  ASSERT_TRUE(run(server));
  EXPECT_EQ(entries(), (std::vector<std::string>{installer_file_name("1.2.4"), "ready.json"}));
  EXPECT_EQ(testing::file_bytes(folder() / installer_file_name("1.2.4")), installer_);
  const auto ready = read_ready_json(folder());
  ASSERT_TRUE(ready);
  // 1.2.4 becomes the code 1,002,004: 1 x 1,000,000 + 2 x 1,000 + 4.
  EXPECT_EQ(*ready, (Ready{"1.2.4", 1'002'004, plan_.issued, 1000, corvane::to_hex_lower(plan_.installer_digest),
                           corvane::to_hex_lower(plan_.signature),
                           corvane::to_hex_lower(plan_.slh_signature)}));
  EXPECT_EQ(server.fetched_pieces(), (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  // Index 3 is piece 3 because the download sends no version check and asks for the pieces in
  // order.
  EXPECT_EQ(server.requests()[3].body,
            R"({"chunk_index":3,"platform":")" + std::string(kUpdatePlatform) + R"(","type":"CHUNK_FETCH","version_code":1002004})");
  // Progress counts pieces, not bytes: one call before the first piece, then one after each of the
  // ten.
  ASSERT_EQ(progress_.size(), 11u);
  EXPECT_EQ(progress_.front(), (std::pair<std::uint64_t, std::uint64_t>{0, 10}));
  EXPECT_EQ(progress_.back(), (std::pair<std::uint64_t, std::uint64_t>{10, 10}));

  // Staged already: nothing is fetched again, and strays beside it go.
  testing::write_text(folder() / "pending-ffffffffffffffff.part", "old");
  FakeUpdateServer again(std::nullopt, installer_, 100);
  ASSERT_TRUE(run(again));
  EXPECT_TRUE(again.requests().empty());
  EXPECT_EQ(entries(), (std::vector<std::string>{installer_file_name("1.2.4"), "ready.json"}));
}

TEST_F(Download, ACutOffDownloadResumesAfterTheGoodPieces) {
  FakeUpdateServer server(std::nullopt, installer_, 100);
  // Pieces 0 to 4 arrive and everything from piece 5 on goes unanswered.
  server.set_fault([](const FakeUpdateServer::Request& r, corvane::Bytes piece) -> std::optional<corvane::Bytes> {
    if (r.chunk_index >= 5) return std::nullopt;
    return piece;
  });
  fs::create_directories(folder());
  testing::write_text(folder().parent_path() / "unrelated", "x");  // outside the folder: untouched
  testing::write_text(folder() / "pending-ffffffffffffffff.part", "an older version's download");
  const auto cut = run(server);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(), UpdateFailure::no_answer());
  // Piece 5 is asked for three times before the download gives up, and piece 6 is never tried.
  EXPECT_EQ(server.fetched_pieces(), (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5, 5, 5}));
  EXPECT_EQ(fs::file_size(part()), 500u);
  // The older version's partial file is gone although this download failed: strays are removed
  // without waiting for success.
  EXPECT_EQ(entries(), (std::vector<std::string>{part().filename().string()}));

  // A stray tail after the good pieces is cut off before appending.
  { std::ofstream(part(), std::ios::app | std::ios::binary) << "junk"; }
  FakeUpdateServer resumed(std::nullopt, installer_, 100);
  ASSERT_TRUE(run(resumed));
  // The first call already counts the five pieces found on disk.
  EXPECT_EQ(progress_.front(), (std::pair<std::uint64_t, std::uint64_t>{5, 10}));
  EXPECT_EQ(resumed.fetched_pieces(), (std::vector<std::uint64_t>{5, 6, 7, 8, 9}));
  EXPECT_EQ(testing::file_bytes(folder() / installer_file_name("1.2.4")), installer_);
  EXPECT_TRUE(fs::exists(folder().parent_path() / "unrelated"));
}

// Three tries per piece: a bad answer is fetched again; three bad answers
// refuse the update, but any missing answer among them is no answer.
TEST_F(Download, PieceTries) {
  struct Case {
    std::string name;
    std::vector<char> answers;  // for piece 2: 'b' bad, 'n' none, 'g' good
    std::optional<UpdateFailure> failure;
    std::size_t piece_two_requests;
  };
  const std::vector<Case> cases = {
      {"bad twice, then good", {'b', 'b', 'g'}, std::nullopt, 3},
      {"bad three times", {'b', 'b', 'b'}, UpdateFailure::refused(UpdateError::PieceMismatch), 3},
      {"one of three unanswered", {'b', 'n', 'b'}, UpdateFailure::no_answer(), 3},
      {"unanswered, then good", {'n', 'g'}, std::nullopt, 2},
  };
  for (const auto& c : cases) {
    fs::remove_all(folder());
    FakeUpdateServer server(std::nullopt, installer_, 100);
    // Shared, because the fault is a const callable kept in a std::function: it uses up the script
    // through the pointer, and copies of it would see the same script.
    auto script = std::make_shared<std::vector<char>>(c.answers);
    server.set_fault([script](const FakeUpdateServer::Request& r, corvane::Bytes piece) -> std::optional<corvane::Bytes> {
      // Once the script is used up, piece 2 is answered normally.
      if (r.chunk_index != 2 || script->empty()) return piece;
      const char next = script->front();
      script->erase(script->begin());
      if (next == 'n') return std::nullopt;
      // One flipped bit keeps the length right, so only the piece's digest can tell.
      if (next == 'b') piece[0] ^= 1;
      return piece;
    });
    const auto outcome = run(server);
    const auto pieces = server.fetched_pieces();
    EXPECT_EQ(static_cast<std::size_t>(std::count(pieces.begin(), pieces.end(), 2u)), c.piece_two_requests) << c.name;
    if (!c.failure) {
      EXPECT_TRUE(outcome) << c.name;
      continue;
    }
    ASSERT_FALSE(outcome) << c.name;
    EXPECT_EQ(outcome.error(), *c.failure) << c.name;
    // The two good pieces stay for the next try.
    EXPECT_EQ(fs::file_size(part()), 200u) << c.name;
  }
}

// A piece of the wrong length or a whole file of the wrong digest can never
// become the update: the partial file goes.
TEST_F(Download, WrongLengthOrWholeDigestDeletesThePartialFile) {
  {
    auto plan = plan_;
    corvane::Bytes long_last(installer_.begin() + 900, installer_.end());
    long_last.push_back('+');
    // The last piece is now 101 bytes and the plan holds the digest of exactly those bytes. It
    // passes the digest check, so only the length can refuse it.
    plan.piece_digests[9] = corvane::sha256_digest(long_last);
    FakeUpdateServer server(std::nullopt, installer_, 100);
    server.set_fault([long_last](const FakeUpdateServer::Request& r, corvane::Bytes piece) {
      return r.chunk_index == 9 ? long_last : piece;
    });
    const auto outcome = run(server, plan);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), UpdateFailure::refused(UpdateError::MoreThanAnnounced));
    EXPECT_FALSE(fs::exists(part()));
  }
  {
    auto plan = plan_;
    // All ten pieces still match and add up to 1,000 bytes, so the fault shows only when the whole
    // file is hashed.
    plan.installer_digest[0] ^= 1;
    FakeUpdateServer server(std::nullopt, installer_, 100);
    const auto outcome = run(server, plan);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), UpdateFailure::refused(UpdateError::FileMismatch));
    // The partial file was named after the changed digest, so part() would look for the wrong
    // name; the whole listing is checked instead.
    EXPECT_TRUE(entries().empty());
  }
}

// What is missing of the installer, and its record, must fit before the
// first piece is fetched: a download that cannot fit is never started.
TEST_F(Download, ADownloadThatCannotFitIsNotStarted) {
  struct Case {
    std::string name;
    std::uint64_t on_disk;  // good bytes of an earlier try
    std::optional<std::uint64_t> free;
    bool starts;
  };
  // Room is asked for the largest record allowed, not for the size of the actual one.
  const std::uint64_t record = kMaxReadyBytes;
  const std::vector<Case> cases = {
      {"exactly enough", 0, 1000 + record, true},
      {"one byte short", 0, 1000 + record - 1, false},
      {"half of it here, room for the rest", 500, 500 + record, true},
      {"half of it here, short of the rest", 500, 500 + record - 1, false},
      {"the system does not tell", 0, std::nullopt, true},
  };
  for (const auto& c : cases) {
    fs::remove_all(folder());
    if (c.on_disk > 0) {
      fs::create_directories(folder());
      // These must be the installer's real first bytes: only pieces that match the plan are taken
      // off the space needed.
      testing::write_file(part(), corvane::ByteView(installer_).first(c.on_disk));
    }
    corvane::log::ScopedCapture log;
    FakeUpdateServer server(std::nullopt, installer_, 100);
    const auto got = run(server, plan_, [&](int) { return c.free; });
    EXPECT_EQ(got.has_value(), c.starts) << c.name;
    // A case that is refused must have a value in free, since the log check below dereferences it.
    if (c.starts) continue;
    EXPECT_EQ(got.error(), file_error_errno(ENOSPC)) << c.name;
    EXPECT_EQ(got.error().text(), "file error (no space left)") << c.name;
    EXPECT_TRUE(server.requests().empty()) << c.name;
    // Not even the opening progress call is made.
    EXPECT_TRUE(progress_.empty()) << c.name;
    // Both figures are rounded down to whole KB, so they can read the same although one byte is
    // lacking.
    EXPECT_TRUE(log.contains("update: 1.2.4 needs " + std::to_string((1000 - c.on_disk + record) / 1024) + " KB, " +
                             std::to_string(*c.free / 1024) + " KB free"))
        << c.name;
    // Nothing new is left behind; what an earlier try fetched stays for the next.
    if (c.on_disk == 0) {
      EXPECT_TRUE(entries().empty()) << c.name;
    } else {
      EXPECT_EQ(fs::file_size(part()), c.on_disk) << c.name;
    }
  }
}

TEST_F(Download, APlanOutsideTheBoundsTouchesNothing) {
  auto too_large = plan_;
  // At least 1,001 bytes no longer fit ten pieces of 100 either, so getting TooLarge shows that
  // the size is checked before the pieces.
  too_large.total_size = kMaxInstallerBytes + 1;
  // This plan agrees with itself, 257 pieces of one byte each, and is refused for their number
  // alone.
  auto too_many = testing::plan_for(corvane::Bytes(257, 1), 1);
  auto short_list = plan_;
  // Nine digests are left while piece_count still says ten.
  short_list.piece_digests.pop_back();
  FakeUpdateServer server(std::nullopt, installer_, 100);
  EXPECT_EQ(run(server, too_large).error(), UpdateFailure::refused(UpdateError::TooLarge));
  EXPECT_EQ(run(server, too_many).error(), UpdateFailure::refused(UpdateError::PiecesDoNotFit));
  EXPECT_EQ(run(server, short_list).error(), UpdateFailure::refused(UpdateError::PiecesDoNotFit));
  EXPECT_FALSE(fs::exists(folder()));
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace qen::engine::updater
