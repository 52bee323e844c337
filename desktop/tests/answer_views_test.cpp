// The views as commands answer them: exact bytes, keys in the web view's
// order, every key present.
#include <gtest/gtest.h>

#include "route_answers.hpp"
#include "qen/desktop/contact_commands.hpp"
#include "qen/engine/contacts/contact_view.hpp"
#include "qen/engine/teams/team_view.hpp"
#include "test_profile.hpp"

namespace qen::desktop {
namespace {

using namespace engine;

// Puts both outcomes into one text, so a failed answer shows its error in the comparison instead
// of being read as a value. std::get throws if the answer holds something other than text.
std::string written(const Result& r) { return r ? std::get<std::string>(r->value) : "error: " + r.error(); }

// Compares whole texts rather than parsed JSON, because parsing would hide a changed key order.
// Adding, renaming or moving a key in one of these views therefore has to be matched here.
TEST(AnswerViews, TeamsContactsAndMessagesKeepTheirKeyOrder) {
  TeamView team;
  team.id = "t1";
  team.name = "Crew";
  team.state = TeamState::Active;
  team.my_role = Role::Owner;
  team.version = 3;
  team.invited_by = "Bo";
  team.accepted = true;
  TeamMemberView member;
  member.key = "k1";
  member.name = "Ana";
  member.display_id = "QX-1";
  member.role = Role::Invited;
  // Some flags are set and others keep their defaults, so the expected text shows both true and
  // false and a mix-up between neighbouring keys is likely to be noticed.
  member.is_me = true;
  member.status = "busy";
  member.status_since_ms = 7;
  member.missing = 2;
  member.contact_id = "c1";
  member.needs_update = true;
  team.members.push_back(member);
  // Filled by position: id, name, archived, unread, conversation id. Reordering the fields of
  // TeamChannelView changes what these values mean.
  team.channels.push_back(TeamChannelView{"ch1", "General", true, 4, "ch:t1:ch1"});
  team.needs_update = {"Ana"};
  // Only the id is set, to pin down the defaults: the state is "invited", a role not set is
  // written as null, and empty lists appear as [] instead of being left out.
  TeamView bare;
  bare.id = "t2";

  ContactView contact;
  contact.id = "c1";
  contact.name = "Bo";
  contact.protection = "waiting";
  // Three fields away from their defaults, spread over the long key list; the remaining keys must
  // still appear with empty texts or false.
  contact.undecryptable = 9;
  contact.not_published = true;

  MessageView message;
  message.id = "m1";
  message.conversation_id = "conv";
  message.kind = "text";
  // The quotes have to come out escaped, as \"hi\" in the expected text.
  message.text = "say \"hi\"";
  message.status = MessageStatus::Failed;
  message.failed_copies = 2;

  // The answer is already made when the table is built; the loop below only compares.
  struct Case {
    std::string name;
    Result answer;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"team", route_answers::view_answer(team),
       R"({"id":"t1","name":"Crew","state":"active","my_role":"owner","version":3,"invited_by":"Bo","accepted":true,)"
       R"("members":[{"key":"k1","name":"Ana","display_id":"QX-1","role":"invited","is_me":true,"status":"busy",)"
       R"("status_since_ms":7,"missing":2,"contact_id":"c1","keys_unverified":false,"keys_conflict":false,)"
       R"("name_clash":false,"needs_update":true}],"channels":[{"id":"ch1","name":"General","archived":true,"unread":4,)"
       R"("conversation_id":"ch:t1:ch1"}],"needs_update":["Ana"]})"},
      {"team without role or channels", route_answers::list_answer(std::vector<TeamView>{bare}),
       R"([{"id":"t2","name":"","state":"invited","my_role":null,"version":0,"invited_by":"","accepted":false,)"
       R"("members":[],"channels":[],"needs_update":[]}])"},
      {"contact", route_answers::view_answer(contact),
       R"({"id":"c1","name":"Bo","display_id":"","conversation_id":"","auto_created":false,"from_team":false,)"
       R"("verified":false,"key":"","group_calls":false,"request":false,"blocked":false,"keys_unverified":false,)"
       R"("name_clash":false,"protection":"waiting","older_app":false,"keys_signed":false,"signed_conflict":false,)"
       R"("retired":false,"successor_id":"","undecryptable":9,"v4":false,"waiting_for_app":false,"key_withheld":false,)"
       R"("pq_from_server":false,"pq_conflict":false,"words_changed":false,"needs_update":false,"not_published":true})"},
      {"message page", route_answers::messages_answer({message}),
       R"([{"id":"m1","conversation_id":"conv","outgoing":false,"timestamp_ms":0,"status":"failed","kind":"text",)"
       R"("text":"say \"hi\"","author_key":"","author_name":"","author_id":"","thread":"","late":false,)"
       R"("failed_copies":2,"attachment":null,"from_request":false,"sent_earlier":false,"older_format":false}])"},
  };
  // EXPECT lets the remaining cases run after a mismatch, and the case name tells which one
  // failed.
  for (const auto& c : cases) EXPECT_EQ(written(c.answer), c.want) << c.name;
}

// Registers the contact routes alone; the "status" command used below comes from them.
class AnswerStatus : public testing::ProfileCommands {
 protected:
  AnswerStatus() : ProfileCommands({add_contact_routes}) {}
};

TEST_F(AnswerStatus, OfANewProfileWithoutAServer) {
  // Nothing has been set up, so this fixes the starting values. Without a server the connection is
  // "offline" and server_configured is false, while display_id, connection_detail and long_poll
  // are present as null.
  EXPECT_EQ(text("status", nlohmann::json::object()),
            R"({"has_identity":false,"display_id":null,"profile_name":"","connection":"offline",)"
            R"("connection_detail":null,"long_poll":null,"server_configured":false,"presence":"available",)"
            R"("uploads_left":20,"files_hide_address":false,"retired":false,"restored_note":"",)"
            R"("v4_published":false,"server_link":"debug-plain"})");
}

}  // namespace
}  // namespace qen::desktop
