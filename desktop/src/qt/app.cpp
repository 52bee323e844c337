/*
 * Builds the desktop program around Qt and its web engine and runs it until it quits. run_app
 * prepares the process, opens the profile, creates the application, hands over to a copy already
 * running if there is one, and then sets up commands, background tasks, window and tray in that
 * order. One static Shared record ties these together: routes, tasks and handlers keep references
 * to it, and the process leaves by quick_exit, without destroying it. Commands from the page come
 * in through the bridge and the dispatcher; engine events go back out through the shell.
 */
#include "qen/desktop/app.hpp"

#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QMenu>
#include <QMessageBox>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineUrlScheme>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>

#include "corvane/async/runtime.hpp"
#include "app_log.hpp"
#include "corvane/log.hpp"
#include "corvane/release_settings.hpp"
#include "qen/desktop/app_commands.hpp"
#include "qen/desktop/app_state.hpp"
#include "qen/desktop/commands.hpp"
#include "qen/desktop/attachment_commands.hpp"
#include "qen/desktop/connect_commands.hpp"
#include "qen/desktop/call_commands.hpp"
#include "qen/desktop/meeting_commands.hpp"
#include "qen/desktop/contact_commands.hpp"
#include "qen/desktop/lifecycle_commands.hpp"
#include "qen/desktop/pairing_commands.hpp"
#include "qen/desktop/event_bridge.hpp"
#include "qen/desktop/notifier.hpp"
#include "qen/desktop/startup.hpp"
#include "qen/desktop/team_commands.hpp"
#include "qen/engine/engine/contacts/conversations.hpp"
#include "qen/engine/engine/conversation_rows.hpp"
#include "qen/engine/engine/engine_sessions.hpp"
#include "qen/engine/engine/loop.hpp"
#include "qen/engine/engine/supervisor.hpp"
#include "qen/engine/mailbox/poll.hpp"
#include "qen/engine/engine/updater/handoff.hpp"
#include "qen/engine/engine/updater/updater.hpp"
#include "corvane/network/step_client.hpp"
#include "platform/files.hpp"
#include "qen/desktop/web_engine_flags.hpp"
#include "qen/engine/engine/attachments/saving.hpp"
#include "qt/app_page.hpp"
#include "qt/page_permissions.hpp"
#include "qt/side_by_side.hpp"
#include "qt/window.hpp"

namespace qen::desktop {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRetiredOffline = "This is a retired identity, opened to read its history. It does not connect.";
constexpr std::string_view kNoServerOffline = "No server address is configured for this build.";
constexpr const char* kScheme = "qen";

// Gives the folder of the running program file itself, wherever the working folder is, or nullopt
// when the link cannot be read.
std::optional<fs::path> own_program_folder() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !self.has_parent_path()) return std::nullopt;
  return self.parent_path();
}

// Everything the setup step builds and the commands and handlers reach.
struct Shared {
  corvane::Runtime* runtime = nullptr;
  StartupRecord record;
  QtShell shell;
  Notifier notifier;
  // Routes are built with a reference to this member before it is filled, so it must be assigned
  // in place and never moved elsewhere.
  AppState app;
  std::shared_ptr<engine::updater::Updater> updater;
  std::unique_ptr<Dispatcher> dispatcher;
  // Stays null when the single-instance service is not running; otherwise the application owns the
  // object. The same goes for ownership of the notification status below.
  SingleInstance* single = nullptr;
  NotificationStatus* notification_status = nullptr;
  QStringList args;
  std::vector<std::pair<std::string, std::string>> tor_start_options;
  std::optional<SideBySide> side_by_side;
};

