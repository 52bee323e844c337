#include "qen/desktop/lifecycle_commands.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "route_answers.hpp"
#include "corvane/json/record.hpp"
#include "corvane/log.hpp"
#include "qen/engine/contacts/contact_view.hpp"
#include "qen/engine/engine/contacts/contact_codes.hpp"
#include "qen/engine/engine/contacts/status_view.hpp"
#include "qen/engine/engine/lifecycle/new_identity.hpp"
#include "qen/engine/engine/lifecycle/retire.hpp"
#include "qen/engine/store/folders.hpp"

extern "C" char** environ;

namespace qen::desktop {
namespace {

namespace fs = std::filesystem;
using namespace route_answers;

corvane::log::Logger& new_identity_log() { return corvane::log::get("qen_teams_lib::new_identity"); }

// The status view, in the web view's key order.
asio::awaitable<Result> status_answer(const AppState& app, engine::KeyProtector& protector) {
  auto opened = opened_engine(app);
  if (!opened) co_return std::unexpected(opened.error());
  engine::Engine& e = **opened;
  auto profile = get_profile_folder(app);
  if (!profile) co_return std::unexpected(profile.error());
  const bool has_identity = (co_await engine::snapshot_engine_status(e)).has_identity;
  auto waiting = locate_new_identity_folder(app);
  nlohmann::ordered_json prepared = nullptr;
  if (waiting) {
    auto read = engine::read_waiting_identity(e, *waiting, protector);
    if (!read) {
      new_identity_log().warn("the waiting new identity could not be read: {}", read.error().text());
    } else if (*read) {
      prepared = nlohmann::ordered_json{{"display_id", (*read)->first}, {"contact_link", (*read)->second}};
    }
  }
  std::uint64_t started = 0;
  {
    auto store = co_await e.store.lock();
    started = store->state().new_identity_ms;
  }
  const engine::RetireProgress progress = co_await engine::count_pending_retire_notices(e);
  nlohmann::ordered_json archives = nlohmann::ordered_json::array();
  for (const engine::RetiredArchive& a : engine::list_retired_profiles(*profile))
    archives.push_back({{"folder", a.folder}, {"retired_on", a.retired_on}});
  std::optional<std::string> switched_from = std::exchange(*app.switched_from->lock(), std::nullopt);

  nlohmann::ordered_json out;
  out["available"] = has_identity && waiting.has_value();
  out["read_only"] = app.read_only;
  out["allowed_at_ms"] = engine::new_identity_allowed_at(started, corvane::now_ms());
  out["progress"] = {{"retired", progress.retired},
                     {"mailbox_told", progress.mailbox_told},
                     {"contacts_left", progress.contacts_left},
                     {"done", progress.done}};
  out["prepared"] = std::move(prepared);
  out["archives"] = std::move(archives);
  out["switched_from"] = switched_from ? nlohmann::ordered_json(*switched_from) : nlohmann::ordered_json(nullptr);
  co_return Answer::json(out.dump());
}

asio::awaitable<Result> switch_answer(const AppState& app, const LifecycleShell& shell, bool force) {
  auto opened = opened_engine(app);
  if (!opened) co_return std::unexpected(opened.error());
  auto profile = get_profile_folder(app);
  if (!profile) co_return std::unexpected(profile.error());
  auto waiting = locate_new_identity_folder(app);
  if (!waiting) co_return std::unexpected(waiting.error());
  engine::Engine& e = **opened;
  const engine::RetireProgress progress = co_await engine::count_pending_retire_notices(e);
  if (!progress.retired) co_return std::unexpected(std::string(engine::new_identity_text::kRetireFirst));
  if (!progress.done && !force) co_return std::unexpected(std::string(engine::new_identity_text::kStillTelling));
  auto ready = engine::read_waiting_identity(e, *waiting, *shell.protector);
  if (!ready) co_return std::unexpected(ready.error().text());
  if (!*ready) co_return std::unexpected(std::string(engine::new_identity_text::kNoneWaiting));
  if (auto removed = co_await engine::remove_retired_keys(e); !removed) co_return std::unexpected(removed.error().text());
  auto archive = engine::note_pending_switch(*profile, *waiting);
  if (!archive) co_return std::unexpected(archive.error().text());
  new_identity_log().info("switching to the new identity at the restart; the retired one goes to {}{}",
                          archive->string(), progress.done ? "" : " (not everyone was told)");
  shell.restart();
  co_return Answer::null();
}

Result open_archive_answer(const AppState& app, const LifecycleShell& shell, const std::string& folder) {
  auto profile = get_profile_folder(app);
  if (!profile) return std::unexpected(profile.error());
  for (const engine::RetiredArchive& a : engine::list_retired_profiles(*profile)) {
    if (a.folder != folder) continue;
    if (auto started = shell.open_archive(engine::with_file_name(*profile, a.folder)); !started)
      return std::unexpected(started.error());
    return Answer::null();
  }
  return std::unexpected(std::string("no such retired identity"));
}

}  // namespace

std::expected<void, std::string> start_program_again(const std::vector<std::string>& args, bool own_session) {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(ec.message());
  const std::string program = self.string();
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (::posix_spawn_file_actions_init(&actions) != 0) return std::unexpected(std::string(std::strerror(ENOMEM)));
  if (::posix_spawnattr_init(&attr) != 0) {
    ::posix_spawn_file_actions_destroy(&actions);
    return std::unexpected(std::string(std::strerror(ENOMEM)));
  }
  int err = ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (err == 0 && own_session) err = ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  if (err == 0) err = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  if (err != 0) return std::unexpected("could not open it: " + std::string(std::strerror(err)));
  // Nobody waits for the new program; this only collects its exit.
  std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
  return {};
}

std::expected<void, std::string> start_program_on_archive(const fs::path& archive) {
  return start_program_again({"--data-dir", archive.string()}, false);
}

void add_lifecycle_routes(std::map<std::string, Body, std::less<>>& routes, const AppState& app,
                          LifecycleShell shell) {
  const Guard writable = require_writable_engine;
  routes["retire_identity"] = with_engine(app, writable, [](EnginePtr e, Args a) -> asio::awaitable<Result> {
    auto got = co_await engine::retire_identity(*e, a.text("confirmation"), a.text("successorLink"));
    co_return answer_of(got, view_answer<engine::RetireSummary>);
  });
  routes["add_successor"] = with_engine(app, writable, [](EnginePtr e, Args a) -> asio::awaitable<Result> {
    auto got = co_await engine::add_successor(*e, a.text("contactId"), a.text("name"));
    co_return answer_of(got, view_answer<engine::ContactView>);
  });
  // The words are moved on, never copied: the arguments wipe what they keep
  // and the engine wipes what it is handed.
  routes["prepare_new_identity"] = TaskBody([&app, shell](Args a) -> asio::awaitable<Result> {
    auto waiting = locate_new_identity_folder(app);
    if (!waiting) co_return std::unexpected(waiting.error());
    auto e = opened_engine(app);
    if (!e) co_return std::unexpected(e.error());
    auto got = co_await engine::prepare_new_identity(**e, *waiting, a.take_text("phrase"), a.text("name"),
                                                     *shell.protector);
    co_return answer_of(got, view_answer<engine::PreparedIdentityView>);
  });
  routes["discard_new_identity"] = TaskBody([&app](Args) -> asio::awaitable<Result> {
    auto waiting = locate_new_identity_folder(app);
    if (!waiting) co_return std::unexpected(waiting.error());
    if (auto e = opened_engine(app); !e) co_return std::unexpected(e.error());
    co_return null_of(engine::discard_new_identity(*waiting));
  });
  routes["new_identity_status"] = TaskBody([&app, shell](Args) -> asio::awaitable<Result> {
    co_return co_await status_answer(app, *shell.protector);
  });
  routes["switch_to_new_identity"] = TaskBody([&app, shell](Args a) -> asio::awaitable<Result> {
    co_return co_await switch_answer(app, shell, a.flag("force"));
  });
  routes["open_old_identity"] = TaskBody([&app, shell](Args a) -> asio::awaitable<Result> {
    co_return open_archive_answer(app, shell, a.text("folder"));
  });
}

}  // namespace qen::desktop
