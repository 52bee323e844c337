/*
 * Checks the layer between a caller and the command bodies: the command table, the reading of
 * arguments against a table entry, the collecting of raw bytes and the dispatcher that joins them.
 * A call goes by name to its entry, its payload is read into Args, and then a body runs either at
 * once on the caller's thread or as a task on the scheduler. The dispatcher tests supply their own
 * small bodies, so no engine is opened.
 */
#include "qen/desktop/commands.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>

#include "corvane/async/runtime.hpp"
#include "qen/desktop/app_state.hpp"

namespace qen::desktop {
namespace {

using nlohmann::json;

// Reads the payload against the table entry and folds the outcome to one text: ok or the error. An
// unknown name is recorded as a test failure and gives an empty text, so a null entry is not
// dereferenced.
std::string arguments_error(std::string_view name, Payload payload) {
  const CommandSpec* spec = find_command(name);
  EXPECT_NE(spec, nullptr) << name;
  if (spec == nullptr) return {};
  auto args = read_arguments(*spec, payload);
  return args ? std::string("ok") : args.error();
}

TEST(CommandTable, HoldsEachNameOnceAndAnswersEightAtOnce) {
  std::set<std::string_view> names;
  std::set<std::string_view> at_once;
  for (const auto& c : command_table()) {
    // insert reports false for a name already in the set, so a duplicate entry fails here by name
    // rather than just as a wrong total.
    EXPECT_TRUE(names.insert(c.name).second) << c.name;
    if (c.run == RunMode::AtOnce) at_once.insert(c.name);
  }
  EXPECT_EQ(names.size(), 84u);
  EXPECT_EQ(at_once, (std::set<std::string_view>{"call_timing", "calls_available", "notification_previews",
                                                  "notifications_blocked", "protect_window",
                                                  "set_notification_previews", "update_status", "restart_app"}));
  // Lookup is exact: other case, a space on either side, a dash for the underscore and the empty
  // name all miss.
  for (std::string_view name : {"Status", "status ", " status", "", "send-text"}) {
    EXPECT_EQ(find_command(name), nullptr) << name;
  }
  EXPECT_EQ(not_found_text("Status"), "Command Status not found");
}

TEST(CommandArguments, FailuresHaveTheDispatchersExactTexts) {
  // A body sent as bytes has no keys. send_text needs keyed values and refuses it, while
  // send_attachment accepts it.
  const RawBody bytes{{1, 2, 3}, {}};
  struct Case {
    std::string_view name;
    Payload payload;
    std::string want;
  };
  // An empty object for send_text is reported for conversationId, not for text, so one error names
  // one argument. The limit is checked for type and range separately: 2.5 is a wrong type, while
  // -1 and 4294967296, one past the largest u32, are wrong values. Unknown keys are ignored, and
  // an optional value may be null or left out.
  const std::vector<Case> cases = {
      {"send_text", json{{"conversationId", "c"}},
       "invalid args `text` for command `send_text`: command send_text missing required key text"},
      {"send_text", json::object(),
       "invalid args `conversationId` for command `send_text`: command send_text missing required key conversationId"},
      {"block_contact", json{{"contactId", "c"}, {"blocked", "yes"}},
       "invalid args `blocked` for command `block_contact`: invalid type: string, expected a boolean"},
      {"send_text", json{{"conversationId", nullptr}, {"text", "t"}},
       "invalid args `conversationId` for command `send_text`: invalid type: null, expected a string"},
      {"messages", json{{"conversationId", "c"}, {"limit", -1}},
       "invalid args `limit` for command `messages`: invalid value: an integer outside 0 to 4294967295, expected u32"},
      {"messages", json{{"conversationId", "c"}, {"limit", 4294967296}},
       "invalid args `limit` for command `messages`: invalid value: an integer outside 0 to 4294967295, expected u32"},
      {"messages", json{{"conversationId", "c"}, {"limit", 2.5}},
       "invalid args `limit` for command `messages`: invalid type: floating point, expected u32"},
      {"start_group_call", json{{"contactIds", json::array({"a", 1})}, {"video", true}},
       "invalid args `contactIds` for command `start_group_call`: invalid type: integer, expected a string"},
      {"call_timing", json{{"marks", json::array()}},
       "invalid args `marks` for command `call_timing`: invalid type: sequence, expected a map"},
      {"send_text", bytes,
       "invalid args `conversationId` for command `send_text`: command send_text expected a value for key "
       "conversationId but the IPC call used a bytes payload"},
      {"send_text", json{{"conversationId", "c"}, {"text", "t"}, {"extra", 1}}, "ok"},
      {"messages", json{{"conversationId", "c"}, {"before", nullptr}}, "ok"},
      {"set_connect_settings", json{{"mode", "direct"}, {"customBridges", nullptr}}, "ok"},
      {"send_attachment", bytes, "ok"},
      {"status", json::object(), "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(arguments_error(c.name, c.payload), c.want) << c.name;
}

TEST(CommandArguments, RecoveryWordsAreWipedWhereverTheArgumentsGo) {
  const CommandSpec* spec = find_command("create_identity");
  ASSERT_NE(spec, nullptr);
  // The secret mark of the table entry carries over to the Args read from it. send_text shows that
  // an ordinary command lacks it.
  EXPECT_TRUE(spec->secret);
  EXPECT_FALSE(find_command("send_text")->secret);
  auto args = read_arguments(*spec, json{{"phrase", "alpha beta"}, {"name", "Ana"}});
  ASSERT_TRUE(args);
  EXPECT_TRUE(args->secret);
  EXPECT_EQ(args->take_text("phrase"), "alpha beta");
  // take_text hands the words over and leaves an empty text behind, so a second read finds
  // nothing.
  EXPECT_EQ(args->text("phrase"), "");

  json nested = {{"a", "secret words"}, {"b", json::array({"x", json::object({{"c", "y"}})})}, {"n", 3}};
  wipe_texts(nested);
  // Texts are emptied at each depth, while the keys, the array's length and the number 3 stay as
  // they were.
  EXPECT_EQ(nested, (json{{"a", ""}, {"b", json::array({"", json::object({{"c", ""}})})}, {"n", 3}}));
}

TEST(RawBodies, ABodyPassingTheLargestFileIsDroppedAndStaysRefused) {
  RawBody body;
  bool too_large = false;
  // One byte short of the limit, so the single byte that follows lands exactly on it and is still
  // accepted. The byte after that is the first to be refused.
  const corvane::Bytes most(kRawBodyLimit - 1, 0x5a);
  const std::uint8_t one[1] = {0x01};
  ASSERT_TRUE(add_raw_piece(body, too_large, most));
  ASSERT_TRUE(add_raw_piece(body, too_large, one));
  EXPECT_EQ(body.bytes.size(), kRawBodyLimit);
  EXPECT_FALSE(too_large);

  EXPECT_FALSE(add_raw_piece(body, too_large, one));
  EXPECT_TRUE(too_large);
  EXPECT_TRUE(body.bytes.empty());
  // Zero capacity shows that the memory was given back, which clearing a vector alone does not
  // ensure.
  EXPECT_EQ(body.bytes.capacity(), 0u);
  // Nothing arriving later brings the body back.
  EXPECT_FALSE(add_raw_piece(body, too_large, std::span<const std::uint8_t>()));
  EXPECT_TRUE(body.bytes.empty());
}

TEST(CommandArguments, OptionalValuesAreAbsentWhenNullOrMissing) {
  // before is null and limit is missing, and both come back as an empty optional, so a body needs
  // one check for the two cases.
  auto args = read_arguments(*find_command("messages"), json{{"conversationId", "c"}, {"before", nullptr}});
  ASSERT_TRUE(args);
  EXPECT_EQ(args->text("conversationId"), "c");
  EXPECT_FALSE(args->optional_text("before"));
  EXPECT_FALSE(args->optional_whole("limit"));
  args = read_arguments(*find_command("messages"), json{{"conversationId", "c"}, {"before", "m1"}, {"limit", 200}});
  ASSERT_TRUE(args);
  EXPECT_EQ(args->optional_text("before"), "m1");
  EXPECT_EQ(args->optional_whole("limit"), 200u);
}

// Gives each test a running scheduler and a way to make one call and wait for its answer.
class Dispatching : public ::testing::Test {
 protected:
  corvane::Runtime runtime{2, 1};

  // The answer of one call, waiting for a task's.
  Result call(Dispatcher& d, std::string name, Payload payload) {
    // The promise lets this thread wait for an answer that a task sets on another one.
    std::promise<Result> answer;
    auto got = answer.get_future();
    bool known = d.dispatch(std::move(name), std::move(payload), [&](Result r) { answer.set_value(std::move(r)); });
    // A false return means no answer will come, so leaving here avoids waiting on a future that
    // nothing fills.
    if (!known) return std::unexpected(std::string("<not dispatched>"));
    return got.get();
  }
};

TEST_F(Dispatching, AnswersAtOnceOnTheCallersThreadAndTasksOnTheScheduler) {
  const auto caller = std::this_thread::get_id();
  // Starts as true, so the check at the end passes only if the task ran and saw a different
  // thread. It is atomic because the task writes it from the scheduler.
  std::atomic<bool> task_on_caller{true};
  std::map<std::string, Body, std::less<>> routes;
  routes["notification_previews"] = AtOnceBody([&](const Args&) -> Result {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    return Answer::json("true");
  });
  routes["check_bridge_lines"] = TaskBody([&](Args a) -> asio::awaitable<Result> {
    task_on_caller = std::this_thread::get_id() == caller;
    co_return Answer::json(json(a.text("text")).dump());
  });
  Dispatcher d(runtime.executor(), std::move(routes));

  bool answered = false;
  EXPECT_TRUE(d.dispatch("notification_previews", json::object(), [&](Result r) {
    answered = true;
    EXPECT_EQ(std::get<std::string>(r->value), "true");
  }));
  // Checked without waiting, since an at-once body has answered before dispatch returns.
  EXPECT_TRUE(answered);

  auto task = call(d, "check_bridge_lines", json{{"text", "obfs4 x"}});
  ASSERT_TRUE(task);
  // The body answers with JSON text, so the string comes back inside its quotes.
  EXPECT_EQ(std::get<std::string>(task->value), "\"obfs4 x\"");
  EXPECT_FALSE(task_on_caller);

  EXPECT_EQ(call(d, "check_bridge_lines", json::object()).error(),
            "invalid args `text` for command `check_bridge_lines`: command check_bridge_lines missing required key text");
  // A name outside the table makes dispatch return false, whereas a listed name without a route
  // gets an error as its answer.
  EXPECT_EQ(call(d, "Status", json::object()).error(), "<not dispatched>");
  // Known to the table, without a body in this build.
  EXPECT_EQ(call(d, "teams", json::object()).error(), "Command teams not found");
}

TEST_F(Dispatching, ChangingCommandsAreRefusedOnARetiredArchiveAndAfterAFailedStart) {
  const std::vector<std::string> guarded = {"mark_channel_read", "end_call", "leave_meeting",
                                            "call_connected", "send_text", "create_identity"};
  // The arguments are complete for each command, so an argument error cannot take the place of the
  // refusal.
  const std::map<std::string, json> args = {
      {"mark_channel_read", {{"teamId", "t"}, {"channelId", "c"}}},
      {"end_call", {{"callId", "c"}, {"decline", false}}},
      {"leave_meeting", {{"token", "t"}}},
      {"call_connected", json::object()},
      {"send_text", {{"conversationId", "c"}, {"text", "t"}}},
      {"create_identity", {{"phrase", "p"}, {"name", ""}}},
  };
  // engine holds either a pointer or the sentence of a failed start. The retired state has a null
  // pointer and is refused because of read_only; the failed one is refused with its own sentence.
  AppState retired;
  retired.engine = std::shared_ptr<engine::Engine>();
  retired.read_only = true;
  AppState failed;
  failed.engine = std::string("cannot unlock the local data: no keyring");

  for (const AppState* app : {&retired, &failed}) {
    std::map<std::string, Body, std::less<>> routes;
    std::atomic<int> ran{0};
    for (const auto& name : guarded) {
      // Each body counts its run, so the zero below shows that the refusal comes from the
      // dispatcher and not from a body.
      routes[name] = TaskBody([&ran](Args) -> asio::awaitable<Result> {
        ++ran;
        co_return Answer::null();
      });
    }
    Dispatcher d(runtime.executor(), std::move(routes), app);
    const std::string want = app == &retired ? std::string(kRetiredRefusal) : std::get<std::string>(failed.engine);
    for (const auto& name : guarded) EXPECT_EQ(call(d, name, args.at(name)).error(), want) << name;
    EXPECT_EQ(ran, 0);
  }
}

}  // namespace
}  // namespace qen::desktop
