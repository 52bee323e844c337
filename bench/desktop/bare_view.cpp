// The floor the desktop program's memory is measured against: a window that
// shows the same page, served from the same compiled-in asset table under the
// same scheme, in a plain web view, and does nothing else: no channel object,
// no engine, no tray.
//   bench_bare_view
#include <QApplication>
#include <QBuffer>
#include <QFile>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>

#include "qen/assets/assets.hpp"

namespace {

class Assets final : public QWebEngineUrlSchemeHandler {
 public:
  using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;

  void requestStarted(QWebEngineUrlRequestJob* job) override {
    const QString path = job->requestUrl().path(QUrl::FullyEncoded);
    auto* buffer = new QBuffer(job);
    if (path == QStringLiteral("/assets/qwebchannel.js")) {
      QFile channel(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
      if (channel.open(QIODevice::ReadOnly)) {
        buffer->setData(channel.readAll());
        buffer->open(QIODevice::ReadOnly);
        job->reply("text/javascript", buffer);
        return;
      }
    }
    auto served = table_.serve(path.toStdString(), "");
    if (!served) {
      job->fail(QWebEngineUrlRequestJob::UrlNotFound);
      return;
    }
    std::vector<std::uint8_t> body =
        served->content_security_policy
            ? qen::assets::with_policy_element(served->body, *served->content_security_policy)
            : std::move(served->body);
    buffer->setData(reinterpret_cast<const char*>(body.data()), static_cast<qsizetype>(body.size()));
    buffer->open(QIODevice::ReadOnly);
    job->reply(QByteArray::fromStdString(served->mime), buffer);
  }

 private:
  qen::assets::AssetTable table_;
};

}  // namespace

int main(int argc, char** argv) {
  QWebEngineUrlScheme scheme("qen");
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::LocalScheme |
                  QWebEngineUrlScheme::LocalAccessAllowed | QWebEngineUrlScheme::ContentSecurityPolicyIgnored);
  QWebEngineUrlScheme::registerScheme(scheme);
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication app(argc, argv);
  QWebEngineView view;
  auto* profile = new QWebEngineProfile(QStringLiteral("bare"), &view);
  profile->installUrlSchemeHandler("qen", new Assets(profile));
  auto* page = new QWebEnginePage(profile, &view);
  view.setPage(page);
  view.resize(1100, 720);
  page->load(QUrl(QStringLiteral("qen://app/index.html")));
  view.show();
  return app.exec();
}
