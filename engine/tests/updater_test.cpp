/*
 * Runs the updater against a fake update service, from the manifest request through the download
 * in pieces to a staged installer. A test sees the result as the state the updater holds, the JSON
 * it pushes to the event sink and the lines it logs. The fixture gives each test its own update
 * folder, verifier and event list, while the signed update is made once and copied. Most tests run
 * a single check to its end on the runtime; the last one starts the background loop and steps a
 * fake clock to fire its timers.
 */
#include <gtest/gtest.h>

#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <filesystem>
#include <mutex>

#include "corvane/async/runtime.hpp"
#include "corvane/clock.hpp"
#include "corvane/log.hpp"
#include "qen/engine/engine/updater/updater.hpp"
#include "qen/engine/updater/folder.hpp"
#include "qen/test_support/temp_folder.hpp"
#include "updater_fixture.hpp"

namespace qen::engine::updater {
namespace {

namespace fs = std::filesystem;
using testing::FakeUpdateServer;
using testing::ManifestJson;
using testing::SignedUpdate;

// Both the build and the offered update carry this time, so the download test also shows that an
// equal issue time is accepted.
constexpr std::uint64_t kUpdaterBuildIssued = 1'700'000'000;

// The texts are compared whole, so the order of members counts, and quotes inside a message must
// come out escaped.
TEST(UpdateStateJson, StateFirstThenItsMembers) {
  const std::vector<std::pair<UpdateState, std::string>> cases = {
      {UpdateState::off(), R"({"state":"off"})"},
      {UpdateState::idle(), R"({"state":"idle"})"},
      {UpdateState::checking(), R"({"state":"checking"})"},
      {UpdateState::up_to_date(), R"({"state":"up_to_date"})"},
      {UpdateState::downloading("1.2.4", 3, 10), R"({"state":"downloading","version":"1.2.4","done":3,"total":10})"},
      {UpdateState::ready("1.2.4"), R"({"state":"ready","version":"1.2.4"})"},
      {UpdateState::failed("No \"luck\"."), R"({"state":"failed","message":"No \"luck\"."})"},
      {UpdateState::declined("1.2.4", "Declined."), R"({"state":"declined","version":"1.2.4","message":"Declined."})"},
  };
  for (const auto& [state, json] : cases) EXPECT_EQ(update_state_json(state), json);
}

// Shorter times need leading zeros, as in 0000000001. Input of nine or eleven digits, or with a
// letter or a space in it, gives the largest 64-bit value instead of an error.
TEST(UpdateIssueTime, TenDigitsOrTheLatestTime) {
  EXPECT_EQ(parse_issue_time("1700000000"), 1'700'000'000u);
  EXPECT_EQ(parse_issue_time("0000000001"), 1u);
  for (const char* bad : {"", "170000000", "17000000000", "17000000x0", " 700000000"}) {
    EXPECT_EQ(parse_issue_time(bad), std::numeric_limits<std::uint64_t>::max()) << bad;
  }
}

// The events the web view would get.
struct Events {
  // Guards `payloads`, which the sink may fill from a runtime thread while the test reads it.
  std::mutex mutex;
  std::vector<std::string> payloads;

  // The sink keeps a pointer to this object, so the object must outlive every updater that was
  // given the sink.
  UpdateEventSink sink() {
    return [this](std::string_view event, const std::string& payload) {
      EXPECT_EQ(event, "qen://update");
      std::lock_guard lock(mutex);
      payloads.push_back(payload);
    };
  }
  // Empties the list as well, so each call returns only what was pushed since the one before.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::exchange(payloads, {});
  }
};

class UpdaterTest : public ::testing::Test {
 protected:
  UpdaterTest() : update_(offered()) {}

  static const SignedUpdate& offered() {
    static const SignedUpdate u = SignedUpdate::make("1.2.4", testing::pattern(1000), kUpdaterBuildIssued);
    return u;
  }

  // A complete setup that turns the updater on; tests change single members of it before building
  // the updater.
  UpdaterSetup setup(std::shared_ptr<UpdateServer> server) {
    auto s = test_support::test_updater_setup(bin_, folder(), std::move(server), kUpdaterBuildIssued);
    s.push = events_.sink();
    return s;
  }
  // Without a manifest the service gives no answer at all, which differs from an answer saying
  // that nothing is published.
  std::shared_ptr<FakeUpdateServer> server(std::optional<std::string> manifest) {
    std::optional<corvane::Bytes> m;
    if (manifest) m = corvane::Bytes(manifest->begin(), manifest->end());
    // Pieces of 300 bytes cut the 1,000-byte installer into four, the last of 100 bytes; this is
    // the total of 4 in the pushed states. The manifest below has to name the same piece size.
    return std::make_shared<FakeUpdateServer>(m, update_.installer, 300);
  }
  std::string manifest() const { return ManifestJson::of(update_, 300).text(); }

