// Opening the engine over a real store: the start-up maintenance (meeting
// status, orphaned queued rows) as the store and the database see it after
// a reopen, and the record's starting values.
#include <gtest/gtest.h>

#include "qen/engine/engine/engine.hpp"

#include "corvane/async.hpp"
#include "corvane/log.hpp"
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

}  // namespace
}  // namespace qen::engine
