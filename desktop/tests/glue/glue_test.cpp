// The desktop glue through the real program on an X server of its own, with
// a tray host and a notification service on the session bus (run.sh gives
// both): closing to the tray and back, the hand-over of a second start, and
// the notification path. Screenshots go to the folder given by --shots.
//   qen_desktop_glue_tests --program=<qen-teams> --shots=<folder> [gtest flags]
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QPainter>
#include <QProcess>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "glue_bus.hpp"
#include "glue_display.hpp"
#include "other_user.hpp"
#include "platform/file_lock.hpp"
#include "qt/window.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace qen::desktop::glue {
namespace {

QString program_path;
QString shots_folder;

// The web engine can take long to start on a loaded machine.
constexpr int kStartMs = 120'000;
constexpr int kStepMs = 30'000;

struct Session {
  TrayWatcher tray;
  NotificationService notifications;
  Display display;
  std::unique_ptr<QSocketNotifier> x_events;
};
Session* session = nullptr;

// Runs the event loop until `done`, or the time is up.
bool wait_until(const std::function<bool()>& done, int ms = kStepMs) {
  QDeadlineTimer deadline(ms);
  QTimer tick;
  tick.start(50);
  while (true) {
    session->display.drain();
    if (done()) return true;
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
  }
}

// One start of the program on a home of its own, so its default profile and
// its single-instance service are its own.
class Program {
 public:
  Program(const QString& home, QStringList extra_env = {}) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/data"));
    env.insert(QStringLiteral("XDG_STATE_HOME"), home + QStringLiteral("/state"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.remove(QStringLiteral("DESKTOP_STARTUP_ID"));
    env.remove(QStringLiteral("XDG_ACTIVATION_TOKEN"));
    for (const QString& pair : extra_env) env.insert(pair.section('=', 0, 0), pair.section('=', 1));
    log_ = home + QStringLiteral("/program-%1.log").arg(++starts_);
    process_.setProcessEnvironment(env);
    process_.setProcessChannelMode(QProcess::MergedChannels);
    process_.setStandardOutputFile(log_);
    process_.start(program_path, {});
  }
  ~Program() {
    if (process_.state() != QProcess::NotRunning) {
      process_.kill();
      process_.waitForFinished(10'000);
    }
  }

  qint64 pid() const { return process_.processId(); }
  bool running() const { return process_.state() == QProcess::Running; }
  bool ended() const { return process_.state() == QProcess::NotRunning; }
  int exit_code() const { return process_.exitCode(); }
  QString log() const {
    QFile f(log_);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
  }

 private:
  static inline int starts_ = 0;
  QString log_;
  QProcess process_;
};

class Glue : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(session->display.connected()) << "no X server: run under run.sh";
    ASSERT_TRUE(session->tray.start());
    ASSERT_TRUE(home_.isValid());
  }
  void TearDown() override {
    session->notifications.release();
    session->tray.stop();
  }

  // Started, with its window on the screen and its icon in the tray.
  std::unique_ptr<Program> start(QStringList env = {}) {
    auto program = std::make_unique<Program>(home_.path(), std::move(env));
    const bool shown = wait_until(
        [&] {
          if (!window_) window_ = session->display.find_window(program->pid(), QStringLiteral("Qen Desktop"));
          return (window_ && session->display.viewable(*window_)) || program->ended();
        },
        kStartMs);
    EXPECT_TRUE(shown && program->running()) << program->log().toStdString();
    return program;
  }

  std::optional<TrayWatcher::Item> item_of(const Program& program) {
    std::optional<TrayWatcher::Item> found;
    wait_until([&] {
      // Named by its bus name or by its connection: the bus knows whose it is.
      for (const auto& item : session->tray.registered()) {
        if (QDBusConnection::sessionBus().interface()->servicePid(item.service).value() == program.pid()) found = item;
      }
      return found.has_value();
    });
    return found;
  }

  bool window_shown() { return window_ && session->display.viewable(*window_); }

  bool close_window() {
    session->display.ask_to_close(*window_);
    return wait_until([&] { return !window_shown(); });
  }

