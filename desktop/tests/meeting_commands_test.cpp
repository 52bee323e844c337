#include "qen/desktop/meeting_commands.hpp"

#include <gtest/gtest.h>

#include <future>

#include "corvane/async/runtime.hpp"
#include "qen/test_support/temp_folder.hpp"
#include "test_profile.hpp"

namespace qen::desktop {
namespace {

using nlohmann::json;

class MeetingCommands : public ::testing::Test {
 protected:
  MeetingCommands() : app(testing::open_test_app(temp.path() / "prof", runtime)) {}

  Result call(std::string name, json args) {
    std::map<std::string, Body, std::less<>> routes;
    add_meeting_routes(routes, app);
    Dispatcher d(runtime.executor(), std::move(routes), &app);
    std::promise<Result> answer;
    auto got = answer.get_future();
    EXPECT_TRUE(d.dispatch(std::move(name), std::move(args), [&](Result r) { answer.set_value(std::move(r)); }));
    return got.get();
  }

  corvane::Runtime runtime{2, 1};
  test_support::TempFolder temp{"qen-desktop"};
  AppState app;
};

TEST_F(MeetingCommands, EachCommandReachesTheEngineAndAnswersItsSentence) {
  ASSERT_TRUE(opened_engine(app));
  const json token = {{"token", "t"}};
  const struct {
    const char* name;
    json args;
    const char* answer;
  } cases[] = {
      {"start_group_call", {{"contactIds", json::array({"c1"})}, {"video", true}}, "set up an identity first"},
      {"start_meeting", {{"teamId", "x"}, {"channelId", "y"}, {"video", false}}, "set up an identity first"},
      {"decline_group_call", token, "call not found"},
      {"join_meeting", token, "meeting not found"},
      {"leave_meeting", token, "set up an identity first"},
      {"meeting_sfu_ticket", token, "meeting not found"},
      {"meeting_guest_invite", token, "meeting not found"},
      {"meeting_guest_link", token, "meeting not found"},
  };
  for (const auto& c : cases) {
    auto answered = call(c.name, c.args);
    ASSERT_FALSE(answered) << c.name;
    EXPECT_EQ(answered.error(), c.answer) << c.name;
  }
}

TEST_F(MeetingCommands, ARetiredArchiveStartsAndJoinsNothing) {
  app.read_only = true;
  EXPECT_EQ(call("join_meeting", {{"token", "t"}}).error(), kRetiredRefusal);
  EXPECT_EQ(call("start_group_call", {{"contactIds", json::array({"c"})}, {"video", false}}).error(), kRetiredRefusal);
}

}  // namespace
}  // namespace qen::desktop
