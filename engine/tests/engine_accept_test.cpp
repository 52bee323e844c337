// Accepting a contact request over a real engine and store: the receipts held
// back while it was a request go out sealed under the epoch each message came
// in (the contact opens them), the acceptance and its receipts are saved
// together, and the call check.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "corvane/async.hpp"
#include "corvane/clock.hpp"
#include "corvane/log.hpp"
#include "qen/engine/engine/contacts/accept.hpp"
#include "qen/engine/engine/engine.hpp"
#include "session_fixture.hpp"

namespace qen::engine::testing {
namespace {

// Follows a contact request from Bob's first message to Alice's acceptance, and checks that the
// held receipts and the accepted flag are saved together or not at all. send_text stores a message
// at Bob, and fetched turns it into what Alice's intake takes. open_alice then moves her store
// into an engine, so changes through her peer have to come before it; afterwards the tests reach
// the store through with_store and count events with contact_events. RowSaveRefusal makes chosen
// commits fail in between.
StoredMessage send_text(Peer& from, std::string_view text) {
  return from.change([&](StoreBatch& batch) {
    auto row = check_send_allowed(batch, from.me, from.own, from.services, from.contact_id, bytes_of(text), 0, "", kNow);
    EXPECT_TRUE(row.has_value()) << (row ? "" : row.error().text());
    return *row;
  });
}

// Refuses to commit a transaction that writes message rows while armed, as a
// full disk would refuse the save that carries the receipts.
struct RowSaveRefusal {
  bool armed = false;
  // Describes the current transaction only. Both its commit and its rollback clear it, so the rows
  // of one transaction never count against the next.
  bool wrote_rows = false;
  int refused = 0;

  // The hooks belong to this one connection, so it has to be the one the engine writes through.
  // SQLite keeps the pointer to this object and calls back through it on later transactions.
  void install(sqlite3* db) {
    sqlite3_update_hook(db, &RowSaveRefusal::on_update, this);
    sqlite3_commit_hook(db, &RowSaveRefusal::on_commit, this);
    sqlite3_rollback_hook(db, &RowSaveRefusal::on_rollback, this);
  }
  static void on_update(void* self, int, const char*, const char* table, sqlite3_int64) {
    if (std::string_view(table) == "messages") static_cast<RowSaveRefusal*>(self)->wrote_rows = true;
  }
  // A result other than zero makes SQLite turn the commit into a rollback, so the whole
  // transaction is lost and not just its message rows. The decision is taken before wrote_rows is
  // cleared. Commits without message rows pass even while armed.
  static int on_commit(void* self) {
    auto* r = static_cast<RowSaveRefusal*>(self);
    const bool refuse = r->armed && r->wrote_rows;
    r->wrote_rows = false;
    if (refuse) ++r->refused;
    return refuse ? 1 : 0;
  }
  static void on_rollback(void* self) { static_cast<RowSaveRefusal*>(self)->wrote_rows = false; }
};

class EngineAcceptTest : public ::testing::Test {
 protected:
  EngineAcceptTest() {
    // Bob wrote first: at Alice he is a request. Alice's identity is stored
    // and published, so her engine runs protocol v4 with him.
    p.alice->change([&](StoreBatch& batch) {
      find_contact_for_change(batch.state, p.alice->contact_id)->accepted = false;
      batch.state.identity = identity_record_of(p.alice->me);
      batch.state.v4.published = true;
      return 0;
    });
  }

  // Alice's store becomes her engine's.
  void open_alice() {
    // The connection is read before the store is moved away; the hooks are installed on it later.
    sqlite = raw(*p.alice->store);
    EngineNeighbours neighbours;
    // The empty deleter makes this a pointer that owns nothing: the services remain part of
    // Alice's peer. The fixture declares p before engine, so the engine is destroyed first.
    neighbours.sessions = std::shared_ptr<SessionServices>(&p.alice->services, [](SessionServices*) {});
    engine = open_engine(std::move(*p.alice->store), nullptr, false, rt.executor(), std::move(neighbours));
    p.alice->store.reset();
    // Subscribing before any test step means that the events of an acceptance are not missed.
    events.emplace(engine->events.subscribe());
  }

