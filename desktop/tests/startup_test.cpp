/*
 * Checks the way from command line and environment to an opened profile. The first tests call the
 * choosing functions on their own, with a made-up environment. The fixture then runs open_profile
 * over a temporary folder and inspects the StartupRecord it returns, and two tests pass that
 * record to AppState to see what the guards answer. A failed start still yields a record, with an
 * error text and a web view folder but no engine. The last test covers the removal of crash dumps.
 */
#include "qen/desktop/startup.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "corvane/async/runtime.hpp"
#include "corvane/log.hpp"
#include "corvane/release_settings.hpp"
#include "platform/file_lock.hpp"
#include "qen/desktop/app_state.hpp"
#include "qen/test_support/plain_protector.hpp"
#include "qen/test_support/temp_folder.hpp"

namespace qen::desktop {
namespace {

namespace fs = std::filesystem;
using Env = std::map<std::string, std::string>;

// The map moves into the returned function, which therefore stays valid after the caller's map is
// gone. A name that is not listed gives nullopt, which differs from a variable that is set but
// blank.
platform::EnvLookup lookup(Env env) {
  return [env = std::move(env)](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// 56 base32 characters before ".onion", the length of a version 3 onion address. It is in lower
// case because the normalised result is compared with it.
constexpr std::string_view kOnion = "abcdefghijklmnopqrstuvwxyz234567abcdefghijklmnopqrstuvwx.onion";

TEST(ProfileFolder, ChoosesByTheFirstRuleThatApplies) {
  const fs::path cwd = "/work/here";
  const Env home{{"HOME", "/home/u"}};
  struct Case {
    std::vector<std::string> args;
    Env env;
    std::string folder;
    bool named;
  };
  // The option wins over the variable, and its first use over later ones. A last "--data-dir" with
  // no value counts as not given. The variable is not trimmed: " /env/prof" starts with a space,
  // so it is relative and lands below cwd, while one of only spaces counts as unset. The default
  // then comes from XDG_DATA_HOME, HOME or TMPDIR, whichever the case supplies.
  const std::vector<Case> cases = {
      {{"qen", "--data-dir", "/p/one"}, home, "/p/one", true},
      {{"qen", "--data-dir=/p/one"}, home, "/p/one", true},
      {{"qen", "--data-dir=/p/first", "--data-dir", "/p/second"}, home, "/p/first", true},
      {{"qen", "--data-dir", "rel/prof"}, home, "/work/here/rel/prof", true},
      {{"qen", "--data-dir=../prof"}, home, "/work/prof", true},
      {{"qen", "--data-dir"}, home, "/home/u/.local/share/QenTeams", false},
      {{"qen"}, {{"HOME", "/home/u"}, {"QEN_TEAMS_DATA_DIR", " /env/prof"}}, "/work/here/ /env/prof", true},
      {{"qen"}, {{"HOME", "/home/u"}, {"QEN_TEAMS_DATA_DIR", "   "}}, "/home/u/.local/share/QenTeams", false},
      {{"qen"}, {{"XDG_DATA_HOME", "/xdg"}}, "/xdg/QenTeams", false},
      {{"qen"}, {{"TMPDIR", "/scratch"}}, "/scratch/QenTeams", false},
  };
  for (const auto& c : cases) {
    auto chosen = choose_profile_folder(c.args, lookup(c.env), cwd);
    ASSERT_TRUE(chosen) << c.args.back();
    // Paths compare by their parts, without looking at the disk, so "../prof" must already be
    // resolved: "/work/here/../prof" would not equal "/work/prof".
    EXPECT_EQ(chosen->folder, fs::path(c.folder)) << c.args.back();
    EXPECT_EQ(chosen->named, c.named) << c.args.back();
  }
}

TEST(ProfileFolder, RefusesAnEmptyDataDir) {
  // A value that is present but empty is an error in both spellings, unlike the bare option above,
  // which falls back to the default folder.
  for (std::vector<std::string> args : {std::vector<std::string>{"qen", "--data-dir="},
                                        std::vector<std::string>{"qen", "--data-dir", ""}}) {
    auto chosen = choose_profile_folder(args, lookup({{"HOME", "/h"}}), "/w");
    ASSERT_FALSE(chosen);
    EXPECT_EQ(chosen.error(), kEmptyDataDir);
  }
}

// This check is coarser than the choice of folder. A bare "--data-dir" selects the default folder
// and yet gives false here, and so does "--data-dirt=x", which only begins like the option. A
// blank variable still counts as unset.
TEST(ProfileFolder, OnlyTheDefaultProfileUsesTheSingleInstanceService) {
  EXPECT_TRUE(uses_single_instance(std::vector<std::string>{"qen"}, lookup({})));
  EXPECT_TRUE(uses_single_instance(std::vector<std::string>{"qen"}, lookup({{"QEN_TEAMS_DATA_DIR", " "}})));
  EXPECT_FALSE(uses_single_instance(std::vector<std::string>{"qen", "--data-dir"}, lookup({})));
  EXPECT_FALSE(uses_single_instance(std::vector<std::string>{"qen", "--data-dirt=x"}, lookup({})));
  EXPECT_FALSE(uses_single_instance(std::vector<std::string>{"qen"}, lookup({{"QEN_TEAMS_DATA_DIR", "/p"}})));
}

TEST(ServerAddress, NamedAddressesAreIgnoredAndTheBuiltInOneIsChecked) {
  // Must exist before the calls below, since their log lines are what it is asked for.
  corvane::log::ScopedCapture log;
  std::vector<std::string> named = {"qen", "--server-onion="};
  // The result has two layers: the outer one tells whether the built-in address was acceptable,
  // the inner one whether there is an address at all. A blank built-in address is accepted and
  // means offline.
  auto none = choose_server_address(named, lookup({}), " ");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  EXPECT_TRUE(log.contains("this build has no server built in and stays offline"));

  // The variable's "x" is no onion address, so success here shows that it was not used. The
  // built-in address is trimmed and put in lower case before it is returned.
  auto upper = choose_server_address(std::vector<std::string>{"qen"}, lookup({{"QEN_TEAMS_SERVER_ONION", "x"}}),
                                     "  ABCDEFGHIJKLMNOPQRSTUVWXYZ234567abcdefghijklmnopqrstuvwx.ONION ");
  ASSERT_TRUE(upper && upper->has_value());
  EXPECT_EQ(**upper, kOnion);
  EXPECT_TRUE(log.contains("this build talks to its built-in server only"));

  // An address that is present but malformed is an error and does not fall back to staying
  // offline.
  auto bad = choose_server_address(std::vector<std::string>{"qen"}, lookup({}), "example.onion");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), kNotOnionAddress);
}

// Keeps everything a start touches below one temporary folder. The inputs carry a pointer to the
// protector and the runtime's executor, so both belong to the fixture and outlive the records that
// the tests hold as locals.
class OpenProfile : public ::testing::Test {
 protected:
  corvane::Runtime runtime{1, 1};
  test_support::TempFolder temp{"qen-desktop"};
  test_support::PlainProtector protector;