// Needs the record and the runtime to be set, and must run before the tasks start, since the event
// bridge is given this notifier. Without a profile folder, both marker paths stay empty and
// previews keep their initial value.
void build_notifier(Shared& s) {
  Notifier& n = s.notifier;
  if (s.record.profile_folder) {
    n.previews_path = *s.record.profile_folder / "notification_previews";
    n.tray_hint_path = *s.record.profile_folder / "tray_hint_shown";
    std::error_code ec;
    auto status = fs::symlink_status(*n.previews_path, ec);
    // Previews are on when the marker file exists, whatever it holds. If it cannot be looked at
    // they stay off, which keeps names and text out of notifications.
    n.previews = !ec && fs::exists(status);
  }
  // Whether a tray shows is asked at each close (see close_to_tray).
  n.hide_on_close = !s.record.error && !s.record.read_only;
  auto executor = s.runtime->executor();
  // A one-message preview without an author is titled by its conversation's
  // name; the list is read after the delay, when it is known to be needed.
  auto names = std::make_shared<std::pair<std::mutex, std::map<std::string, std::string>>>();
  // Answers only from the names stored by the last delay task. Before the first reading, or for an
  // unknown id, it gives nullopt and the notification is titled "New message".
  n.conversation_name = [names](const std::string& id) -> std::optional<std::string> {
    std::lock_guard lock(names->first);
    auto it = names->second.find(id);
    if (it == names->second.end()) return std::nullopt;
    return it->second;
  };
  n.after_burst_delay = [executor, names, &n, engine = s.record.engine](std::function<void()> task) {
    // Everything the coroutine needs is passed as a parameter and nothing is captured. Captures
    // live in the lambda object, which is gone once the enclosing call returns, while parameters
    // are kept in the coroutine's own frame until the delay is over.
    auto wait = [](asio::any_io_executor ex, std::function<void()> task, decltype(names) names, Notifier* n,
                   std::shared_ptr<engine::Engine> engine) -> asio::awaitable<void> {
      asio::steady_timer timer(ex, kBurstDelay);
      co_await timer.async_wait(asio::use_awaitable);
      // With previews off no name will be shown, so the list is not read at all.
      if (engine && n->previews.load()) {
        std::map<std::string, std::string> rows;
        auto listed = co_await engine::list_conversation_rows(*engine);
        for (auto& row : listed) rows[row.id] = row.name;
        // The lock is taken only after the awaited reading, so it is not held while suspended. It
        // also ends with this block, before the task runs: the task may look a name up, which
        // takes the same mutex.
        std::lock_guard lock(names->first);
        names->second = std::move(rows);
      }
      task();
    };
    corvane::spawn(executor, wait(executor, std::move(task), names, &n, engine));
  };
}

// Without an engine there is nothing to run. A retired identity gets its offline state and returns
// before any connection, polling or engine loop is started, which is what keeps it from
// connecting.
void start_tasks(Shared& s) {
  auto engine = s.record.engine;
  if (!engine) return;
  if (s.record.read_only) {
    app_log().info("a retired identity is open to read its history; it does not connect");
    // Drops the record's transport before AppState is made from the record, which is why this
    // function has to run first.
    s.record.transport.reset();
    engine->events.set_connection_state(engine::ConnectionState::Offline, std::string(kRetiredOffline));
    return;
  }
  auto executor = s.runtime->executor();
  // The subscription is made here, as the argument is evaluated, and not when the coroutine first
  // runs. Events from the connection started below therefore already have a reader.
  corvane::spawn(executor, run_event_bridge(s.shell, &s.notifier, engine->events.subscribe()));
  if (s.record.transport) {
    auto transport = s.record.transport;
    engine::SupervisorParts parts{*transport,
                                  engine->events,
                                  engine->outbound_wakeup(),
                                  engine->poll_wakeup(),
                                  engine->mailbox_trouble(),
                                  engine->client_generation()};
    corvane::network::ConnectEnvironment environment;
    corvane::network::TorProgramOptions program;
    program.start_options = s.tor_start_options;
    environment.backend = corvane::network::tor_program_backend(std::move(program));
    parts.connect = engine::tor_connect_attempt(transport->tor_folder(), std::move(environment));
    parts.after_connect = engine::mailbox_after_connect(engine->mailbox);
    corvane::spawn(executor, engine::supervise_connection(std::move(parts)));
  } else {
    engine->events.set_connection_state(engine::ConnectionState::Offline, std::string(kNoServerOffline));
  }
  // Both loops also run when no server address is configured; only the connection above is left
  // out.
  corvane::spawn(executor, engine::mailbox_poll_loop(engine->mailbox));
  corvane::spawn(executor, engine::run_engine_loop(engine, engine::engine_loop_parts(engine->neighbours.sessions)));
}

