/*
 * Serves the interface's commands about how Tor is reached: reading and changing the connection
 * settings, checking bridge lines, reporting the current status and giving the bridge program's
 * licence text. Handlers go into the route map under their command names and answer with JSON text
 * or an error string. Reading and changing the settings both end in read_connect_view, so the
 * interface gets one shape from either. A change is saved first, then announced by raising the
 * generation, and only then are the running clients and the bridge program stopped.
 */
#include "qen/desktop/connect_commands.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "corvane/log.hpp"
#include "corvane/network/bridge_clients.hpp"
#include "corvane/network/censorship.hpp"
#include "corvane/network/pt_process.hpp"
#include "corvane/network/route_plan.hpp"
#include "corvane/release_settings.hpp"
#include "corvane/utf8.hpp"

namespace qen::desktop {
namespace {

namespace fs = std::filesystem;
namespace net = corvane::network;
using Ordered = nlohmann::ordered_json;

constexpr std::string_view kBridgeProgramName = "lyrebird 0.10.0";

// An absent number becomes JSON null, so the key is present in the view either way.
Ordered optional_number(const std::optional<std::uint64_t>& n) { return n ? Ordered(*n) : Ordered(nullptr); }

// Used for the log line only. The arithmetic holds for a lower-case ASCII first letter: 'd' is
// 100, and 100 - 97 + 65 gives 68, which is 'D'. An empty name is returned as it is.
std::string display_name(net::ConnectMode mode) {
  std::string name(net::mode_name(mode));
  if (!name.empty()) name[0] = static_cast<char>(name[0] - 'a' + 'A');
  return name;
}

// A missing folder, a file that does not open and bytes that are not UTF-8 all give the same
// fallback text. The UTF-8 test matters because the JSON writer throws on invalid bytes.
std::string licence_text(const std::optional<fs::path>& program_folder) {
  if (!program_folder) return std::string(kLicenceMissing);
  std::ifstream in(*program_folder / "qen-pt-LICENSES.txt", std::ios::binary);
  if (!in) return std::string(kLicenceMissing);
  std::string text(std::istreambuf_iterator<char>(in), {});
  if (!corvane::is_valid_utf8(text)) return std::string(kLicenceMissing);
  return text;
}

}  // namespace

std::expected<std::string, std::string> read_connect_view(const AppState& app) {
  auto tor = tor_folder_of_app(app);
  if (!tor) return std::unexpected(tor.error());
  net::SettingsRead read = net::read_connect_settings(*tor);
  auto program = net::bridge_program_path();
  std::error_code ec;
  // The error_code overload turns a file system failure into "not ready" where the other overload
  // would throw.
  const bool pt_ready = program && fs::is_regular_file(*program, ec);

  Ordered settings = Ordered::object();
  settings["mode"] = std::string(net::mode_name(read.settings.mode));
  settings["custom_bridges"] = read.settings.custom_bridges;
  settings["last_bridge"] =
      read.settings.last_bridge ? Ordered(std::string(net::route_name(*read.settings.last_bridge))) : Ordered(nullptr);
  settings["bridge_needed_since_ms"] = optional_number(read.settings.bridge_needed_since_ms);
  settings["direct_failed_ms"] = optional_number(read.settings.direct_failed_ms);
  Ordered view = Ordered::object();
  view["settings"] = std::move(settings);
  // The status arrives as JSON text; parsing it nests it as an object, where assigning it directly
  // would give a quoted string.
  view["status"] = Ordered::parse(net::connection_status_json(net::connection_status()));
  view["pt_ready"] = pt_ready;
  view["unreadable"] = read.unreadable;
  view["available"] = true;
  try {
    return view.dump();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

void add_connect_routes(std::map<std::string, Body, std::less<>>& routes, const AppState& app,
                        std::optional<fs::path> program_folder) {
  // The handlers hold app by reference, so it must outlive the route map.
  routes["connect_settings"] = TaskBody([&app](Args) -> asio::awaitable<Result> {
    auto view = read_connect_view(app);
    if (!view) co_return std::unexpected(view.error());
    co_return Answer::json(*view);
  });
  routes["set_connect_settings"] = TaskBody([&app](Args a) -> asio::awaitable<Result> {
    auto tor = tor_folder_of_app(app);
    if (!tor) co_return std::unexpected(tor.error());
    const std::string mode_text = a.text("mode");
    auto mode = net::mode_from_name(mode_text);
    // An unknown mode is refused before anything is saved or stopped.
    if (!mode) co_return std::unexpected(fmt::format("unknown connection mode \"{}\"", mode_text));
    net::ConnectSettingsRequest request;
    request.mode = *mode;
    // Without this key the request keeps its default lines; an empty array is still passed on as a
    // given list.
    if (a.values.contains("customBridges")) {
      request.custom_lines = a.value("customBridges").get<std::vector<std::string>>();
    }
    request.forget_bridge_needed = a.optional_flag("forgetBridgeNeeded").value_or(false);
    auto saved = net::update_connect_settings(*tor, request);
    // A failed save returns here, with the generation not raised and the running connection
    // undisturbed.
    if (!saved) co_return std::unexpected(saved.error());
    // Raised before the client is set aside, so the supervisor sees the new
    // generation whichever way it learns of the change.
    net::raise_connect_settings_generation();
    net::cut_off_all_left_clients();
    net::stop_bridge_program();
    corvane::log::get("qen_teams_lib::connection")
        .info("connection setting changed to {} — restarting Tor", display_name(*mode));
    if (app.transport) app.transport->set_aside_tor_client();
    // Settings can change before an engine is opened, so both the lookup and the pointer are
    // tested before the waiters are woken.
    if (auto engine = opened_engine(app); engine && *engine) (*engine)->mailbox_trouble().notify_waiters();
    // Read back from the Tor folder, so the answer shows what was stored and not what was asked
    // for.
    auto view = read_connect_view(app);
    if (!view) co_return std::unexpected(view.error());
    co_return Answer::json(*view);
  });
  routes["check_bridge_lines"] = TaskBody([](Args a) -> asio::awaitable<Result> {
    co_return Answer::json(net::serialize_bridge_check(net::validate_bridge_lines(a.text("text"))));
  });
  routes["connect_status"] = TaskBody([](Args) -> asio::awaitable<Result> {
    co_return Answer::json(net::connection_status_json(net::connection_status()));
  });
  routes["bridge_program_licence"] = TaskBody([program_folder](Args) -> asio::awaitable<Result> {
    Ordered out = Ordered::object();
    out["name"] = std::string(kBridgeProgramName);
    out["source_url"] = std::string(corvane::release::kBridgeSourceUrl);
    out["licence"] = licence_text(program_folder);
    try {
      co_return Answer::json(out.dump());
    } catch (const std::exception& e) {
      co_return std::unexpected(std::string(e.what()));
    }
  });
}

}  // namespace qen::desktop
