/*
 * Checks how switches for the web engine are filtered on their three ways in: a flags string, the
 * program's arguments and the process environment. The flags string is rewritten so that the
 * WebRTC policy and the disabled mDNS feature always hold. Arguments meant for the engine are cut
 * out of argv in place. The environment's own switches survive only when AlsoGiven is chosen.
 */
#include "qen/desktop/web_engine_flags.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

namespace qen::desktop {
namespace {

constexpr std::string_view kOurs = "--force-webrtc-ip-handling-policy=default_public_interface_only";

TEST(WebEngineFlags, WebRtcKeepsToTheRelayWhateverTheEnvironmentAsked) {
  struct Case {
    std::string given, confined;
  };
  // What the rewriting adds, in its fixed order: the feature list first, then the policy. Other
  // given switches stay in front, joined by single spaces.
  const std::string tail = "--disable-features=WebRtcHideLocalIpsWithMdns " + std::string(kOurs);
  // Feature names are compared whole, after a leading "*" and a "<Trial" ending are set aside.
  // "B:x/1" therefore keeps its parameters and the name ending in "Extra" stays. An enable list
  // left empty disappears with its switch.
  const Case cases[] = {
      {"", tail},
      {"--use-fake-device-for-media-stream  --use-fake-ui-for-media-stream",
       "--use-fake-device-for-media-stream --use-fake-ui-for-media-stream " + tail},
      // The policy is ours alone, in either spelling.
      {"--force-webrtc-ip-handling-policy=default --force-webrtc-ip-handling-policy", tail},
      // A feature turned off by the environment stays off beside ours, in one list.
      {"--disable-features=Foo --disable-features=Bar,WebRtcHideLocalIpsWithMdns",
       "--disable-features=Foo,Bar,WebRtcHideLocalIpsWithMdns " + std::string(kOurs)},
      // mDNS asked for, in any form a feature list takes, is taken out of it.
      {"--enable-features=WebRtcHideLocalIpsWithMdns", tail},
      {"--enable-features=A,*WebRtcHideLocalIpsWithMdns<Trial,B:x/1", "--enable-features=A,B:x/1 " + tail},
      {"--enable-features=WebRtcHideLocalIpsWithMdnsExtra", "--enable-features=WebRtcHideLocalIpsWithMdnsExtra " + tail},
  };
  for (const Case& c : cases) EXPECT_EQ(with_webrtc_confined(c.given), c.confined) << c.given;
}

TEST(WebEngineFlags, TheShippedProgramsArgumentsLoseWhatTheEngineWouldTake) {
  struct Case {
    std::vector<std::string> given, kept;
  };
  // The debugging switches go even without the marker, and "--minimized" after them stays.
  const Case cases[] = {
      {{"qen-teams", "--data-dir", "p"}, {"qen-teams", "--data-dir", "p"}},
      // Everything after the marker is the engine's, the program's own options too.
      {{"qen-teams", "--data-dir", "p", "--webEngineArgs", "--remote-debugging-port=9222", "--data-dir", "q"},
       {"qen-teams", "--data-dir", "p"}},
      {{"qen-teams", "--remote-debugging-port=9222", "--remote-debugging-address=0.0.0.0", "--minimized"},
       {"qen-teams", "--minimized"}},
      {{"qen-teams", "--webEngineArgs"}, {"qen-teams"}},
      // The program's own name is never taken for a switch.
      {{"--webEngineArgs", "--x"}, {"--webEngineArgs", "--x"}},
  };
  for (const Case& c : cases) {
    // The function edits the pointer array in place, so it gets pointers into this copy. The copy
    // must not grow afterwards, or the pointers would dangle.
    std::vector<std::string> storage = c.given;
    std::vector<char*> argv;
    for (auto& a : storage) argv.push_back(a.data());
    // argv ends in a null pointer that argc does not count.
    argv.push_back(nullptr);
    const int argc = without_engine_arguments(static_cast<int>(c.given.size()), argv.data());
    std::vector<std::string> kept(argv.begin(), argv.begin() + argc);
    EXPECT_EQ(kept, c.kept) << c.given.back();
    // The shortened array must end in null again: seven arguments cut to three put it at index 3.
    EXPECT_EQ(argv[static_cast<std::size_t>(argc)], nullptr);
  }
}

TEST(WebEngineFlags, OnlyATestProgramPassesTheEnvironmentsSwitchesOn) {
  const std::string ours = with_webrtc_confined("");
  struct Case {
    EngineSwitches switches;
    std::string flags;
    bool debugging_kept;
  };
  const Case cases[] = {
      {EngineSwitches::OwnOnly, ours, false},
      {EngineSwitches::AlsoGiven, "--remote-debugging-port=9222 " + ours, true},
  };
  // Both variables are set afresh in each round, because the call under test changes the process
  // environment. They are removed after the loop so that later tests do not see them.
  for (const Case& c : cases) {
    ::setenv("QTWEBENGINE_CHROMIUM_FLAGS", "--remote-debugging-port=9222", 1);
    ::setenv("QTWEBENGINE_REMOTE_DEBUGGING", "127.0.0.1:9222", 1);
    set_engine_switches(c.switches);
    const char* flags = ::getenv("QTWEBENGINE_CHROMIUM_FLAGS");
    // An unset variable is compared as empty text, since a null pointer must not be turned into a
    // string.
    EXPECT_EQ(flags != nullptr ? flags : "", c.flags);
    EXPECT_EQ(::getenv("QTWEBENGINE_REMOTE_DEBUGGING") != nullptr, c.debugging_kept);
  }
  ::unsetenv("QTWEBENGINE_CHROMIUM_FLAGS");
  ::unsetenv("QTWEBENGINE_REMOTE_DEBUGGING");
}

}  // namespace
}  // namespace qen::desktop
