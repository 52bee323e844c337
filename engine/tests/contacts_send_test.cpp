// The send core and the two ways to push again what did not go out: what is
// stored whatever the outcome, and the events in their order.
#include <gtest/gtest.h>

#include "contacts_fixture.hpp"
#include "qen/engine/contacts/proofs.hpp"
#include "qen/engine/engine/contacts/add_contact.hpp"
#include "qen/engine/engine/contacts/send_core.hpp"
#include "qen/test_support/engine_profiles.hpp"

namespace qen::engine {
namespace {

// Sends, retries and sends again through the engine, with one contact, bea_at, that has a live
// session from the start. The constructor stores that contact; set_contact and change then bend
// the stored state into the case under test without publishing events, so whatever drain returns
// comes from the call being tested. row and contact read back what was stored, which matters most
// for refused calls, since some of them still leave changes. Outbound and poll work is observed
// through the wakeup permits and is not awaited here.
class SendCoreTest : public testing::ContactsTest {
 protected:
  SendCoreTest() {
    bea_at = change([&](StoreBatch& b) {
      // This identity's bundle is published, so protocol v4 runs with a contact on it.
      b.state.v4.published = true;
      // Has to follow the published flag, since the proofs are built from the state as it stands,
      // and comes before the contact is added, so that the session is set up with v4 in use.
      rebuild_identity_proofs(b.state, engine()->announced_caps, clock.now_ms());
      return testing::add_live_contact(b, me, *neighbours.sessions, bea, true, clock.now_ms());
    });
  }
  std::expected<MessageView, EngineError> send(std::string conversation_id, std::string text) {
    return runtime.block_on(send_text(*engine(), std::move(conversation_id), std::move(text)));
  }
  // Returns a copy made under the lock, so a test can compare it with later states or alter it and
  // queue it as a new row.
  std::optional<StoredMessage> row(std::string_view id) {
    return runtime.block_on([](Engine& e, std::string id) -> asio::awaitable<std::optional<StoredMessage>> {
      auto store = co_await e.store.lock();
      co_return store->batch().find_message(id);
    }(*engine(), std::string(id)));
  }
  void set_contact(const std::function<void(StoredContact&)>& f) {
    change([&](StoreBatch& b) {
      f(*find_contact_for_change(b.state, bea_at.contact_id));
      return 0;
    });
  }

