// How the program reaches the Tor network: the user's connection setting, the
// memory of which bridge worked when a direct connection did not, the checking of
// bridge lines that the user types, the built-in bridges, and the bridge lines and
// bridge program that each route needs.
//
// Setting and memory live together in `connect.json` in the profile's Tor folder.
// Every read-modify-save of that file (`update_connect_settings`,
// `remember_bridge`, `forget_remembered_bridge`) runs under one process-wide lock,
// never held across a wait for the network; a caller that already holds the guard
// of `lock_connect_settings` must not call those three. Plain loads take no lock:
// a save replaces the file by a rename, so a reader sees the old file or the new.
//
// Everything else here is pure and may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/json/writer.hpp"

namespace corvane::network {

// The user's choice of how to reach Tor.
enum class ConnectMode : std::uint8_t { Automatic, Direct, Obfs4, Snowflake, Meek, Custom };

// The way one connect step reaches Tor.
enum class Route : std::uint8_t { Direct, Obfs4, Snowflake, Meek, Custom };

// Lower-case names, used in JSON and in log texts alike.
std::string_view mode_name(ConnectMode mode) noexcept;
std::string_view route_name(Route route) noexcept;
std::optional<ConnectMode> mode_from_name(std::string_view name) noexcept;
std::optional<Route> route_from_name(std::string_view name) noexcept;

// A key of an open JSON object and the value's name (null for an unset route).
void write_mode_field(json::Writer& writer, std::string_view key, ConnectMode mode);
void write_route_field(json::Writer& writer, std::string_view key, std::optional<Route> route);

struct ConnectSettings {
  ConnectMode mode = ConnectMode::Automatic;
  // Each line in the normalised form that validate_bridge_lines accepted.
  std::vector<std::string> custom_bridges;
  // The connection memory, only ever set in automatic mode: the bridge route that
  // worked while a direct connection did not, the start of the UTC day on which
  // that was first noted, and the start of the UTC hour in which a direct step
  // last failed while a bridge then worked.
  std::optional<Route> last_bridge;
  std::optional<std::uint64_t> bridge_needed_since_ms;
  std::optional<std::uint64_t> direct_failed_ms;

  bool operator==(const ConnectSettings&) const = default;
};

// ---------------------------------------------------------------------------
// Bridge lines

inline constexpr std::size_t kMaxBridgeLines = 30;
inline constexpr std::size_t kMaxBridgeLineBytes = 2000;
// Room is left below the 510 bytes a SOCKS5 username and password can carry for
// the arguments the gate adds of its own.
inline constexpr std::size_t kMaxTransportArgumentBytes = 446;

struct BridgeLineError {
  std::size_t line = 0;  // 1-based, blank and comment lines counted
  std::string reason;
  bool operator==(const BridgeLineError&) const = default;
};

struct BridgeCheck {
  std::vector<std::string> accepted;  // normalised, in input order, each once
  std::vector<BridgeLineError> errors;
};

// Checks a text of bridge lines, one per line; see the reasons in the source.
BridgeCheck validate_bridge_lines(std::string_view text);

// {"ok":[lines...],"errors":[{"line":n,"reason":"..."}...]}, compact.
std::string serialize_bridge_check(const BridgeCheck& check);

// The transport word of a normalised line, or none for a plain bridge (the
// first word is an address).
std::optional<std::string_view> bridge_line_transport(std::string_view line) noexcept;

// A bridge line as the one grammar reads it: [transport] address fingerprint
// [name=value ...]. The address has its port; the fingerprint is 40
// hexadecimal digits; only a line with a transport has arguments. The views
// point into the line parsed.
struct BridgeLineParts {
  std::optional<std::string_view> transport;
  std::string_view address;
  std::string_view fingerprint;
  std::vector<std::string_view> arguments;
};

// Reads a normalised line (words apart by single spaces), or answers why it
// cannot be a bridge line. Both the check of the user's lines and the
// configuration of a bridge client read lines with it.
std::expected<BridgeLineParts, std::string> parse_bridge_line(std::string_view normalised);

// The transports a bridge line may name, in the order error texts list them.
std::span<const std::string_view> supported_transports() noexcept;
// Those that this version runs through the bridge program.
std::span<const std::string_view> runnable_transports() noexcept;

// ---------------------------------------------------------------------------
// Built-in bridges (a release setting) and the bridges of a route

// The built-in lines of this build, in their configured order: the obfs4 lines
// and the meek_lite line together.
std::vector<std::string> builtin_bridge_lines();

// Puts other built-in lines in place of the release's while alive (tests).
// Not safe against concurrent overrides or readers on other threads.
class ScopedBuiltinBridges {
 public:
  explicit ScopedBuiltinBridges(std::vector<std::string> lines);
  ~ScopedBuiltinBridges();
  ScopedBuiltinBridges(const ScopedBuiltinBridges&) = delete;
  ScopedBuiltinBridges& operator=(const ScopedBuiltinBridges&) = delete;

 private:
  std::vector<std::string> lines_;
  const std::vector<std::string>* previous_;
};

struct RouteBridges {
  std::vector<std::string> lines;
  // Present only when some line names a transport.
  std::optional<std::filesystem::path> program;
  bool uses_bridges = false;  // false only for direct
};

// `program` is the bridge program path set at start-up (bridge_program_path).
std::expected<RouteBridges, std::string> route_bridges(Route route, std::span<const std::string> custom_bridges,
                                                       const std::optional<std::filesystem::path>& program);

// ---------------------------------------------------------------------------
// connect.json

inline constexpr std::string_view kConnectSettingsFile = "connect.json";

// Missing file: the defaults. Any other failure: "connect.json: <reason>".
std::expected<ConnectSettings, std::string> load_connect_settings(const std::filesystem::path& tor_folder);

struct SettingsRead {
  ConnectSettings settings;  // the defaults when unreadable
  bool unreadable = false;
};
SettingsRead read_connect_settings(const std::filesystem::path& tor_folder);

// Logs a warning and answers the defaults when the file cannot be read.
ConnectSettings load_connect_settings_or_default(const std::filesystem::path& tor_folder);

// Replaces the file whole (owner-only permissions: custom bridge lines are
// private), creating the Tor folder when it is missing.
std::expected<void, std::string> save_connect_settings(const std::filesystem::path& tor_folder,
                                                       const ConnectSettings& settings);

// The file's text as it is saved.
std::string connect_settings_json(const ConnectSettings& settings);

using ConnectSettingsGuard = std::unique_lock<std::mutex>;
ConnectSettingsGuard lock_connect_settings();

// What the user asked for in the connection settings.
struct ConnectSettingsRequest {
  ConnectMode mode = ConnectMode::Automatic;
  std::optional<std::vector<std::string>> custom_lines;  // none keeps the saved lines
  bool forget_bridge_needed = false;
};

// Applies a request and saves it; the error is a sentence for the user.
std::expected<ConnectSettings, std::string> update_connect_settings(const std::filesystem::path& tor_folder,
                                                                    const ConnectSettingsRequest& request);

// Notes that `route` worked while a direct connection did not. Only in automatic
// mode; a failure to save is logged, not returned.
void remember_bridge(const std::filesystem::path& tor_folder, Route route, std::uint64_t now_ms);

// Clears the memory; answers whether there was anything to clear. Only in
// automatic mode.
std::expected<bool, std::string> forget_remembered_bridge(const std::filesystem::path& tor_folder);

}  // namespace corvane::network
