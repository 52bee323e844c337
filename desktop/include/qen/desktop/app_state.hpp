// `AppState`: what most commands receive. It holds the shared engine, or the
// start-up error text when the profile did not open, and where the profile
// and Tor folders lie. The guards below are the one place that decides which
// commands may run on a retired archive or after a failed start-up; every
// command that changes the profile or talks to the server goes through
// `require_writable_engine`.
//
// Concurrency: built once by the setup step and never changed afterwards, so
// any thread reads it without a lock; only the `switched_from` slot changes,
// under its own lock.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "qen/desktop/startup.hpp"
#include "qen/engine/engine/engine.hpp"
#include "qen/engine/mailbox/guarded.hpp"
#include "qen/engine/transport/tor_transport.hpp"

namespace qen::desktop {

inline constexpr std::string_view kRetiredRefusal =
    "This is a retired identity, opened to read its history. It cannot be changed and does not connect.";
inline constexpr std::string_view kNoProfileFolder = "no profile folder";
inline constexpr std::string_view kNoTorFolder = "no Tor folder";
inline constexpr std::string_view kKeptRetiredNewIdentity =
    "This is a kept retired identity; a new identity is started from your current profile.";

struct AppState {
  std::variant<std::shared_ptr<engine::Engine>, std::string> engine;
  std::optional<std::string> tor_folder;
  std::optional<std::filesystem::path> profile_folder;
  std::shared_ptr<engine::TorTransport> transport;
  // The archive this start made of the previous profile; the first status
  // call takes it out.
  std::shared_ptr<engine::Guarded<std::optional<std::string>>> switched_from =
      std::make_shared<engine::Guarded<std::optional<std::string>>>();
  bool read_only = false;

  // As the setup step builds it from what start-up found.
  static AppState from_startup(const StartupRecord& record);
};

// The engine, or the start-up error text.
[[nodiscard]] std::expected<std::shared_ptr<engine::Engine>, std::string> opened_engine(const AppState& app);
// The engine for a command that changes the profile or talks to the server.
[[nodiscard]] std::expected<std::shared_ptr<engine::Engine>, std::string> require_writable_engine(const AppState& app);
[[nodiscard]] std::expected<std::filesystem::path, std::string> get_profile_folder(const AppState& app);
[[nodiscard]] std::expected<std::filesystem::path, std::string> locate_new_identity_folder(const AppState& app);
[[nodiscard]] std::expected<std::string, std::string> tor_folder_of_app(const AppState& app);

}  // namespace qen::desktop
