/*
 * Controls which switches reach the Chromium web engine, through its flags variable and through
 * the program's own arguments. with_webrtc_confined takes a flag text apart, drops what would
 * contradict the WebRTC settings and appends those settings; set_engine_switches stores the result
 * in the environment, which has to happen before the web engine reads it. without_engine_arguments
 * filters argv in place.
 */
#include "qen/desktop/web_engine_flags.hpp"

#include <stdlib.h>

#include <fmt/format.h>

#include <vector>

#include "corvane/fatal.hpp"
#include "corvane/log.hpp"

namespace qen::desktop {
namespace {

constexpr std::string_view kEnableFeatures = "--enable-features=";
constexpr std::string_view kDisableFeatures = "--disable-features=";

// Empty parts are dropped: "a,,b," gives a and b. The parts are views into `text`, which must
// outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (!text.empty()) {
    const std::size_t at = text.find(separator);
    std::string_view part = text.substr(0, at);
    if (!part.empty()) parts.push_back(part);
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  return parts;
}

// A feature list entry may carry a field trial ("Name<Trial") or parameters
// ("Name:key/value"), and "*Name" leaves the choice to a trial.
bool names_feature(std::string_view entry, std::string_view feature) {
  // "*Name<Trial" is compared as "Name"; without "<" or ":" the whole entry is compared.
  if (entry.starts_with('*')) entry.remove_prefix(1);
  return entry.substr(0, entry.find_first_of("<:")) == feature;
}

std::string joined(const std::vector<std::string_view>& parts, char separator) {
  std::string out;
  for (std::string_view part : parts) {
    // Works as a test for the first part because split never yields an empty one.
    if (!out.empty()) out += separator;
    out += part;
  }
  return out;
}

}  // namespace

// With M for kMdnsFeature, "--a --enable-features=M,X --disable-features=Y" becomes "--a
// --enable-features=X --disable-features=Y,M", followed by the IP handling switch. Other flags
// keep their order.
std::string with_webrtc_confined(std::string_view flags) {
  std::vector<std::string> kept;
  std::vector<std::string_view> disabled;
  for (std::string_view token : split(flags, ' ')) {
    // Matches the bare switch and the form with a value, but not a longer switch that merely
    // begins the same way.
    if (token == kIpHandlingSwitch || token.starts_with(fmt::format("{}=", kIpHandlingSwitch))) continue;
    if (token.starts_with(kDisableFeatures)) {
      // Entries from several disable lists are gathered here and written as one list at the end.
      for (std::string_view entry : split(token.substr(kDisableFeatures.size()), ','))
        if (!names_feature(entry, kMdnsFeature)) disabled.push_back(entry);
      continue;
    }
    if (token.starts_with(kEnableFeatures)) {
      std::vector<std::string_view> enabled;
      for (std::string_view entry : split(token.substr(kEnableFeatures.size()), ','))
        if (!names_feature(entry, kMdnsFeature)) enabled.push_back(entry);
      if (!enabled.empty()) kept.push_back(fmt::format("{}{}", kEnableFeatures, joined(enabled, ',')));
      continue;
    }
    kept.emplace_back(token);
  }
  disabled.push_back(kMdnsFeature);
  kept.push_back(fmt::format("{}{}", kDisableFeatures, joined(disabled, ',')));
  kept.push_back(fmt::format("{}={}", kIpHandlingSwitch, kIpHandlingPolicy));
  // Taken only after the last push_back, since growth of `kept` could move the strings and leave
  // the views dangling.
  std::vector<std::string_view> views(kept.begin(), kept.end());
  return joined(views, ' ');
}

// {"qen", "--a", marker, "x"} becomes {"qen", "--a"} and returns 2. `kept` never passes i, so no
// unread entry is overwritten. The closing null needs a slot at argv[argc], which the array given
// to main has.
int without_engine_arguments(int argc, char** argv) {
  int kept = 0;
  for (int i = 0; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // The program's own name stays, whatever it is.
    if (i > 0 && arg == kEngineArgumentsMarker) break;
    if (i > 0 && arg.starts_with(kRemoteDebuggingSwitch)) continue;
    argv[kept++] = argv[i];
  }
  argv[kept] = nullptr;
  return kept;
}

void set_engine_switches(EngineSwitches switches) {
  const std::string flags_name(kChromiumFlagsVariable);
  const std::string debugging_name(kRemoteDebuggingVariable);
  const char* given = ::getenv(flags_name.c_str());
  std::string flags;
  // Only here do given flags survive, in confined form, and the debugging variable is left as it
  // is.
  if (switches == EngineSwitches::AlsoGiven) {
    flags = with_webrtc_confined(given != nullptr ? given : "");
  } else {
    // A copy this program started again inherits our own flags: no news.
    const bool own = given != nullptr && given == with_webrtc_confined("");
    auto& log = corvane::log::get("qen_teams_lib");
    if (given != nullptr && !own) log.warn("{} is set and is ignored by this build", flags_name);
    if (::getenv(debugging_name.c_str()) != nullptr) log.warn("{} is set and is ignored by this build", debugging_name);
    if (::unsetenv(debugging_name.c_str()) != 0)
      corvane::fatal(fmt::format("cannot remove {} from the environment", debugging_name));
    flags = with_webrtc_confined("");
  }
  // The 1 asks for overwriting; with 0 an existing value would stay and the call would still
  // report success.
  if (::setenv(flags_name.c_str(), flags.c_str(), 1) != 0) corvane::fatal(fmt::format("cannot set {}", flags_name));
}

}  // namespace qen::desktop
