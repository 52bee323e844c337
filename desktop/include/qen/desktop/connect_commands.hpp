// The connection-settings commands: the saved way of reaching Tor with the
// live status, changing it (which restarts Tor at once), the check of typed
// bridge lines, the live status alone and the bridge program's licence.
//
// Concurrency: the bodies run as tasks on the scheduler; the settings file is
// guarded by the network layer's settings lock, the status by its own.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "qen/desktop/app_state.hpp"
#include "qen/desktop/commands.hpp"

namespace qen::desktop {

inline constexpr std::string_view kLicenceMissing = "The licence file is missing from this installation.";

// The `ConnectView` for the Tor folder of `app`, or the guard's refusal.
[[nodiscard]] std::expected<std::string, std::string> read_connect_view(const AppState& app);

// `program_folder` is where the bridge program and its licence file lie.
void add_connect_routes(std::map<std::string, Body, std::less<>>& routes, const AppState& app,
                        std::optional<std::filesystem::path> program_folder);

}  // namespace qen::desktop
