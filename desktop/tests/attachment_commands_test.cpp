/*
 * Sends attachment commands through a real Dispatcher on a profile in a temporary folder and
 * checks the refusals. No message exists in that profile, so "message not found" serves as the
 * sign that a call got past the read-only guard.
 */
#include "qen/desktop/attachment_commands.hpp"

#include <gtest/gtest.h>

#include <future>

#include "corvane/async/runtime.hpp"
#include "qen/desktop/contact_commands.hpp"
#include "qen/test_support/temp_folder.hpp"
#include "test_profile.hpp"

namespace qen::desktop {
namespace {

using nlohmann::json;

class AttachmentCommands : public ::testing::Test {
 protected:
  AttachmentCommands() : app(testing::open_test_app(temp.path() / "prof", runtime)) {}

  // Builds routes and dispatcher anew for each call, all on the same `app`, so a flag changed on
  // it between calls takes effect. The answer arrives through a callback on the runtime; get()
  // waits for it, which keeps the captured promise alive until then.
  Result call(std::string name, Payload payload) {
    std::map<std::string, Body, std::less<>> routes;
    add_contact_routes(routes, app);
    add_attachment_routes(routes, app, temp.path() / "saved");
    Dispatcher d(runtime.executor(), std::move(routes), &app);
    std::promise<Result> answer;
    auto got = answer.get_future();
    EXPECT_TRUE(d.dispatch(std::move(name), std::move(payload), [&](Result r) { answer.set_value(std::move(r)); }));
    return got.get();
  }
  static RawBody file(std::string header) {
    RawBody body;
    body.bytes = {1, 2, 3};
    body.headers["X-QEN-FILE"] = std::move(header);
    return body;
  }

  // The order matters: `app` is built from the runtime and the folder, so it must come after both,
  // and it is destroyed before them.
  corvane::Runtime runtime{2, 1};
  test_support::TempFolder temp{"qen-desktop"};
  AppState app;
};

TEST_F(AttachmentCommands, AnUnreadableFileIsAnsweredAsSuchAndAReadOnlyProfileSendsNothing) {
  for (const char* name : {"send_attachment", "send_channel_attachment"}) {
    // A broken percent escape, JSON that names no conversation or channel, and an empty header all
    // lead to the same text.
    for (const char* header : {"%7", R"({"name":"a.txt"})", ""}) {
      auto unreadable = call(name, file(header));
      ASSERT_FALSE(unreadable) << name << " " << header;
      EXPECT_EQ(unreadable.error(), "the file could not be read") << name << " " << header;
    }
    // Plain JSON instead of a raw body is refused too; the wording is left open here.
    auto no_body = call(name, json::object());
    ASSERT_FALSE(no_body);
  }
  app.read_only = true;
  // The header is complete this time, so the refusal comes from the profile's state and not from
  // reading the file.
  auto refused = call("send_attachment", file(R"({"conversationId":"c","name":"a.txt","mime":"text/plain"})"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "This is a retired identity, opened to read its history. It cannot be changed and does not connect.");
}

TEST_F(AttachmentCommands, ShowingAndSavingServeAReadOnlyProfileFetchingDoesNot) {
  app.read_only = true;
  EXPECT_EQ(call("save_attachment", json{{"messageId", "m1"}}).error(), "message not found");
  EXPECT_EQ(call("attachment_image", json{{"messageId", "m1"}}).error(), "message not found");
  EXPECT_EQ(call("download_attachment", json{{"messageId", "m1"}, {"directOk", true}}).error(),
            "This is a retired identity, opened to read its history. It cannot be changed and does not connect.");
  app.read_only = false;
  // The same call as above with the flag cleared now reaches the message lookup, which shows that
  // read_only alone caused the refusal.
  EXPECT_EQ(call("download_attachment", json{{"messageId", "m1"}, {"directOk", true}}).error(), "message not found");
}

}  // namespace
}  // namespace qen::desktop
