#include "corvane/network/route_plan.hpp"

#include <algorithm>
#include <mutex>

#include "corvane/clock.hpp"
#include "corvane/log.hpp"
#include "network/network_log.hpp"

namespace corvane::network {
namespace {

// The longest sign-of-life check after a bootstrap, which a budget must allow for.
constexpr std::chrono::seconds kLongestSignOfLife{60};
// What building and tearing down one step's client may take beyond its limits.
constexpr std::chrono::seconds kStepOverhead{10};

}  // namespace

RoutePlan plan_routes(ConnectMode mode, std::optional<Route> remembered, bool direct_first) {
  switch (mode) {
    case ConnectMode::Direct:
      return {Route::Direct};
    case ConnectMode::Obfs4:
      return {Route::Obfs4};
    case ConnectMode::Snowflake:
      return {Route::Snowflake};
    case ConnectMode::Meek:
      return {Route::Meek};
    case ConnectMode::Custom:
      return {Route::Custom};
    case ConnectMode::Automatic:
      break;
  }
  if (!remembered || *remembered == Route::Direct || *remembered == Route::Custom) {
    return {Route::Direct, Route::Obfs4, Route::Meek};
  }
  // Snowflake is not run in this version; the bridge that stands in for it
  // leads instead.
  const Route first = *remembered == Route::Meek ? Route::Meek : Route::Obfs4;
  const Route second = first == Route::Meek ? Route::Obfs4 : Route::Meek;
  if (direct_first) return {Route::Direct, first, second};
  return {first, second, Route::Direct};
}

bool should_try_direct_first(const ConnectSettings& settings, bool network_changed, std::uint64_t now_ms) {
  // The hour of the last direct failure is fresher than the day the memory began.
  const std::optional<std::uint64_t> reference =
      settings.direct_failed_ms ? settings.direct_failed_ms : settings.bridge_needed_since_ms;
  const bool old = !reference || (now_ms > *reference && now_ms - *reference >= kDayMs);
  if (!old && !network_changed) return false;
  network_log().info("tor: a bridge was needed before, but {} — trying a direct connection first",
                     old ? "that was over a day ago" : "this is another network");
  return true;
}

StepLimits step_limits(Route route, ConnectMode mode) noexcept {
  using std::chrono::seconds;
  switch (route) {
    case Route::Direct:
      // When direct is the user's only way it gets the patience of a bridge;
      // as the first of several routes it must not hold the others up.
      return mode == ConnectMode::Direct ? StepLimits{seconds(60), seconds(150)}
                                         : StepLimits{seconds(30), seconds(90)};
    case Route::Obfs4:
      return {seconds(40), seconds(180)};
    case Route::Snowflake:
      return {seconds(90), seconds(240)};
    case Route::Meek:
      return {seconds(60), seconds(300)};
    case Route::Custom:
      return {seconds(90), seconds(300)};
  }
  return {seconds(30), seconds(90)};
}

std::uint64_t plan_time_budget(const ConnectSettings& settings) {
  std::chrono::seconds budget{0};
  for (Route route : plan_routes(settings.mode, settings.last_bridge, false)) {
    const StepLimits limits = step_limits(route, settings.mode);
    budget += limits.total + kStepOverhead + std::min(limits.no_progress, kLongestSignOfLife);
  }
  return static_cast<std::uint64_t>(budget.count());
}

// ---------------------------------------------------------------------------

std::string step_progress_text(ConnectMode mode, Route route, std::size_t index, const RoutePlan& plan,
                               bool direct_failed) {
  if (mode != ConnectMode::Automatic) {
    switch (route) {
      case Route::Direct:
        return "Connecting to Tor…";
      case Route::Obfs4:
        return "Connecting through an obfs4 bridge…";
      case Route::Snowflake:
        return "Connecting through Snowflake (finding a volunteer can take a minute)…";
      case Route::Meek:
        return "Connecting through meek (slow)…";
      case Route::Custom:
        return "Connecting through your bridges…";
    }
  }
  std::string text;
  switch (route) {
    case Route::Direct:
      return index == 0 ? "Connecting to Tor directly…" : "Bridges did not work. Trying a direct connection to Tor…";
    case Route::Obfs4:
      text = "Trying an obfs4 bridge…";
      break;
    case Route::Snowflake:
      text = "Trying Snowflake (finding a volunteer can take a minute)…";
      break;
    case Route::Meek:
      text = "Trying meek (slow, last resort)…";
      break;
    case Route::Custom:
      text = "Trying your bridges…";
      break;
  }
  // Only a direct step that really ran and failed says that Tor is blocked here.
  if (index > 0 && direct_failed && !plan.empty() && plan.front() == Route::Direct) {
    return "Tor seems blocked on this network. " + text;
  }
  return text;
}

std::string connect_failure_text(ConnectMode mode) {
  auto bridge_failed = [](std::string_view what) {
    return "Could not connect through " + std::string(what) +
           ". Qen will try again; another bridge type may work better here.";
  };
  switch (mode) {
    case ConnectMode::Automatic:
      return "Could not reach Tor directly or through any built-in bridge. Qen will try again; you can also add "
             "your own bridges in Settings → Connection.";
    case ConnectMode::Direct:
      return "Could not reach Tor. If Tor is blocked here, choose Automatic or a bridge in Settings → Connection.";
    case ConnectMode::Obfs4:
      return bridge_failed("an obfs4 bridge");
    case ConnectMode::Snowflake:
      return bridge_failed("Snowflake");
    case ConnectMode::Meek:
      return bridge_failed("meek");
    case ConnectMode::Custom:
      return "Could not connect through your bridges. Check them, or get new ones, in Settings → Connection.";
  }
  return {};
}

std::string connected_text(Route route) {
  switch (route) {
    case Route::Direct:
      return "Connected directly.";
    case Route::Obfs4:
      return "Connected through obfs4.";
    case Route::Snowflake:
      return "Connected through Snowflake.";
    case Route::Meek:
      return "Connected through meek.";
    case Route::Custom:
      return "Connected through your bridges.";
  }
  return {};
}

std::string_view mode_log_name(ConnectMode mode) noexcept {
  switch (mode) {
    case ConnectMode::Automatic:
      return "Automatic";
    case ConnectMode::Direct:
      return "Direct";
    case ConnectMode::Obfs4:
      return "Obfs4";
    case ConnectMode::Snowflake:
      return "Snowflake";
    case ConnectMode::Meek:
      return "Meek";
    case ConnectMode::Custom:
      return "Custom";
  }
  return {};
}

std::string bridges_unusable_text(std::string_view problem) {
  return "Bridges cannot be used right now: " + std::string(problem) +
         ". Qen did not try a direct connection instead. See Settings → Connection.";
}

}  // namespace corvane::network
