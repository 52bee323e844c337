// A contact request answered by writing back, with two engines over the
// mailbox on the server double, each pass, poll and bundle step run by the
// test: Ben adds Ada's keys and writes first, so his message comes in a
// session he started; Ada has not accepted him, so her receipt is held. Her
// reply accepts him, renews the session on top of his start, and releases the
// receipt for his first message, sealed in the epoch that message came under.
// Ben takes the renewal before that receipt, while nothing has confirmed his
// own start yet, and must still open the receipt.
#include "mailbox_support.hpp"

#include "qen/test_support/engine_profiles.hpp"

#include "qen/engine/engine/contacts/send_core.hpp"
#include "qen/engine/engine/outbound/pass.hpp"
#include "qen/engine/engine/probes.hpp"
#include "qen/engine/mailbox/poll.hpp"
#include "qen/engine/mailbox/prekeys.hpp"

#include "corvane/clock.hpp"

namespace qen::testing {
namespace {

using engine::MessageStatus;
using engine::testing::EngineProfile;

class RequestReplyTest : public MailboxLoopTest {
 public:
  void SetUp() override {
    start({});
    mailbox->faults().no_hold = true;
    now = corvane::now_ms();
    ada = std::make_unique<EngineProfile>(0x1a, now);
    ben = std::make_unique<EngineProfile>(0x2b, now);
    ada->open(MailboxLoopTest::alice.transport, rt);
    ben->open(MailboxLoopTest::bob.transport, rt);
    run(engine::publish_prekey_bundle(ada->engine->mailbox, ada->me()));
    run(engine::publish_prekey_bundle(ben->engine->mailbox, ben->me()));
  }

  void deliver(EngineProfile& from, EngineProfile& to) {
    (void)run(engine::run_outbound_pass(*from.engine, corvane::now_ms()));
    (void)run(engine::mailbox_poll_pass(to.engine->mailbox));
  }

  // The one contact the profile holds: Ben as his first envelope made him.
  engine::StoredContact only_contact(EngineProfile& p) {
    return p.read([](engine::Store& s) {
      EXPECT_EQ(s.state().contacts.size(), 1u);
      return s.state().contacts.empty() ? engine::StoredContact{} : corvane::json::clone(s.state().contacts.front());
    });
  }
  std::string conversation_of(EngineProfile& p, const std::string& contact_id) {
    return p.read([&](engine::Store& s) {
      const engine::StoredConversation* c = engine::find_conversation_of_contact(s.state(), contact_id);
      return c ? c->id : std::string{};
    });
  }

  std::uint64_t now = 0;
  std::unique_ptr<EngineProfile> ada;
  std::unique_ptr<EngineProfile> ben;
};

TEST_F(RequestReplyTest, AReplyToARequestDeliversTheRequestersFirstMessage) {
  const auto to_ada = ben->add_contact_without_session(ada->keys, now);
  // Ben's start reaches Ada's mailbox before his message: it waits there for
  // his post-quantum key, which her engine's bundle step fetches, and his
  // message then opens in the start's epoch.
  ASSERT_TRUE(ben->change([&](engine::StoreBatch& batch) {
    const engine::OwnStanding own = engine::own_standing(batch.state, ben->engine->announced_caps);
    return engine::advance_session(batch, ben->me(), own, *ben->sessions, to_ada.contact_id, true, false, now);
  }));
  deliver(*ben, *ada);
  run(engine::run_v4_step(*ada->engine, ada->me()));
  const engine::StoredMessage first = ben->queue_text(to_ada.contact_id, "hello ada", now);
  deliver(*ben, *ada);
  ASSERT_EQ(ben->message(first.message_id)->status, MessageStatus::Sent);

  const engine::StoredContact request = only_contact(*ada);
  ASSERT_FALSE(request.accepted) << "Ben wrote first: a request";
  const std::string at_ada = conversation_of(*ada, request.id);
  const auto shown = ada->rows_of(at_ada);
  ASSERT_TRUE(std::any_of(shown.begin(), shown.end(), [](const engine::StoredMessage& m) {
    return !m.outgoing && m.text == "hello ada" && m.rx_epoch == 1;
  }));
  ASSERT_TRUE(ada->pending().empty()) << "no receipt goes to a request";

  engine::SendRequest reply{at_ada, corvane::Bytes{'h', 'i'}, "hi", 0, std::nullopt};
  auto sent = run(engine::send_conversation_message(*ada->engine, std::move(reply)));
  ASSERT_TRUE(sent) << sent.error().text();
  EXPECT_TRUE(only_contact(*ada).accepted);

  deliver(*ada, *ben);
  EXPECT_EQ(ben->message(first.message_id)->status, MessageStatus::Delivered);
  const auto rows = ben->rows_of(to_ada.conversation_id);
  EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [](const engine::StoredMessage& m) {
    return !m.outgoing && m.text == "hi";
  })) << "Ada's reply reached Ben";

  // Ben's receipt for the reply closes the road the other way.
  deliver(*ben, *ada);
  EXPECT_EQ(ada->message(sent->id)->status, MessageStatus::Delivered);
}

}  // namespace
}  // namespace qen::testing
