#include "qt/window.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>

#include <QApplication>
#include <QBuffer>
#include <QCloseEvent>
#include <QCryptographicHash>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <QDBusServiceWatcher>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QPixmap>
#include <QThread>
#include <QTimer>
#include <QWebEngineUrlRequestJob>

#include <fmt/format.h>

#include "corvane/log.hpp"
#include "platform/unique_fd.hpp"
#include "qen/desktop/call_arguments.hpp"
#include "qen/desktop/startup.hpp"
#include "qt/x11_launch.hpp"

// The icons are compiled into a static library: nothing else would pull
// their registration into the program.
static void register_program_icons() { Q_INIT_RESOURCE(program_icons); }

namespace qen::desktop {
namespace {

constexpr auto kNotificationsService = "org.freedesktop.Notifications";
constexpr auto kTrayWatcherService = "org.kde.StatusNotifierWatcher";
constexpr auto kNotificationsPath = "/org/freedesktop/Notifications";
// Long enough for a service still starting up; one silent for longer is
// taken as not saying.
constexpr int kStatusAnswerMs = 5000;
// A hand-over is a few arguments and a token; more is not read.
constexpr qint64 kHandOverLimit = 65536;
constexpr int kIconSizes[] = {16, 32, 48, 64, 128, 256};

std::string to_std(const QString& s) { return s.toStdString(); }

// Sends `call` without waiting; `answered` runs on `context`'s thread with
// the reply, or the error that stands for it.
void call_without_waiting(const QDBusMessage& call, QObject* context,
                          std::function<void(const QDBusMessage& reply)> answered, int timeout_ms = -1) {
  auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call, timeout_ms), context);
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context,
                   [answered = std::move(answered)](QDBusPendingCallWatcher* w) {
                     w->deleteLater();
                     answered(w->reply());
                   });
}

// Run at once on the UI thread, else queued to it.
Qt::ConnectionType here_or_queued() {
  return QThread::currentThread() == QCoreApplication::instance()->thread() ? Qt::DirectConnection
                                                                             : Qt::QueuedConnection;
}

QDBusMessage bus_daemon_call(const QString& method) {
  return QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                        QStringLiteral("org.freedesktop.DBus"), method);
}

// The bus daemon's word on whether `name` is taken, or nothing when it
// could not be asked.
void ask_name_has_owner(const QString& name, QObject* context, std::function<void(std::optional<bool>)> answered) {
  QDBusMessage call = bus_daemon_call(QStringLiteral("NameHasOwner"));
  call << name;
  call_without_waiting(call, context, [answered = std::move(answered)](const QDBusMessage& reply) {
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return answered(std::nullopt);
    answered(reply.arguments().first().toBool());
  });
}

}  // namespace

QIcon program_icon() {
  register_program_icons();
  QIcon icon;
  for (int size : kIconSizes) {
    QPixmap image(QStringLiteral(":/icons/%1x%1.png").arg(size));
    if (!image.isNull()) icon.addPixmap(image);
  }
  return icon;
}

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

bool PageBridge::showing_app_page() const { return showing_app_page_ && showing_app_page_(); }

bool PageBridge::serving(std::string_view what) const {
  if (showing_app_page()) return true;
  corvane::log::get("qen_teams_lib").warn("{} from a document that is not the program's page was refused", what);
  return false;
}