  // Runs f while holding the store's lock and hands back its result. The engine and f are passed
  // as arguments, so the coroutine keeps its own copies while it waits.
  template <class F>
  auto with_store(F f) {
    return rt.block_on([](std::shared_ptr<Engine> e, F f) -> asio::awaitable<decltype(f(std::declval<Store&>()))> {
      auto store = co_await e->store.lock();
      co_return f(*store);
    }(engine, std::move(f)));
  }
  std::vector<StoredMessage> alice_rows() {
    return with_store([&](Store& s) {
      auto batch = s.batch();
      return batch.load_conversation_messages(p.alice->conversation_id).value();
    });
  }
  // Receipts are stored as rows of the conversation marked "ctl:receipt", so they are picked out
  // by that mark and keep the order in which the rows were loaded.
  std::vector<StoredMessage> receipts() {
    std::vector<StoredMessage> out;
    for (auto& m : alice_rows())
      if (m.copy_of == "ctl:receipt") out.push_back(std::move(m));
    return out;
  }
  bool alice_accepts_bob() {
    return with_store([&](Store& s) { return find_contact(s.state(), p.alice->contact_id)->accepted; });
  }
  std::expected<ContactView, EngineError> accept() {
    return rt.block_on(accept_contact_core(*engine, p.alice->contact_id));
  }
  // Empties the queue, so a second call counts only newer events. Events of other kinds are
  // dropped, and last_contact keeps the newest contact seen.
  std::size_t contact_events() {
    std::size_t n = 0;
    while (auto e = events->try_recv()) {
      if (!std::holds_alternative<ContactEvent>(*e)) continue;
      last_contact = std::get<ContactEvent>(*e).contact;
      ++n;
    }
    return n;
  }

  // Declared ahead of the pair, the runtime and the engine, so the manual clock is in force before
  // they are built and until they are gone.
  corvane::ManualClock clock{kNow, 1'000'000};
  corvane::ScopedClockOverride clock_override{clock};
  Pair p;
  corvane::Runtime rt{1, 1};
  sqlite3* sqlite = nullptr;
  std::shared_ptr<Engine> engine;
  std::optional<corvane::Broadcast<EngineEvent>::Receiver> events;
  nlohmann::json last_contact;
};

TEST_F(EngineAcceptTest, HeldReceiptsAreSealedUnderTheEpochTheirMessagesCameInAndOpenAtTheContact) {
  const StoredMessage one = send_text(*p.bob, "one");
  const StoredMessage two = send_text(*p.bob, "two");
  // Bob is still a request here, so taking his messages queues no receipts; each message is stored
  // with the epoch it came in.
  p.alice->take({fetched(*p.bob, *p.alice, one, "srv-1"), fetched(*p.bob, *p.alice, two, "srv-2")});
  ASSERT_EQ(p.alice->message(one.message_id)->rx_epoch, kEpoch);

  // Before Alice accepts, her session moves on to a new epoch and keeps the
  // old one; Bob has not taken the new epoch yet.
  p.alice->change([&](StoreBatch& batch) {
    StoredConversation& conv = *conversation_of_contact_for_change(batch.state, p.alice->contact_id);
    auto s = qen::proto::decode_session_state(conv.v3.state.view()).value();
    // The old epoch, session key and receiving chain are copied before the state moves on. Done
    // later, the previous session would hold the changed key, and the receipts could not be sealed
    // under the one Bob still uses.
    qen::proto::PrevSession prev;
    prev.prev_epoch = s.epoch;
    // Ten minutes ahead of a clock that stands still, so the old epoch has not expired when Alice
    // accepts.
    prev.prev_expires_ms = kNow + 600'000;
    prev.prev_session_key = s.session_key.clone();
    prev.prev_receiving_chain = s.receiving_chain.clone();
    s.prev = std::move(prev);
    s.epoch = kEpoch + 1;
    // Changes every byte of the current key. A receipt sealed under the new epoch would therefore
    // not open at Bob.
    for (auto& b : s.session_key.span()) b ^= 0x5a;
    conv.v3.state = qen::proto::encode_session_state(s).value();
    return 0;
  });
  // Bob notes both as sent and waits for their receipts.
  p.bob->change([&](StoreBatch& batch) {
    auto& unconfirmed = conversation_of_contact_for_change(batch.state, p.bob->contact_id)->v3.unconfirmed;
    unconfirmed.push_back({one.message_id, kNow});
    unconfirmed.push_back({two.message_id, kNow});
    return 0;
  });

  open_alice();
  auto view = accept();
  ASSERT_TRUE(view.has_value()) << view.error().text();
  EXPECT_FALSE(view->request);
  EXPECT_EQ(contact_events(), 1u);
  EXPECT_EQ(last_contact, contact_view_json(*view)) << "an engine opened without its own view carries the real one";
  // The permit shows that the sending side was woken for the new receipts.
  EXPECT_TRUE(engine->outbound_wakeup().has_permit());

  const auto sent = receipts();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].wire->mid, one.message_id);
  EXPECT_EQ(sent[1].wire->mid, two.message_id);
  for (const auto& r : sent) EXPECT_EQ(r.wire->epoch, kEpoch) << "sealed under the message's epoch";
  // The full way back: Bob opens each receipt with the session he has, and only then do his
  // messages become Delivered.
  for (const auto& r : sent) p.bob->take({fetched(*p.alice, *p.bob, r, "srv-r-" + r.message_id)});
  EXPECT_EQ(p.bob->message(one.message_id)->status, MessageStatus::Delivered);
  EXPECT_EQ(p.bob->message(two.message_id)->status, MessageStatus::Delivered);
}

