/*
 * Stages a signed update in a temporary folder and hands it off, either directly through
 * install_ready_update or through the update_restart command on an Updater. The hand-off reads the
 * record and the installer back from disk, so a test stages its files before it starts one. A fake
 * launcher stands at the end of that path and keeps what it was given in place of running it. A
 * good update must reach it with the checked bytes, a spoiled one must be refused before it is
 * called, and the command must wait while the updater's check lock is taken.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>

#include "corvane/async/runtime.hpp"
#include "corvane/log.hpp"
#include "elf_builder.hpp"
#include "qen/engine/engine/updater/handoff.hpp"
#include "qen/engine/engine/updater/updater.hpp"
#include "qen/test_support/temp_folder.hpp"
#include "updater_fixture.hpp"

namespace qen::engine::updater {
namespace {

namespace fs = std::filesystem;
using testing::SignedUpdate;

// Used both as the issue time of the signed updates and as the build's own in inputs(), so the
// good update sits exactly on the allowed bound and kBuildIssued - 1 is the first value to be
// refused.
constexpr std::uint64_t kBuildIssued = 1'700'000'000;

// Builds a small ELF program whose version note holds the words 1, 2, patch, 0, so installer_of(4)
// is an installer that calls itself 1.2.4.
corvane::Bytes installer_of(std::uint32_t patch) {
  testing::ElfSpec spec;
  spec.segments[0].second[0].words = {1, 2, patch, 0};
  return testing::ElfBuilder::build(spec);
}

// Signed 1.2.4 whose version block says 1.2.4, and one whose block says 1.2.5.
const SignedUpdate& good_update() {
  // Signed once, on first use, and then shared by the tests. A test that needs other bytes copies
  // the installer first.
  static const auto u = SignedUpdate::make("1.2.4", installer_of(4), kBuildIssued);
  return u;
}
const SignedUpdate& mislabelled_update() {
  // The name, the digest and the signatures all agree here. Only reading the installer's own note,
  // 1.2.5 against the signed 1.2.4, can tell that something is off.
  static const auto u = SignedUpdate::make("1.2.4", installer_of(5), kBuildIssued);
  return u;
}

// Gives the record that belongs to an update, as ready.json keeps it: digest and signatures as
// lowercase hex, so the 64 bytes of an Ed25519 signature become 128 characters.
Ready ready_of(const SignedUpdate& u) {
  return Ready{u.version_name,
               u.version_code,
               u.issued,
               u.installer.size(),
               corvane::to_hex_lower(u.digest),
               corvane::to_hex_lower(u.ed_signature),
               corvane::to_hex_lower(u.slh_signature)};
}

// Answers a launch with `result`, which a test sets beforehand. `calls` grows with each launch,
// while the other fields describe the latest one only.
class FakeLauncher final : public InstallerLauncher {
 public:
  LaunchResult launch(const VerifiedInstaller& installer) override {
    // A launch can run on a runtime thread. The tests read these fields without the lock, so they
    // must do it only while no launch can be under way.
    std::lock_guard lock(mutex);
    calls.emplace_back(installer.path, std::string(installer.parameters));
    started_bytes.assign(installer.bytes.begin(), installer.bytes.end());
    // The held file is the staged one, still at its path.
    held_bytes_at_path = testing::file_bytes(installer.path) == started_bytes;
    // The record comes as a pointer that may be null. Its value is copied so that a test can
    // compare it after the call has ended.
    record = installer.record != nullptr ? std::optional<Ready>(*installer.record) : std::nullopt;
    return result;
  }

  std::mutex mutex;
  LaunchResult result{LaunchResult::Kind::Launched, 0};
  std::vector<std::pair<fs::path, std::string>> calls;
  corvane::Bytes started_bytes;
  bool held_bytes_at_path = false;
  std::optional<Ready> record;
};

// The members are public because the rows of EveryRefusal reach folder(), stage() and base_
// through a plain HandOff reference, which protected access would not allow.
class HandOff : public ::testing::Test {
 public:
  // Lies two levels below the temporary folder, so a row can move the update folder or its
  // installer out of the way and still stay inside base_. Nothing exists here until a test creates
  // it.
  fs::path folder() const { return base_.path() / "QenTeams" / "update"; }

  // Writes the two entries the hand-off accepts in the folder. The record is passed apart from the
  // update so that the two can disagree; the installer's file name follows the update, not the
  // record.
  void stage(const SignedUpdate& u, const Ready& r) {
    fs::create_directories(folder());
    testing::write_file(folder() / installer_file_name(u.version_name), u.installer);
    testing::write_text(folder() / "ready.json", *write_ready_json(r));
  }
  void stage(const SignedUpdate& u) { stage(u, ready_of(u)); }

  // The running code 1'002'003 stands for 1.2.3 (1 * 1'000'000 + 2 * 1'000 + 3), one below the
  // staged 1.2.4, which therefore counts as newer.
  HandOffInputs inputs() const {
    return HandOffInputs{bin_.keys(), folder(), 1'002'003, kBuildIssued, std::string(kUpdatePlatform), {}};
  }

  std::unique_ptr<Updater> updater() {
    return std::make_unique<Updater>(
        test_support::test_updater_setup(bin_, folder(), std::make_shared<testing::FakeUpdateServer>(
                                                              std::nullopt, corvane::Bytes{}, 1),
                                         kBuildIssued));
  }
  // Runs the command to its end on the runtime. The callback only notes what it was told, so the
  // test process lives on, and quit_code_ stays empty if quitting was never asked for, which
  // differs from quitting with 0.
  std::expected<std::string, std::string> restart(Updater& u) {
    return rt_.block_on(update_restart(u, launcher_, [this](int code, const std::string& notice) {
      quit_code_ = code;
      notice_ = notice;
    }));
  }

  corvane::Runtime rt_{2, 1};
  testing::VerifierFolder bin_;
  test_support::TempFolder base_;
  FakeLauncher launcher_;
  std::optional<int> quit_code_;
  std::string notice_;
};

TEST_F(HandOff, EverythingCheckedAgainThenStartedWithItsArguments) {
  corvane::log::ScopedCapture log;
  stage(good_update());
  auto u = updater();
  u->set_update_state(UpdateState::ready("1.2.4"));
  EXPECT_EQ(restart(*u), R"({"state":"ready","version":"1.2.4"})");
  ASSERT_EQ(launcher_.calls.size(), 1u);
  EXPECT_EQ(launcher_.calls[0].first, folder() / installer_file_name("1.2.4"));
  EXPECT_EQ(launcher_.calls[0].second, platform::words::kInstallerUpdateArguments);
  EXPECT_EQ(launcher_.started_bytes, good_update().installer);
  EXPECT_TRUE(launcher_.held_bytes_at_path);
  // The staged ready.json is the only source of this record, so equality also shows that writing
  // and reading it back lose no field.
  EXPECT_EQ(launcher_.record, ready_of(good_update()));
  EXPECT_EQ(quit_code_, 0);
  EXPECT_EQ(notice_, "") << "the installer starts the program again";
  EXPECT_TRUE(log.contains("update: 1.2.4 verified and held"));
  EXPECT_TRUE(log.contains("updater: installer 1.2.4 started; quitting"));
}

// An installation for everyone is updated by the time the helper ends, and
// root's installer does not start the user's program: the person is told.
TEST_F(HandOff, AnUpdateInstalledWithNothingToStartTheProgramAgainIsToldBeforeQuitting) {
  corvane::log::ScopedCapture log;
  stage(good_update());
  auto u = updater();
  u->set_update_state(UpdateState::ready("1.2.4"));
  // The third member is the one change from the launcher's default result: false means that
  // nothing will start the program again, and that is what brings up the notice.
  launcher_.result = {LaunchResult::Kind::Launched, 0, false};
  EXPECT_EQ(restart(*u), R"({"state":"ready","version":"1.2.4"})");
  EXPECT_EQ(quit_code_, 0);
  EXPECT_EQ(notice_, "Qen Desktop 1.2.4 is installed. Start Qen Desktop again to use it.");
  EXPECT_TRUE(log.contains("updater: update 1.2.4 installed; quitting, to be started again by the user"));
}

// One staged update goes through three starts in a row. The first two must leave its files and the
// updater fit for another try, and the three calls at the end show that each try got as far as the
// launcher.
TEST_F(HandOff, DeclinedOrNotStartedKeepsTheStagedUpdate) {
  stage(good_update());
  auto u = updater();
  launcher_.result = {LaunchResult::Kind::Declined, 1223};
  EXPECT_EQ(restart(*u),
            R"({"state":"declined","version":"1.2.4","message":"The update was not installed (administrator permission declined)."})");
  // Without a started installer the program has to keep running, so no quit may have been asked
  // for.
  EXPECT_FALSE(quit_code_);
  launcher_.result = {LaunchResult::Kind::NotStarted, 5};
  const auto failed = restart(*u);
  ASSERT_TRUE(failed);
  // The 5 set in the result comes back in the text as "error 5"; the declined answer above carries
  // no number.
  EXPECT_NE(failed->find(R"("message":"The installer could not be started (error 5). You can also download Qen Desktop from )"),
            std::string::npos);
  EXPECT_EQ(failed->find("another app"), std::string::npos);
  // A second try after either goes ahead.
  launcher_.result = {LaunchResult::Kind::Launched, 0};
  EXPECT_TRUE(restart(*u));
  EXPECT_EQ(launcher_.calls.size(), 3u);
  EXPECT_EQ(quit_code_, 0);
}

// Each row spoils the staged update in one way; every refusal removes it.
TEST_F(HandOff, EveryRefusal) {
  using E = UpdateError;
  // `spoil` does the staging as well, so a row can leave files out. It gets the inputs too,
  // because some faults lie in what the engine brings along, such as its keys or its running
  // version, and not in the folder.
  struct Case {
    std::string name;
    std::function<void(HandOff&, HandOffInputs&)> spoil;
    UpdateFailure failure;
  };
  // Makes a row that stages the untouched installer beside a record with one change. `change` is
  // captured by value because the returned function is called long after this one has returned.
  auto with_record = [](std::function<void(Ready&)> change) {
    return [change](HandOff& t, HandOffInputs&) {
      Ready r = ready_of(good_update());
      change(r);
      t.stage(good_update(), r);
    };
  };
  const auto installer = [](HandOff& t) { return t.folder() / installer_file_name("1.2.4"); };
  // Where a bound is tested, the row sits one step past it: running code 1'002'004 equals the
  // update's own, the issue time is one below the build's, and 126 hex digits are 63 bytes where
  // 64 are needed. Code 1'002'005 would be 1.2.5 and so contradicts the name 1.2.4.
  const std::vector<Case> cases = {
      {"no keys", [](HandOff& t, HandOffInputs& in) { t.stage(good_update()); in.keys.reset(); },
       UpdateFailure::refused(E::NoKeys)},
      {"no record", [](HandOff& t, HandOffInputs&) { fs::create_directories(t.folder()); },
       UpdateFailure::refused(E::UnexpectedAnswer)},
      {"name and code differ", with_record([](Ready& r) { r.version_code = 1'002'005; }),
       UpdateFailure::refused(E::VersionMismatch)},
      {"not newer", [](HandOff& t, HandOffInputs& in) { t.stage(good_update()); in.running_code = 1'002'004; },
       UpdateFailure::refused(E::NotNewer)},
      {"issued 0", with_record([](Ready& r) { r.issued = 0; }), UpdateFailure::refused(E::UnexpectedAnswer)},
      {"issued before the build", with_record([](Ready& r) { r.issued = kBuildIssued - 1; }),
       UpdateFailure::refused(E::IssuedBeforeBuild)},
      {"size 0", with_record([](Ready& r) { r.size = 0; }), UpdateFailure::refused(E::TooLarge)},
      {"digest not hex", with_record([](Ready& r) { r.sha256_hex[0] = 'x'; }),
       UpdateFailure::refused(E::UnexpectedAnswer)},
      {"Ed25519 signature short", with_record([](Ready& r) { r.signature_hex.resize(126); }),
       UpdateFailure::refused(E::Ed25519Failed)},
      {"SLH-DSA signature not hex", with_record([](Ready& r) { r.signature_pq_hex[0] = 'x'; }),
       UpdateFailure::refused(E::SlhDsaFailed)},
      {"a third entry", [](HandOff& t, HandOffInputs&) {
         t.stage(good_update());
         // Record and installer are both good here; one more name in the folder is enough for a
         // refusal.
         testing::write_text(t.folder() / "pending-0000000000000000.part", "x");
       },
       UpdateFailure::refused(E::MisplacedFile)},
      {"installer one byte longer", [installer](HandOff& t, HandOffInputs&) {
         t.stage(good_update());
         // The temporary stream closes at the end of this statement, so the extra byte is on disk
         // before the hand-off reads the file.
         std::ofstream(installer(t), std::ios::app | std::ios::binary) << 'x';
       },
       UpdateFailure::refused(E::FileMismatch)},
      {"installer changed", [installer](HandOff& t, HandOffInputs&) {
         t.stage(good_update());
         auto bytes = good_update().installer;
         // One flipped bit leaves the length as recorded, so the size agrees and the digest has to
         // find the change.
         bytes[100] ^= 1;
         testing::write_file(installer(t), bytes);
       },
       UpdateFailure::refused(E::FileMismatch)},
      {"installer a link", [installer](HandOff& t, HandOffInputs&) {
         t.stage(good_update());
         // The link leads to the very bytes that were signed. The refusal is therefore about the
         // file being a link and not about its content.
         fs::rename(installer(t), t.base_.path() / "elsewhere");
         fs::create_symlink(t.base_.path() / "elsewhere", installer(t));
       },
       UpdateFailure::refused(E::MisplacedFile)},
      {"update folder a link", [](HandOff& t, HandOffInputs&) {
         t.stage(good_update());
         // As with the installer, everything behind the link is in order, and the link itself is
         // the fault.
         fs::rename(t.folder(), t.base_.path() / "real-update");
         fs::create_directory_symlink(t.base_.path() / "real-update", t.folder());
       },
       UpdateFailure::refused(E::MisplacedFile)},
      {"Ed25519 signature of another message", with_record([](Ready& r) {
         // The digit stays hex and the length stays the same, so the signature decodes and has to
         // fail in the check itself, unlike the short one above.
         r.signature_hex[0] = r.signature_hex[0] == '0' ? '1' : '0';
       }),
       UpdateFailure::refused(E::Ed25519Failed)},
      {"version block says another version", [](HandOff& t, HandOffInputs&) { t.stage(mislabelled_update()); },
       UpdateFailure::refused(E::InstallerVersion)},
  };
  for (const auto& c : cases) {
    // A row may have left a link at the update folder. remove_all deletes such a link without
    // following it, so the folder and the file that were moved aside need their own removal.
    fs::remove_all(base_.path() / "QenTeams");
    fs::remove_all(base_.path() / "real-update");
    fs::remove(base_.path() / "elsewhere");
    // Made anew for each row, since a row may drop the keys or raise the running code.
    auto in = inputs();
    c.spoil(*this, in);
    // Called without the command around it, so that the failure can be compared as a value and not
    // as message text.
    const auto outcome = install_ready_update(in, launcher_);
    ASSERT_FALSE(outcome) << c.name;
    EXPECT_EQ(outcome.error(), c.failure) << c.name << ": " << outcome.error().text();
  }
  EXPECT_TRUE(launcher_.calls.empty());

  // Through the command, a refusal removes the staged update and says why.
  fs::remove_all(base_.path() / "QenTeams");
  stage(mislabelled_update());
  auto u = updater();
  EXPECT_EQ(restart(*u),
            R"({"state":"failed","message":"The update was refused: the installer's version is not the signed one."})");
  EXPECT_FALSE(fs::exists(folder()));
}

// After the signatures the installer's path is checked twice more: its final
// path, so a file moved away and another put under its name is not taken for
// the checked one; and right before the start, so nothing else may have come
// into the folder either. The fake verifier changes the folder while the
// signature check runs; the line between the two checks tells which caught it.
TEST_F(HandOff, ThePathIsCheckedAgainAfterTheSignaturesAndRightBeforeTheStart) {
  struct Case {
    std::string name;
    std::string action;
    // Whether the "verified and held" line is expected. In the first row the held file now lies at
    // "moved", so the final-path check fails before the line. In the second the installer has not
    // moved, the line is written, and the extra entry is found afterwards.
    bool verified_line;
  };
  const std::string staged = (folder() / installer_file_name("1.2.4")).string();
  const std::vector<Case> cases = {
      {"moved away, another put in its place",
       "rename " + staged + " " + (base_.path() / "moved").string() + "\nwrite " + staged, false},
      {"a third entry came in", "write " + (folder() / "extra").string(), true},
  };
  // A second verifier folder beside the fixture's own. Its keys replace those of inputs() below,
  // which is what sends the signature check through the fake verifier.
  testing::VerifierFolder changing(testing::fake_verifier(), "valid");
  for (const auto& c : cases) {
    fs::remove_all(base_.path() / "QenTeams");
    fs::remove(base_.path() / "moved");
    stage(good_update());
    testing::write_text(changing.folder() / "fake-action", c.action);
    auto in = inputs();
    in.keys = changing.keys();
    // Opened inside the loop so that a line logged for one row cannot answer for the next.
    corvane::log::ScopedCapture log;
    const auto outcome = install_ready_update(in, launcher_);
    ASSERT_FALSE(outcome) << c.name;
    EXPECT_EQ(outcome.error(), UpdateFailure::refused(UpdateError::MisplacedFile)) << c.name;
    EXPECT_EQ(log.contains("update: 1.2.4 verified and held"), c.verified_line) << c.name;
  }
  EXPECT_TRUE(launcher_.calls.empty());
}

// The hand-off waits for a running check to end, and holds the lock itself.
TEST_F(HandOff, WaitsForARunningCheck) {
  stage(good_update());
  auto u = updater();
  // The test takes the lock itself and so plays the part of the running check.
  auto held = u->check_lock().try_lock();
  ASSERT_TRUE(held);
  std::atomic<bool> done{false};
  // The objects come in as parameters and not as captures: the lambda is a temporary that is gone
  // after this statement, and its captures with it, while parameters live in the coroutine's own
  // frame.
  corvane::spawn(rt_.executor(), [](Updater& up, FakeLauncher& l, std::atomic<bool>& d) -> asio::awaitable<void> {
    (void)co_await update_restart(up, l, nullptr);
    d = true;
  }(*u, launcher_, done));
  // Polls for at least five seconds if need be. A counted waiter proves that the hand-off has
  // reached the lock, so the empty call list below means held back and not merely not yet begun.
  for (int i = 0; i < 5000 && u->check_lock().waiting() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(u->check_lock().waiting(), 1u);
  EXPECT_TRUE(launcher_.calls.empty());
  held->unlock();
  // `done` is set after the command has returned, so once it is seen the launcher's record is
  // complete. The longer limit leaves time for the checks that run after the lock is free.
  for (int i = 0; i < 30'000 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(done);
  EXPECT_EQ(launcher_.calls.size(), 1u);
}

}  // namespace
}  // namespace qen::engine::updater
