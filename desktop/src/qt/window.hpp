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
#include <QIcon>
#include <QLocalServer>
#include <QMainWindow>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QSystemTrayIcon>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>

#include <atomic>
#include <chrono>
#include <deque>
#include <expected>
#include <functional>
#include <optional>
#include <map>
#include <memory>
#include <string>

#include "platform/file_lock.hpp"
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

// The object the page reaches over the web channel as "qen". The channel
// reaches whatever document its page holds, so the bridge serves only while
// that document is the program's page: calls from any other are refused
// unanswered, and no event or answer goes to it.
class PageBridge final : public QObject {
  Q_OBJECT
 public:
  PageBridge(Dispatcher& dispatcher, QObject* parent);

  // Whether the page holds the program's page now; until this is given,
  // nothing is served.
  void serve(std::function<bool()> showing_app_page) { showing_app_page_ = std::move(showing_app_page); }

  // Pushes made before the page has subscribed are held for it, up to a
  // bound; past it the page is told to reload instead.
  void push(const QString& event, const QString& payload);
  // A new document is loading: what is pushed from now on waits for it to subscribe.
  void page_loading() { page_ready_ = false; }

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
  bool showing_app_page() const;
  // False, with the refusal logged, while the page holds another document.
  bool serving(std::string_view what) const;

  Dispatcher& dispatcher_;
  std::function<bool()> showing_app_page_;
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

// The program's icon in each size it ships in, from the compiled-in
// resources; null when they cannot be read.
[[nodiscard]] QIcon program_icon();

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
  // On the UI thread, which alone reads them. From then on the tray is
  // followed: shown again when a tray host appears, and a window hidden in
  // a tray that went away is brought back.
  void set_window(MainWindow* window, QSystemTrayIcon* tray);

  std::optional<WindowState> main_window() override;
  void request_attention(bool critical) override;
  void show_notification(std::string_view title, std::string_view body, NotificationDone done) override;
  // On the UI thread.
  bool tray_ready() override;
  void set_tray_tooltip(std::string_view text) override;
  bool emit_event(std::string_view event, const std::string& payload) override;
  void raise_main_window() override;

  // On the UI thread: the next raise of the window is on behalf of a start
  // the desktop launched with this activation token.
  void use_activation_token(const QString& token) { activation_token_ = token; }

  MainWindow* window() const { return window_; }

 private:
  // Runs `work` on the UI thread and waits for it.
  void on_ui_thread(const std::function<void()>& work);
  void follow_tray();

  QPointer<MainWindow> window_;
  QPointer<QSystemTrayIcon> tray_;
  QPointer<PageBridge> bridge_;
  bool tray_available_ = false;
  // Whether a panel's tray is on the bus, as its watcher last said.
  bool tray_host_on_bus_ = false;
  QString activation_token_;
};

// Whether a notification sent now would be shown: not when the bus has no
// notification service, nor when the service says it is inhibited. The page
// asks at every focus of the window, so `blocked` answers at once from what
// was last heard and asks the bus again without waiting for it: a service
// that never answers leaves the answer as it was and holds nothing up.
//
// Concurrency: lives on the UI thread; `blocked` may be called from any thread.
class NotificationStatus final : public QObject {
  Q_OBJECT
 public:
  explicit NotificationStatus(QObject* parent);
  [[nodiscard]] bool blocked();

 private:
  void refresh();
  void heard(std::optional<bool> blocked);

  std::atomic<bool> blocked_ = false;
  bool asking_ = false;
  bool ask_again_ = false;
};

// The single-instance service of the default profile. The start that holds
// its lock file owns the socket beside it and listens; a later start hands
// its arguments, working folder and activation token over and ends. The lock
// is the kernel's, so it goes with its process: a socket is only ever
// removed and taken over by a start that holds the lock, never from under a
// running owner, however slow that owner is to answer.
class SingleInstance final : public QObject {
  Q_OBJECT
 public:
  enum class Start {
    Owner,        // this start listens
    HandedOver,   // a running start took the arguments: this one ends
    OwnerSilent,  // a running start holds the service but did not answer in time
    Unusable      // the service's lock is not this user's: this start runs without it
  };

  // Named after the profile folder: one service per user's default profile,
  // and none shared by two users or two homes on one machine. It lives in
  // `folder`: the user's runtime folder where there is one.
  SingleInstance(const QString& profile_folder, const QString& folder, QObject* parent);

  // `on_second_instance` gets each later start's activation token (empty
  // when it had none). `patience`: how long to wait for an owner that is
  // still starting or busy. Arguments are handed only to a socket of this
  // user's own, whose listener the kernel says is this user.
  Start start(const QStringList& args, const QString& activation_token,
              std::function<void(const QString& token)> on_second_instance,
              std::chrono::milliseconds patience = std::chrono::seconds(5));
  // Lets a new copy of the program take the service at once. From any
  // thread: the server itself is closed on the thread it lives on.
  void release();

  QString server_name() const { return name_; }

 private:
  bool hand_over(const QStringList& args, const QString& activation_token);
  void listen(std::function<void(const QString& token)> on_second_instance);

  QString name_;
  std::optional<platform::FileLock> lock_;
  QLocalServer* server_ = nullptr;
  bool told_foreign_ = false;
};

// The activation token the desktop gave this start (XDG_ACTIVATION_TOKEN,
// else DESKTOP_STARTUP_ID); read before the window system takes it.
[[nodiscard]] QString launch_activation_token();

// Where the single-instance service lives: the user's runtime folder, else
// a folder of this user's own in the temp folder, made when missing. A folder
// that is not this user's, is a link, or is open to others is not used; when
// neither will do, the answer says why.
[[nodiscard]] std::expected<QString, std::string> single_instance_folder();

}  // namespace qen::desktop