TEST_F(EngineAcceptTest, AcceptanceWhoseReceiptsCannotBeSavedIsReportedAndLeavesTheRequest) {
  const StoredMessage one = send_text(*p.bob, "one");
  p.alice->take({fetched(*p.bob, *p.alice, one, "srv-1")});
  open_alice();
  RowSaveRefusal refusal;
  refusal.install(sqlite);
  // Armed only after the engine is open, so that nothing written while opening is refused.
  refusal.armed = true;

  auto refused = accept();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), EngineError::Kind::StoreFailed);
  // Exactly one commit was refused: the acceptance tried once and did not save the flag separately
  // from the receipts.
  EXPECT_EQ(refusal.refused, 1);
  EXPECT_FALSE(alice_accepts_bob()) << "still a request, so a later acceptance releases the receipts";
  EXPECT_TRUE(receipts().empty());
  EXPECT_EQ(contact_events(), 0u);

  refusal.armed = false;
  // The same call works once saving does, and finds the held receipt again because the contact is
  // still a request.
  ASSERT_TRUE(accept().has_value());
  EXPECT_TRUE(alice_accepts_bob());
  ASSERT_EQ(receipts().size(), 1u);
  EXPECT_EQ(receipts()[0].wire->mid, one.message_id);
}

// Here the accepted flag was saved earlier, so a failed save cannot bring the request back. The
// error is returned and logged, yet the contact event and the wake-up still happen, as the
// acceptance itself stands.
TEST_F(EngineAcceptTest, ReleaseAfterAnEarlierAcceptanceReportsAFailedSave) {
  const StoredMessage one = send_text(*p.bob, "one");
  p.alice->take({fetched(*p.bob, *p.alice, one, "srv-1")});
  p.alice->change([&](StoreBatch& batch) {
    find_contact_for_change(batch.state, p.alice->contact_id)->accepted = true;  // as a send accepts it
    return 0;
  });
  open_alice();
  RowSaveRefusal refusal;
  refusal.install(sqlite);
  refusal.armed = true;
  corvane::log::ScopedCapture log;

  auto failed = rt.block_on(release_held_messages(*engine, p.alice->contact_id));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), EngineError::Kind::StoreFailed);
  EXPECT_TRUE(log.contains("receipts after accepting a contact could not be stored: "));
  EXPECT_TRUE(receipts().empty());
  EXPECT_EQ(contact_events(), 1u);
  EXPECT_TRUE(engine->outbound_wakeup().has_permit());

  refusal.armed = false;
  // The failed attempt used nothing up: the receipt is worked out again from the stored message,
  // under that message's own epoch.
  EXPECT_TRUE(rt.block_on(release_held_messages(*engine, p.alice->contact_id)).has_value());
  ASSERT_EQ(receipts().size(), 1u);
  EXPECT_EQ(receipts()[0].wire->epoch, kEpoch);
}

