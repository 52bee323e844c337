/*
 * Runs the contact, message and identity commands against the engine of a test profile. The longer
 * tests follow one path: make an identity, add a contact from its code, then use the ids in that
 * answer for later calls. A retired archive is imitated by setting read_only on the app. The last
 * test leaves the commands aside and checks the key order in which contact and team events are
 * written.
 */
#include "qen/desktop/contact_commands.hpp"

#include <gtest/gtest.h>

#include <future>

#include "corvane/async/runtime.hpp"
#include "corvane/json/record.hpp"
#include "qen/desktop/event_bridge.hpp"
#include "qen/desktop/startup.hpp"
#include "qen/engine/contacts/contact_view.hpp"
#include "qen/engine/teams/team_view.hpp"
#include "qen/engine/engine/contacts/contact_codes.hpp"
#include "qen/test_support/engine_profiles.hpp"
#include "test_profile.hpp"

namespace qen::desktop {
namespace {

using nlohmann::json;

// Folds an answer to one text. The prefix keeps an error from being mistaken for an answer and
// lets either be compared in one line.
std::string text_of(const Result& r) { return r ? std::get<std::string>(r->value) : "error: " + r.error(); }

class ContactCommands : public testing::ProfileCommands {
 protected:
  ContactCommands() : ProfileCommands({add_contact_routes}) {}
};

TEST_F(ContactCommands, AnswersTheEnginesListsAndSentences) {
  // The engine must be open first, so that the empty lists and the sentences below come from it
  // and not from a failed start.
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

// The program builds its routes before it knows whether the profile is a
// retired archive, so a route must read that when it is called.
TEST_F(ContactCommands, ARetiredArchiveOpensItsConversationsButChangesNothingElse) {
  // The identity and the contact are made before read_only is set, so there is a conversation to
  // open afterwards.
  make_identity();
  engine::testing::PeerKeys bo(0x42, corvane::now_ms());
  auto contact = json::parse(text("add_contact", {{"link", engine::format_contact_code(bo.public_identity())},
                                                  {"name", "Bo"}}));
  ASSERT_TRUE(contact.contains("conversation_id")) << contact;

  std::map<std::string, Body, std::less<>> routes;
  add_contact_routes(routes, app);
  // Must be built before read_only is set. With a dispatcher built afterwards, a route that copied
  // the flag too early would pass unnoticed.
  Dispatcher built_before(runtime.executor(), std::move(routes), &app);
  app.read_only = true;
  // Goes through built_before, not the fixture's call, and waits for the answer.
  auto on = [&](std::string name, json args) {
    std::promise<Result> answer;
    auto got = answer.get_future();
    EXPECT_TRUE(built_before.dispatch(std::move(name), std::move(args), [&](Result r) { answer.set_value(std::move(r)); }));
    return got.get();
  };
  EXPECT_TRUE(on("contacts", json::object()));
  // The answer is JSON text, so the id is compared in its dumped form, with the quotes around it.
  EXPECT_EQ(text_of(on("open_conversation", {{"contactId", contact["id"]}})), contact["conversation_id"].dump());
  // Not the retired refusal: opening gets as far as looking up the contact.
  EXPECT_EQ(on("open_conversation", {{"contactId", "nobody"}}).error(), "contact not found");
  EXPECT_EQ(on("send_text", {{"conversationId", contact["conversation_id"]}, {"text", "t"}}).error(), kRetiredRefusal);
  EXPECT_EQ(on("set_verified", {{"contactId", contact["id"]}, {"verified", true}}).error(), kRetiredRefusal);
}

TEST_F(ContactCommands, VerifyingAnswersTheContactAsItNowStands) {
  make_identity();
  engine::testing::PeerKeys bo(0x42, corvane::now_ms());
  auto contact = json::parse(text("add_contact", {{"link", engine::format_contact_code(bo.public_identity())},
                                                  {"name", "Bo"}}));
  ASSERT_EQ(contact["verified"], false) << contact;
  // The contact starts unverified, so setting true and then false shows a change in both
  // directions.
  for (bool verified : {true, false}) {
    auto view = json::parse(text("set_verified", {{"contactId", contact["id"]}, {"verified", verified}}));
    EXPECT_EQ(view["id"], contact["id"]) << view;
    EXPECT_EQ(view["verified"], verified) << view;
    // Equal size catches an answer cut down to the id and the flag.
    EXPECT_EQ(view.size(), contact.size()) << "the whole view, as adding it answered";
  }
  EXPECT_EQ(call("set_verified", {{"contactId", "nobody"}, {"verified", false}}).error(), "contact not found");
}

TEST_F(ContactCommands, AnIdentityIsMadeFromShownWordsAndThenReported) {
  auto status = call("status", json::object());
  ASSERT_TRUE(status) << status.error();
  // ordered_json keeps the order of the text. Plain json would sort the keys and put display_id
  // ahead of has_identity, so the check of the first key would fail.
  auto before = nlohmann::ordered_json::parse(text_of(status));
  EXPECT_EQ(before.begin().key(), "has_identity");
  EXPECT_EQ(before["has_identity"], false);
  EXPECT_TRUE(before["display_id"].is_null());
  EXPECT_EQ(before.size(), 14u);
  EXPECT_EQ(call("contact_link", json::object()).error(), "set up an identity first");

  auto shown = call("new_recovery_phrase", json::object());
  ASSERT_TRUE(shown) << shown.error();
  // The page's copy of the words is wiped once the channel has sent it.
  EXPECT_TRUE(shown->secret);
  auto words = json::parse(text_of(shown));
  ASSERT_EQ(words.size(), 24u);
  // Asking again gives other words, so the phrase is made anew for each request.
  EXPECT_NE(text_of(call("new_recovery_phrase", json::object())), text_of(shown));

  // Typed back in capitals with numbers and commas, they are the same words.
  std::string typed;
  // If the first word were ocean, it would be typed as 1. Ocean with a comma and a line end after
  // it. The arithmetic raises a lowercase ASCII letter: o is 111, and 111 - 97 + 65 gives 79,
  // which is O.
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::string w = words[i].get<std::string>();
    w[0] = static_cast<char>(w[0] - 'a' + 'A');
    typed += std::to_string(i + 1) + ". " + w + ",\n";
  }
  // restored is optional and null counts as not given; the status below then has an empty
  // restored_note.
  auto made = call("create_identity", {{"phrase", typed}, {"name", "Ana"}, {"restored", nullptr}});
  ASSERT_TRUE(made) << made.error();
  auto after = json::parse(text_of(call("status", json::object())));
  EXPECT_EQ(after["has_identity"], true);
  // create_identity answers the same display id that status reports from then on.
  EXPECT_EQ(json::parse(text_of(made)), after["display_id"]);
  EXPECT_EQ(after["profile_name"], "Ana");
  EXPECT_EQ(after["restored_note"], "");

  // The same valid words are used again, so the refusal is about the existing identity and not
  // about the phrase.
  EXPECT_EQ(call("create_identity", {{"phrase", typed}, {"name", "B"}}).error(),
            "this profile already has an identity");
  EXPECT_EQ(call("safety_number", {{"contactId", "nobody"}}).error(), "contact not found");
  // Unlike accept_contact, words_note_seen answers null for a contact that does not exist. In the
  // same way, messages answers an empty list for an unknown conversation.
  EXPECT_EQ(text_of(call("words_note_seen", {{"contactId", "nobody"}})), "null");
  EXPECT_EQ(text_of(call("accept_contact", {{"contactId", "nobody"}})), "error: contact not found");
  EXPECT_EQ(text_of(call("messages", {{"conversationId", "none"}, {"before", ""}})), "[]");
}

// The program's engine carries the real session code: adding a contact and
// writing to it both go through it.
TEST_F(ContactCommands, AContactAddedFromItsCodeCanBeWrittenTo) {
  make_identity();

  engine::testing::PeerKeys bo(0x42, corvane::now_ms());
  auto added = call("add_contact", {{"link", engine::format_contact_code(bo.public_identity())}, {"name", "Bo"}});
  ASSERT_TRUE(added) << added.error();
  auto contact = json::parse(text_of(added));
  EXPECT_EQ(contact["name"], "Bo");
  auto sent = call("send_text", {{"conversationId", contact["conversation_id"]}, {"text", "hello"}});
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(json::parse(text_of(sent))["text"], "hello");
  // The message is read back from this profile's own list; nothing here waits for the peer to
  // receive it.
  auto page = json::parse(text_of(call("messages", {{"conversationId", contact["conversation_id"]}})));
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(page[0]["text"], "hello");
  auto number = call("safety_number", {{"contactId", contact["id"]}});
  ASSERT_TRUE(number) << number.error();
}

TEST_F(ContactCommands, WordsThatAreNoPhraseAreRefusedAndARetiredArchiveOnlyShowsWords) {
  EXPECT_EQ(call("create_identity", {{"phrase", "abandon abandon abandon"}, {"name", ""}}).error(),
            "that is not a valid 24-word recovery phrase");
  // Showing words and the status still works with the flag set. The two changing commands are
  // refused although the phrase is a single letter and contact c was never added, so the refusal
  // comes before either is looked at.
  app.read_only = true;
  EXPECT_TRUE(call("new_recovery_phrase", json::object()));
  EXPECT_TRUE(call("status", json::object()));
  EXPECT_EQ(call("create_identity", {{"phrase", "a"}, {"name", ""}}).error(), kRetiredRefusal);
  EXPECT_EQ(call("words_note_seen", {{"contactId", "c"}}).error(), kRetiredRefusal);
}

TEST(ViewOrder, ContactAndTeamEventsKeepTheirViewsKeyOrder) {
  engine::ContactView contact;
  contact.id = "c1";
  contact.name = "Ana";
  contact.protection = "full";
  // Only three fields are set above. The others must appear with their defaults, so a key that is
  // left out when empty fails the comparison.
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
  // Parsing into plain json sorts the keys, which would put accepted first. The expected text
  // begins with id, so write_event has to restore the order of the view.
  written = write_event(engine::TeamEvent{json::parse(bytes.begin(), bytes.end())});
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, R"({"type":"team","team":{"id":"t1","name":"Crew","state":"invited","my_role":null,)"
                      R"("version":0,"invited_by":"","accepted":false,"members":[],"channels":[],"needs_update":[]}})");

  // A view that is not one cannot be put in order: the bridge reloads instead.
  EXPECT_FALSE(write_event(engine::TeamEvent{json{{"id", 3}}}));
}

}  // namespace
}  // namespace qen::desktop