  // Reading the clock here is fine because the base fixture is built before this member, and this
  // member before the constructor body that uses it.
  const testing::PeerKeys bea{0x2b, clock.now_ms()};
  testing::IntroducedContact bea_at;
};

TEST_F(SendCoreTest, TextIsSealedStoredListedAndPublishedOnce) {
  // Moves time away from the moment of setup, so the activity check below cannot pass on the old
  // value.
  clock.advance_ms(5'000);
  auto sent = send(bea_at.conversation_id, "hello bea");
  ASSERT_TRUE(sent.has_value()) << sent.error().text();
  EXPECT_EQ(sent->status, MessageStatus::Sending);
  EXPECT_EQ(sent->text, "hello bea");
  EXPECT_TRUE(sent->outgoing);
  const auto stored = row(sent->id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->text, "hello bea") << "the stored row carries the display text";
  EXPECT_TRUE(stored->wire.has_value()) << "sealed at once under the live session";
  const StoredConversation* conv = find_conversation(state(), bea_at.conversation_id);
  EXPECT_TRUE(conv->listed);
  EXPECT_EQ(conv->last_activity_ms, clock.now_ms());
  EXPECT_TRUE(engine()->outbound_wakeup().has_permit());

  const auto events = drain();
  ASSERT_EQ(events.size(), 1u) << "an accepted contact whose protection stays the same gets no contact event";
  ASSERT_TRUE(std::holds_alternative<MessageEvent>(events[0]));
  // The event carries the same view that the caller got back.
  EXPECT_EQ(std::get<MessageEvent>(events[0]).message, *sent);
}

// An identity whose post-quantum proofs could not be made is back on the
// older protocol, whatever the engine asks for: its text waits for the
// contact instead of going sealed in a session it cannot prove.
TEST_F(SendCoreTest, AnIdentityWithoutItsV4ProofsHoldsTextsInsteadOfSealingThem) {
  change([&](StoreBatch& b) {
    // Takes away both v4 bits along with the switch below, while the contact and its session are
    // left untouched. Any change in how the text is treated therefore comes from this side.
    b.state.proofs.own_caps &= ~(caps::kV4Asked | caps::kV4InUse);
    b.state.proofs.v4_on = false;
    return 0;
  });
  auto sent = send(bea_at.conversation_id, "hello");
  ASSERT_TRUE(sent.has_value()) << sent.error().text();
  const auto stored = row(sent->id);
  ASSERT_TRUE(stored);
  // The text is accepted and stored, but without sealed bytes; the contact is marked as held.
  EXPECT_FALSE(stored->wire.has_value());
  EXPECT_TRUE(contact(bea_at.contact_id)->proto.v4.held);
}

// A request's messages got no receipts; adding its contact code accepts it,
// and the receipts they were owed then go out.
TEST_F(SendCoreTest, AddingARequestsCodeReleasesTheReceiptsItsMessagesWereOwed) {
  // Turns the accepted contact back into a request, keeping its session, so that a receipt could
  // be made once it is accepted.
  set_contact([](StoredContact& c) {
    c.accepted = false;
    c.auto_created = true;
  });
  change([&](StoreBatch& b) {
    StoredMessage m;
    m.message_id = "from-bea";
    m.conversation_id = bea_at.conversation_id;
    m.status = MessageStatus::Received;
    m.text = "hi";
    m.timestamp_ms = clock.now_ms();
    m.rx_epoch = find_conversation(b.state, bea_at.conversation_id)->epoch;
    b.queue_message(std::move(m));
    return 0;
  });
  // Receipts are stored as message rows of their own, told apart by copy_of. Rows that cannot be
  // loaded count as zero.
  auto receipts = [&] {
    return runtime.block_on([](Engine& e, std::string conv) -> asio::awaitable<std::size_t> {
      auto store = co_await e.store.lock();
      auto rows = store->batch().load_conversation_messages(conv);
      co_return rows ? static_cast<std::size_t>(std::count_if(rows->begin(), rows->end(), [](const StoredMessage& m) {
        return m.copy_of == "ctl:receipt";
      }))
                     : 0;
    }(*engine(), bea_at.conversation_id));
  };
  // The baseline: nothing was owed and sent while the contact was a request, so the one found
  // later comes from adding the code.
  ASSERT_EQ(receipts(), 0u);
  auto added = runtime.block_on(add_contact_from_code(*engine(), testing::signed_code(bea.me), "Bea", false));
  ASSERT_TRUE(added.has_value()) << added.error().text();
  EXPECT_TRUE(contact(bea_at.contact_id)->accepted);
  EXPECT_EQ(receipts(), 1u);
}

TEST_F(SendCoreTest, WritingToARequestAcceptsItAndItsContactEventsComeFirst) {
  set_contact([](StoredContact& c) { c.accepted = false; });
  auto sent = send(bea_at.conversation_id, "hi");
  ASSERT_TRUE(sent.has_value()) << sent.error().text();
  EXPECT_TRUE(contact(bea_at.contact_id)->accepted);
  const auto events = drain();
  ASSERT_GE(events.size(), 2u);
  // Adding one to i, and not taking one from size(), keeps the comparison right for unsigned
  // numbers even when the list is empty.
  for (std::size_t i = 0; i + 1 < events.size(); ++i)
    EXPECT_TRUE(std::holds_alternative<ContactEvent>(events[i])) << "event " << i;
  EXPECT_TRUE(std::holds_alternative<MessageEvent>(events.back()));
  // The last contact event, right before the message, must already show the contact as accepted,
  // so a listener does not see the message under a request.
  EXPECT_EQ(std::get<ContactEvent>(events[events.size() - 2]).contact["request"], false);
}

TEST_F(SendCoreTest, RefusedSendsPublishNothingButKeepWhatTheChecksStored) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string conversation;
    std::string text;
    std::string error;
  };
  // Blocking stays in the store after its case, so it comes last; placed earlier it would affect
  // the cases after it.
  const Case cases[] = {
      {"empty text", [] {}, bea_at.conversation_id, "", ""},
      {"unknown conversation", [] {}, "nope", "hi", "conversation not found"},
      {"channel conversation", [] {}, "ch:team:general", "hi", "conversation not found"},
      {"blocked contact", [&] { set_contact([](StoredContact& c) { c.blocked = true; }); }, bea_at.conversation_id,
       "hi", std::string(kWriteToBlockedRefusal)},
  };
  for (const auto& c : cases) {
    c.arrange();
    auto sent = send(c.conversation, c.text);
    ASSERT_FALSE(sent.has_value()) << c.what;
    // An empty error means the wording is left open, as for the empty text, and the refusal alone
    // is checked.
    if (!c.error.empty()) {
      EXPECT_EQ(sent.error().text(), c.error) << c.what;
    }
    EXPECT_TRUE(drain().empty()) << c.what;
  }
  EXPECT_FALSE(engine()->outbound_wakeup().has_permit());

