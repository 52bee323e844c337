// The web page the main window shows: the program's own page and nothing
// else. The command channel is set on the page, so whatever document the
// page held would be handed the channel's transport; the page therefore
// never leaves the program's page, and what it writes to its console stays
// out of the program's output.
#pragma once

#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineProfile>

namespace qen::desktop {

// The address the main window loads.
inline constexpr auto kAppPageAddress = "qen://app/index.html";

// Whether `url` is the program's page (a fragment aside): the one document
// the command channel serves.
[[nodiscard]] bool is_app_page(const QUrl& url);

class AppPage final : public QWebEnginePage {
  Q_OBJECT
 public:
  AppPage(QWebEngineProfile* profile, QObject* parent);

 Q_SIGNALS:
  // A new document is on its way to replace the one shown (a reload): it
  // has yet to subscribe. A refused navigation keeps the document, so the
  // engine's own start of a load is no sign of it.
  void replacing_document();

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override;
  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message, int line,
                                const QString& source) override;
};

}  // namespace qen::desktop
