// Two services of a desktop session, small enough for tests: a tray host
// (the StatusNotifier watcher, with its host registered, as a panel runs it)
// and a notification service that records what it is asked to show and
// answers when the test lets it.
#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QImage>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

#include <optional>
#include <vector>

namespace qen::desktop::glue {

inline const QString kWatcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
inline const QString kNotificationsService = QStringLiteral("org.freedesktop.Notifications");

class TrayWatcher final : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
  Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)
  Q_PROPERTY(bool IsStatusNotifierHostRegistered READ host_registered)
  Q_PROPERTY(int ProtocolVersion READ protocol_version)

 public:
  struct Item {
    QString service;  // the bus name that owns it
    QString path;
  };

  // Registers the service and the host on the session bus.
  bool start();
  // As a panel that quits: the service goes away.
  void stop();

  QStringList items() const;
  bool host_registered() const { return true; }
  int protocol_version() const { return 0; }
  const std::vector<Item>& registered() const { return items_; }

  // The item's picture at its largest size, from its IconPixmap property.
  std::optional<QImage> icon_of(const Item& item) const;
  // A left click on the item, as the panel passes it on.
  bool click(const Item& item) const;

 public Q_SLOTS:
  void RegisterStatusNotifierItem(const QString& service, const QDBusMessage& message);
  void RegisterStatusNotifierHost(const QString& service);

 Q_SIGNALS:
  void StatusNotifierItemRegistered(const QString& item);
  void StatusNotifierItemUnregistered(const QString& item);
  void StatusNotifierHostRegistered();

 private:
  std::vector<Item> items_;
  bool running_ = false;
};

class NotificationService final : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
  Q_PROPERTY(bool Inhibited READ inhibited)

 public:
  struct Shown {
    QString app, summary, body;
    qint64 pid;  // of the caller
  };

  bool start();
  // Gives the service's name up, as a desktop without one, and takes it back.
  void leave();
  bool come_back();
  bool inhibited() const { return inhibited_; }
  void set_inhibited(bool on) { inhibited_ = on; }
  const std::vector<Shown>& shown() const { return shown_; }
  std::size_t shown_by(qint64 pid) const;
  // While held, Notify calls get no answer until `release`.
  void hold() { holding_ = true; }
  void release();
  // Calls of process `pid` still waiting for their answer.
  std::size_t waiting_for(qint64 pid) const;

 public Q_SLOTS:
  uint Notify(const QString& app, uint replaces, const QString& icon, const QString& summary, const QString& body,
              const QStringList& actions, const QVariantMap& hints, int timeout, const QDBusMessage& message);
  QStringList GetCapabilities() { return {QStringLiteral("body")}; }
  void CloseNotification(uint) {}

 Q_SIGNALS:
  void NotificationClosed(uint id, uint reason);

 private:
  std::vector<Shown> shown_;
  std::vector<std::pair<qint64, QDBusMessage>> held_;
  bool holding_ = false;
  bool inhibited_ = false;
  uint next_ = 1;
};

// A service that owns the notification name on a connection of its own and
// never answers anything it is asked, not even what the bus library would
// answer by itself: a hung or hostile notification service.
class SilentNotifications final : public QDBusVirtualObject {
 public:
  SilentNotifications();
  ~SilentNotifications() override;
  // Takes the name; the glue's own service must have left it.
  bool start();
  std::size_t asked() const { return asked_; }

  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override;
  QString introspect(const QString&) const override { return {}; }

 private:
  QDBusConnection connection_;
  std::size_t asked_ = 0;
};

}  // namespace qen::desktop::glue
