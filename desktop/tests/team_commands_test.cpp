/*
 * Runs the team commands by name with JSON arguments, through a dispatcher over a real profile
 * without a server, and compares the answers. One long test follows an owner from an empty list to
 * posts and status. The other collects refusals: no identity, bad names, unknown ids and a
 * read-only profile. State lives in the fixture's app, so each step builds on the ones before it.
 */
#include "qen/desktop/team_commands.hpp"

#include <gtest/gtest.h>

#include "qen/desktop/contact_commands.hpp"
#include "test_profile.hpp"

namespace qen::desktop {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

class TeamCommands : public testing::ProfileCommands {
 protected:
  // The contact routes are needed as well, because make_identity calls commands that they
  // register.
  TeamCommands() : ProfileCommands({add_contact_routes, add_team_routes}) {}
};

TEST_F(TeamCommands, AnOwnerMakesAndChangesATeamAndPostsInIt) {
  make_identity();
  EXPECT_EQ(text("teams", json::object()), "[]");
  auto made = ordered_json::parse(text("create_team", {{"name", "Crew"}}));
  ASSERT_TRUE(made.is_object()) << made;
  const std::string team = made["id"];
  EXPECT_EQ(made["my_role"], "owner");
  ASSERT_EQ(made["channels"].size(), 1u);
  // A new team already has one channel. Its id is kept because the archiving, renaming and posting
  // below all work on it.
  const std::string general = made["channels"][0]["id"];

  // A control character, a space and a tab leave no usable name.
  EXPECT_EQ(text("add_channel", {{"teamId", team}, {"name", "\x01 \t"}}), "error: a channel needs a name");
  auto added = json::parse(text("add_channel", {{"teamId", team}, {"name", "News"}}));
  ASSERT_EQ(added["channels"].size(), 2u);
  // Creating the team and one accepted addition make version 2; the refused channel above does not
  // count.
  EXPECT_EQ(added["version"], 2);
  auto renamed = json::parse(text("rename_team", {{"teamId", team}, {"name", "Crew 2"}}));
  EXPECT_EQ(renamed["name"], "Crew 2");
  auto archived = json::parse(text("archive_channel", {{"teamId", team}, {"channelId", general}, {"archived", true}}));
  EXPECT_EQ(archived["channels"][0]["archived"], true);
  // An archived channel refuses posts. It is opened again right after this, because later steps
  // post in it.
  EXPECT_EQ(text("send_channel_text", {{"teamId", team}, {"channelId", general}, {"text", "hi"}}),
            "error: this channel is archived");
  (void)text("archive_channel", {{"teamId", team}, {"channelId", general}, {"archived", false}});
  auto channel_renamed =
      json::parse(text("rename_channel", {{"teamId", team}, {"channelId", general}, {"name", "Main"}}));
  EXPECT_EQ(channel_renamed["channels"][0]["name"], "Main");

  // A change that alters nothing still answers the view, at the same version.
  auto same = json::parse(text("remove_member", {{"teamId", team}, {"key", std::string(64, 'a')}}));
  EXPECT_EQ(same["version"], channel_renamed["version"]);
  // The first member is the caller, the team's only owner.
  EXPECT_EQ(text("set_member_role", {{"teamId", team}, {"key", made["members"][0]["key"]}, {"owner", false}}),
            "error: you are the only owner: make another member an owner first")
      << "the last owner is told what to do before stepping down";
  EXPECT_EQ(json::parse(text("set_member_role", {{"teamId", team}, {"key", std::string(64, 'b')}, {"owner", false}}))["version"],
            channel_renamed["version"])
      << "only the owner's own row is held back";

  auto post = json::parse(text("send_channel_text", {{"teamId", team}, {"channelId", general}, {"text", "hi"}}));
  EXPECT_EQ(post["text"], "hi");
  auto reply = json::parse(text("send_channel_text",
                                {{"teamId", team}, {"channelId", general}, {"text", "re"}, {"thread", post["id"]}}));
  EXPECT_EQ(reply["thread"], post["id"]);
  // An empty "before" together with a null limit asks for the latest page. Messages come oldest
  // first, so the first post is at index 0.
  auto page = json::parse(
      text("channel_messages", {{"teamId", team}, {"channelId", general}, {"before", ""}, {"limit", nullptr}}));
  ASSERT_EQ(page.size(), 2u);
  EXPECT_EQ(page[0]["id"], post["id"]);
  // "before" excludes the message it names: of the two posts only the first is left. The limit may
  // also be left out altogether.
  auto older = json::parse(text("channel_messages", {{"teamId", team}, {"channelId", general}, {"before", reply["id"]}}));
  EXPECT_EQ(older.size(), 1u);
  EXPECT_EQ(text("mark_channel_read", {{"teamId", team}, {"channelId", general}}), "null");

  // A command with nothing to return answers "null". The value set as "status" is read back as
  // "presence".
  EXPECT_EQ(text("set_status", {{"status", "busy"}}), "null");
  EXPECT_EQ(json::parse(text("status", json::object()))["presence"], "busy");
  EXPECT_EQ(text("set_status", {{"status", "out"}}), "error: unknown status");
  EXPECT_EQ(json::parse(text("teams", json::object())).size(), 1u);
}

TEST_F(TeamCommands, RefusalsComeFromTheGuardsAndTheEngine) {
  // Has to run before make_identity, as the refusal depends on there being no identity yet.
  EXPECT_EQ(text("create_team", {{"name", "Crew"}}), "error: set up an identity first");
  make_identity();
  EXPECT_EQ(text("create_team", {{"name", " "}}), "error: invalid team list: a team needs a name");
  EXPECT_EQ(text("rename_team", {{"teamId", "none"}, {"name", "X"}}), "error: team not found");
  // Both ids are unknown, and the answer shows that the contact is looked up first.
  EXPECT_EQ(text("invite_to_team", {{"teamId", "none"}, {"contactId", "nobody"}}), "error: contact not found");
  EXPECT_EQ(text("respond_to_invitation", {{"teamId", "none"}, {"accept", true}}), "error: team not found");
  // Reading from an unknown team gives an empty page, while changing one is an error.
  EXPECT_EQ(text("channel_messages", {{"teamId", "none"}, {"channelId", "c"}}), "[]");

  // The flag is set directly on the app that every later call is dispatched with. Reads go on
  // answering.
  app.read_only = true;
  EXPECT_EQ(text("teams", json::object()), "[]");
  EXPECT_EQ(text("channel_messages", {{"teamId", "none"}, {"channelId", "c"}}), "[]");
  for (const char* name : {"create_team", "rename_team", "mark_channel_read", "set_status", "leave_team"}) {
    // One set of arguments serves all five commands. Team "t" does not exist, yet the answer is
    // the retired refusal, so that guard comes before the lookup.
    auto refused = call(name, {{"teamId", "t"}, {"channelId", "c"}, {"name", "n"}, {"status", "away"}});
    EXPECT_EQ(refused.error(), kRetiredRefusal) << name;
  }
}

}  // namespace
}  // namespace qen::desktop
