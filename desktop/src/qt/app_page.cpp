#include "qt/app_page.hpp"

#include <QWebEngineSettings>

#include "corvane/log.hpp"

namespace qen::desktop {

bool is_app_page(const QUrl& url) {
  return url.adjusted(QUrl::RemoveFragment) == QUrl(QString::fromLatin1(kAppPageAddress));
}

AppPage::AppPage(QWebEngineProfile* profile, QObject* parent) : QWebEnginePage(profile, parent) {
  // A file dropped on the window would otherwise be opened in its place.
  settings()->setAttribute(QWebEngineSettings::NavigateOnDropEnabled, false);
}

bool AppPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool is_main_frame) {
  // Frames are refused by the page's policy; the main frame is the channel's.
  if (!is_main_frame) return true;
  if (is_app_page(url)) {
    Q_EMIT replacing_document();
    return true;
  }
  corvane::log::get("qen_teams_lib").warn("the window was kept from leaving its page for {}",
                                           url.scheme().toStdString());
  return false;
}

// The page's console lines name contacts and tell what calls do: they are
// not the program's log. Whoever drives a test program reads them over the
// engine's debugging protocol.
void AppPage::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString&, int, const QString&) {}

}  // namespace qen::desktop