void PageBridge::push(const QString& event, const QString& payload) {
  if (page_ready_ && showing_app_page()) {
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
  if (!serving("a subscription")) return;
  page_ready_ = true;
  for (auto& [event, payload] : held_) Q_EMIT pushed(event, payload);
  held_.clear();
  if (held_overflow_) Q_EMIT pushed("qen://resync", "null");
  held_overflow_ = false;
}

void PageBridge::answer(const QString& id, Result result) {
  // A call made by the program's page, answered after it has gone.
  const bool shown = showing_app_page();
  if (!result) {
    if (shown) Q_EMIT answered(id, false, false, QString::fromStdString(result.error()));
    return;
  }
  if (auto* json = std::get_if<std::string>(&result->value)) {
    QString text = QString::fromStdString(*json);
    if (result->secret) wipe_text(*json);
    if (shown) Q_EMIT answered(id, true, false, text);
    // The channel has written its own message by now; what is left here is
    // this side's copy, unshared, so overwriting it touches nothing else.
    if (result->secret) {
      QChar* chars = text.data();
      corvane::secure_wipe(chars, static_cast<std::size_t>(text.size()) * sizeof(QChar));
    }
    return;
  }
  if (!shown) return;
  const auto& bytes = std::get<corvane::Bytes>(result->value);
  QByteArray raw(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
  Q_EMIT answered(id, true, true, QString::fromLatin1(raw.toBase64()));
}

void PageBridge::run(const QString& id, std::string name, Payload payload) {
  QPointer<PageBridge> self(this);
  Reply reply = [self, id](Result result) {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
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
  if (!serving("a call")) return;
  std::string called = to_std(name);
  // Read straight from the one UTF-8 copy made here, so that a call carrying
  // recovery words leaves exactly one buffer of ours to wipe. Arguments that
  // do not read are none: each required key is then reported missing.
  QByteArray text = args_json.toUtf8();
  nlohmann::json args = read_call_arguments(std::string_view(text.constData(), static_cast<std::size_t>(text.size())))
                            .value_or(nlohmann::json::object());
  const CommandSpec* spec = find_command(called);
  if (spec != nullptr && spec->secret) corvane::secure_wipe(text.data(), static_cast<std::size_t>(text.size()));
  run(id, std::move(called), Payload(std::move(args)));
}

void PageBridge::begin_raw(const QString& id, const QString& name, const QString& file_header) {
  if (!serving("a call")) return;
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
  if (!serving("a call")) return;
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
  tray_available_ = tray != nullptr && tray->isVisible();
  if (tray == nullptr) return;
  // A panel's tray on the bus says when it comes or goes; asking it more
  // often would put its answers on this thread's way. An older tray on the
  // X server has no such word, and the X server answers at once: it is
  // asked every few seconds while no panel's tray is on the bus.
  // Nothing on this thread waits for the bus: what the watcher says is kept.
  auto bus = QDBusConnection::sessionBus();
  auto* panel = new QDBusServiceWatcher(kTrayWatcherService, bus, QDBusServiceWatcher::WatchForOwnerChange, tray);
  QObject::connect(panel, &QDBusServiceWatcher::serviceOwnerChanged, tray,
                   [this](const QString&, const QString&, const QString& owner) {
                     tray_host_on_bus_ = !owner.isEmpty();
                     follow_tray();
                   });
  if (bus.isConnected()) {
    ask_name_has_owner(kTrayWatcherService, tray, [this](std::optional<bool> there) {
      if (there) tray_host_on_bus_ = *there;
    });
  }
  auto* timer = new QTimer(tray);
  QObject::connect(timer, &QTimer::timeout, tray, [this] {
    if (!tray_host_on_bus_) follow_tray();
  });
  timer->start(std::chrono::seconds(2));
}

void QtShell::on_ui_thread(const std::function<void()>& work) {
  if (QThread::currentThread() == QCoreApplication::instance()->thread()) {
    work();
  } else {
    QMetaObject::invokeMethod(QCoreApplication::instance(), work, Qt::BlockingQueuedConnection);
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

void QtShell::show_notification(std::string_view title, std::string_view body, NotificationDone done) {
  QDBusMessage call = QDBusMessage::createMethodCall(kNotificationsService, kNotificationsPath, kNotificationsService,
                                                     "Notify");
  call << QString::fromUtf8(kProductName.data(), kProductName.size()) << 0u << QString()
       << QString::fromUtf8(title.data(), static_cast<qsizetype>(title.size()))
       << QString::fromUtf8(body.data(), static_cast<qsizetype>(body.size())) << QStringList() << QVariantMap()
       << -1;
  // Sent from the UI thread, whose event loop hears the answer; nothing waits
  // for it, so a slow notification service never holds up a close of the
  // window or the event bridge.
  auto send = [call, done = std::move(done)] {
    call_without_waiting(call, QCoreApplication::instance(), [done](const QDBusMessage& reply) {
      if (reply.type() == QDBusMessage::ErrorMessage) {
        done(std::unexpected(to_std(reply.errorMessage())));
      } else {
        done({});
      }
    });
  };
  QMetaObject::invokeMethod(QCoreApplication::instance(), send, here_or_queued());
}

bool QtShell::tray_ready() {
  follow_tray();
  return tray_ && tray_available_ && tray_->isVisible() && !tray_->icon().isNull();
}

void QtShell::follow_tray() {
  if (!tray_) return;
  const bool available = QSystemTrayIcon::isSystemTrayAvailable();
  if (available == tray_available_) return;
  tray_available_ = available;
  if (available) {
    // A tray that was not there when the icon was first shown: shown anew,
    // so the icon is placed in it.
    tray_->hide();
    if (!tray_->icon().isNull()) tray_->show();
    corvane::log::get("qen_teams_lib").info("tray: a tray is there");
  } else {
    corvane::log::get("qen_teams_lib").info("tray: the tray went away");
    // Nothing would bring a hidden window back now.
    if (window_ && !window_->isVisible()) raise_main_window();
  }
}

void QtShell::set_tray_tooltip(std::string_view text) {
  QString tip = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  QMetaObject::invokeMethod(
      QCoreApplication::instance(),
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
      QCoreApplication::instance(),
      [bridge, name, body] {
        if (bridge) bridge->push(name, body);
      },
      Qt::QueuedConnection);
}

void QtShell::raise_main_window() {
  QMetaObject::invokeMethod(
      QCoreApplication::instance(),
      [this] {
        if (!window_) return;
        // A Wayland compositor gives the focus to a window only for a token
        // of the launch that asked for it; Qt takes it from the environment.
        const QString token = std::exchange(activation_token_, QString());
        const bool x11 = QGuiApplication::platformName() == QLatin1String("xcb");
        if (!token.isEmpty() && !x11) qputenv("XDG_ACTIVATION_TOKEN", token.toUtf8());
        if (!token.isEmpty() && x11) tie_to_launch(*window_, token.toUtf8());
        window_->setWindowState(window_->windowState() & ~Qt::WindowMinimized);
        window_->show();
        window_->raise();
        window_->activateWindow();
        if (!token.isEmpty() && x11) end_launch(*window_, token.toUtf8());
      },
      here_or_queued());
}

NotificationStatus::NotificationStatus(QObject* parent) : QObject(parent) {
  auto bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    blocked_ = true;
    return;
  }
  auto* service = new QDBusServiceWatcher(kNotificationsService, bus, QDBusServiceWatcher::WatchForOwnerChange, this);
  connect(service, &QDBusServiceWatcher::serviceOwnerChanged, this, [this] { refresh(); });
  refresh();
}

bool NotificationStatus::blocked() {
  QMetaObject::invokeMethod(this, &NotificationStatus::refresh, Qt::QueuedConnection);
  return blocked_.load();
}

// One question at a time: a service that never answers gets no pile of them.
void NotificationStatus::refresh() {
  if (!QDBusConnection::sessionBus().isConnected()) return;
  if (std::exchange(asking_, true)) {
    ask_again_ = true;
    return;
  }
  QPointer<NotificationStatus> self(this);
  ask_name_has_owner(kNotificationsService, this, [self](std::optional<bool> there) {
    if (!self) return;
    if (!there) return self->heard(std::nullopt);
    if (!*there) {
      // A service the bus starts on demand shows what it is sent.
      call_without_waiting(bus_daemon_call(QStringLiteral("ListActivatableNames")), self,
                           [self](const QDBusMessage& reply) {
                             if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
                               return self->heard(std::nullopt);
                             }
                             self->heard(!reply.arguments().first().toStringList().contains(kNotificationsService));
                           });
      return;
    }
    // A service is there: what is sent goes to it, until it says it is inhibited.
    self->blocked_ = false;
    QDBusMessage get = QDBusMessage::createMethodCall(kNotificationsService, kNotificationsPath,
                                                      QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Get"));
    get << QString::fromLatin1(kNotificationsService) << QStringLiteral("Inhibited");
    call_without_waiting(
        get, self,
        [self](const QDBusMessage& reply) {
          // A service without the property, or one that did not say, is not inhibited.
          const bool inhibited = reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty() &&
                                 reply.arguments().first().value<QDBusVariant>().variant().toBool();
          self->heard(inhibited);
        },
        kStatusAnswerMs);
  });
}

void NotificationStatus::heard(std::optional<bool> blocked) {
  if (blocked) blocked_ = *blocked;
  asking_ = false;
  if (std::exchange(ask_again_, false)) refresh();
}

QString launch_activation_token() {
  for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}) {
    if (const char* value = std::getenv(name); value != nullptr && *value != '\0') return QString::fromUtf8(value);
  }
  return {};
}

namespace {

// Whether `folder` is a folder (not a link to one) of this user's that no
// other user may enter: what another user can write into, they can listen
// or lock in under this user's names.
std::expected<void, std::string> check_private_folder(const QString& folder) {
  const QByteArray path = QFile::encodeName(folder);
  platform::UniqueFd fd(::open(path.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0) {
    return std::unexpected(fmt::format("{}: {}", to_std(folder), std::strerror(errno)));
  }
  if (st.st_uid != ::geteuid()) return std::unexpected(fmt::format("{} belongs to another user", to_std(folder)));
  if ((st.st_mode & 077) != 0) return std::unexpected(fmt::format("{} is open to other users", to_std(folder)));
  return {};
}

// Whether what listens on `socket` is this user: the kernel's word for the
// process that made the listener, which no file's owner or mode can fake.
bool listener_is_this_user(qintptr socket) {
  ucred peer{};
  socklen_t size = sizeof peer;
  return ::getsockopt(static_cast<int>(socket), SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && size == sizeof peer &&
         peer.uid == ::geteuid();
}

}  // namespace

std::expected<QString, std::string> single_instance_folder() {
  const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (QDir::isAbsolutePath(runtime)) {
    auto usable = check_private_folder(runtime);
    if (usable) return runtime;
    corvane::log::get("qen_teams_lib").warn("the runtime folder is not used: {}", usable.error());
  }
  // Named after the user, so that it is found again by the next start; the
  // name is everyone's to take first, so what is found is checked, not trusted.
  const QString own = QDir(QDir::tempPath()).filePath(QStringLiteral("qen-teams-%1").arg(::geteuid()));
  if (::mkdir(QFile::encodeName(own).constData(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(fmt::format("cannot make {}: {}", to_std(own), std::strerror(errno)));
  }
  if (auto usable = check_private_folder(own); !usable) return std::unexpected(usable.error());
  return own;
}

SingleInstance::SingleInstance(const QString& profile_folder, const QString& folder, QObject* parent)
    : QObject(parent) {
  QByteArray digest = QCryptographicHash::hash(profile_folder.toUtf8(), QCryptographicHash::Sha256).toHex().left(16);
  name_ = QDir(folder).filePath(QStringLiteral("qen-teams-%1-%2").arg(::getuid()).arg(QString::fromLatin1(digest)));
}

SingleInstance::Start SingleInstance::start(const QStringList& args, const QString& activation_token,
                                            std::function<void(const QString& token)> on_second_instance,
                                            std::chrono::milliseconds patience) {
  const auto lock_path = std::filesystem::path((name_ + QStringLiteral(".lock")).toStdString());
  const auto give_up = std::chrono::steady_clock::now() + patience;
  bool told = false;
  while (true) {
    auto lock = platform::FileLock::acquire(lock_path);
    if (lock) {
      lock_.emplace(std::move(*lock));
      listen(std::move(on_second_instance));
      return Start::Owner;
    }
    // No start of this user's can ever hold another user's lock file.
    if (lock.error().kind() == platform::LockError::Kind::NotOwned) {
      corvane::log::get("qen_teams_lib").warn("the single-instance lock cannot be used: {}", lock.error().text());
      return Start::Unusable;
    }
    if (hand_over(args, activation_token)) return Start::HandedOver;
    // The owner may still be starting, or busy: its socket is left alone.
    if (lock.error().kind() != platform::LockError::Kind::InUse && !std::exchange(told, true)) {
      corvane::log::get("qen_teams_lib").warn("the single-instance lock cannot be used: {}", lock.error().text());
    }
    if (std::chrono::steady_clock::now() >= give_up) return Start::OwnerSilent;
    QThread::msleep(100);
  }
}

bool SingleInstance::hand_over(const QStringList& args, const QString& activation_token) {
  // The arguments, the working folder and the token are this user's: they go
  // to a running start of this user's only, never to whatever listens there.
  auto refuse = [this](std::string_view why) {
    if (!std::exchange(told_foreign_, true)) {
      corvane::log::get("qen_teams_lib").warn("the single-instance socket {} is refused: {}", to_std(name_), why);
    }
    return false;
  };
  struct stat st {};
  // None yet: the owner may still be starting.
  if (::lstat(QFile::encodeName(name_).constData(), &st) != 0) return false;
  if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) return refuse("it is not a socket of this user's");
  QLocalSocket socket;
  socket.connectToServer(name_);
  if (!socket.waitForConnected(1000)) return false;
  if (!listener_is_this_user(socket.socketDescriptor())) {
    socket.abort();
    return refuse("another user listens on it");
  }
  QJsonDocument doc(QJsonObject{{"args", QJsonArray::fromStringList(args)},
                                {"cwd", QDir::currentPath()},
                                {"activation_token", activation_token}});
  socket.write(doc.toJson(QJsonDocument::Compact));
  // Written in full before this start ends: the token is in what is written.
  if (!socket.waitForBytesWritten(2000) && socket.bytesToWrite() > 0) return false;
  socket.disconnectFromServer();
  return true;
}

void SingleInstance::listen(std::function<void(const QString& token)> on_second_instance) {
  server_ = new QLocalServer(this);
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  // Only the lock's holder comes here: a socket left behind is from a start
  // that ended, whose lock the kernel let go with it.
  QLocalServer::removeServer(name_);
  if (!server_->listen(name_)) {
    corvane::log::get("qen_teams_lib").warn("the single-instance service cannot listen: {}", to_std(server_->errorString()));
  }
  connect(server_, &QLocalServer::newConnection, this, [this, on_second_instance] {
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
      // The message ends when the second start hangs up; the arguments and
      // folder are not used, only the token that lets this window forward.
      auto* message = new QByteArray();
      connect(socket, &QLocalSocket::readyRead, socket, [socket, message] {
        if (message->size() < kHandOverLimit) message->append(socket->read(kHandOverLimit - message->size()));
        socket->readAll();
      });
      auto done = [socket, message, on_second_instance] {
        message->append(socket->read(std::max<qint64>(0, kHandOverLimit - message->size())));
        const QJsonObject sent = QJsonDocument::fromJson(*message).object();
        delete message;
        socket->deleteLater();
        on_second_instance(sent.value(QStringLiteral("activation_token")).toString());
      };
      if (socket->state() == QLocalSocket::UnconnectedState) {
        done();
        continue;
      }
      connect(socket, &QLocalSocket::disconnected, socket, done);
    }
  });
}

void SingleInstance::release() {
  // A server's socket notifier may be touched only from its own thread; the
  // restart comes from a command's task as often as from the window.
  auto close = [this] {
    if (server_ != nullptr) server_->close();
    lock_.reset();
  };
  if (QThread::currentThread() == thread()) {
    close();
  } else {
    QMetaObject::invokeMethod(this, close, Qt::BlockingQueuedConnection);
  }
}

}  // namespace qen::desktop
