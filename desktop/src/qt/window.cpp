#include "qt/window.hpp"

#include <unistd.h>

#include <QApplication>
#include <QBuffer>
#include <QCloseEvent>
#include <QCryptographicHash>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QThread>
#include <QWebEngineUrlRequestJob>

#include "corvane/log.hpp"
#include "qen/desktop/startup.hpp"

namespace qen::desktop {
namespace {

constexpr auto kNotificationsService = "org.freedesktop.Notifications";
constexpr auto kNotificationsPath = "/org/freedesktop/Notifications";

std::string to_std(const QString& s) { return s.toStdString(); }

}  // namespace

PageAssets load_page_assets() {
  PageAssets assets;
  QFile channel(":/qtwebchannel/qwebchannel.js");
  if (channel.open(QIODevice::ReadOnly)) assets["/assets/qwebchannel.js"] = PageAsset{"text/javascript", channel.readAll()};
  return assets;
}

SchemeHandler::SchemeHandler(std::shared_ptr<const PageAssets> assets, std::string media_host, QObject* parent)
    : QWebEngineUrlSchemeHandler(parent), assets_(std::move(assets)), media_host_(std::move(media_host)) {}

void SchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  const QString path = job->requestUrl().path(QUrl::FullyEncoded);
  auto* buffer = new QBuffer(job);
  if (auto it = assets_->find(path); it != assets_->end()) {
    buffer->setData(it->second.bytes);
    buffer->open(QIODevice::ReadOnly);
    job->reply(it->second.mime, buffer);
    return;
  }
  auto served = table_.serve(path.toStdString(), media_host_);
  if (!served) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  // This engine's scheme handler cannot set response headers, so the page
  // carries its policy as the first element of its head instead.
  std::vector<std::uint8_t> body = served->content_security_policy
                                       ? qen::assets::with_policy_element(served->body, *served->content_security_policy)
                                       : std::move(served->body);
  buffer->setData(reinterpret_cast<const char*>(body.data()), static_cast<qsizetype>(body.size()));
  buffer->open(QIODevice::ReadOnly);
  job->reply(QByteArray::fromStdString(served->mime), buffer);
}

PageBridge::PageBridge(Dispatcher& dispatcher, QObject* parent) : QObject(parent), dispatcher_(dispatcher) {}

void PageBridge::push(const QString& event, const QString& payload) {
  if (page_ready_) {
    Q_EMIT pushed(event, payload);
    return;
  }
  if (held_.size() < kHeldPushes) {
    held_.emplace_back(event, payload);
  } else {
    held_overflow_ = true;
  }
}

void PageBridge::ready() {
  page_ready_ = true;
  for (auto& [event, payload] : held_) Q_EMIT pushed(event, payload);
  held_.clear();
  if (held_overflow_) Q_EMIT pushed("qen://resync", "null");
  held_overflow_ = false;
}

