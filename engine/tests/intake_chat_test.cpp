#include <gtest/gtest.h>

#include "qen/engine/engine/inbound/intake.hpp"
#include "qen/engine/engine/outbound/send.hpp"
#include "session_fixture.hpp"

namespace qen::engine::testing {
namespace {

using inbound::IntakeOutcome;

StoredMessage send_text(Peer& from, std::string_view text) {
  return from.change([&](StoreBatch& batch) {
    auto row = check_send_allowed(batch, from.me, from.own, from.services, from.contact_id, bytes_of(text), 0, "", kNow);
    EXPECT_TRUE(row.has_value()) << (row ? "" : row.error().text());
    return *row;
  });
}

// The one receipt row a side queued for its contact.
StoredMessage queued_receipt(Peer& side) {
  for (const auto& m : side.rows()) {
    if (m.copy_of == "ctl:receipt") return m;
  }
  ADD_FAILURE() << "no receipt queued";
  return {};
}

TEST(IntakeChat, MessageIsStoredReceiptedAndMarkedDelivered) {
  Pair p;
  const StoredMessage sent = send_text(*p.alice, "hello bob");
  ASSERT_TRUE(sent.wire.has_value());

  const IntakeOutcome at_bob = p.bob->take({fetched(*p.alice, *p.bob, sent, "srv-1")});
  ASSERT_EQ(at_bob.lines.size(), 1u);
  EXPECT_EQ(at_bob.lines[0].label, "opened");
  EXPECT_EQ(at_bob.ack_ids, std::vector<std::string>{"srv-1"});
  EXPECT_TRUE(at_bob.outbound_queued);
  const auto stored = p.bob->message(sent.message_id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->text, "hello bob");
  EXPECT_EQ(stored->status, MessageStatus::Received);
  EXPECT_FALSE(stored->outgoing);
  EXPECT_EQ(stored->rx_epoch, kEpoch);
  const auto message_event = std::find_if(at_bob.events.begin(), at_bob.events.end(),
                                          [](const IntakeEvent& e) { return e.kind == EventKind::Message; });
  ASSERT_NE(message_event, at_bob.events.end());
  EXPECT_EQ(message_event->message_id, sent.message_id);

  // Alice notes the message as unconfirmed when the outbound pass sends it.
  p.alice->change([&](StoreBatch& batch) {
    conversation_of_contact_for_change(batch.state, p.alice->contact_id)->v3.unconfirmed.push_back({sent.message_id, kNow});
    return 0;
  });
  const StoredMessage receipt = queued_receipt(*p.bob);
  EXPECT_EQ(receipt.wire->kind, "ack_delivered");
  const IntakeOutcome at_alice = p.alice->take({fetched(*p.bob, *p.alice, receipt, "srv-2")});
  ASSERT_EQ(at_alice.lines.size(), 1u);
  EXPECT_EQ(at_alice.lines[0].label, "taken");
  EXPECT_EQ(at_alice.lines[0].reason, "receipt");
  EXPECT_EQ(p.alice->message(sent.message_id)->status, MessageStatus::Delivered);
  EXPECT_FALSE(p.alice->message(sent.message_id)->wire.has_value());
  EXPECT_TRUE(p.alice->conversation().v3.unconfirmed.empty());
  ASSERT_EQ(at_alice.events.size(), 1u);
  EXPECT_EQ(at_alice.events[0].kind, EventKind::MessageStatus);
  EXPECT_EQ(at_alice.events[0].status, MessageStatus::Delivered);
}

TEST(IntakeChat, RequestGetsNoReceipt) {
  Pair p;
  p.bob->change([&](StoreBatch& batch) {
    find_contact_for_change(batch.state, p.bob->contact_id)->accepted = false;
    return 0;
  });
  const StoredMessage sent = send_text(*p.alice, "hi");
  const IntakeOutcome out = p.bob->take({fetched(*p.alice, *p.bob, sent, "srv-1")});
  EXPECT_EQ(out.lines[0].label, "opened");
  EXPECT_TRUE(p.bob->message(sent.message_id).has_value());
  for (const auto& m : p.bob->rows()) EXPECT_NE(m.copy_of, "ctl:receipt");
}

// The same message fetched again (a copy the server still held) adds no row.
TEST(IntakeChat, TrueDuplicateOwesAnotherReceipt) {
  Pair p;
  const StoredMessage sent = send_text(*p.alice, "once");
  auto first = fetched(*p.alice, *p.bob, sent, "srv-1");
  (void)p.bob->take({first});
  // The chain has moved past the message, so the second copy is a duplicate of the chain...
  const IntakeOutcome again = p.bob->take({first});
  EXPECT_EQ(again.lines[0].label, "dropped");
  EXPECT_EQ(again.lines[0].reason, "duplicate message");

  // ... and one sealed under a fresh chain index with the same id is a duplicate of the row.
  StoredMessage resent = p.alice->change([&](StoreBatch& batch) {
    auto sealed = seal_for_contact(batch.state, p.alice->me, p.alice->own, p.alice->contact(), p.alice->conversation_id,
                                   sent.message_id, 0, sent.timestamp_ms, sent.payload);
    EXPECT_TRUE(sealed.has_value());
    StoredMessage m = sent;
    m.chain_index = sealed->chain_index;
    m.wire = sealed->wire;
    return m;
  });
  const std::size_t receipts_before = p.bob->rows().size();
  const IntakeOutcome dup = p.bob->take({fetched(*p.alice, *p.bob, resent, "srv-2")});
  EXPECT_EQ(dup.lines[0].label, "opened");
  EXPECT_EQ(dup.lines[0].reason, "already shown (sent again): delivery receipt sent again");
  EXPECT_EQ(dup.ack_ids, std::vector<std::string>{"srv-2"});
  EXPECT_EQ(p.bob->rows().size(), receipts_before + 1);  // one more receipt, no second row
}

// A message id the sender chose that another row already holds must not take that row over.
TEST(IntakeChat, MessageIdHeldByAnotherRowIsRefusedAndTheRowKept) {
  Pair p;
  StoredMessage own_row;
  own_row.message_id = "6f0c3d2e-8a51-4c1e-9b7f-0a1b2c3d4e5f";
  own_row.outgoing = true;
  own_row.text = "bob's own words";
  own_row.status = MessageStatus::Sent;
  StoredMessage elsewhere = own_row;
  elsewhere.message_id = "0b5a7e1f-2c3d-4e5f-8a9b-0c1d2e3f4a5b";
  elsewhere.outgoing = false;
  elsewhere.conversation_id = "another-conversation";
  elsewhere.text = "from someone else";
  elsewhere.status = MessageStatus::Received;
  own_row.conversation_id = p.bob->conversation_id;
  p.bob->change([&](StoreBatch& batch) {
    batch.queue_message(own_row);
    batch.queue_message(elsewhere);
    return 0;
  });

  const struct {
    const StoredMessage* held;
  } cases[] = {{&own_row}, {&elsewhere}};
  int n = 0;
  for (const auto& c : cases) {
    StoredMessage forged = p.alice->change([&](StoreBatch& batch) {
      auto sealed = seal_for_contact(batch.state, p.alice->me, p.alice->own, p.alice->contact(),
                                     p.alice->conversation_id, c.held->message_id, 0, kNow, bytes_of("overwrite?"));
      EXPECT_TRUE(sealed.has_value());
      StoredMessage m;
      m.message_id = c.held->message_id;
      m.chain_index = sealed->chain_index;
      m.wire = sealed->wire;
      return m;
    });
    const std::string id = "srv-" + std::to_string(++n);
    const IntakeOutcome out = p.bob->take({fetched(*p.alice, *p.bob, forged, id)});
    EXPECT_EQ(out.lines[0].label, "opened") << c.held->text;
    EXPECT_EQ(out.lines[0].reason, "already stored (sent again): kept once, no receipt");
    EXPECT_EQ(out.ack_ids, std::vector<std::string>{id});
    EXPECT_EQ(out.opened_count, 0u);
    EXPECT_EQ(*p.bob->message(c.held->message_id), *c.held);
  }
  for (const auto& m : p.bob->rows()) EXPECT_NE(m.copy_of, "ctl:receipt");
}

StoredMessage send_bytes(Peer& from, const corvane::Bytes& payload) {
  return from.change([&](StoreBatch& batch) {
    auto row = check_send_allowed(batch, from.me, from.own, from.services, from.contact_id, payload, 0, "", kNow);
    EXPECT_TRUE(row.has_value());
    return *row;
  });
}

// Frames go by their type: a group-call notice becomes a call event for the
// call code (also on a confirmed conversation, since it came under the
// current session), team frames go to the team code, others are dropped;
// none becomes a row.
TEST(IntakeChat, FramesAreRoutedByTypeAndStoreNoRow) {
  const struct {
    std::string type;
    std::size_t body;
    bool settled;
    bool call_event;
    bool to_team;
  } cases[] = {
      {"call.meet", 4'096, false, true, false},
      {"call.meet", 4'097, false, false, false},
      {"call.meet", 10, true, true, false},
      {"team.presence", 0, true, false, true},
      {"chat.unknown", 10, false, false, false},
  };
  for (const auto& c : cases) {
    Pair p;
    if (!c.settled) {
      // Bob's own start still waits for Alice: her message is the first under it.
      p.bob->change([&](StoreBatch& batch) {
        auto s = live_state(false);
        s.initiator = true;
        s.confirmed = false;
        conversation_of_contact_for_change(batch.state, p.bob->contact_id)->v3.state =
            qen::proto::encode_session_state(std::move(s)).value();
        return 0;
      });
    }
    const StoredMessage sent = send_bytes(*p.alice, frame_of(c.type, std::string(c.body, 'x')));
    const IntakeOutcome out = p.bob->take({fetched(*p.alice, *p.bob, sent, "srv-1")});
    EXPECT_EQ(out.lines[0].label, "opened") << c.type;
    EXPECT_EQ(out.opened_count, 1u);
    EXPECT_FALSE(p.bob->message(sent.message_id).has_value()) << c.type;
    const bool call = std::any_of(out.events.begin(), out.events.end(),
                                  [](const IntakeEvent& e) { return e.kind == EventKind::Call; });
    EXPECT_EQ(call, c.call_event) << c.type << " " << c.body;
    EXPECT_EQ(p.bob->services.team_frames.size(), c.to_team ? 1u : 0u) << c.type;
  }
}

// Bob has moved on to the next epoch and keeps the one Alice still seals in
// as his previous session.
void move_bob_on(Pair& p) {
  p.bob->change([&](StoreBatch& batch) {
    qen::proto::SessionState s = live_state(false);
    qen::proto::PrevSession& prev = s.prev.emplace();
    prev.prev_epoch = s.epoch;
    prev.prev_recv_counter = s.recv_counter;
    prev.prev_expires_ms = kNow + 600'000;
    prev.prev_receiving_chain = s.receiving_chain.clone();
    prev.prev_session_key = s.session_key.clone();
    s.epoch += 1;
    s.recv_counter = 0;
    for (std::size_t i = 0; i < 32; ++i) {
      s.receiving_chain[i] ^= 0x5a;
      s.sending_chain[i] ^= 0xa5;
      s.session_key[i] ^= 0x3c;
    }
    conversation_of_contact_for_change(batch.state, p.bob->contact_id)->v3.state =
        qen::proto::encode_session_state(std::move(s)).value();
    return 0;
  });
}

// On a confirmed conversation, only what still opens under the replaced
// session came in the older form: its texts are marked so, and its meeting
// notices are refused, a started call showing as missed.
TEST(IntakeChat, OnlyWhatOpensUnderTheReplacedSessionCountsAsTheOlderForm) {
  const std::string started = R"({"kind":"started"})";
  const struct {
    const char* what;
    bool previous_session;
    std::string type;  // empty: a text
    bool older_format;
    bool call_event;
    bool missed_call;
    bool to_team;
  } cases[] = {
      {"a text of the current session", false, "", false, false, false, false},
      {"a text of the replaced session", true, "", true, false, false, false},
      {"a call notice of the current session", false, "call.meet", false, true, false, false},
      {"a call notice of the replaced session", true, "call.meet", false, false, true, false},
      {"a team meeting of the current session", false, "team.meet", false, false, false, true},
      {"a team meeting of the replaced session", true, "team.meet", false, false, true, false},
      {"a team post of the replaced session", true, "team.msg", false, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Pair p;
    if (c.previous_session) move_bob_on(p);
    const StoredMessage sent =
        c.type.empty() ? send_text(*p.alice, "hello") : send_bytes(*p.alice, frame_of(c.type, started));
    const IntakeOutcome out = p.bob->take({fetched(*p.alice, *p.bob, sent, "srv-1")});
    EXPECT_EQ(out.lines[0].label, "opened");
    if (c.type.empty()) {
      const auto stored = p.bob->message(sent.message_id);
      ASSERT_TRUE(stored);
      EXPECT_EQ(stored->older_format, c.older_format);
    }
    auto has = [&](EventKind kind) {
      return std::any_of(out.events.begin(), out.events.end(), [&](const IntakeEvent& e) { return e.kind == kind; });
    };
    EXPECT_EQ(has(EventKind::Call), c.call_event);
    EXPECT_EQ(has(EventKind::MissedCallOlderFormat), c.missed_call);
    EXPECT_EQ(p.bob->services.team_frames.size(), c.to_team ? 1u : 0u);
  }
}

TEST(IntakeChat, BlockedContactIsDroppedAtOnce) {
  Pair p;
  p.bob->change([&](StoreBatch& batch) {
    find_contact_for_change(batch.state, p.bob->contact_id)->blocked = true;
    return 0;
  });
  const StoredMessage sent = send_text(*p.alice, "hi");
  const IntakeOutcome out = p.bob->take({fetched(*p.alice, *p.bob, sent, "srv-1")});
  EXPECT_EQ(out.lines[0].label, "dropped");
  EXPECT_EQ(out.lines[0].reason, "blocked contact");
  EXPECT_EQ(out.ack_ids, std::vector<std::string>{"srv-1"});
  EXPECT_FALSE(p.bob->message(sent.message_id).has_value());
}

}  // namespace
}  // namespace qen::engine::testing