  // A request that retired: writing accepts it, the check then refuses, and
  // the acceptance stays stored with nothing published.
  set_contact([](StoredContact& c) {
    // Lifts the block left by the last case; otherwise the send would be refused for that and not
    // reach the retired check.
    c.blocked = false;
    c.accepted = false;
    c.proto.retired = RetiredNote{1, 1, {}, {}};
  });
  auto refused = send(bea_at.conversation_id, "still there?");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(contact(bea_at.contact_id)->accepted);
  EXPECT_TRUE(drain().empty());
}

TEST_F(SendCoreTest, RetryResealsOnlyAFailedOwnMessage) {
  auto sent = send(bea_at.conversation_id, "one");
  ASSERT_TRUE(sent.has_value());
  // Both extra rows start from the sent message. One becomes a received message; the other is
  // marked Failed but is a copy of something else, which shows that the Failed status alone is not
  // enough for a retry.
  auto incoming = *row(sent->id);
  incoming.message_id = "incoming";
  incoming.outgoing = false;
  incoming.status = MessageStatus::Received;
  auto copy = *row(sent->id);
  copy.message_id = "copy";
  copy.copy_of = "post";
  copy.status = MessageStatus::Failed;
  change([&](StoreBatch& b) {
    b.queue_message(incoming);
    b.queue_message(copy);
    return 0;
  });
  (void)drain();
  auto retry = [&](std::string id) { return runtime.block_on(retry_message(*engine(), std::move(id))); };
  // Goes through the states of a message that is on its way or has arrived. The row is written
  // back under its own id each time, so the same message is tried in all three.
  for (const auto status : {MessageStatus::Sending, MessageStatus::Sent, MessageStatus::Delivered}) {
    change([&](StoreBatch& b) {
      auto m = *b.find_message(sent->id);
      m.status = status;
      b.queue_message(m);
      return 0;
    });
    auto r = retry(sent->id);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "failed message not found");
  }
  for (const char* id : {"incoming", "copy", "unknown"}) EXPECT_FALSE(retry(id).has_value()) << id;
  EXPECT_TRUE(drain().empty());

  change([&](StoreBatch& b) {
    auto m = *b.find_message(sent->id);
    m.status = MessageStatus::Failed;
    // Removes the sealed bytes, so finding some after the retry proves that the text was sealed
    // anew.
    m.wire.reset();
    b.queue_message(m);
    return 0;
  });
  (void)runtime.block_on(engine()->outbound_wakeup().notified());
  // The permit from the first send was used up just above, so the one found at the end belongs to
  // this retry.
  ASSERT_TRUE(retry(sent->id).has_value());
  const auto again = row(sent->id);
  EXPECT_EQ(again->status, MessageStatus::Sending);
  EXPECT_TRUE(again->wire.has_value());
  const auto statuses = drained<MessageStatusEvent>();
  ASSERT_EQ(statuses.size(), 1u);
  // A retry announces the new status by itself and not the whole message.
  EXPECT_EQ(statuses[0], (MessageStatusEvent{sent->id, bea_at.conversation_id, MessageStatus::Sending}));
  EXPECT_TRUE(engine()->outbound_wakeup().has_permit());
}

TEST_F(SendCoreTest, SendAgainNeedsASessionOnBothSidesThatHoldsSomethingBack) {
  auto again = [&] { return runtime.block_on(send_again(*engine(), bea_at.conversation_id)); };
  const std::string nothing = "messages waiting to be sent again not found";
  // Whether the fresh session holds anything back is left open here. The outcome is kept in live
  // because the event count at the end depends on it.
  auto live = again();
  if (!live) {
    EXPECT_EQ(live.error().text(), nothing);
  }

  set_contact([](StoredContact& c) { c.caps &= ~caps::kSessionV3; });
  ASSERT_FALSE(again().has_value());
  EXPECT_EQ(again().error().text(), nothing);
  // Gives back the capability taken away before and sets the retired note, so each refusal has a
  // single cause.
  set_contact([](StoredContact& c) {
    c.caps |= caps::kSessionV3;
    c.proto.retired = RetiredNote{1, 1, {}, {}};
  });
  EXPECT_FALSE(again().has_value());
  set_contact([](StoredContact& c) { c.proto.retired.reset(); });
  // The capability is back and the note is gone; now the conversation's session state is emptied,
  // leaving this side without a session.
  change([&](StoreBatch& b) {
    find_conversation_for_change(b.state, bea_at.conversation_id)->v3.state = corvane::SecretBytes{};
    return 0;
  });
  EXPECT_FALSE(again().has_value());
  // Refused calls publish nothing, so the count is one if the first call succeeded and zero if it
  // did not.
  EXPECT_EQ(drained<ContactEvent>().size(), live ? 1u : 0u);
  EXPECT_EQ(runtime.block_on(send_again(*engine(), "nope")).error().text(), nothing);
}

}  // namespace
}  // namespace qen::engine