// The updater is built in every case, with an empty server for a read-only profile or one without
// a transport, because the update routes use it without testing for null.
void build_updater(Shared& s) {
  std::shared_ptr<engine::updater::UpdateServer> server;
  if (s.record.engine && !s.record.read_only && s.record.engine->transport) {
    server = std::make_shared<engine::updater::TransportUpdateServer>(*s.record.engine->transport);
  }
  Shell* shell = &s.shell;
  auto setup = engine::updater::UpdaterSetup::from_release(
      QEN_TEAMS_VERSION, std::move(server),
      [shell](std::string_view event, const std::string& payload) { shell->emit_event(event, payload); });
  s.updater = engine::updater::start_updater(std::move(setup), s.runtime->executor());
}

// Does not return. The process ends even when the new copy could not be started, which is then
// only logged.
[[noreturn]] void restart(Shared& s) {
  corvane::log::get("qen_teams_lib::connection")
      .info("restarting Qen Desktop at the user's request (bridge clients set aside)");
  // The new copy must not find this one's single-instance service.
  if (s.single != nullptr) s.single->release();
  std::vector<std::string> rest;
  // The first argument is the program's own name, which the start adds by itself; mid(1) leaves it
  // out, so --x is passed on from qen --x.
  for (const QString& a : s.args.mid(1)) rest.push_back(a.toLocal8Bit().toStdString());
  if (auto started = start_program_again(rest, true); !started) {
    app_log().warn("the program could not be started again: {}", started.error());
  }
  std::quick_exit(0);
}

// The local run's folder for this profile, or the user's Downloads folder.
fs::path saved_files_folder(const Shared& s) {
  return s.side_by_side ? s.side_by_side->saved_files : engine::saved_files_folder(platform::process_env);
}

