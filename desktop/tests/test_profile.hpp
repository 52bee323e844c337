// An application state over a real profile in a test's folder, opened as
// start-up opens it, with the plain key protector and no server.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "corvane/async/runtime.hpp"
#include "qen/desktop/app_state.hpp"
#include "qen/desktop/startup.hpp"
#include "qen/test_support/plain_protector.hpp"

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

}  // namespace qen::desktop::testing