TEST_F(EngineAcceptTest, OnlyTheNewest500ShownReceivedMessagesGetReceiptsInDisplayOrder) {
  std::vector<std::string> received;
  p.alice->change([&](StoreBatch& batch) {
    // Every 36th of the 720 rows is outgoing, which makes 20 sent and 700 received.
    for (int i = 0; i < 720; ++i) {
      StoredMessage m = chat("m" + std::to_string(i), p.alice->conversation_id);
      m.rx_epoch = kEpoch;
      if (i % 36 == 35) {  // 20 sent by Alice
        m.outgoing = true;
        m.status = MessageStatus::Sent;
      } else {
        received.push_back(m.message_id);
      }
      batch.queue_message(std::move(m));
    }
    // The newest row is a control row. It must neither get a receipt nor take one of the 500
    // places.
    StoredMessage hidden = chat("control", p.alice->conversation_id);
    hidden.copy_of = "ctl:team";
    batch.queue_message(std::move(hidden));
    return 0;
  });
  ASSERT_EQ(received.size(), 700u);
  open_alice();
  ASSERT_TRUE(accept().has_value());

  std::vector<std::string> receipted;
  for (const auto& r : receipts()) receipted.push_back(r.wire->mid);
  // The limit counts received messages, not rows: the newest 500 of the 720 numbered rows hold 14
  // sent ones and would give just 486 receipts. The first message to get one is m205, and the
  // order is oldest first.
  EXPECT_EQ(receipted, std::vector<std::string>(received.end() - 500, received.end()));
}

TEST_F(EngineAcceptTest, AcceptedOrBlockedContactsGetTheirViewButNoReceipts) {
  struct Case {
    const char* name;
    bool accepted, blocked;
  };
  for (const Case c : {Case{"already accepted", true, false}, Case{"blocked request", false, true}}) {
    SCOPED_TRACE(c.name);
    // Each pass needs peers whose store has not been moved out. The swap leaves the earlier pair
    // in fresh until the pass ends, by which time open_alice has replaced any engine opened from
    // it.
    Pair fresh;
    p.alice.swap(fresh.alice);
    p.bob.swap(fresh.bob);
    const StoredMessage one = send_text(*p.bob, "one");
    p.alice->change([&](StoreBatch& batch) {
      StoredContact& bob = *find_contact_for_change(batch.state, p.alice->contact_id);
      // Bob counts as accepted while his message is taken, so both cases start from the same
      // stored message. The state under test is set afterwards.
      bob.accepted = true;
      return 0;
    });
    p.alice->take({fetched(*p.bob, *p.alice, one, "srv-1")});
    p.alice->change([&](StoreBatch& batch) {
      StoredContact& bob = *find_contact_for_change(batch.state, p.alice->contact_id);
      bob.accepted = c.accepted;
      bob.blocked = c.blocked;
      batch.state.identity = identity_record_of(p.alice->me);
      batch.state.v4.published = true;
      // The receipt the intake queued for the accepted contact is not the release's.
      const auto rows = batch.load_conversation_messages(p.alice->conversation_id).value();
      // With the intake's receipt deleted, any receipt found after accept can only come from the
      // acceptance.
      for (const auto& m : rows)
        if (m.copy_of == "ctl:receipt") batch.queue_message_delete(m.message_id);
      return 0;
    });
    open_alice();
    auto view = accept();
    ASSERT_TRUE(view.has_value());
    // Accepting a blocked request also lifts the block and marks it accepted, but its earlier
    // messages get no receipts.
    EXPECT_FALSE(view->blocked);
    EXPECT_FALSE(view->request);
    EXPECT_TRUE(alice_accepts_bob());
    EXPECT_TRUE(receipts().empty());
    EXPECT_EQ(contact_events(), 1u);
  }
}

TEST_F(EngineAcceptTest, CallCheckRefusesBlockedAndUnknownContactsAndAcceptsARequest) {
  open_alice();
  auto unknown = rt.block_on(ensure_contact_callable(*engine, "nobody"));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(), EngineError::not_found("contact"));

  // The store now belongs to the engine, so the block is written through with_store and not
  // through Alice's peer.
  with_store([&](Store& s) {
    auto batch = s.batch();
    find_contact_for_change(batch.state, p.alice->contact_id)->blocked = true;
    return save_state(s, std::move(batch)).has_value();
  });
  auto blocked = rt.block_on(ensure_contact_callable(*engine, p.alice->contact_id));
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error(), EngineError::other("You blocked this contact. Unblock them to call them."));
  EXPECT_FALSE(alice_accepts_bob()) << "the blocked text comes before any acceptance";

  with_store([&](Store& s) {
    auto batch = s.batch();
    find_contact_for_change(batch.state, p.alice->contact_id)->blocked = false;
    return save_state(s, std::move(batch)).has_value();
  });
  // With the block gone the contact is a plain request again, and the call check accepts it on the
  // way, as the next line shows.
  EXPECT_TRUE(rt.block_on(ensure_contact_callable(*engine, p.alice->contact_id)).has_value());
  EXPECT_TRUE(alice_accepts_bob());
}

}  // namespace
}  // namespace qen::engine::testing
