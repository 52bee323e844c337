#include "qen/desktop/web_engine_flags.hpp"

#include <gtest/gtest.h>


namespace qen::desktop {
namespace {

constexpr std::string_view kOurs = "--force-webrtc-ip-handling-policy=default_public_interface_only";

TEST(WebEngineFlags, WebRtcKeepsToTheRelayWhateverTheEnvironmentAsked) {
  struct Case {
    std::string given, confined;
  };
  const std::string tail = "--disable-features=WebRtcHideLocalIpsWithMdns " + std::string(kOurs);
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

}  // namespace
}  // namespace qen::desktop