  fs::path profile() const { return temp.path() / "prof"; }

  StartupInputs inputs(std::vector<std::string> extra = {}) {
    StartupInputs in;
    in.args = {"qen", "--data-dir", profile().string()};
    in.args.insert(in.args.end(), extra.begin(), extra.end());
    // Both variables lead into the temporary folder, so a fallback such as "QenTeams-webview" also
    // lands there and not in the real user's folders.
    in.env = lookup({{"TMPDIR", temp.path().string()}, {"HOME", temp.path().string()}});
    in.working_folder = temp.path();
    in.protector = &protector;
    in.executor = runtime.executor();
    // Both functions share this one time point. A sleep moves it forward and returns at once, so
    // waiting with a deadline ends without real time passing.
    auto now = std::make_shared<std::chrono::steady_clock::time_point>();
    in.switch_clock.now = [now] { return *now; };
    in.switch_clock.sleep = [now](std::chrono::milliseconds d) { *now += d; };
    return in;
  }

  void expect_failed_start(const StartupRecord& record, std::string_view text) {
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_TRUE(record.error) << text;
    EXPECT_EQ(*record.error, text);
    EXPECT_EQ(record.engine, nullptr);
    EXPECT_EQ(record.webview_folder, temp.path() / "QenTeams-webview");
    EXPECT_FALSE(record.tor_folder);
    // The profile's lock is not kept.
    if (fs::exists(profile() / "lock")) {
      // The caller's record is still alive at this point, so a lock that it held would make this
      // attempt fail.
      EXPECT_TRUE(platform::FileLock::acquire(profile() / "lock"));
    }
  }
};

TEST_F(OpenProfile, OpensTheEngineWithoutAServer) {
  corvane::log::ScopedCapture log;
  StartupRecord record = open_profile(inputs());
  ASSERT_FALSE(record.error);
  ASSERT_NE(record.engine, nullptr);
  EXPECT_FALSE(record.engine->server_configured);
  EXPECT_EQ(record.transport, nullptr);
  EXPECT_EQ(record.webview_folder, profile() / "webview");
  EXPECT_EQ(record.tor_folder, (profile() / "tor").string());
  EXPECT_FALSE(record.single_instance);
  EXPECT_FALSE(record.read_only);
  EXPECT_TRUE(log.contains("profile directory: " + profile().string()));
}

// The page's policy is written from the same host (app.cpp), so a media host
// given here that the engine dropped would leave meetings pointed at a server
// the page may not reach.
TEST_F(OpenProfile, PointsMeetingsAtTheMediaHostItWasGiven) {
  {
    // The inner block ends this record before the same profile is opened a second time. With no
    // media host in the inputs, the release setting applies.
    StartupRecord record = open_profile(inputs());
    ASSERT_NE(record.engine, nullptr);
    EXPECT_EQ(record.engine->meeting_hosts.media_host, corvane::release::kMediaHost);
  }
  auto in = inputs();
  in.media_host = "127.0.0.1:4443";
  StartupRecord record = open_profile(in);
  ASSERT_NE(record.engine, nullptr);
  EXPECT_EQ(record.engine->meeting_hosts.media_host, "127.0.0.1:4443");
}

TEST_F(OpenProfile, EachStartupErrorKeepsTheWindowOnItsText) {
  {
    auto in = inputs();
    in.server_onion = "not-an-onion";
    StartupRecord record = open_profile(in);
    expect_failed_start(record, kNotOnionAddress);
    // The address is refused before a profile folder is recorded.
    EXPECT_FALSE(record.profile_folder);
  }
  {
    auto in = inputs();
    // The address is well formed, so the start gets past that check and stops at the absent pins.
    in.server_onion = std::string(kOnion);
    expect_failed_start(open_profile(in), kNoPinnedKey);
  }
  {
    auto in = inputs();
    in.server_onion = std::string(kOnion);
    in.link_pins = "k1:zz";
    // Stands in for the real setter and refuses whatever it is given, so the expected text depends
    // only on how its message is wrapped.
    in.set_link_pins = [](std::string_view, std::string_view) -> std::expected<void, std::string> {
      return std::unexpected(std::string("link pins: a key is not base64"));
    };
    expect_failed_start(open_profile(in), pins_unusable_text("link pins: a key is not base64"));
    EXPECT_EQ(pins_unusable_text("x"), "the pinned server keys of this build cannot be used: x");
  }
  {
    fs::create_directories(profile());
    auto held = platform::FileLock::acquire(profile() / "lock");
    ASSERT_TRUE(held);
    // expect_failed_start does not fit here: it would try to take the lock that this test itself
    // is holding.
    StartupRecord record = open_profile(inputs());
    ASSERT_TRUE(record.error);
    EXPECT_EQ(*record.error, "this Qen Teams profile is already open in another window");
    EXPECT_EQ(record.webview_folder, temp.path() / "QenTeams-webview");
  }
  {
    // The final rename of a switch fails while the profile folder is gone.
    const fs::path fresh = temp.path() / "prof.new-identity";
    const fs::path archive = temp.path() / "prof.retired-2026-01-01-abcd";
    fs::create_directories(fresh);
    fs::create_directories(archive);
    std::ofstream(fresh / "key.dpapi") << "k";
    std::ofstream(fresh / "qen.db") << "d";
    // The marker's content repeats the name of the archive folder it lies in.
    std::ofstream(archive / "switch-to-new-identity") << "prof.retired-2026-01-01-abcd";
    auto held = platform::FileLock::acquire(fresh / "lock");
    ASSERT_TRUE(held);
    // The block before this one created the profile folder. It has to go, so that only the waiting
    // identity and the archive are left.
    fs::remove_all(profile());
    StartupRecord record = open_profile(inputs());
    ASSERT_TRUE(record.error);
    // Only the start and the end are compared, because the reason between the parentheses is not
    // fixed.
    EXPECT_TRUE(record.error->starts_with("Qen Desktop could not finish switching to your new identity: the new "
                                          "identity could not be put in place yet ("))
        << *record.error;
    EXPECT_TRUE(record.error->ends_with("); it is tried again at the next start. Close Qen Desktop and start it again."))
        << *record.error;
  }
}

TEST_F(OpenProfile, AnEmptyDataDirIsAStartupErrorNotTheWorkingFolder) {
  auto in = inputs();
  in.args = {"qen", "--data-dir="};
  StartupRecord record = open_profile(in);
  expect_failed_start(record, kEmptyDataDir);
  EXPECT_FALSE(record.profile_folder);
  // An empty path joined to the working folder would be the working folder itself, and a database
  // would then appear here.
  EXPECT_FALSE(fs::exists(temp.path() / "qen.db"));
}

TEST_F(OpenProfile, ARelativeDataDirOpensBelowTheWorkingFolder) {
  auto in = inputs();
  in.args = {"qen", "--data-dir", "rel"};
  StartupRecord record = open_profile(in);
  // The streamed text is evaluated only when the assertion fails, so the empty optional is not
  // read on success.
  ASSERT_FALSE(record.error) << *record.error;
  EXPECT_EQ(record.profile_folder, temp.path() / "rel");
  EXPECT_TRUE(fs::exists(temp.path() / "rel" / "qen.db"));
}

TEST_F(OpenProfile, ARetiredArchiveOpensReadOnlyAndItsGuardsSaySo) {
  // The test neither creates this folder nor puts a marker in it, so the name alone makes the
  // profile read-only.
  const fs::path archive = temp.path() / "prof.retired-2026-01-01-abcd";
  auto in = inputs();
  in.args = {"qen", "--data-dir", archive.string()};
  StartupRecord record = open_profile(in);
  ASSERT_FALSE(record.error);
  EXPECT_TRUE(record.read_only);
  AppState app = AppState::from_startup(record);
  // Reading stays possible: only the guard for writing refuses, while opened_engine succeeds. An
  // archive has no Tor folder and cannot lead to another new identity.
  EXPECT_EQ(require_writable_engine(app).error(), kRetiredRefusal);
  EXPECT_TRUE(opened_engine(app));
  EXPECT_EQ(tor_folder_of_app(app).error(), kNoTorFolder);
  EXPECT_EQ(locate_new_identity_folder(app).error(), kKeptRetiredNewIdentity);
}

TEST_F(OpenProfile, AFailedStartAnswersItsTextFromEveryGuard) {
  // The lock file needs its folder to exist before it can be acquired.
  fs::create_directories(profile());
  auto held = platform::FileLock::acquire(profile() / "lock");
  AppState app = AppState::from_startup(open_profile(inputs()));
  const std::string text = "this Qen Teams profile is already open in another window";
  // The stored start error comes before a guard's own reason. The Tor guard, for example, answers
  // this text and not kNoTorFolder.
  EXPECT_EQ(require_writable_engine(app).error(), text);
  EXPECT_EQ(opened_engine(app).error(), text);
  EXPECT_EQ(tor_folder_of_app(app).error(), text);
  // The folder was chosen before the lock failed, so it is still known, and the new identity's
  // folder is derived from it as a sibling with the suffix ".new-identity".
  EXPECT_EQ(get_profile_folder(app), profile());
  EXPECT_EQ(locate_new_identity_folder(app), temp.path() / "prof.new-identity");
  EXPECT_FALSE(app.read_only);
}

TEST(CrashDumps, OnlyTheFilesOfBothFoldersGo) {
  test_support::TempFolder temp("qen-desktop");
  const fs::path crashpad = temp.path() / "EBWebView" / "Crashpad";
  fs::create_directories(crashpad / "reports");
  // A folder inside "attachments" is not descended into, so "kept/c" survives while "b" beside it
  // is deleted.
  fs::create_directories(crashpad / "attachments" / "kept");
  std::ofstream(crashpad / "reports" / "a.dmp") << "x";
  std::ofstream(crashpad / "attachments" / "b") << "x";
  std::ofstream(crashpad / "attachments" / "kept" / "c") << "x";
  clean_crash_dumps(temp.path());
  EXPECT_FALSE(fs::exists(crashpad / "reports" / "a.dmp"));
  EXPECT_FALSE(fs::exists(crashpad / "attachments" / "b"));
  EXPECT_TRUE(fs::exists(crashpad / "attachments" / "kept" / "c"));
}

}  // namespace
}  // namespace qen::desktop
