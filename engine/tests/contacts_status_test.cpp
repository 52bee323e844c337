// The status view: its keys in order, the quota rule, and the note after a
// restore that lasts one day.
#include <gtest/gtest.h>

#include "contacts_fixture.hpp"
#include "qen/engine/engine/contacts/status_view.hpp"

namespace qen::engine {
namespace {

// Checks the upload allowance as a plain calculation, then the status view as an engine over a
// real store reports it. Each call of status takes a new snapshot, so moving the clock between
// calls shows what depends on time.
TEST(UploadsLeft, FollowTheDailyWindowAndTheBlock) {
  const std::uint64_t now = 10 * 86'400'000ull;
  struct Case {
    UploadQuota quota;
    std::uint32_t left;
  };
  // The quota holds the window's start, the uploads counted in it and the time a block ends. With
  // 20 a day, 15 used leaves 5, and 25 used leaves 0. A block still running gives 0 even when the
  // window is over.
  const Case cases[] = {
      {{now - 86'400'001, 15, 0}, 20},  // the window is over
      {{now - 86'400'000, 15, 0}, 5},   // exactly a day is still the window
      {{now - 1'000, 3, 0}, 17},
      {{now - 1'000, 25, 0}, 0},  // never negative
      {{now - 86'400'001, 0, now + 1}, 0},
      {{now + 5'000, 2, 0}, 18},  // a window start ahead of the clock counts as now
  };
  for (const auto& c : cases) EXPECT_EQ(uploads_left(c.quota, now), c.left);
}

class StatusTest : public testing::EngineTest {
 protected:
  StatusView status() { return runtime.block_on(snapshot_engine_status(*engine())); }
};

TEST_F(StatusTest, WithoutIdentityTheViewIsWrittenWithItsKeysInOrder) {
  const auto j = status_view_json(status());
  // The names are collected as the JSON object yields them, so a changed order fails here as well
  // as in the full text below.
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"has_identity", "display_id", "profile_name", "connection",
                                            "connection_detail", "long_poll", "server_configured", "presence",
                                            "uploads_left", "files_hide_address", "retired", "restored_note",
                                            "v4_published", "server_link"}));
  EXPECT_EQ(j.dump(),
            R"({"has_identity":false,"display_id":null,"profile_name":"","connection":"offline",)"
            R"("connection_detail":null,"long_poll":null,"server_configured":true,"presence":"available",)"
            R"("uploads_left":20,"files_hide_address":false,"retired":false,"restored_note":"",)"
            R"("v4_published":false,"server_link":"debug-plain"})");
}

TEST_F(StatusTest, TheRestoredNoteShowsForOneDayWhileProtocolV4Runs) {
  {
    // The inner scope closes this store before status asks for the engine.
    Store store = open();
    StoreBatch batch = store.batch();
    batch.state.identity = testing::identity_of_seed(3);
    batch.state.v4.restored_ms = clock.now_ms();
    save(store, std::move(batch));
  }
  auto view = status();
  EXPECT_TRUE(view.has_identity);
  EXPECT_EQ(view.display_id, testing::identity_of_seed(3).display_id);
  // The note depends on protocol v4 running, so this is checked before the note itself.
  ASSERT_TRUE(runtime.block_on([](Engine& e) -> asio::awaitable<bool> {
    auto store = co_await e.store.lock();
    co_return store->state().proofs.v4_on;
  }(*engine())));
  EXPECT_EQ(view.restored_note, kRestoredNote);
  // Together the two steps make 86,400,000 ms: the note shows through the last millisecond before
  // a full day.
  clock.advance_ms(86'399'999);
  EXPECT_EQ(status().restored_note, kRestoredNote);
  clock.advance_ms(1);
  EXPECT_EQ(status().restored_note, "") << "at exactly a day the note is gone";
}

}  // namespace
}  // namespace qen::engine
