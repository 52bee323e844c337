// Two people chat through the server double, each with a whole engine over
// its own profile: one creates an identity and hands out its contact code,
// the other adds it and writes, and each side sees its messages go from
// sending to sent to delivered; then two people form a team and post in it.
// The loopback stand-in carries the streams; the same through the private
// Tor network is the tornet test's.
#include "mailbox_support.hpp"

#include "chat/chat_profile.hpp"

namespace qen::testing {
namespace {

using engine::MessageStatus;
using namespace std::chrono_literals;

// A bound for a broken run, not a timing: each step normally takes well under a second.
constexpr auto kStepLimit = 60s;

class FirstChatTest : public MailboxLoopTest {};

TEST_F(FirstChatTest, TwoEnginesChatBothWaysAndSeeEachMessageDelivered) {
  ChatProfile ada("ada", rt);
  ChatProfile ben("ben", rt);
  ada.open(alice.transport);
  ben.open(bob.transport);
  auto ada_id = ada.create_identity();
  ASSERT_TRUE(ada_id) << ada_id.error().text();
  auto ben_id = ben.create_identity();
  ASSERT_TRUE(ben_id) << ben_id.error().text();

  auto code = ada.contact_code();
  ASSERT_TRUE(code) << code.error().text();
  EXPECT_NE(code->find("&s="), std::string::npos);
  auto added = ben.add_contact(*code);
  ASSERT_TRUE(added) << added.error().text();
  EXPECT_EQ(added->display_id, *ada_id);

  auto first = ben.send_text(added->conversation_id, "hello ada");
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->status, MessageStatus::Sending);
  auto arrived = ada.wait_for_incoming("hello ada", kStepLimit);
  ASSERT_TRUE(arrived) << "ben's message reached ada";
  EXPECT_TRUE(arrived->from_request) << "ada has not accepted ben yet";
  ASSERT_TRUE(ben.wait_for_status(first->id, MessageStatus::Sent, kStepLimit));

  // Ada takes ben's request by writing back, as a person would: her reply
  // accepts him and releases the receipt held for his message.
  auto reply = ada.send_text(arrived->conversation_id, "hello ben");
  ASSERT_TRUE(reply) << reply.error().text();
  ASSERT_TRUE(ben.wait_for_incoming("hello ben", kStepLimit)) << "ada's reply reached ben";
  ASSERT_TRUE(ben.wait_for_status(first->id, MessageStatus::Delivered, kStepLimit));
  ASSERT_TRUE(ada.wait_for_status(reply->id, MessageStatus::Delivered, kStepLimit));

  const std::vector<MessageStatus> road{MessageStatus::Sending, MessageStatus::Sent, MessageStatus::Delivered};
  EXPECT_EQ(ben.statuses_of(first->id), road);
  EXPECT_EQ(ada.statuses_of(reply->id), road);
}

TEST_F(FirstChatTest, ATeamIsFormedAndAPostGoesEachWay) {
  ChatProfile ada("ada", rt);
  ChatProfile ben("ben", rt);
  ada.open(alice.transport);
  ben.open(bob.transport);
  ASSERT_TRUE(ada.create_identity());
  ASSERT_TRUE(ben.create_identity());
  auto road = form_team_and_post(ada, ben, kStepLimit);
  EXPECT_TRUE(road) << road.error();
}

}  // namespace
}  // namespace qen::testing
