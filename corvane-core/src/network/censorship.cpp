#include "corvane/network/censorship.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "corvane/clock.hpp"
#include "corvane/log.hpp"
#include "corvane/release_settings.hpp"
#include "network/json_text.hpp"
#include "network/settings_file.hpp"
#include "network/settings_json.hpp"
#include "platform/files.hpp"
#include "network/network_log.hpp"

namespace corvane::network {
namespace {

template <class E>
std::string_view name_of(E value) noexcept {
  for (const auto& [v, word] : json::word_table<E>.entries) {
    if (v == value) return word;
  }
  return {};
}

template <class E>
std::optional<E> value_named(std::string_view name) noexcept {
  for (const auto& [v, word] : json::word_table<E>.entries) {
    if (word == name) return v;
  }
  return std::nullopt;
}

constexpr std::uint64_t kHourMs = 3'600'000;

const std::vector<std::string>* g_builtin_override = nullptr;

std::mutex& settings_mutex() {
  static std::mutex m;
  return m;
}

std::atomic<std::uint64_t> g_save_counter{0};

std::filesystem::path temp_path(const std::filesystem::path& tor_folder, std::uint64_t number) {
  return tor_folder / (std::string(kConnectSettingsFile) + "." + std::to_string(::getpid()) + "-" +
                       std::to_string(number) + ".tmp");
}

std::vector<std::string> release_bridge_lines() {
  std::vector<std::string> lines;
  std::string_view text = release::kBuiltinBridgeLines;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    if (end > 0) lines.emplace_back(text.substr(0, end));
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return lines;
}

std::vector<std::string> builtin_lines_of(std::string_view transport) {
  std::vector<std::string> lines;
  for (auto& line : builtin_bridge_lines()) {
    if (bridge_line_transport(line) == transport) lines.push_back(line);
  }
  return lines;
}

// The file's bytes, or the errno of the failed call.
std::expected<std::string, int> read_whole_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::unexpected(errno);
  std::string text;
  char buffer[4096];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(err);
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

void clear_memory(ConnectSettings& s) {
  s.last_bridge.reset();
  s.bridge_needed_since_ms.reset();
  s.direct_failed_ms.reset();
}

}  // namespace

std::string_view mode_name(ConnectMode mode) noexcept { return name_of(mode); }
std::string_view route_name(Route route) noexcept { return name_of(route); }
std::optional<ConnectMode> mode_from_name(std::string_view name) noexcept { return value_named<ConnectMode>(name); }

void write_mode_field(json::Writer& writer, std::string_view key, ConnectMode mode) {
  writer.key(key);
  writer.text(mode_name(mode));
}

void write_route_field(json::Writer& writer, std::string_view key, std::optional<Route> route) {
  writer.key(key);
  if (route) {
    writer.text(route_name(*route));
  } else {
    writer.null();
  }
}

std::optional<Route> route_from_name(std::string_view name) noexcept { return value_named<Route>(name); }

// ---------------------------------------------------------------------------

std::vector<std::string> builtin_bridge_lines() {
  if (g_builtin_override) return *g_builtin_override;
  return release_bridge_lines();
}

ScopedBuiltinBridges::ScopedBuiltinBridges(std::vector<std::string> lines)
    : lines_(std::move(lines)), previous_(g_builtin_override) {
  g_builtin_override = &lines_;
}

ScopedBuiltinBridges::~ScopedBuiltinBridges() { g_builtin_override = previous_; }

std::expected<RouteBridges, std::string> route_bridges(Route route, std::span<const std::string> custom_bridges,
                                                       const std::optional<std::filesystem::path>& program) {
  RouteBridges bridges;
  switch (route) {
    case Route::Direct:
      return bridges;
    case Route::Obfs4:
      bridges.lines = builtin_lines_of("obfs4");
      break;
    case Route::Snowflake:
      return std::unexpected("Snowflake is not available in this version");
    case Route::Meek:
      bridges.lines = builtin_lines_of("meek_lite");
      // The meek route is the one built-in meek bridge.
      if (bridges.lines.size() > 1) bridges.lines.resize(1);
      break;
    case Route::Custom:
      bridges.lines.assign(custom_bridges.begin(), custom_bridges.end());
      break;
  }
  if (bridges.lines.empty()) return std::unexpected("no bridge lines");
  const bool needs_program = std::any_of(bridges.lines.begin(), bridges.lines.end(),
                                         [](const std::string& line) { return bridge_line_transport(line).has_value(); });
  if (needs_program) {
    if (!program) return std::unexpected("the transport program was not set up");
    std::error_code ec;
    if (!std::filesystem::is_regular_file(*program, ec)) {
      return std::unexpected("the transport program is missing from this installation");
    }
    bridges.program = *program;
  }
  bridges.uses_bridges = true;
  return bridges;
}

// ---------------------------------------------------------------------------

std::string connect_settings_json(const ConnectSettings& s) {
  std::string out = "{\n  \"mode\": ";
  append_json_text(out, mode_name(s.mode));
  out += ",\n  \"custom_bridges\": ";
  if (s.custom_bridges.empty()) {
    out += "[]";
  } else {
    out += "[";
    for (std::size_t i = 0; i < s.custom_bridges.size(); ++i) {
      out += i ? ",\n    " : "\n    ";
      append_json_text(out, s.custom_bridges[i]);
    }
    out += "\n  ]";
  }
  out += ",\n  \"last_bridge\": ";
  if (s.last_bridge) {
    append_json_text(out, route_name(*s.last_bridge));
  } else {
    out += "null";
  }
  auto time = [&](const std::optional<std::uint64_t>& t) { out += t ? std::to_string(*t) : "null"; };
  out += ",\n  \"bridge_needed_since_ms\": ";
  time(s.bridge_needed_since_ms);
  out += ",\n  \"direct_failed_ms\": ";
  time(s.direct_failed_ms);
  out += "\n}";
  return out;
}

std::expected<ConnectSettings, std::string> load_connect_settings(const std::filesystem::path& tor_folder) {
  const std::string prefix = std::string(kConnectSettingsFile) + ": ";
  auto text = read_whole_file(tor_folder / kConnectSettingsFile);
  if (!text) {
    if (text.error() == ENOENT) return ConnectSettings{};
    return std::unexpected(prefix + std::strerror(text.error()));
  }
  auto parsed = parse_connect_settings(*text);
  if (!parsed) return std::unexpected(prefix + parsed.error());
  return std::move(*parsed);
}

SettingsRead read_connect_settings(const std::filesystem::path& tor_folder) {
  auto loaded = load_connect_settings(tor_folder);
  if (!loaded) return {ConnectSettings{}, true};
  return {std::move(*loaded), false};
}

ConnectSettings load_connect_settings_or_default(const std::filesystem::path& tor_folder) {
  auto loaded = load_connect_settings(tor_folder);
  if (!loaded) {
    network_log().warn("tor: {} — the user must choose the connection again", loaded.error());
    return ConnectSettings{};
  }
  return std::move(*loaded);
}

std::expected<void, std::string> save_connect_settings(const std::filesystem::path& tor_folder,
                                                       const ConnectSettings& settings) {
  std::error_code ec;
  std::filesystem::create_directories(tor_folder, ec);
  if (ec) return std::unexpected("cannot create " + tor_folder.string() + ": " + ec.message());
  const auto target = tor_folder / kConnectSettingsFile;
  // Each save has a temporary file of its own, so two saves never write into one.
  const auto temp = temp_path(tor_folder, g_save_counter.fetch_add(1));
  const std::string text = connect_settings_json(settings);
  auto written = qen::platform::write_file_replacing(
      target, temp, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  if (!written) return std::unexpected(written.error().text());
  return {};
}

std::filesystem::path next_connect_settings_temp_path(const std::filesystem::path& tor_folder) {
  return temp_path(tor_folder, g_save_counter.load());
}

ConnectSettingsGuard lock_connect_settings() { return ConnectSettingsGuard(settings_mutex()); }

std::expected<ConnectSettings, std::string> update_connect_settings(const std::filesystem::path& tor_folder,
                                                                    const ConnectSettingsRequest& request) {
  auto guard = lock_connect_settings();
  // A damaged file is replaced by this save rather than blocking the user.
  ConnectSettings settings = load_connect_settings_or_default(tor_folder);

  if (request.custom_lines) {
    std::string text;
    for (std::size_t i = 0; i < request.custom_lines->size(); ++i) text += (i ? "\n" : "") + (*request.custom_lines)[i];
    BridgeCheck check = validate_bridge_lines(text);
    if (!check.errors.empty()) {
      std::string rows;
      for (std::size_t i = 0; i < check.errors.size(); ++i) {
        rows += (i ? "\n" : "") + ("Line " + std::to_string(check.errors[i].line) + ": " + check.errors[i].reason);
      }
      return std::unexpected(rows);
    }
    settings.custom_bridges = std::move(check.accepted);
  }
  if (request.mode == ConnectMode::Snowflake) {
    return std::unexpected("Snowflake is not available in this version of Qen.");
  }
  if (request.mode == ConnectMode::Custom && settings.custom_bridges.empty()) {
    return std::unexpected("Add at least one bridge line for \"Custom bridges\".");
  }
  const bool back_to_automatic = request.mode == ConnectMode::Automatic && settings.mode != ConnectMode::Automatic;
  if (request.forget_bridge_needed || (request.mode != ConnectMode::Custom && back_to_automatic)) {
    // The hour of the last direct failure stays: it still says something about
    // this network the next time a bridge is needed.
    settings.last_bridge.reset();
    settings.bridge_needed_since_ms.reset();
  }
  settings.mode = request.mode;
  if (auto saved = save_connect_settings(tor_folder, settings); !saved) {
    return std::unexpected("could not save the setting: " + saved.error());
  }
  return settings;
}

void remember_bridge(const std::filesystem::path& tor_folder, Route route, std::uint64_t now_ms) {
  auto guard = lock_connect_settings();
  auto loaded = load_connect_settings(tor_folder);
  if (!loaded || loaded->mode != ConnectMode::Automatic) return;
  ConnectSettings settings = std::move(*loaded);
  if (!settings.last_bridge) settings.bridge_needed_since_ms = now_ms - now_ms % kDayMs;
  settings.last_bridge = route;
  settings.direct_failed_ms = now_ms - now_ms % kHourMs;
  if (auto saved = save_connect_settings(tor_folder, settings); !saved) {
    network_log().warn("tor: could not save which bridge worked: {}", saved.error());
  }
}

std::expected<bool, std::string> forget_remembered_bridge(const std::filesystem::path& tor_folder) {
  auto guard = lock_connect_settings();
  auto loaded = load_connect_settings(tor_folder);
  if (!loaded || loaded->mode != ConnectMode::Automatic) return false;
  ConnectSettings settings = std::move(*loaded);
  if (!settings.last_bridge && !settings.direct_failed_ms) return false;
  clear_memory(settings);
  if (auto saved = save_connect_settings(tor_folder, settings); !saved) return std::unexpected(saved.error());
  return true;
}

}  // namespace corvane::network