// Called while s.app and s.updater are still empty. That works because the bodies keep references
// and read them only when a command comes, and the page that sends commands is loaded later. The
// folder for saved files is the exception: it is worked out right here, so side_by_side must
// already be set.
std::map<std::string, Body, std::less<>> routes(Shared& s) {
  std::map<std::string, Body, std::less<>> r;
  auto json_bool = [](bool b) { return Answer::json(b ? "true" : "false"); };
  // An AtOnceBody returns its answer directly; a TaskBody is a coroutine and may wait for the
  // engine or the network in between.
  r["notification_previews"] = AtOnceBody([&s, json_bool](const Args&) -> Result {
    return json_bool(notification_previews(s.notifier));
  });
  r["set_notification_previews"] = AtOnceBody([&s](const Args& a) -> Result {
    // The page is told when the choice could not be carried out and should then not take the
    // switch as changed.
    if (auto set = set_notification_previews(s.notifier, a.flag("on")); !set) return std::unexpected(set.error());
    return Answer::null();
  });
  r["notifications_blocked"] = AtOnceBody([&s, json_bool](const Args&) -> Result {
    return json_bool(s.notification_status->blocked());
  });
  // Whether the window is hidden from screen capture now: never here, so
  // that the page says so under the words it shows rather than seem safe.
  r["protect_window"] = AtOnceBody([json_bool](const Args& a) -> Result {
    app_log().warn("the window could not be {} screen capture: {}", a.flag("on") ? "hidden from" : "shown to",
                   "this window system offers no capture protection");
    return json_bool(false);
  });
  r["update_status"] = AtOnceBody([&s](const Args&) -> Result {
    return Answer::json(engine::updater::update_state_json(s.updater->get_update_state()));
  });
  // restart never returns, so the lambda needs no return statement in spite of its result type.
  r["restart_app"] = AtOnceBody([&s](const Args&) -> Result { restart(s); });
  r["update_check_now"] = TaskBody([&s](Args) -> asio::awaitable<Result> {
    co_return Answer::json(co_await engine::updater::update_check_now(*s.updater));
  });
  // A started installer replaces the program, so it ends as the tray's Quit
  // does; when nothing will start it again, the person is told so first.
  r["update_restart"] = TaskBody([&s](Args) -> asio::awaitable<Result> {
    // The command runs on the runtime's executor, while dialogs and the exit belong to the thread
    // of the Qt application. The work is therefore queued to it and runs after this call has
    // returned, which is why code and notice are captured by copy.
    auto quit = [](int code, const std::string& notice) {
      QMetaObject::invokeMethod(
          qApp,
          [code, notice] {
            // The box waits for the person, so the exit comes only after the notice was closed. An
            // empty notice exits straight away.
            if (!notice.empty()) {
              const QString product = QString::fromUtf8(kProductName.data(), static_cast<qsizetype>(kProductName.size()));
              QMessageBox::information(nullptr, product, QString::fromStdString(notice));
            }
            QApplication::exit(code);
          },
          Qt::QueuedConnection);
    };
    auto state = co_await engine::updater::update_restart(*s.updater, engine::updater::system_installer_launcher(), quit);
    if (!state) co_return std::unexpected(state.error());
    co_return Answer::json(*state);
  });
  add_contact_routes(r, s.app);
  add_team_routes(r, s.app);
  add_pairing_routes(r, s.app);
  add_call_routes(r, s.app);
  add_attachment_routes(r, s.app, saved_files_folder(s));
  add_meeting_routes(r, s.app);
  add_connect_routes(r, s.app, own_program_folder());
  add_lifecycle_routes(r, s.app, {&engine::keyring_key_protector(), [&s] { restart(s); }, start_program_on_archive});
  // The id is put through the JSON writer so that it arrives as a quoted text with its special
  // characters escaped.
  r["network_id"] = TaskBody([&s](Args) -> asio::awaitable<Result> {
    auto id = co_await network_id(s.app);
    if (!id) co_return std::unexpected(id.error());
    co_return Answer::json(nlohmann::json(*id).dump());
  });
  return r;
}

// The objects made here belong to one another through their Qt parents: profile to window, page to
// view, channel to page and scheme handler to profile. The bridge belongs to the application and
// is only registered.
MainWindow* create_window(Shared& s, std::shared_ptr<const PageAssets> assets, std::string media_host,
                          PageBridge* bridge) {
  auto* window = new MainWindow(s.shell, s.notifier);
  window->setObjectName("main");
  window->setWindowTitle(window_title(s.side_by_side));
  place_window(*window, s.side_by_side);

  QString storage = QString::fromStdString(s.record.webview_folder.string());
  auto* profile = new QWebEngineProfile(QStringLiteral("qen"), window);
  // Storage and cache both lie under the record's web view folder, so they go with the opened
  // profile and not with a place shared between profiles.
  profile->setPersistentStoragePath(storage);
  profile->setCachePath(storage + "/cache");
  // The page's own address uses this scheme, so the handler has to be in place before the page is
  // loaded.
  profile->installUrlSchemeHandler(kScheme, new SchemeHandler(std::move(assets), std::move(media_host), profile));

  auto* page = new AppPage(profile, window->view());
  answer_permission_requests(page);
  auto* channel = new QWebChannel(page);
  channel->registerObject(QStringLiteral("qen"), bridge);
  // The bridge is given a test to tell whether the page now shown is the program's own. The
  // guarded pointer turns null when the page is destroyed, and the test then says no instead of
  // reaching into freed memory.
  bridge->serve([page = QPointer<QWebEnginePage>(page)] { return page && is_app_page(page->url()); });
  QObject::connect(page, &AppPage::replacing_document, bridge, &PageBridge::page_loading);
  page->setWebChannel(channel);
  // The engine's own menu would offer to go back, reload, save or show the
  // source; the page draws the only menus it has.
  window->view()->setContextMenuPolicy(Qt::NoContextMenu);
  window->view()->setPage(page);
  // Loading comes last, so that the permission answers, the channel and the scheme handler are all
  // set when the page's first script runs.
  page->load(QUrl(QString::fromLatin1(kAppPageAddress)));
  return window;
}

