/*
 * Plays the desktop's side of the session bus for a program in another process. The tray and the
 * answering notification service share this process's session connection; each exports its object
 * first and claims its name second, so whoever sees the name can already call it. Registrations
 * and notifications arrive as slot calls and are kept in vectors that the tests read between turns
 * of the event loop. The silent service uses a second connection, because it takes over the same
 * notification name.
 */
#include "glue_bus.hpp"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusReply>
#include <QDBusVariant>

#include <algorithm>

namespace qen::desktop::glue {
namespace {

QDBusConnection bus() { return QDBusConnection::sessionBus(); }

}  // namespace

bool TrayWatcher::start() {
  if (running_) return true;
  if (!bus().registerObject(QStringLiteral("/StatusNotifierWatcher"), this, QDBusConnection::ExportAllContents)) {
    return false;
  }
  running_ = bus().registerService(kWatcherService);
  return running_;
}

void TrayWatcher::stop() {
  bus().unregisterService(kWatcherService);
  bus().unregisterObject(QStringLiteral("/StatusNotifierWatcher"));
  items_.clear();
  running_ = false;
}

QStringList TrayWatcher::items() const {
  QStringList out;
  for (const Item& item : items_) out << item.service + item.path;
  return out;
}

void TrayWatcher::RegisterStatusNotifierItem(const QString& service, const QDBusMessage& message) {
  // The item names either a bus name (its path is the usual one) or a path
  // on the caller's connection.
  Item item{service, QStringLiteral("/StatusNotifierItem")};
  // A leading slash marks a path: "/Tray" sent by connection ":1.42" is kept as service ":1.42"
  // with path "/Tray", while "org.example.App" keeps the default path.
  if (service.startsWith('/')) item = Item{message.service(), service};
  for (const Item& known : items_) {
    // A repeated registration is dropped before the signal, so a service and path pair is listed
    // and announced once until `stop` clears the list.
    if (known.service == item.service && known.path == item.path) return;
  }
  items_.push_back(item);
  Q_EMIT StatusNotifierItemRegistered(item.service + item.path);
}

void TrayWatcher::RegisterStatusNotifierHost(const QString&) { Q_EMIT StatusNotifierHostRegistered(); }

std::optional<QImage> TrayWatcher::icon_of(const Item& item) const {
  QDBusInterface properties(item.service, item.path, QStringLiteral("org.freedesktop.DBus.Properties"), bus());
  QDBusReply<QDBusVariant> reply =
      properties.call(QStringLiteral("Get"), QStringLiteral("org.kde.StatusNotifierItem"), QStringLiteral("IconPixmap"));
  if (!reply.isValid()) return std::nullopt;
  const QDBusArgument pixmaps = reply.value().variant().value<QDBusArgument>();
  std::optional<QImage> largest;
  pixmaps.beginArray();
  while (!pixmaps.atEnd()) {
    int width = 0;
    int height = 0;
    QByteArray argb;
    pixmaps.beginStructure();
    pixmaps >> width >> height >> argb;
    pixmaps.endStructure();
    // The structure is already closed here, so skipping an entry leaves the cursor on the next
    // one. A 32 by 32 picture must bring 4096 bytes, which keeps the pixel loop inside the array;
    // widening the width first keeps the product from overflowing an int.
    if (width <= 0 || height <= 0 || argb.size() != qsizetype(width) * height * 4) continue;
    // Each pixel is ARGB in network byte order.
    QImage image(width, height, QImage::Format_ARGB32);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        const auto* p = reinterpret_cast<const uchar*>(argb.constData()) + (qsizetype(y) * width + x) * 4;
        // Bytes FF 10 20 30 are alpha, red, green and blue, and `qRgba` takes alpha last.
        image.setPixel(x, y, qRgba(p[1], p[2], p[3], p[0]));
      }
    }
    if (!largest || width > largest->width()) largest = image;
  }
  pixmaps.endArray();
  return largest;
}

// Blocks until the item answers; an error or a timeout gives false. The two numbers are the screen
// position that Activate expects.
bool TrayWatcher::click(const Item& item) const {
  QDBusInterface sni(item.service, item.path, QStringLiteral("org.kde.StatusNotifierItem"), bus());
  QDBusMessage answer = sni.call(QStringLiteral("Activate"), 10, 10);
  return answer.type() == QDBusMessage::ReplyMessage;
}

bool NotificationService::start() {
  if (!bus().registerObject(QStringLiteral("/org/freedesktop/Notifications"), this,
                            QDBusConnection::ExportAllContents)) {
    return false;
  }
  return bus().registerService(kNotificationsService);
}

// Only the name goes; the object stays exported, so `come_back` has nothing but the name to claim.
void NotificationService::leave() { bus().unregisterService(kNotificationsService); }

bool NotificationService::come_back() { return bus().registerService(kNotificationsService); }

SilentNotifications::SilentNotifications()
    : connection_(QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("silent-notifications"))) {}

SilentNotifications::~SilentNotifications() {
  connection_.unregisterService(kNotificationsService);
  connection_.unregisterObject(QStringLiteral("/org/freedesktop/Notifications"));
  QDBusConnection::disconnectFromBus(QStringLiteral("silent-notifications"));
}

// Each step runs only if the one before it succeeded. The name is refused while another connection
// owns it.
bool SilentNotifications::start() {
  return connection_.isConnected() &&
         connection_.registerVirtualObject(QStringLiteral("/org/freedesktop/Notifications"), this) &&
         connection_.registerService(kNotificationsService);
}

// Taken as handled, and never answered: the caller waits until it gives up.
bool SilentNotifications::handleMessage(const QDBusMessage&, const QDBusConnection&) {
  ++asked_;
  return true;
}

uint NotificationService::Notify(const QString& app, uint, const QString&, const QString& summary, const QString& body,
                                 const QStringList&, const QVariantMap&, int, const QDBusMessage& message) {
  const qint64 pid = bus().interface()->servicePid(message.service()).value();
  shown_.push_back({app, summary, body, pid});
  const uint id = next_++;
  if (holding_) {
    // A delayed reply makes Qt ignore the return value, so the answer is built here with its id
    // and kept for `release`. The call already counts in `shown_by`.
    message.setDelayedReply(true);
    held_.emplace_back(pid, message.createReply(QVariant::fromValue(id)));
  }
  return id;
}

std::size_t NotificationService::shown_by(qint64 pid) const {
  return std::size_t(std::count_if(shown_.begin(), shown_.end(), [pid](const Shown& s) { return s.pid == pid; }));
}

std::size_t NotificationService::waiting_for(qint64 pid) const {
  return std::size_t(std::count_if(held_.begin(), held_.end(), [pid](const auto& held) { return held.first == pid; }));
}

void NotificationService::release() {
  holding_ = false;
  // Answers go out in the order of their calls, each with the id it was given.
  for (const auto& [pid, reply] : held_) bus().send(reply);
  held_.clear();
}

}  // namespace qen::desktop::glue
