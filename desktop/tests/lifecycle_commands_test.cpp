// The identity lifecycle through the command dispatcher over real profiles:
// retire, prepare, switch and restart into the new identity, then open the
// old one read-only, where every changing command refuses.
#include "qen/desktop/lifecycle_commands.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <sstream>

#include "corvane/async/runtime.hpp"
#include "corvane/phrase.hpp"
#include "qen/desktop/contact_commands.hpp"
#include "qen/engine/engine/contacts/identity_setup.hpp"
#include "qen/engine/store/folders.hpp"
#include "qen/test_support/plain_protector.hpp"
#include "qen/test_support/phrases.hpp"
#include "qen/test_support/temp_folder.hpp"
#include "platform/files.hpp"
#include "test_profile.hpp"

namespace qen::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;


// An argument of the right type for every key a command takes.
json arguments_for(const CommandSpec& spec) {
  json args = json::object();
  for (const ArgSpec& a : spec.args) {
    switch (a.type) {
      case ArgType::Text:
      case ArgType::OptText: args[std::string(a.key)] = "x"; break;
      case ArgType::Bool:
      case ArgType::OptBool: args[std::string(a.key)] = false; break;
      case ArgType::OptWhole: args[std::string(a.key)] = 1; break;
      case ArgType::TextList:
      case ArgType::OptTextList: args[std::string(a.key)] = json::array({"x"}); break;
      case ArgType::Object: args[std::string(a.key)] = json::object(); break;
    }
  }
  return args;
}

class Lifecycle : public ::testing::Test {
 protected:
  struct Running {
    AppState app;
    std::unique_ptr<Dispatcher> dispatcher;
  };

  std::unique_ptr<Running> start(const fs::path& folder) {
    auto r = std::make_unique<Running>();
    r->app = testing::open_test_app(folder, runtime);
    std::map<std::string, Body, std::less<>> routes;
    add_contact_routes(routes, r->app);
    LifecycleShell shell;
    shell.protector = &protector;
    shell.restart = [this] { ++restarts; };
    shell.open_archive = [this](const fs::path& archive) -> asio::awaitable<std::expected<void, std::string>> {
      opened.push_back(archive);
      if (open_fails) co_return std::unexpected(*open_fails);
      co_return std::expected<void, std::string>{};
    };
    add_lifecycle_routes(routes, r->app, shell);
    r->dispatcher = std::make_unique<Dispatcher>(runtime.executor(), std::move(routes), &r->app);
    return r;
  }

  Result call(Running& r, std::string name, json args) {
    std::promise<Result> answer;
    auto got = answer.get_future();
    if (!r.dispatcher->dispatch(std::move(name), std::move(args), [&](Result x) { answer.set_value(std::move(x)); }))
      return std::unexpected(std::string("<not dispatched>"));
    return got.get();
  }
  nlohmann::ordered_json ok(Running& r, std::string name, json args = json::object()) {
    Result got = call(r, name, std::move(args));
    EXPECT_TRUE(got) << name << ": " << (got ? "" : got.error());
    return got ? nlohmann::ordered_json::parse(std::get<std::string>(got->value)) : nlohmann::ordered_json();
  }

  corvane::Runtime runtime{2};
  test_support::PlainProtector protector;
  test_support::TempFolder temp{"qen-lifecycle"};
  fs::path profile = temp.path() / "QenTeams";
  int restarts = 0;
  std::vector<fs::path> opened;
  std::optional<std::string> open_fails;
};