// The icon object is returned even when it is not shown, so the shell has one to ask. The menu has
// no parent and the tray icon does not take it over; it lives until the process ends.
QSystemTrayIcon* create_tray(Shared& s) {
  auto* menu = new QMenu();
  QAction* open = menu->addAction(QStringLiteral("Open Qen Desktop"));
  QAction* quit = menu->addAction(QStringLiteral("Quit Qen Desktop"));
  auto* tray = new QSystemTrayIcon(qApp);
  tray->setObjectName("main");
  tray->setToolTip(QString::fromUtf8(kProductName.data(), kProductName.size()));
  tray->setContextMenu(menu);
  // Before it shows: a tray icon without an image is an empty slot.
  if (!qApp->windowIcon().isNull()) tray->setIcon(qApp->windowIcon());
  QObject::connect(open, &QAction::triggered, qApp, [&s] { show_main_window(s.shell, &s.notifier); });
  QObject::connect(quit, &QAction::triggered, qApp, [] { QApplication::exit(0); });
  QObject::connect(tray, &QSystemTrayIcon::activated, qApp, [&s](QSystemTrayIcon::ActivationReason reason) {
    // Only a plain click opens the window. Other activations, such as the one for the context
    // menu, are left to the tray icon.
    if (reason == QSystemTrayIcon::Trigger) show_main_window(s.shell, &s.notifier);
  });
  // Without a system tray or without an image the icon stays hidden.
  if (QSystemTrayIcon::isSystemTrayAvailable() && !tray->icon().isNull()) tray->show();
  return tray;
}

}  // namespace

BuiltInNetwork release_network() {
  return {std::string(corvane::release::kServerOnion), std::string(corvane::release::kLinkPins), {},
          std::string(corvane::release::kMediaHost)};
}

