// The web engine's own switches that keep calls and meetings to what the
// page's peer connections are given: WebRTC enumerates no network interface
// and offers no address of this PC as a host candidate, and it runs no mDNS
// responder (which would join 224.0.0.251:5353 on every interface to publish
// ".local" names for such candidates). Media then reaches only the relay or
// the media server, through the one socket the engine keeps for them.
//
// The web engine reads its switches from QTWEBENGINE_CHROMIUM_FLAGS, which
// the environment may already carry (test harnesses pass fake media devices
// there). Those are kept; anything that would undo ours is dropped.
//
// Concurrency: `with_webrtc_confined` is pure; `confine_webrtc` changes the
// environment, so it runs on the main thread before the web engine starts.
#pragma once

#include <string>
#include <string_view>

namespace qen::desktop {

inline constexpr std::string_view kChromiumFlagsVariable = "QTWEBENGINE_CHROMIUM_FLAGS";
inline constexpr std::string_view kIpHandlingSwitch = "--force-webrtc-ip-handling-policy";
// Only the interface of the default route, and no host candidate of it.
inline constexpr std::string_view kIpHandlingPolicy = "default_public_interface_only";
inline constexpr std::string_view kMdnsFeature = "WebRtcHideLocalIpsWithMdns";

// The switches `flags` holds, with the IP-handling policy ours alone and the
// mDNS feature disabled: taken out of every enabled list and added to the
// one disabled list (the engine keeps only the last of a repeated switch).
[[nodiscard]] std::string with_webrtc_confined(std::string_view flags);

// Puts `with_webrtc_confined` of the environment's flags into the environment.
void confine_webrtc();

}  // namespace qen::desktop
