/*
 * Runs the call commands by name against a test profile and compares either the JSON text of the
 * answer or the exact error sentence. The fixture installs just the call routes. An error about a
 * missing contact, call or identity shows that the arguments were read and the code behind the
 * command was reached.
 */
#include "qen/desktop/call_commands.hpp"

#include <gtest/gtest.h>

#include <future>

#include "corvane/async/runtime.hpp"
#include "corvane/log.hpp"
#include "fmt/format.h"
#include "qen/test_support/temp_folder.hpp"
#include "test_profile.hpp"

namespace qen::desktop {
namespace {

using nlohmann::json;

class CallCommands : public testing::ProfileCommands {
 protected:
  CallCommands() : ProfileCommands({add_call_routes}) {}
};

TEST_F(CallCommands, EachCommandReachesTheEngineAndAnswersItsSentence) {
  ASSERT_TRUE(opened_engine(app));
  auto available = call("calls_available", json::object());
  ASSERT_TRUE(available);
  EXPECT_EQ(std::get<std::string>(available->value), "true");
  EXPECT_EQ(call("start_call", {{"contactId", "nobody"}, {"video", true}}).error(), "contact not found");
  // Without an identity there is nothing to sign a frame with.
  EXPECT_EQ(call("send_call_offer", {{"callId", "c"}, {"sdp", "v=0"}}).error(), "set up an identity first");
  EXPECT_EQ(call("answer_call", {{"callId", "c"}, {"sdp", "v=0"}}).error(), "call not found");
  EXPECT_EQ(call("end_call", {{"callId", "c"}, {"decline", false}, {"notify", nullptr}}).error(), "call not found");
  // The empty sdp is accepted as a text argument, so the refusal is about the missing identity.
  EXPECT_EQ(call("send_call_restart", {{"callId", "c"}, {"kind", "ICE_RESTART_OFFER"}, {"sdp", ""}, {"restartId", "r"}})
                .error(),
            "set up an identity first");
}

TEST_F(CallCommands, TimingMarksAreLoggedInNameOrder) {
  corvane::log::ScopedCapture log;
  // The JSON object keeps its keys sorted, so how comes before setup and t0 although t0 was given
  // first. The marks called bad name and nested would sort before setup, so the expected text
  // matches only if both are left out.
  auto logged = call("call_timing", {{"marks", {{"t0", 0}, {"setup", 812}, {"how", "udp"}, {"bad name", 1},
                                                {"text", "has space"}, {"nested", json::object()}}}});
  ASSERT_TRUE(logged);
  EXPECT_EQ(std::get<std::string>(logged->value), "null");
  EXPECT_TRUE(log.contains("call timing: how=udp setup=812 t0=0")) << ::testing::PrintToString(log.lines());

  json many = json::object();
  std::string first_32;
  for (int i = 0; i < 40; ++i) {
    // Two digits make name order equal number order: m09 comes before m10, and i below 32 gives
    // m00 to m31.
    const std::string name = fmt::format("m{:02}", i);
    many[name] = i;
    if (i < 32) first_32 += (first_32.empty() ? "" : " ") + name + "=" + std::to_string(i);
  }
  ASSERT_TRUE(call("call_timing", {{"marks", many}}));
  EXPECT_TRUE(log.contains("call timing: " + first_32)) << "only the first 32 marks in name order";
  // m32 is the first mark past the limit. The check above would still pass if the line ran on, so
  // this one proves the cut.
  EXPECT_FALSE(log.contains("m32=32"));
}

TEST_F(CallCommands, ARetiredArchiveStartsNoCall) {
  // Nothing here added a contact c, yet the retired refusal comes back and not a missing contact.
  app.read_only = true;
  EXPECT_EQ(call("start_call", {{"contactId", "c"}, {"video", false}}).error(), kRetiredRefusal);
}

}  // namespace
}  // namespace qen::desktop
