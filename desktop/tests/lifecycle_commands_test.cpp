// The identity lifecycle through the command dispatcher over real profiles:
// retire, prepare, switch and restart into the new identity, then open the
// old one read-only, where every changing command refuses.
#include "qen/desktop/lifecycle_commands.hpp"

#include <gtest/gtest.h>

#include <future>

#include "corvane/async/runtime.hpp"
#include "corvane/phrase.hpp"
#include "qen/desktop/contact_commands.hpp"
#include "qen/engine/engine/contacts/identity_setup.hpp"
#include "qen/engine/store/folders.hpp"
#include "qen/test_support/plain_protector.hpp"
#include "qen/test_support/phrases.hpp"
#include "qen/test_support/temp_folder.hpp"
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
    shell.open_archive = [this](const fs::path& archive) -> std::expected<void, std::string> {
      opened.push_back(archive);
      return {};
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
  ok(*second, "open_old_identity", {{"folder", archive}});
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], temp.path() / archive);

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

}  // namespace
}  // namespace qen::desktop