TEST_F(Lifecycle, RetirePrepareSwitchRestartAndOpenTheOldIdentityReadOnly) {
  std::string old_id;
  {
    auto first = start(profile);
    auto engine = std::get<std::shared_ptr<engine::Engine>>(first->app.engine);
    auto made = runtime.block_on(engine::create_identity(*engine, test_support::fixed_phrase(0x01), "Me", false));
    ASSERT_TRUE(made) << made.error().text();
    old_id = *made;

    Result early = call(*first, "switch_to_new_identity", {{"force", true}});
    EXPECT_EQ(early.error(), "Retire this identity first.");
    const auto summary = ok(*first, "retire_identity", {{"confirmation", "retire " + old_id}, {"successorLink", ""}});
    EXPECT_EQ(summary.dump(), R"({"contacts_told":0,"mailbox_told":false,"mailbox_detail":"not connected","successor_id":""})");
    EXPECT_EQ(call(*first, "switch_to_new_identity", {{"force", true}}).error(),
              "No new identity is waiting; start one first.");

    const auto prepared = ok(*first, "prepare_new_identity", {{"phrase", test_support::fixed_phrase(0x02)}, {"name", "Me again"}});
    const auto status = ok(*first, "new_identity_status");
    EXPECT_EQ(status["available"], true);
    EXPECT_EQ(status["prepared"], prepared);
    EXPECT_EQ(status["progress"].dump(), R"({"retired":true,"mailbox_told":false,"contacts_left":0,"done":false})");
    EXPECT_EQ(status["switched_from"], nullptr);

    EXPECT_EQ(call(*first, "switch_to_new_identity", {{"force", false}}).error(),
              "Your contacts and the server are still being told.");
    EXPECT_EQ(restarts, 0);
    ok(*first, "switch_to_new_identity", {{"force", true}});
    EXPECT_EQ(restarts, 1);
    EXPECT_TRUE(fs::exists(profile / "switch-to-new-identity"));
  }

  // The restart: this start finishes the switch before the store opens.
  auto second = start(profile);
  const auto status = ok(*second, "new_identity_status");
  ASSERT_TRUE(status["switched_from"].is_string()) << status.dump();
  const std::string archive = status["switched_from"];
  ASSERT_EQ(status["archives"].size(), 1u);
  EXPECT_EQ(status["archives"][0]["folder"], archive);
  EXPECT_EQ(status["progress"]["retired"], false) << "the new identity is not retired";
  EXPECT_GT(status["allowed_at_ms"].get<std::uint64_t>(), 0u) << "it was started as a new identity just now";
  EXPECT_EQ(ok(*second, "new_identity_status")["switched_from"], nullptr) << "given once";

  EXPECT_EQ(call(*second, "open_old_identity", {{"folder", "../" + archive}}).error(), "no such retired identity");
  EXPECT_EQ(call(*second, "open_old_identity", {{"folder", "QenTeams"}}).error(), "no such retired identity");
  // A window that did not come up is told to the page that asked for it.
  open_fails = "could not open it: the program ended at its start with exit status 2";
  EXPECT_EQ(call(*second, "open_old_identity", {{"folder", archive}}).error(), *open_fails);
  open_fails.reset();
  ok(*second, "open_old_identity", {{"folder", archive}});
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[1], temp.path() / archive);

  // The second window, on the archive.
  auto old = start(temp.path() / archive);
  ASSERT_TRUE(old->app.read_only);
  const auto kept = ok(*old, "new_identity_status");
  EXPECT_EQ(kept["read_only"], true);
  EXPECT_EQ(kept["available"], false);
  EXPECT_EQ(kept["progress"]["retired"], true);
  for (const CommandSpec& spec : command_table()) {
    if (!spec.writable || spec.raw_body) continue;
    EXPECT_EQ(call(*old, std::string(spec.name), arguments_for(spec)).error(), kRetiredRefusal) << spec.name;
  }
  for (const char* name : {"prepare_new_identity", "discard_new_identity", "switch_to_new_identity"}) {
    EXPECT_EQ(call(*old, name, arguments_for(*find_command(name))).error(), kKeptRetiredNewIdentity) << name;
  }
}