// Does not return: it ends by quick_exit, either early after handing over to a running copy or
// with the exit code of the event loop. Much of the order is fixed, since several settings take
// effect only before the application object exists.
void run_app(int argc, char** argv, BuiltInNetwork network, std::optional<SideBySide> side_by_side,
             EngineSwitches switches) {
  // Comes first, so that whatever the steps below write, logs and profile included, is created
  // private.
  platform::make_created_files_private();
  // Taken before the window system reads it and takes it out of the environment.
  const QString activation_token = launch_activation_token();
  // Log lines carry no colour codes, whatever the environment asks for.
  ::setenv("NO_COLOR", "1", 1);
  corvane::log::install_log_filter();
  remove_webview_overrides();
  set_engine_switches(switches);
  // The loops and the application object below all go by this shorter count.
  if (switches == EngineSwitches::OwnOnly) argc = without_engine_arguments(argc, argv);

  StartupInputs in;
  // Copied before the application object is made, because Qt takes the options it knows out of
  // argv.
  for (int i = 0; i < argc; ++i) in.args.emplace_back(argv[i]);
  std::error_code ec;
  // If the working folder cannot be read it is left empty; the error itself is not looked at.
  in.working_folder = fs::current_path(ec);
  in.program_folder = own_program_folder();
  in.server_onion = std::move(network.server_onion);
  in.link_pins = std::move(network.link_pins);
  in.media_host = network.media_host;
  in.protector = &engine::keyring_key_protector();

  // The runtime and the shared record are static because tasks, timers and handlers keep pointing
  // to them for the rest of the process. The runtime must also exist before the profile is opened,
  // which is given its executor.
  static corvane::Runtime runtime;
  in.executor = runtime.executor();
  static Shared s;
  s.runtime = &runtime;
  s.tor_start_options = std::move(network.tor_start_options);
  s.side_by_side = std::move(side_by_side);
  // Reads side_by_side and network values already moved into place above; what comes out, an error
  // included, is kept in the record for the later steps.
  s.record = open_profile(in);

  std::shared_ptr<const PageAssets> assets;
  // A custom scheme has to be registered before the web engine starts up, so this stands ahead of
  // the application object. The name must match the one the handler is installed for.
  QWebEngineUrlScheme scheme(kScheme);
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::LocalScheme |
                  QWebEngineUrlScheme::LocalAccessAllowed | QWebEngineUrlScheme::ContentSecurityPolicyIgnored);
  QWebEngineUrlScheme::registerScheme(scheme);
  // The web engine shares its drawing contexts with the windows, and Qt takes this attribute into
  // account only if it is set before the application exists.
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  static QApplication application(argc, argv);
  // When close_to_tray declines and the last window really closes, the event loop ends and the
  // program with it.
  application.setQuitOnLastWindowClosed(true);
  if (QIcon icon = program_icon(); !icon.isNull()) {
    QApplication::setWindowIcon(icon);
  } else {
    app_log().warn("failed to load the default window icon from the application icon resource: {}",
                   "the icon images are not in the program");
  }
  // Filled after Qt has taken its own options out, so these are the arguments left over. They are
  // what is handed to a running copy and what a restart passes on.
  for (int i = 0; i < argc; ++i) s.args << QString::fromLocal8Bit(argv[i]);

  run_on_large_stack([&] { assets = std::make_shared<const PageAssets>(load_page_assets()); });

  if (s.record.single_instance) {
    // The default profile when start-up chose one; its usual place otherwise.
    auto folder = s.record.profile_folder.value_or(platform::app_data_dir().value_or(platform::temp_dir()) /
                                                   std::string(kDefaultProfileName));
    if (auto service_folder = single_instance_folder(); !service_folder) {
      // Started without the service, a second start finds the profile in use
      // and says so: never one that hands this user's start to another user.
      app_log().warn("the single-instance service is off: {}", service_folder.error());
    } else {
      s.single = new SingleInstance(QString::fromStdString(folder.string()), *service_folder, &application);
      // The callback runs in the copy that is already there when a later start hands over to it.
      // It uses that start's activation token first, because raising the window depends on having
      // it.
      auto started = s.single->start(s.args, activation_token, [](const QString& token) {
        s.shell.use_activation_token(token);
        show_main_window(s.shell, &s.notifier);
      });
      // Tasks, window and tray are made further down, so a start that was handed over ends without
      // having shown anything.
      if (started == SingleInstance::Start::HandedOver) std::quick_exit(0);
      // Its window is there, only not answering: this start shows why it cannot open the profile.
      if (started == SingleInstance::Start::OwnerSilent) app_log().warn("Qen Desktop runs already but did not answer");
    }
  }

  // Asked from the start, so the page's first question finds an answer.
  s.notification_status = new NotificationStatus(&application);
  // The page's end of the channel exists before any task can push to it.
  s.dispatcher = std::make_unique<Dispatcher>(runtime.executor(), routes(s), &s.app);
  // Takes the dispatcher by reference, so the dispatcher has to be made first and stay as long as
  // the bridge does.
  auto* bridge = new PageBridge(*s.dispatcher, &application);
  s.shell.set_bridge(bridge);

  // These four steps depend on their order. The notifier is filled before the event bridge gets
  // it, and the tasks come before AppState because a retired identity loses its transport there.
  // The updater follows, and all of it is ready before the page can send a command.
  build_notifier(s);
  start_tasks(s);
  s.app = AppState::from_startup(s.record);
  build_updater(s);

  MainWindow* window = create_window(s, assets, std::move(network.media_host), bridge);
  QSystemTrayIcon* tray = create_tray(s);
  // From here on the shell has a window to raise and a tray to ask about, which the notifier's
  // handling of closing and showing relies on.
  s.shell.set_window(window, tray);
  window->show();
  if (s.side_by_side && s.side_by_side->window_shown) s.side_by_side->window_shown();

  // The event loop's code becomes the exit code: 0 from the tray's Quit, or the one given by an
  // update. quick_exit runs no destructors for the static objects, so they are not torn down under
  // tasks that still use them.
  std::quick_exit(application.exec());
}

}  // namespace qen::desktop
