/*
 * Asks page_may_use about a table of origin and feature pairs and compares each answer with the
 * one expected.
 */
#include "qt/page_permissions.hpp"

#include <gtest/gtest.h>

#include <QUrl>

namespace qen::desktop {
namespace {

TEST(PagePermissions, OnlyTheProgramsOwnPageGetsTheMicrophoneAndCamera) {
  using F = QWebEnginePage::Feature;
  const QUrl own(QStringLiteral("qen://app"));
  struct Case {
    const char* origin;
    F feature;
    bool granted;
  };
  // The first seven rows keep one origin and vary the feature, so desktop capture is refused even
  // there. The last three ask for features granted above, so only the origin can refuse them:
  // another host, the same host under https, and an empty URL.
  const Case cases[] = {
      {"qen://app", F::MediaAudioCapture, true},
      {"qen://app", F::MediaVideoCapture, true},
      {"qen://app", F::MediaAudioVideoCapture, true},
      {"qen://app", F::Geolocation, false},
      {"qen://app", F::Notifications, false},
      {"qen://app", F::DesktopVideoCapture, false},
      {"qen://app", F::DesktopAudioVideoCapture, false},
      {"qen://other", F::MediaAudioVideoCapture, false},
      {"https://app", F::MediaAudioCapture, false},
      {"", F::MediaVideoCapture, false},
  };
  for (const Case& c : cases) {
    // A mismatch does not stop the loop, so one run reports every failing row, with the feature as
    // its enum number.
    EXPECT_EQ(page_may_use(QUrl(QString::fromUtf8(c.origin)), c.feature), c.granted)
        << c.origin << " feature " << static_cast<int>(c.feature);
  }
}

}  // namespace
}  // namespace qen::desktop