// A program this one starts again (a restart, a kept identity's window) is
// started as the user started this one: with their umask, which its saved
// files follow, not the private one this process creates its own files with;
// with no descriptor of ours but the standard three; in a session of its own
// only when asked. Each case runs in a child of the test, as the umask and
// the mask kept before it was narrowed belong to the whole process.
TEST(StartProgram, TheNewProgramHasTheUsersUmaskAndNothingElseOfOurs) {
  test_support::TempFolder temp{"qen-start-again"};
  // What the started shell finds of itself: its umask, whether it leads its
  // session, whether descriptor 7 of ours reached it.
  const std::string script =
      "{ umask; [ \"$(cut -d' ' -f6 /proc/$$/stat)\" = $$ ] && echo leader || echo member;"
      " [ -e /proc/$$/fd/7 ] && echo leaked || echo closed; } >\"$1.part\" && mv \"$1.part\" \"$1\"";
  struct Case {
    mode_t user_mask;
    bool own_session;
    std::string seen;
  };
  const Case cases[] = {
      {027, false, "0027\nmember\nclosed\n"},
      {022, true, "0022\nleader\nclosed\n"},
  };
  for (const Case& c : cases) {
    const fs::path out = temp.path() / ("seen-" + std::to_string(c.user_mask));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::umask(c.user_mask);
      platform::make_created_files_private();
      // Not close-on-exec, as a descriptor some library opened may not be.
      const int stray = ::open("/dev/null", O_RDONLY);
      if (stray < 0 || ::dup2(stray, 7) != 7) ::_exit(3);
      auto started = start_program("/bin/sh", {"-c", script, "sh", out.string()}, c.own_session);
      if (!started) ::_exit(4);
      int status = 0;
      ::_exit(::waitpid(*started, &status, 0) == *started && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 5);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the test's child ended with " << status;
    std::ifstream in(out);
    std::stringstream seen;
    seen << in.rdbuf();
    EXPECT_EQ(seen.str(), c.seen) << "umask " << std::oct << c.user_mask;
  }
}

TEST(StartProgram, AProgramThatCannotStartIsRefused) {
  auto started = start_program("/nonexistent/qen-teams", {}, false);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "could not open it: No such file or directory");
}

// A kept identity's program is started as this one was, on another profile.
TEST(StartProgram, AKeptIdentitysProgramKeepsTheArgumentsButTheProfile) {
  struct Case {
    std::vector<std::string> running;
    std::vector<std::string> started;
  };
  const Case cases[] = {
      {{}, {"--data-dir", "/p/Q.retired-1"}},
      {{"--network", "/n", "--data-dir", "/p/a", "--side-by-side", "0/2"},
       {"--network", "/n", "--side-by-side", "0/2", "--data-dir", "/p/Q.retired-1"}},
      {{"--data-dir=/p/a", "--saved-files", "/d"}, {"--saved-files", "/d", "--data-dir", "/p/Q.retired-1"}},
      // A profile named twice, or an option left without its folder.
      {{"--data-dir", "/p/a", "--data-dir=/p/b", "--data-dir"}, {"--data-dir", "/p/Q.retired-1"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(archive_arguments(c.running, "/p/Q.retired-1"), c.started) << ::testing::PrintToString(c.running);
  }
}

// A program that ends in its first moments is told, with how it ended; one
// that runs on is left running.
TEST(StartProgram, AProgramThatEndsAtItsStartIsToldAndOneThatRunsIsLeft) {
  corvane::Runtime runtime{1};
  auto watch = [&](const std::string& script, std::chrono::milliseconds bound) {
    auto started = start_program("/bin/sh", {"-c", script}, false);
    EXPECT_TRUE(started) << started.error();
    return std::pair{*started, runtime.block_on(watch_start(*started, bound))};
  };
  const auto [usage, refused] = watch("echo usage >&2; exit 2", std::chrono::seconds(10));
  EXPECT_EQ(refused.error(), "could not open it: the program ended at its start with exit status 2");
  const auto [crash, crashed] = watch("kill -SEGV $$", std::chrono::seconds(10));
  EXPECT_EQ(crashed.error(), "could not open it: the program ended at its start by signal 11");
  const auto [running, ran] = watch("sleep 30", std::chrono::milliseconds(300));
  EXPECT_TRUE(ran) << ran.error();
  EXPECT_EQ(::kill(running, 0), 0) << "it was left running";
  ::kill(running, SIGKILL);
}

}  // namespace
}  // namespace qen::desktop
