// Opening the engine over a real store: the start-up maintenance (meeting
// status, orphaned queued rows) as the store and the database see it after
// a reopen, and the record's starting values.
#include <gtest/gtest.h>

#include "qen/engine/engine/engine.hpp"

#include "corvane/async.hpp"
#include "corvane/log.hpp"
#include "qen/test_support/idle_sessions.hpp"
#include "store_fixture.hpp"

namespace qen::engine {
namespace {

using testing::StoreTest;

StoredMessage pending(std::string id, std::string conv) {
  StoredMessage m = testing::chat(std::move(id), std::move(conv));
  m.outgoing = true;
  m.status = MessageStatus::Sending;
  m.wire = testing::wire("v3");
  return m;
}

class EngineOpenTest : public StoreTest {
 protected:
  EngineOpenTest() { corvane::log::set_filter(corvane::log::Filter::parse("info")); }

  // A store with one conversation "kept", its pending row, and two pending
  // rows of a conversation that is gone.
  void fill(bool in_meeting) {
    Store store = open();
    auto batch = store.batch();
    batch.state.contacts.push_back(testing::contact("a"));
    StoredConversation kept;
    kept.id = "kept";
    kept.contact_id = "a";
    batch.state.conversations.push_back(std::move(kept));
    batch.state.in_meeting = in_meeting;
    batch.queue_message(pending("k1", "kept"));
    batch.queue_message(pending("o1", "gone"));
    batch.queue_message(pending("o2", "gone"));
    save(store, std::move(batch));
  }
  std::vector<std::string> pending_ids(Store& store) {
    auto rows = load_pending_messages(store);
    EXPECT_TRUE(rows.has_value());
    return rows ? testing::ids(*rows) : std::vector<std::string>{};
  }

  corvane::log::ScopedCapture log_;
  corvane::Runtime rt_{1, 1};
};

TEST_F(EngineOpenTest, MaintenanceClearsTheMeetingAndRemovesOrphanedRowsDurably) {
  fill(true);
  {
    Store store = open();
    run_startup_maintenance(store);
    EXPECT_FALSE(store.state().in_meeting);
    EXPECT_TRUE(store.state().presence_dirty) << "the presence without the meeting goes out again";
    EXPECT_EQ(pending_ids(store), std::vector<std::string>{"k1"});
    EXPECT_TRUE(log_.contains("removed 2 queued row(s) of conversations that no longer exist"));
  }
  Store reopened = open();
  EXPECT_FALSE(reopened.state().in_meeting);
  EXPECT_TRUE(reopened.state().presence_dirty);
  EXPECT_EQ(pending_ids(reopened), std::vector<std::string>{"k1"});

  log_.clear();
  run_startup_maintenance(reopened);
  EXPECT_FALSE(log_.contains("queued row(s)")) << "nothing to remove, nothing logged";
  EXPECT_EQ(pending_ids(reopened), std::vector<std::string>{"k1"});
}

TEST_F(EngineOpenTest, OpenedEngineStartsOfflineWithItsSlotsAndNoTickleWithoutAServer) {
  fill(false);
  auto engine = open_engine(open(), nullptr, false, rt_.executor());
  ASSERT_TRUE(engine);
  EXPECT_FALSE(engine->server_configured);
  EXPECT_FALSE(engine->tickle_enabled);
  EXPECT_FALSE(engine->mailbox->server_configured);
  EXPECT_EQ(engine->announced_caps, 1023u);
  ASSERT_TRUE(engine->file_host);
  EXPECT_FALSE(engine->file_host->hides_address());
  EXPECT_EQ(engine->download_slots.available(), 2u);
  EXPECT_EQ(engine->client_generation(), 0u);
  EXPECT_EQ(engine->events.connection_status(), ConnectionStatus{});
  EXPECT_FALSE(engine->outbound_wakeup().has_permit());

  // The engine's store is the maintained one.
  auto store = rt_.block_on([](std::shared_ptr<Engine> e) -> asio::awaitable<std::vector<std::string>> {
    auto access = co_await e->store.lock();
    auto rows = load_pending_messages(*access);
    co_return rows ? testing::ids(*rows) : std::vector<std::string>{};
  }(engine));
  EXPECT_EQ(store, std::vector<std::string>{"k1"});

  // An event before anyone listens is lost; routing a batch that queued work wakes the loop.
  engine->events.publish(NoticeEvent{"lost"});
  auto rx = engine->events.subscribe();
  engine->events.route(RoutedBatch{{NoticeEvent{"seen"}}, true}, nullptr);
  auto first = rx.try_recv();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, EngineEvent{NoticeEvent{"seen"}});
  EXPECT_TRUE(engine->outbound_wakeup().has_permit());
}

// Session services that note which prekeys each save left the state with.
class KeptPrekeysSeen final : public qen::test_support::IdleSessions {
 public:
  void prekeys_kept(std::span<const corvane::ByteView> prekey_secrets) override {
    std::vector<corvane::Bytes> now;
    for (corvane::ByteView s : prekey_secrets) now.emplace_back(s.begin(), s.end());
    calls.push_back(std::move(now));
  }
  std::vector<std::vector<corvane::Bytes>> calls;
};

// The keys kept to open envelopes must not outlive a prekey the state let go:
// a save that changes the prekeys names the ones left; other saves do not.
TEST_F(EngineOpenTest, ASaveThatChangesThePrekeysTellsTheSessionCodeWhichAreLeft) {
  fill(false);
  auto sessions = std::make_shared<KeptPrekeysSeen>();
  EngineNeighbours neighbours;
  neighbours.sessions = sessions;
  auto engine = open_engine(open(), nullptr, false, rt_.executor(), neighbours);
  ASSERT_TRUE(engine);
  auto prekey = [](std::uint8_t b) {
    MyPrekey p;
    p.id.assign(8, b);
    p.secret = corvane::SecretBytes(corvane::Bytes(121, b));
    return p;
  };
  auto change = [&](std::function<void(State&)> edit) {
    auto saved = rt_.block_on(engine->mailbox->services->change_state([&](StateBatch& b) {
      edit(b.state);
      return true;
    }));
    ASSERT_TRUE(saved && *saved);
  };
  change([&](State& s) {
    s.v4.prekeys.push_back(prekey(1));
    s.v4.prekeys.push_back(prekey(2));
  });
  change([](State& s) { s.v4.published = true; });
  change([](State& s) { s.v4.prekeys.erase(s.v4.prekeys.begin()); });
  ASSERT_EQ(sessions->calls.size(), 2u) << "the save that left the prekeys alone says nothing";
  EXPECT_EQ(sessions->calls[0], (std::vector<corvane::Bytes>{corvane::Bytes(121, 1), corvane::Bytes(121, 2)}));
  EXPECT_EQ(sessions->calls[1], std::vector<corvane::Bytes>{corvane::Bytes(121, 2)});
}

}  // namespace
}  // namespace qen::engine
