/*
 * Answers the web view's commands for retiring an identity, preparing its successor, changing over
 * to it and reading the kept old ones, and starts further copies of this program. The routes added
 * at the end call the engine directly or go through the answer coroutines above them, which look
 * up the profile folder, and where needed the engine and the waiting identity, before they act. A
 * switch is only noted here and then takes a restart. Programs are started through start_program;
 * one started on an archive is also watched for a few seconds, so that an early end can be told to
 * the person.
 */
#include "qen/desktop/lifecycle_commands.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "route_answers.hpp"
#include "corvane/json/record.hpp"
#include "corvane/log.hpp"
#include "qen/engine/contacts/contact_view.hpp"
#include "qen/engine/engine/contacts/contact_codes.hpp"
#include "qen/engine/engine/contacts/status_view.hpp"
#include "qen/engine/engine/lifecycle/new_identity.hpp"
#include "qen/engine/engine/lifecycle/retire.hpp"
#include "qen/engine/store/folders.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"

namespace qen::desktop {
namespace {

namespace fs = std::filesystem;
using namespace route_answers;

corvane::log::Logger& new_identity_log() { return corvane::log::get("qen_teams_lib::new_identity"); }

// The status view, in the web view's key order.
asio::awaitable<Result> status_answer(const AppState& app, engine::KeyProtector& protector) {
  // A closed engine or a missing profile folder fails the whole status. Trouble with the waiting
  // identity below does not: the answer then goes out without it.
  auto opened = opened_engine(app);
  if (!opened) co_return std::unexpected(opened.error());
  engine::Engine& e = **opened;
  auto profile = get_profile_folder(app);
  if (!profile) co_return std::unexpected(profile.error());
  const bool has_identity = (co_await engine::snapshot_engine_status(e)).has_identity;
  auto waiting = locate_new_identity_folder(app);
  nlohmann::ordered_json prepared = nullptr;
  if (waiting) {
    // There are three outcomes: unreadable is logged and leaves prepared null, nothing waiting
    // leaves it null silently, and a pair fills in its display id and contact link.
    auto read = engine::read_waiting_identity(e, *waiting, protector);
    if (!read) {
      new_identity_log().warn("the waiting new identity could not be read: {}", read.error().text());
    } else if (*read) {
      prepared = nlohmann::ordered_json{{"display_id", (*read)->first}, {"contact_link", (*read)->second}};
    }
  }
  std::uint64_t started = 0;
  {
    // The block ends the store's lock as soon as the one number is copied, so it is not held while
    // the co_await below is suspended.
    auto store = co_await e.store.lock();
    started = store->state().new_identity_ms;
  }
  const engine::RetireProgress progress = co_await engine::count_pending_retire_notices(e);
  nlohmann::ordered_json archives = nlohmann::ordered_json::array();
  for (const engine::RetiredArchive& a : engine::list_retired_profiles(*profile))
    archives.push_back({{"folder", a.folder}, {"retired_on", a.retired_on}});
  // The value is taken and cleared in one statement, under one lock that lasts to its end. So a
  // switch is reported once: the first status after it names the old identity and the next one
  // says null.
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
  // Both arms are wrapped as JSON because the two sides of a conditional need a common type; the
  // key is present either way.
  out["switched_from"] = switched_from ? nlohmann::ordered_json(*switched_from) : nlohmann::ordered_json(nullptr);
  co_return Answer::json(out.dump());
}

// Each check that can refuse comes before the first step that changes anything. The force flag
// passes over only the unfinished telling, never a missing retirement: with retired true and done
// false, the answer is kStillTelling without force and the switch goes on with it.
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
  // From here on the profile changes. If the keys cannot be removed, no switch is noted and
  // nothing restarts; the restart likewise comes only after the note has succeeded.
  if (auto removed = co_await engine::remove_retired_keys(e); !removed) co_return std::unexpected(removed.error().text());
  auto archive = engine::note_pending_switch(*profile, *waiting);
  if (!archive) co_return std::unexpected(archive.error().text());
  new_identity_log().info("switching to the new identity at the restart; the retired one goes to {}{}",
                          archive->string(), progress.done ? "" : " (not everyone was told)");
  // The restart that app.cpp passes in ends the process inside this call, so the null answer is
  // sent only with a shell whose restart returns.
  shell.restart();
  co_return Answer::null();
}

// The folder text from the page is only compared with the names of the listed archives. The path
// that is opened is built from the list's own entry, so a name that is not in the list, a relative
// path for instance, ends in the error at the bottom.
asio::awaitable<Result> open_archive_answer(const AppState& app, const LifecycleShell& shell, const std::string& folder) {
  auto profile = get_profile_folder(app);
  if (!profile) co_return std::unexpected(profile.error());
  for (const engine::RetiredArchive& a : engine::list_retired_profiles(*profile)) {
    if (a.folder != folder) continue;
    // The result is that of the start and the watch after it, so the page waits for up to about
    // five seconds before it hears of success.
    if (auto started = co_await shell.open_archive(engine::with_file_name(*profile, a.folder)); !started)
      co_return std::unexpected(started.error());
    co_return Answer::null();
  }
  co_return std::unexpected(std::string("no such retired identity"));
}

// How long a program started on a kept identity must run before its window
// counts as coming up: one that cannot start at all (a command line it
// refuses, no display) ends well within this.
constexpr auto kComingUp = std::chrono::seconds(5);
// With the bound of 5 seconds this gives at most 50 looks at the new program.
constexpr auto kLookEvery = std::chrono::milliseconds(100);

// Takes the raw status from waitpid. The exit status may be read only after WIFEXITED and the
// signal only after WIFSIGNALED, hence the order of test and use.
std::string ended_text(int status) {
  if (WIFEXITED(status)) return fmt::format("the program ended at its start with exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("the program ended at its start by signal {}", WTERMSIG(status));
  return "the program ended at its start";
}

// The arguments this process was started with, without the program's own
// name: read back from the kernel, as no one else keeps them whole.
std::vector<std::string> own_arguments() {
  // The kernel ends each argument with a zero byte, so reading up to that byte splits them and
  // keeps empty arguments and spaces as they are. Three entries, the program, --data-dir and /a,
  // come back as the last two. If the file cannot be opened the list is empty.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  for (std::string arg; std::getline(in, arg, '\0');) args.push_back(std::move(arg));
  if (!args.empty()) args.erase(args.begin());
  return args;
}

// On failure the path is empty and ec is set, so callers must look at ec before they use the path.
fs::path own_program(std::error_code& ec) { return fs::read_symlink("/proc/self/exe", ec); }

// A child that has ended stays in the process table until its parent waits for it. The thread is
// detached because the wait can last as long as the new program runs.
void collect_exit_later(pid_t pid) {
  // Nobody waits for the new program; this only collects its exit.
  std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
}

}  // namespace

// Both spellings of the option are dropped and one new pair is put at the end, so just one profile
// folder is named. From --data-dir /a --x with the archive /b, the result is --x --data-dir /b.
std::vector<std::string> archive_arguments(const std::vector<std::string>& running, const fs::path& archive) {
  std::vector<std::string> args;
  for (std::size_t i = 0; i < running.size(); ++i) {
    if (running[i] == "--data-dir") {
      // Steps over the option's value as well, which would otherwise stay behind as a stray
      // argument. If the option is the last entry, the index only runs past the end and the loop
      // stops.
      ++i;
      continue;
    }
    if (running[i].starts_with("--data-dir=")) continue;
    args.push_back(running[i]);
  }
  args.push_back("--data-dir");
  args.push_back(archive.string());
  return args;
}

std::expected<pid_t, std::string> start_program(const fs::path& program, const std::vector<std::string>& args,
                                                bool own_session) {
  // This process creates its files private; the new one must start from the
  // user's own mask, or it would take 077 for theirs and save every download
  // for its owner alone.
  const mode_t user_mask = 0777 & ~platform::user_folder_mode();
  // For example, a user folder mode of 0755 makes the mask 0777 & ~0755, which is 022.
  auto started = platform::start_detached(program, args, own_session, user_mask);
  if (!started) return std::unexpected("could not open it: " + std::string(std::strerror(started.error().error())));
  return *started;
}

// Success means only that the new process was started, not that its window came up. The caller in
// app.cpp ends this process right afterwards and so could not watch it.
std::expected<void, std::string> start_program_again(const std::vector<std::string>& args, bool own_session) {
  std::error_code ec;
  const fs::path self = own_program(ec);
  if (ec) return std::unexpected(ec.message());
  auto started = start_program(self, args, own_session);
  if (!started) return std::unexpected(started.error());
  collect_exit_later(*started);
  return {};
}

// The archive is taken by value because the coroutine still needs it after it was suspended in the
// watch, when a caller's temporary could be gone. The two early returns mean that nothing was
// started.
asio::awaitable<std::expected<void, std::string>> start_program_on_archive(fs::path archive) {
  std::error_code ec;
  const fs::path self = own_program(ec);
  if (ec) co_return std::unexpected(ec.message());
  // The kept identity's program needs what this one was started with (a
  // test build its network, say); only the profile is another.
  auto started = start_program(self, archive_arguments(own_arguments(), archive), false);
  if (!started) co_return std::unexpected(started.error());
  auto up = co_await watch_start(*started, kComingUp);
  if (!up) new_identity_log().warn("opening the retired identity in {}: {}", archive.string(), up.error());
  co_return up;
}

// The pid must be a child of this process that nobody has waited for yet. Any end within the bound
// counts as a failure, even with exit status 0, since no window is left then. Reaching the bound
// counts as success, and the child is then handed to the collecting thread.
asio::awaitable<std::expected<void, std::string>> watch_start(pid_t pid, std::chrono::milliseconds bound) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Time is counted in steps slept, not read from a clock, so the watch can last a little longer
  // than the bound. The first look comes at once, before any sleep.
  for (auto waited = std::chrono::milliseconds(0); waited < bound; waited += kLookEvery) {
    int status = 0;
    pid_t rc;
    // WNOHANG makes waitpid return 0 while the child still runs, so the executor's thread is not
    // blocked. A call broken off by a signal says nothing about the child and is repeated.
    do {
      rc = ::waitpid(pid, &status, WNOHANG);
    } while (rc < 0 && errno == EINTR);
    if (rc == pid) co_return std::unexpected("could not open it: " + ended_text(status));
    // Someone else collected it: nothing more can be told of it here.
    if (rc < 0) co_return std::expected<void, std::string>{};
    timer.expires_after(kLookEvery);
    co_await timer.async_wait(asio::use_awaitable);
  }
  collect_exit_later(pid);
  co_return std::expected<void, std::string>{};
}

// The routes keep a reference to app, which must outlive them and may be filled in after this
// call, as long as no route has run. The shell is copied into the bodies that need it.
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
    // The folder is settled before the engine is asked for, and take_text empties the phrase out
    // of the arguments only when both are there.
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
    // The engine is only required to be open here; the discarding itself works on the folder
    // alone.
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
    co_return co_await open_archive_answer(app, shell, a.text("folder"));
  });
}

}  // namespace qen::desktop
