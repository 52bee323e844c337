// The web engine's own switches that keep calls and meetings to what the
// page's peer connections are given: WebRTC enumerates no network interface
// and offers no address of this PC as a host candidate, and it runs no mDNS
// responder (which would join 224.0.0.251:5353 on every interface to publish
// ".local" names for such candidates). Media then reaches only the relay or
// the media server, through the one socket the engine keeps for them.
//
// The web engine also takes switches of anyone's from its environment
// (QTWEBENGINE_CHROMIUM_FLAGS, QTWEBENGINE_REMOTE_DEBUGGING) and from the
// command line after "--webEngineArgs". One of them opens a debugging port
// that asks for no password and drives the page, and with it every command
// of the channel. The shipped program therefore takes none: only a test
// program, whose harness drives the window over that port and passes fake
// media devices, keeps what it is given, less anything that would undo ours.
//
// Concurrency: `with_webrtc_confined` and `without_engine_arguments` are
// pure; `set_engine_switches` changes the environment, so it runs on the main
// thread before the web engine starts.
#pragma once

#include <string>
#include <string_view>

namespace qen::desktop {

inline constexpr std::string_view kChromiumFlagsVariable = "QTWEBENGINE_CHROMIUM_FLAGS";
inline constexpr std::string_view kRemoteDebuggingVariable = "QTWEBENGINE_REMOTE_DEBUGGING";
// On the command line, the web engine's own switches follow this one.
inline constexpr std::string_view kEngineArgumentsMarker = "--webEngineArgs";
inline constexpr std::string_view kRemoteDebuggingSwitch = "--remote-debugging";
inline constexpr std::string_view kIpHandlingSwitch = "--force-webrtc-ip-handling-policy";
// Only the interface of the default route, and no host candidate of it.
inline constexpr std::string_view kIpHandlingPolicy = "default_public_interface_only";
inline constexpr std::string_view kMdnsFeature = "WebRtcHideLocalIpsWithMdns";

// The switches `flags` holds, with the IP-handling policy ours alone and the
// mDNS feature disabled: taken out of every enabled list and added to the
// one disabled list (the engine keeps only the last of a repeated switch).
[[nodiscard]] std::string with_webrtc_confined(std::string_view flags);

// Whose switches the web engine gets besides the program's own.
enum class EngineSwitches {
  OwnOnly,    // the shipped program
  AlsoGiven,  // a test program: the environment's and the command line's too
};

// Drops from `argv` what the web engine would take from it: the marker and
// every argument after it, and any debugging switch before it. Compacts
// `argv` in place, ends it with a null, and gives the new count.
[[nodiscard]] int without_engine_arguments(int argc, char** argv);

// Puts the web engine's switches into the environment: ours, after those
// the environment gives where `switches` lets them in. The shipped program
// also takes the debugging port out.
void set_engine_switches(EngineSwitches switches);

}  // namespace qen::desktop
