#include "qen/desktop/contact_commands.hpp"

#include <gtest/gtest.h>

#include <future>

#include "corvane/async/runtime.hpp"
#include "corvane/json/record.hpp"
#include "qen/desktop/event_bridge.hpp"
#include "qen/desktop/startup.hpp"
#include "qen/engine/contacts/contact_view.hpp"
#include "qen/engine/roster/team_view.hpp"
#include "qen/test_support/temp_folder.hpp"
#include "test_profile.hpp"

namespace qen::desktop {
namespace {

using nlohmann::json;

class ContactCommands : public ::testing::Test {
 protected:
  ContactCommands() : app(testing::open_test_app(temp.path() / "prof", runtime)) {}

  Result call(std::string name, json args) {
    std::map<std::string, Body, std::less<>> routes;
    add_contact_routes(routes, app);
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

TEST_F(ContactCommands, AnswersTheEnginesListsAndSentences) {
  ASSERT_TRUE(opened_engine(app));
  auto contacts = call("contacts", json::object());
  ASSERT_TRUE(contacts) << contacts.error();
  EXPECT_EQ(std::get<std::string>(contacts->value), "[]");
  auto conversations = call("conversations", json::object());
  ASSERT_TRUE(conversations) << conversations.error();
  EXPECT_EQ(std::get<std::string>(conversations->value), "[]");
  EXPECT_EQ(call("block_contact", {{"contactId", "nobody"}, {"blocked", true}}).error(), "contact not found");
  EXPECT_EQ(call("rename_contact", {{"contactId", "nobody"}, {"name", "X"}}).error(), "contact not found");
}

TEST_F(ContactCommands, AReadOnlyProfileStillListsButChangesNothing) {
  app.read_only = true;
  EXPECT_TRUE(call("contacts", json::object()));
  EXPECT_EQ(call("open_conversation", {{"contactId", "c"}}).error(), kRetiredRefusal);
  EXPECT_EQ(call("send_text", {{"conversationId", "c"}, {"text", "t"}}).error(), kRetiredRefusal);
}

TEST(ViewOrder, ContactAndTeamEventsKeepTheirViewsKeyOrder) {
  engine::ContactView contact;
  contact.id = "c1";
  contact.name = "Ana";
  contact.protection = "full";
  auto written = write_event(engine::ContactEvent{engine::contact_view_json(contact)});
  ASSERT_TRUE(written);
  EXPECT_EQ(*written,
            R"({"type":"contact","contact":{"id":"c1","name":"Ana","display_id":"","conversation_id":"",)"
            R"("auto_created":false,"from_team":false,"verified":false,"key":"","group_calls":false,"request":false,)"
            R"("blocked":false,"keys_unverified":false,"name_clash":false,"protection":"full","older_app":false,)"
            R"("keys_signed":false,"signed_conflict":false,"retired":false,"successor_id":"","undecryptable":0,)"
            R"("v4":false,"waiting_for_app":false,"key_withheld":false,"pq_from_server":false,"pq_conflict":false,)"
            R"("words_changed":false,"needs_update":false,"not_published":false}})");

  engine::TeamView team;
  team.id = "t1";
  team.name = "Crew";
  auto text = corvane::json::write(team);
  ASSERT_TRUE(text);
  auto bytes = text->view();
  written = write_event(engine::TeamEvent{json::parse(bytes.begin(), bytes.end())});
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, R"({"type":"team","team":{"id":"t1","name":"Crew","state":"invited","my_role":null,)"
                      R"("version":0,"invited_by":"","accepted":false,"members":[],"channels":[],"needs_update":[]}})");

  // A view that is not one cannot be put in order: the bridge reloads instead.
  EXPECT_FALSE(write_event(engine::TeamEvent{json{{"id", 3}}}));
}

}  // namespace
}  // namespace qen::desktop
