/*
 * Decides each permission request by origin and feature, then hands the verdict back to the engine
 * from a handler on the page's signal.
 */
#include "qt/page_permissions.hpp"

#include <QUrl>

#include "corvane/log.hpp"

namespace qen::desktop {

bool page_may_use(const QUrl& origin, QWebEnginePage::Feature feature) {
  const bool own_page = origin.scheme() == QStringLiteral("qen") && origin.host() == QStringLiteral("app");
  switch (feature) {
    case QWebEnginePage::MediaAudioCapture:
    case QWebEnginePage::MediaVideoCapture:
    case QWebEnginePage::MediaAudioVideoCapture:
      return own_page;
    // Features not listed, such as geolocation, are refused even to the program's own page.
    default:
      return false;
  }
}

void answer_permission_requests(QWebEnginePage* page) {
  // With the page as context too, the connection ends with it, so the captured pointer never
  // outlives it.
  QObject::connect(page, &QWebEnginePage::featurePermissionRequested, page,
                   [page](const QUrl& origin, QWebEnginePage::Feature feature) {
                     const bool granted = page_may_use(origin, feature);
                     if (!granted) {
                       corvane::log::get("qen_teams_lib")
                           .warn("the page at {} was refused the use of feature {}", origin.toString().toStdString(),
                                 static_cast<int>(feature));
                     }
                     page->setFeaturePermission(origin, feature,
                                                granted ? QWebEnginePage::PermissionGrantedByUser
                                                        : QWebEnginePage::PermissionDeniedByUser);
                   });
}

}  // namespace qen::desktop