void PageBridge::answer(const QString& id, Result result) {
  if (!result) {
    Q_EMIT answered(id, false, false, QString::fromStdString(result.error()));
    return;
  }
  if (auto* json = std::get_if<std::string>(&result->value)) {
    QString text = QString::fromStdString(*json);
    if (result->secret) wipe_text(*json);
    Q_EMIT answered(id, true, false, text);
    // The channel has written its own message by now; what is left here is
    // this side's copy, unshared, so overwriting it touches nothing else.
    if (result->secret) {
      QChar* chars = text.data();
      corvane::secure_wipe(chars, static_cast<std::size_t>(text.size()) * sizeof(QChar));
    }
    return;
  }
  const auto& bytes = std::get<corvane::Bytes>(result->value);
  QByteArray raw(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
  Q_EMIT answered(id, true, true, QString::fromLatin1(raw.toBase64()));
}

void PageBridge::run(const QString& id, std::string name, Payload payload) {
  QPointer<PageBridge> self(this);
  Reply reply = [self, id](Result result) {
    QMetaObject::invokeMethod(
        qApp,
        [self, id, result = std::move(result)]() mutable {
          if (self) self->answer(id, std::move(result));
        },
        Qt::QueuedConnection);
  };
  std::string called = name;
  if (!dispatcher_.dispatch(std::move(name), std::move(payload), reply)) {
    answer(id, std::unexpected(not_found_text(called)));
  }
}

void PageBridge::invoke(const QString& id, const QString& name, const QString& args_json) {
  std::string called = to_std(name);
  // Read straight from the one UTF-8 copy made here, so that a call carrying
  // recovery words leaves exactly one buffer of ours to wipe.
  QByteArray text = args_json.toUtf8();
  nlohmann::json args = nlohmann::json::parse(text.constBegin(), text.constEnd(), nullptr, false);
  const CommandSpec* spec = find_command(called);
  if (spec != nullptr && spec->secret) corvane::secure_wipe(text.data(), static_cast<std::size_t>(text.size()));
  if (args.is_discarded()) args = nlohmann::json::object();
  run(id, std::move(called), Payload(std::move(args)));
}

void PageBridge::begin_raw(const QString& id, const QString& name, const QString& file_header) {
  PendingRaw pending;
  pending.name = to_std(name);
  pending.body.headers["x-qen-file"] = to_std(file_header);
  raw_.insert(id, std::move(pending));
}

void PageBridge::raw_chunk(const QString& id, const QString& base64) {
  auto it = raw_.find(id);
  if (it == raw_.end()) return;
  if (it->too_large) return;
  const QByteArray bytes = QByteArray::fromBase64(base64.toLatin1());
  (void)add_raw_piece(it->body, it->too_large,
                      std::span(reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                                static_cast<std::size_t>(bytes.size())));
}

void PageBridge::end_raw(const QString& id) {
  auto it = raw_.find(id);
  if (it == raw_.end()) return;
  PendingRaw pending = std::move(*it);
  raw_.erase(it);
  if (pending.too_large) {
    answer(id, std::unexpected(std::string(kRawBodyTooLargeText)));
    return;
  }
  run(id, std::move(pending.name), Payload(std::move(pending.body)));
}

MainWindow::MainWindow(Shell& shell, Notifier& notifier, QWidget* parent)
    : QMainWindow(parent), shell_(shell), notifier_(notifier), view_(new QWebEngineView(this)) {
  setCentralWidget(view_);
}

void MainWindow::closeEvent(QCloseEvent* event) {
  if (close_to_tray(shell_, &notifier_, [this] { hide(); })) {
    event->ignore();
  } else {
    event->accept();
  }
}

void MainWindow::changeEvent(QEvent* event) {
  if (event->type() == QEvent::ActivationChange && isActiveWindow()) clear_unseen(shell_, &notifier_);
  QMainWindow::changeEvent(event);
}

void QtShell::set_window(MainWindow* window, QSystemTrayIcon* tray) {
  window_ = window;
  tray_ = tray;
}

void QtShell::on_ui_thread(const std::function<void()>& work) {
  if (QThread::currentThread() == qApp->thread()) {
    work();
  } else {
    QMetaObject::invokeMethod(qApp, work, Qt::BlockingQueuedConnection);
  }
}

std::optional<WindowState> QtShell::main_window() {
  std::optional<WindowState> state;
  on_ui_thread([&] {
    if (!window_) return;
    state = WindowState{window_->isVisible(), window_->isMinimized(), window_->isActiveWindow()};
  });
  return state;
}

void QtShell::request_attention(bool critical) {
  on_ui_thread([&] {
    // Qt has one kind of request; an informational one ends by itself.
    if (window_) QApplication::alert(window_, critical ? 0 : 3000);
  });
}

std::expected<void, std::string> QtShell::show_notification(std::string_view title, std::string_view body) {
  QDBusMessage call = QDBusMessage::createMethodCall(kNotificationsService, kNotificationsPath, kNotificationsService,
                                                     "Notify");
  call << QString::fromUtf8(kProductName.data(), kProductName.size()) << 0u << QString()
       << QString::fromUtf8(title.data(), static_cast<qsizetype>(title.size()))
       << QString::fromUtf8(body.data(), static_cast<qsizetype>(body.size())) << QStringList() << QVariantMap()
       << -1;
  QDBusMessage answer = QDBusConnection::sessionBus().call(call, QDBus::Block, 5000);
  if (answer.type() == QDBusMessage::ErrorMessage) return std::unexpected(to_std(answer.errorMessage()));
  return {};
}

void QtShell::set_tray_tooltip(std::string_view text) {
  QString tip = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  QMetaObject::invokeMethod(
      qApp,
      [this, tip] {
        if (tray_) tray_->setToolTip(tip);
      },
      Qt::QueuedConnection);
}

bool QtShell::emit_event(std::string_view event, const std::string& payload) {
  QPointer<PageBridge> bridge = bridge_;
  QString name = QString::fromUtf8(event.data(), static_cast<qsizetype>(event.size()));
  QString body = QString::fromStdString(payload);
  return QMetaObject::invokeMethod(
      qApp,
      [bridge, name, body] {
        if (bridge) bridge->push(name, body);
      },
      Qt::QueuedConnection);
}

void QtShell::raise_main_window() {
  QMetaObject::invokeMethod(
      qApp,
      [this] {
        if (!window_) return;
        window_->setWindowState(window_->windowState() & ~Qt::WindowMinimized);
        window_->show();
        window_->raise();
        window_->activateWindow();
      },
      QThread::currentThread() == qApp->thread() ? Qt::DirectConnection : Qt::QueuedConnection);
}

bool notifications_inhibited() {
  auto bus = QDBusConnection::sessionBus();
  if (!bus.isConnected() || !bus.interface()->isServiceRegistered(kNotificationsService)) return false;
  QDBusInterface props(kNotificationsService, kNotificationsPath, "org.freedesktop.DBus.Properties", bus);
  QDBusReply<QDBusVariant> inhibited = props.call("Get", kNotificationsService, "Inhibited");
  return inhibited.isValid() && inhibited.value().variant().toBool();
}

SingleInstance::SingleInstance(const QString& profile_folder, QObject* parent) : QObject(parent) {
  QByteArray digest = QCryptographicHash::hash(profile_folder.toUtf8(), QCryptographicHash::Sha256).toHex().left(16);
  name_ = QStringLiteral("qen-teams-%1-%2").arg(::getuid()).arg(QString::fromLatin1(digest));
}

bool SingleInstance::hand_over(const QStringList& args) {
  QLocalSocket socket;
  socket.connectToServer(name_);
  if (!socket.waitForConnected(1000)) return false;
  QJsonDocument doc(QJsonObject{{"args", QJsonArray::fromStringList(args)}, {"cwd", QDir::currentPath()}});
  socket.write(doc.toJson(QJsonDocument::Compact));
  socket.waitForBytesWritten(1000);
  socket.disconnectFromServer();
  return true;
}

void SingleInstance::listen(std::function<void()> on_second_instance) {
  server_ = new QLocalServer(this);
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_->listen(name_)) {
    // A server left by a start that ended without cleaning up.
    QLocalServer::removeServer(name_);
    server_->listen(name_);
  }
  connect(server_, &QLocalServer::newConnection, this, [this, on_second_instance] {
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
      // The second start's arguments and folder are not used: it only brings this window forward.
      connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
      on_second_instance();
    }
  });
}

void SingleInstance::release() {
  if (server_ != nullptr) server_->close();
}

}  // namespace qen::desktop
