// An application state over a real profile in a test's folder, opened as
// start-up opens it, with the plain key protector and no server; and a
// fixture that calls commands on it through the dispatcher.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "corvane/async/runtime.hpp"
#include "qen/desktop/app_state.hpp"
#include "qen/desktop/commands.hpp"
#include "qen/desktop/startup.hpp"
#include "qen/test_support/plain_protector.hpp"
#include "qen/test_support/temp_folder.hpp"

namespace qen::desktop::testing {

inline AppState open_test_app(const std::filesystem::path& profile, corvane::Runtime& runtime) {
  static test_support::PlainProtector protector;
  StartupInputs in;
  in.args = {"qen", "--data-dir", profile.string()};
  in.env = [](const char*) { return std::optional<std::string>(); };
  in.protector = &protector;
  in.executor = runtime.executor();
  return AppState::from_startup(open_profile(in));
}

using RouteFile = void (*)(std::map<std::string, Body, std::less<>>&, const AppState&);

// Commands of the given route files over a fresh profile, one call at a time.
class ProfileCommands : public ::testing::Test {
 protected:
  explicit ProfileCommands(std::vector<RouteFile> files)
      : app(open_test_app(temp.path() / "prof", runtime)), files_(std::move(files)) {}

  Result call(std::string name, nlohmann::json args) {
    std::map<std::string, Body, std::less<>> routes;
    for (RouteFile add : files_) add(routes, app);
    Dispatcher d(runtime.executor(), std::move(routes), &app);
    std::promise<Result> answer;
    auto got = answer.get_future();
    EXPECT_TRUE(d.dispatch(std::move(name), std::move(args), [&](Result r) { answer.set_value(std::move(r)); }));
    return got.get();
  }
  // The answer's text, or "error: " and the failure's.
  std::string text(std::string name, nlohmann::json args) {
    auto r = call(std::move(name), std::move(args));
    return r ? std::get<std::string>(r->value) : "error: " + r.error();
  }
  // An identity from freshly shown words; needs the contact routes.
  void make_identity() {
    auto words = nlohmann::json::parse(text("new_recovery_phrase", nlohmann::json::object()));
    std::string phrase;
    for (const auto& w : words) phrase += w.get<std::string>() + " ";
    auto made = call("create_identity", {{"phrase", phrase}, {"name", "Ana"}});
    ASSERT_TRUE(made) << made.error();
  }

  corvane::Runtime runtime{2, 1};
  test_support::TempFolder temp{"qen-desktop"};
  AppState app;

 private:
  std::vector<RouteFile> files_;
};

}  // namespace qen::desktop::testing
