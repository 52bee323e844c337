/*
 * Runs the connection settings commands on a test profile in a temporary folder and checks their
 * answers along with what they leave behind. The fixture builds the routes and a dispatcher afresh
 * for each call, so what one call changes reaches the next through app, the files in the folder
 * and the settings generation counter.
 */
#include "qen/desktop/connect_commands.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "corvane/async/runtime.hpp"
#include "corvane/network/bridge_clients.hpp"
#include "qen/desktop/startup.hpp"
#include "qen/test_support/temp_folder.hpp"
#include "test_profile.hpp"

namespace qen::desktop {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// app is opened from temp and runtime, so those two must stay declared before it: members are
// built in declaration order and destroyed in reverse.
class ConnectCommands : public ::testing::Test {
 protected:
  ConnectCommands() : app(testing::open_test_app(temp.path() / "prof", runtime)) {}

  Result call(std::string name, json args = json::object()) {
    std::map<std::string, Body, std::less<>> routes;
    add_connect_routes(routes, app, temp.path());
    Dispatcher d(runtime.executor(), std::move(routes), &app);
    std::promise<Result> answer;
    auto got = answer.get_future();
    EXPECT_TRUE(d.dispatch(std::move(name), std::move(args), [&](Result r) { answer.set_value(std::move(r)); }));
    return got.get();
  }
  // For commands expected to succeed: parses the JSON of the answer, or records a failure and
  // gives null.
  json answered(std::string name, json args = json::object()) {
    auto r = call(std::move(name), std::move(args));
    EXPECT_TRUE(r) << r.error();
    return r ? json::parse(std::get<std::string>(r->value)) : json();
  }

  corvane::Runtime runtime{2, 1};
  test_support::TempFolder temp{"qen-desktop"};
  AppState app;
};

TEST_F(ConnectCommands, AChangeIsSavedCountedOnceAndAnswered) {
  // Later checks count from this value, so the test does not depend on where the counter starts.
  const auto before = corvane::network::connect_settings_generation();
  json view = answered("set_connect_settings", {{"mode", "direct"}, {"customBridges", nullptr}, {"forgetBridgeNeeded", false}});
  EXPECT_EQ(corvane::network::connect_settings_generation(), before + 1);
  EXPECT_EQ(view["settings"]["mode"], "direct");
  EXPECT_EQ(view["available"], true);
  auto text = std::get<std::string>(call("connect_settings")->value);
  // Compared as text, since parsing into json would lose the key order.
  EXPECT_TRUE(text.starts_with(R"({"settings":{"mode":"direct","custom_bridges":[],"last_bridge":null,)"
                               R"("bridge_needed_since_ms":null,"direct_failed_ms":null},"status":{)"))
      << text;
  EXPECT_TRUE(text.ends_with(R"(,"pt_ready":false,"unreadable":false,"available":true})")) << text;

  // Custom mode with an empty bridge list is refused without effect: the generation stays at
  // before + 1 and the mode stays direct.
  auto refused = call("set_connect_settings", {{"mode", "custom"}, {"customBridges", json::array()}});
  EXPECT_FALSE(refused);
  EXPECT_EQ(corvane::network::connect_settings_generation(), before + 1);
  EXPECT_EQ(answered("connect_settings")["settings"]["mode"], "direct");
}

TEST_F(ConnectCommands, ADamagedFileShowsTheDefaultsAsUnreadable) {
  fs::create_directories(temp.path() / "prof" / "tor");
  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // command reads it.
  std::ofstream(temp.path() / "prof" / "tor" / "connect.json") << "{not json";
  json view = answered("connect_settings");
  EXPECT_EQ(view["settings"]["mode"], "automatic");
  EXPECT_EQ(view["settings"]["last_bridge"], nullptr);
  EXPECT_EQ(view["unreadable"], true);
}

TEST_F(ConnectCommands, TheCommandsWithoutStateAlwaysAnswer) {
  EXPECT_EQ(std::get<std::string>(call("check_bridge_lines", {{"text", ""}})->value), R"({"ok":[],"errors":[]})");
  EXPECT_TRUE(answered("connect_status").contains("restart_needed"));
  json licence = answered("bridge_program_licence");
  EXPECT_EQ(licence["name"], "lyrebird 0.10.0");
  EXPECT_EQ(licence["licence"], kLicenceMissing);
  // The licence text is read from the folder given to add_connect_routes. Without this file the
  // answer was kLicenceMissing.
  std::ofstream(temp.path() / "qen-pt-LICENSES.txt") << "BSD";
  EXPECT_EQ(answered("bridge_program_licence")["licence"], "BSD");

  // A failed start blocks connect_settings with its own sentence, but checking bridge lines needs
  // no engine and still answers.
  app.engine = std::string("local database error: locked");
  EXPECT_EQ(call("connect_settings").error(), "local database error: locked");
  EXPECT_EQ(std::get<std::string>(call("check_bridge_lines", {{"text", ""}})->value), R"({"ok":[],"errors":[]})");
}

TEST_F(ConnectCommands, ARetiredArchiveHasNoTorFolder) {
  app.tor_folder.reset();
  app.read_only = true;
  // Both commands name the missing folder as the reason, even the one that would change something,
  // instead of answering kRetiredRefusal.
  EXPECT_EQ(call("connect_settings").error(), kNoTorFolder);
  EXPECT_EQ(call("set_connect_settings", {{"mode", "direct"}}).error(), kNoTorFolder);
}

}  // namespace
}  // namespace qen::desktop
