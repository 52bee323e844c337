#include "qen/desktop/web_engine_flags.hpp"

#include <stdlib.h>

#include <fmt/format.h>

#include <vector>

#include "corvane/fatal.hpp"

namespace qen::desktop {
namespace {

constexpr std::string_view kEnableFeatures = "--enable-features=";
constexpr std::string_view kDisableFeatures = "--disable-features=";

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
  if (entry.starts_with('*')) entry.remove_prefix(1);
  return entry.substr(0, entry.find_first_of("<:")) == feature;
}

std::string joined(const std::vector<std::string_view>& parts, char separator) {
  std::string out;
  for (std::string_view part : parts) {
    if (!out.empty()) out += separator;
    out += part;
  }
  return out;
}

}  // namespace

std::string with_webrtc_confined(std::string_view flags) {
  std::vector<std::string> kept;
  std::vector<std::string_view> disabled;
  for (std::string_view token : split(flags, ' ')) {
    if (token == kIpHandlingSwitch || token.starts_with(fmt::format("{}=", kIpHandlingSwitch))) continue;
    if (token.starts_with(kDisableFeatures)) {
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
  std::vector<std::string_view> views(kept.begin(), kept.end());
  return joined(views, ' ');
}

void confine_webrtc() {
  const std::string name(kChromiumFlagsVariable);
  const char* given = ::getenv(name.c_str());
  const std::string flags = with_webrtc_confined(given != nullptr ? given : "");
  if (::setenv(name.c_str(), flags.c_str(), 1) != 0) corvane::fatal(fmt::format("cannot set {}", name));
}

}  // namespace qen::desktop