  fs::path folder() const { return base_.path() / "QenTeams" / "update"; }
  void check(Updater& u, bool manual) { rt_.block_on(check_for_update(u, manual)); }

  corvane::Runtime rt_{2, 1};
  testing::VerifierFolder bin_;
  test_support::TempFolder base_;
  Events events_;
  SignedUpdate update_;
};

// Each row changes one thing in a complete setup, so a wrong result points at that one condition.
TEST_F(UpdaterTest, OnOnlyWithKeysVersionFolderAndService) {
  struct Case {
    std::string name;
    std::function<void(UpdaterSetup&)> change;
    bool on;
  };
  const std::string ed(64, 'a'), slh(64, 'b');
  const std::vector<Case> cases = {
      {"everything there", nullptr, true},
      {"spaces around the comma", [&](UpdaterSetup& s) { s.key_text = ed + " ,\t" + slh; }, true},
      {"three keys", [&](UpdaterSetup& s) { s.key_text = ed + "," + slh + "," + ed; }, false},
      {"a short key", [&](UpdaterSetup& s) { s.key_text = ed.substr(1) + "," + slh; }, false},
      {"two equal keys", [&](UpdaterSetup& s) { s.key_text = ed + "," + ed; }, false},
      {"no verifier digest", [](UpdaterSetup& s) { s.verifier_digest_hex.clear(); }, false},
      {"no program folder", [](UpdaterSetup& s) { s.program_folder.reset(); }, false},
      {"package version no version", [](UpdaterSetup& s) { s.package_version = "1.2"; }, false},
      {"no update folder", [](UpdaterSetup& s) { s.update_folder.reset(); }, false},
      {"no transport", [](UpdaterSetup& s) { s.server.reset(); }, false},
  };
  for (const auto& c : cases) {
    // The test keeps its own pointer, so the requests can still be read in the case that takes the
    // server out of the setup.
    auto srv = server(manifest());
    auto s = setup(srv);
    if (c.change) c.change(s);
    Updater u(std::move(s));
    EXPECT_EQ(u.is_on(), c.on) << c.name;
    EXPECT_EQ(u.get_update_state(), c.on ? UpdateState::idle() : UpdateState::off()) << c.name;
    if (!c.on) {
      // Even a check asked for by the user reports "off" and sends nothing.
      EXPECT_EQ(rt_.block_on(update_check_now(u)), R"({"state":"off"})") << c.name;
      EXPECT_TRUE(srv->requests().empty()) << c.name;
    }
  }
}

// A state counts as changed when any member differs: moving from 1 to 2 pieces done is pushed,
// repeating 1 of 4 is not. The eight calls give five pushes.
TEST_F(UpdaterTest, StateIsPushedOnlyWhenItChanges) {
  Updater u(setup(server(std::nullopt)));
  u.set_update_state(UpdateState::checking());
  u.set_update_state(UpdateState::checking());
  u.set_update_state(UpdateState::downloading("1.2.4", 1, 4));
  u.set_update_state(UpdateState::downloading("1.2.4", 1, 4));
  u.set_update_state(UpdateState::downloading("1.2.4", 2, 4));
  u.set_update_state(UpdateState::declined("1.2.4", "m"));
  u.set_update_state(UpdateState::ready("1.2.4"));
  u.set_update_state(UpdateState::ready("1.2.4"));
  EXPECT_EQ(events_.take(), (std::vector<std::string>{
                                R"({"state":"checking"})",
                                R"({"state":"downloading","version":"1.2.4","done":1,"total":4})",
                                R"({"state":"downloading","version":"1.2.4","done":2,"total":4})",
                                R"({"state":"declined","version":"1.2.4","message":"m"})",
                                R"({"state":"ready","version":"1.2.4"})",
                            }));
}

// A signed update offered by the service, downloaded in pieces, cut off,
// resumed by the next check, staged and checked with the real verifier.
TEST_F(UpdaterTest, DownloadsInPiecesResumesAndStages) {
  corvane::log::ScopedCapture log;
  auto srv = server(manifest());
  // Returning no bytes plays a service that does not answer. Pieces count from 0, so 0 and 1
  // arrive and the third request fails, which leaves two done.
  srv->set_fault([](const FakeUpdateServer::Request& r, corvane::Bytes b) -> std::optional<corvane::Bytes> {
    if (r.type == "CHUNK_FETCH" && r.chunk_index == 2) return std::nullopt;
    return b;
  });
  Updater u(setup(srv));
  EXPECT_EQ(rt_.block_on(update_check_now(u)),
            R"({"state":"failed","message":"The update service could not be reached. Qen Desktop will try again later."})");
  EXPECT_EQ(srv->requests().front().body, R"({"platform":")" + std::string(kUpdatePlatform) + R"(","type":"VERSION_CHECK"})");
  EXPECT_EQ(events_.take(), (std::vector<std::string>{
                                R"({"state":"checking"})",
                                R"({"state":"downloading","version":"1.2.4","done":0,"total":4})",
                                R"({"state":"downloading","version":"1.2.4","done":1,"total":4})",
                                R"({"state":"downloading","version":"1.2.4","done":2,"total":4})",
                                R"({"state":"failed","message":"The update service could not be reached. Qen Desktop will try again later."})",
                            }));
  // The size is in whole units of 1,024 bytes, rounded down, so 1,000 bytes show as 0.
  EXPECT_TRUE(log.contains("update: 1.2.4 available (0 KB)"));
  EXPECT_TRUE(log.contains("updater: the update service did not answer"));

  srv->set_fault(nullptr);
  check(u, /*manual=*/false);
  EXPECT_EQ(u.get_update_state(), UpdateState::ready("1.2.4"));
  const auto pushed = events_.take();
  ASSERT_FALSE(pushed.empty());
  // The first progress report already says 2: the pieces saved before the failure are counted and
  // not fetched again.
  EXPECT_EQ(pushed[1], R"({"state":"downloading","version":"1.2.4","done":2,"total":4})");
  EXPECT_EQ(testing::file_bytes(folder() / installer_file_name("1.2.4")), update_.installer);
  EXPECT_TRUE(log.contains("update: 1.2.4 downloaded"));

  // Ready stays ready when nothing newer turns up, and the staged update is
  // not fetched again.
  const auto fetched = srv->fetched_pieces().size();
  check(u, false);
  EXPECT_EQ(u.get_update_state(), UpdateState::ready("1.2.4"));
  EXPECT_EQ(srv->fetched_pieces().size(), fetched);
  // A check that starts from "ready" and finds nothing newer pushes nothing, not even "checking".
  EXPECT_TRUE(events_.take().empty());

  // A later start takes the staged update as its state.
  auto later = start_updater(setup(server(std::nullopt)), rt_.executor());
  EXPECT_EQ(later->get_update_state(), UpdateState::ready("1.2.4"));
}

// A failure is shown only if the user asked for the check; from the loop it is logged and the
// state returns to idle. An update that is ready outlasts both a failure and an answer that none
// is published.
TEST_F(UpdaterTest, OutcomesOfACheck) {
  struct Case {
    std::string name;
    std::optional<std::string> answer;
    bool manual;
    bool start_ready;
    UpdateState end;
    std::string line;
  };
  const std::string refused_text = "The update was refused: the update was issued before this build.";
  auto early = ManifestJson::of(offered(), 300);
  // One second before the build's own time is the closest value that is refused.
  early.set("issued", std::to_string(kUpdaterBuildIssued - 1));
  const std::vector<Case> cases = {
      {"none published", R"({"error":"no update available"})", false, false, UpdateState::up_to_date(),
       "update: none published"},
      {"up to date", R"({"platform":")" + std::string(kUpdatePlatform) + R"(","version_name":"1.2.3","version_code":1002003})", true, false,
       UpdateState::up_to_date(), "update: up to date (1.2.3)"},
      {"refused, manual", early.text(), true, false, UpdateState::failed(refused_text),
       "updater: the update was issued before this build"},
      {"refused, from the loop", early.text(), false, false, UpdateState::idle(),
       "updater: the update was issued before this build"},
      {"no answer, manual", std::nullopt, true, false,
       UpdateState::failed("The update service could not be reached. Qen Desktop will try again later."),
       "updater: the update service did not answer"},
      {"no answer while ready", std::nullopt, true, true, UpdateState::ready("1.2.9"),
       "updater: the update service did not answer"},
      {"none published while ready", R"({"error":"no update available"})", true, true, UpdateState::ready("1.2.9"),
       "update: none published"},
  };
  for (const auto& c : cases) {
    // A new capture for each case, so a line logged by an earlier one cannot satisfy this one.
    corvane::log::ScopedCapture log;
    Updater u(setup(server(c.answer)));
    // The state is set by hand with nothing staged behind it, so the check has to keep it from
    // memory.
    if (c.start_ready) u.set_update_state(UpdateState::ready("1.2.9"));
    check(u, c.manual);
    EXPECT_EQ(u.get_update_state(), c.end) << c.name;
    EXPECT_TRUE(log.contains(c.line)) << c.name;
  }
}

TEST_F(UpdaterTest, ANewerStagedUpdateIsNotFetchedAgain) {
  fs::create_directories(folder());
  // What decides is the version code: 1,003,000 is above the 1,002,004 of the offered 1.2.4. The
  // other texts are filler of 64, 128 and 15,712 hex digits, for 32, 64 and 7,856 bytes.
  Ready newer{"1.3.0", 1'003'000, kUpdaterBuildIssued, 1, std::string(64, 'a'), std::string(128, 'b'),
              std::string(15'712, 'c')};
  testing::write_text(folder() / "ready.json", *write_ready_json(newer));
  auto srv = server(manifest());
  Updater u(setup(srv));
  check(u, true);
  EXPECT_EQ(u.get_update_state(), UpdateState::ready("1.3.0"));
  EXPECT_TRUE(srv->fetched_pieces().empty());
}

// While a check or the hand-off holds the lock, another check does nothing.
TEST_F(UpdaterTest, ABusyCheckLockSkipsTheCheck) {
  auto srv = server(manifest());
  Updater u(setup(srv));
  // Has to live until the check below has returned, since the lock is held through it.
  auto held = u.check_lock().try_lock();
  ASSERT_TRUE(held);
  // The check does not wait for the lock; it returns the current state at once.
  EXPECT_EQ(rt_.block_on(update_check_now(u)), R"({"state":"idle"})");
  EXPECT_TRUE(srv->requests().empty());
}

// The first check comes 600 to 2,400 s after the start, the next 64,800 to
// 108,000 s after the end of the one before. The test steps the clock, each
// time once the loop's timer is set, so the machine's speed does not matter.
TEST_F(UpdaterTest, LoopTimers) {
  // Must be in place before the updater starts, so that the loop's first timer already runs on the
  // stepped clock.
  corvane::ScopedSteadyStepping clock;
  auto srv = server(R"({"error":"no update available"})");
  auto s = setup(srv);
  std::mutex m;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> draws;
  std::atomic<int> timers_set{0};
  // Records the range asked for and returns its lower end, which makes the waits exactly 600 s and
  // 64,800 s.
  s.draw = [&](std::uint64_t low, std::uint64_t high) {
    std::lock_guard lock(m);
    draws.emplace_back(low, high);
    return low;
  };
  s.sleep = [&](std::chrono::seconds wait) -> asio::awaitable<void> {
    corvane::SteadyTimer timer(co_await asio::this_coro::executor, wait);
    // Counted only after the timer has taken its end time from the clock. Counting earlier would
    // let the test step the clock first, and the wait would then end later than expected.
    ++timers_set;
    co_await timer.async_wait(asio::use_awaitable);
  };
  auto u = start_updater(std::move(s), rt_.executor());
  // Polls about once a millisecond, up to 30,000 times, so a loop that is stuck fails the test
  // instead of hanging it.
  auto wait_until = [](auto&& condition) {
    for (int i = 0; i < 30'000 && !condition(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return condition();
  };
  auto checks = [&] { return srv->requests().size(); };

  ASSERT_TRUE(wait_until([&] { return timers_set == 1; }));
  clock.advance(std::chrono::seconds(599));
  // One second is still missing; this real pause gives a timer that fires too early the chance to
  // show.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(checks(), 0u);
  clock.advance(std::chrono::seconds(1));
  // The second timer is set only after the first check has ended, so the request count read next
  // is final.
  ASSERT_TRUE(wait_until([&] { return timers_set == 2; }));
  EXPECT_EQ(checks(), 1u);
  clock.advance(std::chrono::seconds(64'799));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(checks(), 1u);
  clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(wait_until([&] { return timers_set == 3; }));
  EXPECT_EQ(checks(), 2u);
  std::lock_guard lock(m);
  ASSERT_GE(draws.size(), 2u);
  EXPECT_EQ(draws[0], (std::pair<std::uint64_t, std::uint64_t>{600, 2'400}));
  EXPECT_EQ(draws[1], (std::pair<std::uint64_t, std::uint64_t>{64'800, 108'000}));
  // Stops the loop while the values its callbacks hold by reference, such as `draws` and
  // `timers_set`, still exist.
  rt_.shutdown();
}

}  // namespace
}  // namespace qen::engine::updater
