/*
 * Calls the meeting and group call commands by name through their routes on a test profile, and
 * compares the error sentence each one answers. No case here succeeds: the refusals come from an
 * engine without an identity, from a token that matches nothing, or from the read-only flag.
 */
#include "qen/desktop/meeting_commands.hpp"

#include <gtest/gtest.h>

#include <future>

#include "corvane/async/runtime.hpp"
#include "qen/test_support/temp_folder.hpp"
#include "test_profile.hpp"

namespace qen::desktop {
namespace {

using nlohmann::json;

class MeetingCommands : public testing::ProfileCommands {
 protected:
  MeetingCommands() : ProfileCommands({add_meeting_routes}) {}
};

TEST_F(MeetingCommands, EachCommandReachesTheEngineAndAnswersItsSentence) {
  ASSERT_TRUE(opened_engine(app));
  // No call or meeting was made under this token, hence the "not found" answers below.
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
  // Set after the routes were added, so the flag has to be read at each call. On a writable
  // profile the same join answers "meeting not found", so the refusal must come before the lookup.
  app.read_only = true;
  EXPECT_EQ(call("join_meeting", {{"token", "t"}}).error(), kRetiredRefusal);
  EXPECT_EQ(call("start_group_call", {{"contactIds", json::array({"c"})}, {"video", false}}).error(), kRetiredRefusal);
}

}  // namespace
}  // namespace qen::desktop
