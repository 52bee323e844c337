// The Qt side of the shell: the page's end of the web channel, the main
// window that closes to the tray, the scheme handler that serves the page,
// and the `Shell` the desktop code talks to.
//
// Concurrency: the QObjects live on the UI thread. `QtShell` may be called
// from any thread: queries wait for the UI thread's answer, pushes are
// queued to it in the order they were made.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QLocalServer>
#include <QMainWindow>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QSystemTrayIcon>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "qen/assets/assets.hpp"
#include "qen/desktop/commands.hpp"
#include "qen/desktop/notifier.hpp"
#include "qen/desktop/shell.hpp"

namespace qen::desktop {

inline constexpr std::size_t kHeldPushes = 1024;

struct PageAsset {
  QByteArray mime;
  QByteArray bytes;
};
using PageAssets = std::map<QString, PageAsset>;

// The channel's page half, which comes with the web-channel library; the
// frontend itself is served from the compiled-in asset table.
[[nodiscard]] PageAssets load_page_assets();

class SchemeHandler final : public QWebEngineUrlSchemeHandler {
 public:
  // `media_host`: the meeting media server the page's policy lets it reach.
  SchemeHandler(std::shared_ptr<const PageAssets> assets, std::string media_host, QObject* parent);
  void requestStarted(QWebEngineUrlRequestJob* job) override;

 private:
  std::shared_ptr<const PageAssets> assets_;
  std::string media_host_;
  qen::assets::AssetTable table_;
};

// The object the page reaches over the web channel as "qen".
class PageBridge final : public QObject {
  Q_OBJECT
 public:
  PageBridge(Dispatcher& dispatcher, QObject* parent);

  // Pushes made before the page has subscribed are held for it, up to a
  // bound; past it the page is told to reload instead.
  void push(const QString& event, const QString& payload);

  Q_INVOKABLE void ready();
  Q_INVOKABLE void invoke(const QString& id, const QString& name, const QString& args_json);
  Q_INVOKABLE void begin_raw(const QString& id, const QString& name, const QString& file_header);
  Q_INVOKABLE void raw_chunk(const QString& id, const QString& base64);
  Q_INVOKABLE void end_raw(const QString& id);

 Q_SIGNALS:
  void answered(const QString& id, bool ok, bool bytes, const QString& payload);
  void pushed(const QString& event, const QString& payload);

 private:
  void answer(const QString& id, Result result);
  void run(const QString& id, std::string name, Payload payload);

  Dispatcher& dispatcher_;
  bool page_ready_ = false;
  std::deque<std::pair<QString, QString>> held_;
  bool held_overflow_ = false;
  struct PendingRaw {
    std::string name;
    RawBody body;
    bool too_large = false;
  };
  QHash<QString, PendingRaw> raw_;
};

class MainWindow final : public QMainWindow {
  Q_OBJECT
 public:
  MainWindow(Shell& shell, Notifier& notifier, QWidget* parent = nullptr);
  QWebEngineView* view() const { return view_; }

 protected:
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  Shell& shell_;
  Notifier& notifier_;
  QWebEngineView* view_;
};

class QtShell final : public Shell {
 public:
  // Before any task may push: the bridge is read from every thread.
  void set_bridge(PageBridge* bridge) { bridge_ = bridge; }
  // On the UI thread, which alone reads them.
  void set_window(MainWindow* window, QSystemTrayIcon* tray);

  std::optional<WindowState> main_window() override;
  void request_attention(bool critical) override;
  std::expected<void, std::string> show_notification(std::string_view title, std::string_view body) override;
  void set_tray_tooltip(std::string_view text) override;
  bool emit_event(std::string_view event, const std::string& payload) override;
  void raise_main_window() override;

  MainWindow* window() const { return window_; }

 private:
  // Runs `work` on the UI thread and waits for it.
  void on_ui_thread(const std::function<void()>& work);

  QPointer<MainWindow> window_;
  QPointer<QSystemTrayIcon> tray_;
  QPointer<PageBridge> bridge_;
};

// Whether the notification service reports itself inhibited.
[[nodiscard]] bool notifications_inhibited();

// The single-instance service of the default profile: the first start
// listens; a later one hands its arguments over and ends.
class SingleInstance final : public QObject {
  Q_OBJECT
 public:
  // Named after the profile folder: one service per user's default profile,
  // and none shared by two users or two homes on one machine.
  SingleInstance(const QString& profile_folder, QObject* parent);
  // True when another start already runs; `args` and the working folder
  // were handed to it.
  bool hand_over(const QStringList& args);
  void listen(std::function<void()> on_second_instance);
  void release();

 private:
  QString name_;
  QLocalServer* server_ = nullptr;
};

}  // namespace qen::desktop