  void shoot(const QString& name, const std::optional<QImage>& tray_icon = std::nullopt, bool window_drawn = true) {
    // The picture only: a page still being drawn is waited for a little, and
    // taken as it is after that.
    QImage screen;
    wait_until(
        [&] {
          screen = session->display.screen();
          return screen.isNull() || !window_drawn || !drawn_blank(screen);
        },
        15'000);
    if (screen.isNull()) return;
    // The panel's strip along the top, with the icons the host holds, as a
    // panel would draw them.
    QImage shot(screen.width(), screen.height() + 40, QImage::Format_RGB32);
    shot.fill(QColor("#1b1f1d"));
    QPainter p(&shot);
    p.drawImage(0, 40, screen);
    if (tray_icon) p.drawImage(QRect(screen.width() - 36, 4, 32, 32), *tray_icon);
    p.end();
    shot.save(QDir(shots_folder).filePath(name + QStringLiteral(".png")));
  }

  // The window's area all of one colour, or the window not there.
  bool drawn_blank(const QImage& screen) const {
    const QRgb first = screen.pixel(10, 10);
    for (int y = 10; y < 700; y += 7) {
      for (int x = 10; x < 1090; x += 7) {
        if (screen.pixel(x, y) != first) return false;
      }
    }
    return true;
  }

  QTemporaryDir home_;
  std::optional<xcb_window_t> window_;
};

TEST_F(Glue, ClosingHidesTheWindowInTheTrayAndAClickBringsItBack) {
  auto program = start();
  ASSERT_TRUE(window_shown());
  auto item = item_of(*program);
  ASSERT_TRUE(item) << program->log().toStdString();
  auto icon = session->tray.icon_of(*item);
  ASSERT_TRUE(icon) << "the tray icon carries no picture";
  EXPECT_GE(icon->width(), 32);
  // The program's mark: a dark square with a light ring, not an empty slot.
  int opaque = 0;
  for (int y = 0; y < icon->height(); ++y) {
    for (int x = 0; x < icon->width(); ++x) opaque += qAlpha(icon->pixel(x, y)) > 200 ? 1 : 0;
  }
  EXPECT_GT(opaque, icon->width() * icon->height() / 2);
  EXPECT_FALSE(program->log().contains(QStringLiteral("No Icon set")));
  shoot(QStringLiteral("tray-window-shown"), icon);

  ASSERT_TRUE(close_window()) << program->log().toStdString();
  EXPECT_TRUE(program->running()) << "closing keeps the program in the tray";
  shoot(QStringLiteral("tray-window-hidden"), icon, false);

  ASSERT_TRUE(session->tray.click(*item));
  EXPECT_TRUE(wait_until([&] { return window_shown(); })) << program->log().toStdString();
  shoot(QStringLiteral("tray-window-back"), icon);
}

// The tray hint goes out over the bus without waiting for the answer: while
// the notification service keeps its answer back, the window still answers
// the tray, and the answer that comes later is still heard.
TEST_F(Glue, TheFirstCloseSendsTheTrayHintOnceWithoutWaitingForTheService) {
  auto& notifications = session->notifications;
  notifications.hold();
  auto program = start();
  auto item = item_of(*program);
  ASSERT_TRUE(item);

  ASSERT_TRUE(close_window());
  ASSERT_TRUE(wait_until([&] { return notifications.shown_by(program->pid()) == 1; })) << program->log().toStdString();
  ASSERT_EQ(notifications.waiting_for(program->pid()), 1u);
  const auto& hint = notifications.shown().back();
  EXPECT_EQ(hint.app, QStringLiteral("Qen Desktop"));
  EXPECT_EQ(hint.summary, QStringLiteral("Qen Desktop is still running"));
  EXPECT_EQ(hint.body,
            QStringLiteral("It keeps receiving messages and calls. To quit, right-click the Qen icon next to the clock."));

  ASSERT_TRUE(session->tray.click(*item));
  EXPECT_TRUE(wait_until([&] { return window_shown(); }));
  EXPECT_EQ(notifications.waiting_for(program->pid()), 1u) << "the window came back while the notice was unanswered";
  notifications.release();
  EXPECT_TRUE(wait_until([&] { return program->log().contains(QStringLiteral("notification shown: tray-hint")); }))
      << program->log().toStdString();

  // Once per profile: the next close only hides.
  ASSERT_TRUE(close_window());
  ASSERT_TRUE(session->tray.click(*item));
  ASSERT_TRUE(wait_until([&] { return window_shown(); }));
  EXPECT_EQ(notifications.shown_by(program->pid()), 1u);
  EXPECT_FALSE(program->log().contains(QStringLiteral("notification not shown")));
}

TEST_F(Glue, ASecondStartBringsTheHiddenWindowBackWithItsLaunchAndEnds) {
  auto program = start();
  ASSERT_TRUE(item_of(*program));
  ASSERT_TRUE(close_window());

  const QByteArray launch = "qen-glue-launch_TIME4242";
  Program second(home_.path(), {QStringLiteral("DESKTOP_STARTUP_ID=") + QString::fromLatin1(launch)});
  EXPECT_TRUE(wait_until([&] { return second.ended(); }, kStartMs)) << second.log().toStdString();
  EXPECT_EQ(second.exit_code(), 0) << second.log().toStdString();
  ASSERT_TRUE(wait_until([&] { return window_shown(); })) << program->log().toStdString();
  EXPECT_TRUE(program->running());

  // The window is the launch's: the window manager weighs its focus by the
  // launch's time, and the launcher hears that the launch is done.
  EXPECT_EQ(session->display.text_property(*window_, "_NET_STARTUP_ID"), launch);
  EXPECT_TRUE(wait_until([&] {
    for (const auto& text : session->display.startup_texts()) {
      if (text == "remove: ID=\"" + launch + "\"") return true;
    }
    return false;
  }));
  bool asked_focus = false;
  for (const auto& m : session->display.root_messages()) {
    if (m.type == "_NET_ACTIVE_WINDOW" && m.window == *window_ && m.data32[0] == 1 && m.data32[1] == 4242) asked_focus = true;
  }
  EXPECT_TRUE(asked_focus);
  shoot(QStringLiteral("second-start-handed-over"));
}

// A panel that quits takes the tray with it: the program does not hide its
// window where nothing brings it back, and closing it ends the program.
TEST_F(Glue, ClosingWhenTheTrayHasGoneEndsTheProgram) {
  auto program = start();
  ASSERT_TRUE(item_of(*program));
  session->tray.stop();
  ASSERT_TRUE(wait_until([&] { return program->log().contains(QStringLiteral("tray: the tray went away")); }))
      << program->log().toStdString();
  session->display.ask_to_close(*window_);
  EXPECT_TRUE(wait_until([&] { return program->ended(); })) << program->log().toStdString();
  EXPECT_EQ(program->exit_code(), 0);
}

// A start that finds the service's lock held never takes the socket: its
// owner runs, however long it takes to answer. Once the owner has gone, the
// next start takes the service and hears later starts with their tokens.
TEST(SingleInstanceService, NeverTakesTheSocketOfAnOwnerThatStillRuns) {
  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  const QString profile = folder.filePath(QStringLiteral("QenTeams"));
  SingleInstance probe(profile, folder.path(), nullptr);
  const QString socket_path = probe.server_name();
  std::optional<platform::FileLock> owner;
  {
    auto lock = platform::FileLock::acquire((socket_path + QStringLiteral(".lock")).toStdString());
    ASSERT_TRUE(lock);
    owner.emplace(std::move(*lock));
  }
  // The owner's socket, gone quiet (or removed by a cleaner and made anew by hand).
  QFile stale(socket_path);
  ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
  stale.close();

  std::vector<QString> tokens;
  auto heard = [&](const QString& token) { tokens.push_back(token); };
  SingleInstance second(profile, folder.path(), nullptr);
  EXPECT_EQ(second.start({"qen"}, {}, heard, std::chrono::milliseconds(300)), SingleInstance::Start::OwnerSilent);
  EXPECT_TRUE(QFileInfo(socket_path).isFile()) << "the owner's socket was taken over";

  owner.reset();  // the owner ends
  SingleInstance third(profile, folder.path(), nullptr);
  EXPECT_EQ(third.start({"qen"}, {}, heard, std::chrono::milliseconds(300)), SingleInstance::Start::Owner);
  SingleInstance fourth(profile, folder.path(), nullptr);
  EXPECT_EQ(fourth.start({"qen"}, QStringLiteral("launch-7_TIME77"), heard, std::chrono::milliseconds(300)),
            SingleInstance::Start::HandedOver);
  EXPECT_TRUE(wait_until([&] { return !tokens.empty(); }, 10'000));
  EXPECT_EQ(tokens, std::vector<QString>{QStringLiteral("launch-7_TIME77")});
}


// The page asks whether notifications can show at every focus of the window
// and when Settings opens, on the window's thread. The answer comes at once
// from what the program last heard, whatever the service does: one that owns
// its name and never answers holds nothing up. No service at all is the
// page's "blocked" case, as is a service that says it is inhibited.
TEST(NotificationStatusTest, AnswersAtOnceAndFollowsTheService) {
  auto& service = session->notifications;
  service.leave();
  std::optional<SilentNotifications> silent(std::in_place);
  ASSERT_TRUE(silent->start());

  NotificationStatus status(nullptr);
  std::chrono::steady_clock::duration slowest{};
  auto ask = [&] {
    const auto asked = std::chrono::steady_clock::now();
    const bool blocked = status.blocked();
    slowest = std::max(slowest, std::chrono::steady_clock::now() - asked);
    return blocked;
  };
  auto settles_at = [&](bool blocked) {
    return wait_until([&] { return ask() == blocked; }, 15'000);
  };

  // A few asks while the silent service sits on what it was sent.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(ask());
  EXPECT_TRUE(wait_until([&] { return silent->asked() > 0; }, 5'000)) << "the service was never asked";
  EXPECT_LT(slowest, std::chrono::seconds(1));

  struct Step {
    const char* what;
    std::function<void()> change;
    bool blocked;
  };
  const Step steps[] = {
      {"no service on the bus", [&] { silent.reset(); }, true},
      {"a service that shows notifications", [&] { ASSERT_TRUE(service.come_back()); }, false},
      {"the service inhibited", [&] { service.set_inhibited(true); }, true},
      {"the service showing them again", [&] { service.set_inhibited(false); }, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    EXPECT_TRUE(settles_at(step.blocked));
  }
  EXPECT_LT(slowest, std::chrono::seconds(1));
}

// Qt's own warnings, kept while a test listens for them.
QStringList qt_warnings;
std::mutex qt_warnings_guard;
void keep_qt_warning(QtMsgType type, const QMessageLogContext&, const QString& text) {
  if (type == QtDebugMsg || type == QtInfoMsg) return;
  std::lock_guard lock(qt_warnings_guard);
  qt_warnings << text;
}

// A restart asked by a command's task lets the service go from that task's
// thread; the server is still closed on its own thread, and the next copy
// of the program takes the service at once.
TEST(SingleInstanceService, ReleasedFromAnotherThreadTheNextStartTakesIt) {
  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  const QString profile = folder.filePath(QStringLiteral("QenTeams"));
  SingleInstance owner(profile, folder.path(), nullptr);
  ASSERT_EQ(owner.start({"qen"}, {}, [](const QString&) {}, std::chrono::milliseconds(300)),
            SingleInstance::Start::Owner);

  qt_warnings.clear();
  QtMessageHandler before = qInstallMessageHandler(keep_qt_warning);
  std::atomic<bool> released = false;
  std::thread task([&] {
    owner.release();
    released = true;
  });
  const bool done = wait_until([&] { return released.load(); }, 10'000);
  task.join();
  qInstallMessageHandler(before);
  ASSERT_TRUE(done);
  {
    std::lock_guard lock(qt_warnings_guard);
    EXPECT_TRUE(qt_warnings.isEmpty()) << qt_warnings.join('\n').toStdString();
  }
  EXPECT_FALSE(QFileInfo::exists(owner.server_name())) << "the released server still listens";
  SingleInstance next(profile, folder.path(), nullptr);
  EXPECT_EQ(next.start({"qen"}, {}, [](const QString&) {}, std::chrono::milliseconds(300)),
            SingleInstance::Start::Owner);
}

// Two local users on one machine: the one the tests run as, and another
// (nobody) who knows this user's id and home, and so every name derived from
// them, and tries to take this user's starts.
class TwoUsers : public ::testing::Test {
 protected:
  void SetUp() override {
    other_ = other_uid();
    if (!other_) GTEST_SKIP() << "acting as another user needs root";
    ASSERT_TRUE(base_.isValid());
    // The other user reaches the shared folder, as every user reaches /tmp.
    ASSERT_EQ(::chmod(QFile::encodeName(base_.path()).constData(), 0755), 0);
    shared_ = base_.filePath(QStringLiteral("tmp"));
    ASSERT_TRUE(QDir().mkpath(shared_));
    ASSERT_EQ(::chmod(QFile::encodeName(shared_).constData(), 01777), 0);
    for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
      if (qEnvironmentVariableIsSet(name)) saved_.emplace_back(name, qgetenv(name));
    }
    qunsetenv("XDG_RUNTIME_DIR");
    qputenv("TMPDIR", QFile::encodeName(shared_));
  }
  void TearDown() override {
    qunsetenv("XDG_RUNTIME_DIR");
    qunsetenv("TMPDIR");
    for (const auto& [name, value] : saved_) qputenv(name, value);
  }

  QString profile() const { return base_.filePath(QStringLiteral("home/.local/share/QenTeams")); }

  std::optional<uid_t> other_;
  QTemporaryDir base_;
  QString shared_;
  std::vector<std::pair<const char*, QByteArray>> saved_;
};

// Without a runtime folder the service used to live in the shared temp
// folder under a name anyone can work out: the other user held its lock and
// listened there, and every start of this user handed its arguments over.
TEST_F(TwoUsers, ServiceWithoutARuntimeFolderIsNotFoundInTheSharedTempFolder) {
  const QString known_name = SingleInstance(profile(), shared_, nullptr).server_name();
  Listener intruder(*other_, known_name, known_name + QStringLiteral(".lock"));
  ASSERT_TRUE(intruder.ready());

  auto folder = single_instance_folder();
  ASSERT_TRUE(folder) << folder.error();
  SingleInstance start(profile(), *folder, nullptr);
  EXPECT_EQ(start.start({"qen", "--open", "secret-chat"}, QStringLiteral("launch_TIME1"), [](const QString&) {},
                        std::chrono::milliseconds(300)),
            SingleInstance::Start::Owner);
  EXPECT_EQ(intruder.heard().toStdString(), "");
}

// The service's folder is the runtime folder when that is this user's and
// closed to others, else a folder of this user's own in the temp folder; a
// name there that another user took first leaves the service off.
TEST_F(TwoUsers, TheServiceFolderIsThisUsersOwnOrNone) {
  enum class Expect { Runtime, OwnInTemp, None };
  struct Case {
    const char* what;
    // Given the row's temp folder and its runtime folder; answers whether
    // the runtime folder is set.
    std::function<bool(const QString& tmp, const QString& runtime)> plant;
    Expect expect;
  };
  const uid_t other = *other_;
  const QString own_name = QStringLiteral("qen-teams-%1").arg(::geteuid());
  auto mkdir_as = [](uid_t uid, const QString& path, mode_t mode) {
    const QByteArray name = QFile::encodeName(path);
    return run_as(uid, [name, mode] { return ::mkdir(name.constData(), mode) == 0 && ::chmod(name.constData(), mode) == 0; });
  };
  const Case cases[] = {
      {"no runtime folder", [](const QString&, const QString&) { return false; }, Expect::OwnInTemp},
      {"no runtime folder, the name taken by another user's folder",
       [&](const QString& tmp, const QString&) {
         EXPECT_TRUE(mkdir_as(other, QDir(tmp).filePath(own_name), 0700));
         return false;
       },
       Expect::None},
      {"no runtime folder, the name another user's link to a private folder of this user's",
       [&](const QString& tmp, const QString& runtime) {
         EXPECT_TRUE(mkdir_as(::geteuid(), runtime, 0700));
         const QByteArray target = QFile::encodeName(runtime);
         const QByteArray link = QFile::encodeName(QDir(tmp).filePath(own_name));
         EXPECT_TRUE(run_as(other, [&] { return ::symlink(target.constData(), link.constData()) == 0; }));
         return false;
       },
       Expect::None},
      {"a runtime folder of another user's",
       [&](const QString&, const QString& runtime) {
         EXPECT_TRUE(mkdir_as(other, runtime, 0700));
         return true;
       },
       Expect::OwnInTemp},
      {"a runtime folder open to every user",
       [&](const QString&, const QString& runtime) {
         EXPECT_TRUE(mkdir_as(::geteuid(), runtime, 01777));
         return true;
       },
       Expect::OwnInTemp},
      {"a private runtime folder of this user's",
       [&](const QString&, const QString& runtime) {
         EXPECT_TRUE(mkdir_as(::geteuid(), runtime, 0700));
         return true;
       },
       Expect::Runtime},
  };
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row has a shared temp folder of its own, as /tmp is; the runtime
    // folder sits in it, where the other user can make it.
    const QString tmp = QDir(shared_).filePath(QStringLiteral("row-%1").arg(++row));
    ASSERT_TRUE(mkdir_as(::geteuid(), tmp, 01777));
    const QString runtime = QDir(tmp).filePath(QStringLiteral("run"));
    qputenv("TMPDIR", QFile::encodeName(tmp));
    if (c.plant(tmp, runtime)) {
      qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime));
    } else {
      qunsetenv("XDG_RUNTIME_DIR");
    }
    auto folder = single_instance_folder();
    if (c.expect == Expect::None) {
      EXPECT_FALSE(folder) << folder.value_or(QString()).toStdString();
      continue;
    }
    ASSERT_TRUE(folder) << folder.error();
    const QString want = c.expect == Expect::Runtime ? runtime : QDir(tmp).filePath(own_name);
    EXPECT_EQ(folder->toStdString(), want.toStdString());
    struct stat st {};
    ASSERT_EQ(::lstat(QFile::encodeName(*folder).constData(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  }
}

// Should the service's folder be one others can write in after all, a
// start's arguments still go only to a socket of this user's whose listener
// is this user. The last row, this user's own service, shows what a listener
// hears when it is handed a start.
TEST_F(TwoUsers, ArgumentsGoOnlyToAServiceOfThisUsersOwn) {
  struct Case {
    const char* what;
    bool lock_is_the_others;  // else this user's, held by a start of its own that is still coming up
    bool listener_is_the_others;
    std::optional<bool> socket_given_to_the_other;  // the socket file's owner changed afterwards
    SingleInstance::Start expect;
  };
  const Case cases[] = {
      {"another user holds the lock and listens", true, true, std::nullopt, SingleInstance::Start::Unusable},
      {"another user listens beside this user's lock", false, true, std::nullopt, SingleInstance::Start::OwnerSilent},
      {"another user listens on a socket file given to this user", false, true, false,
       SingleInstance::Start::OwnerSilent},
      {"this user listens on a socket file given to another user", false, false, true,
       SingleInstance::Start::OwnerSilent},
      {"this user's own service", false, false, std::nullopt, SingleInstance::Start::HandedOver},
  };
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const QString folder = QDir(shared_).filePath(QStringLiteral("service-%1").arg(++row));
    ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 01777), 0);
    const QString name = SingleInstance(profile(), folder, nullptr).server_name();
    const QString lock_name = name + QStringLiteral(".lock");
    std::optional<platform::FileLock> own_lock;
    if (!c.lock_is_the_others) {
      auto lock = platform::FileLock::acquire(lock_name.toStdString());
      ASSERT_TRUE(lock) << lock.error().text();
      own_lock.emplace(std::move(*lock));
    }
    Listener listener(c.listener_is_the_others ? *other_ : ::geteuid(), name,
                      c.lock_is_the_others ? std::optional(lock_name) : std::nullopt);
    ASSERT_TRUE(listener.ready());
    if (c.socket_given_to_the_other) {
      const uid_t to = *c.socket_given_to_the_other ? *other_ : ::geteuid();
      ASSERT_EQ(::lchown(QFile::encodeName(name).constData(), to, to), 0);
    }

    SingleInstance start(profile(), folder, nullptr);
    EXPECT_EQ(start.start({"qen"}, QStringLiteral("launch_TIME9"), [](const QString&) {}, std::chrono::milliseconds(300)),
              c.expect);
    const std::string heard = listener.heard().toStdString();
    if (c.expect == SingleInstance::Start::HandedOver) {
      EXPECT_NE(heard.find("launch_TIME9"), std::string::npos) << heard;
    } else {
      EXPECT_EQ(heard, "");
    }
  }
}

}  // namespace
}  // namespace qen::desktop::glue

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    const QString arg = QString::fromLocal8Bit(argv[i]);
    if (arg.startsWith(QStringLiteral("--program="))) qen::desktop::glue::program_path = arg.mid(10);
    if (arg.startsWith(QStringLiteral("--shots="))) qen::desktop::glue::shots_folder = arg.mid(8);
  }
  // A picture is drawn with no window of the tests' own.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  // The web engine's start-up, which the desktop library brings, has Mesa's
  // GLX driver keep a few bytes of its configuration search for good: not
  // ours to free, and not reachable by a suppression once the driver is gone.
#if defined(__SANITIZE_ADDRESS__)
  __lsan_disable();
#endif
  QGuiApplication app(argc, argv);
#if defined(__SANITIZE_ADDRESS__)
  __lsan_enable();
#endif
  qen::desktop::glue::Session session;
  qen::desktop::glue::session = &session;
  if (!session.notifications.start()) {
    fprintf(stderr, "the notification service could not be registered\n");
    return 1;
  }
  if (session.display.connected()) {
    session.x_events = std::make_unique<QSocketNotifier>(session.display.fd(), QSocketNotifier::Read);
  }
  QDir().mkpath(qen::desktop::glue::shots_folder);
  return RUN_ALL_TESTS();
}
