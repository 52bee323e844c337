// Route warm-up: which route a conversation uses, when a warm-up starts, and
// that at most five run at once, each sending one PING.
#include <gtest/gtest.h>

#include "qen/engine/engine/warmth.hpp"

#include "engine_fixture.hpp"
#include "qen/engine/mailbox/drop.hpp"

namespace qen::engine {
namespace {

RouteKey key_of(std::uint8_t n) {
  RouteKey k{};
  k.fill(n);
  return k;
}

class WarmthTest : public testing::EngineTest {
 protected:
  // The tests wait on log lines, so the filter has to let the warm-up messages through.
  WarmthTest() { corvane::log::set_filter(corvane::log::Filter::parse("debug")); }
  // No warm-up task may outlive the engine's test.
  ~WarmthTest() override {
    // Held PINGs must be released first, or their warm-ups could not end. The wait then compares
    // log lines with started_, so a test has to set started_ to the number of warm-ups it expects
    // to log.
    transport->release();
    EXPECT_TRUE(testing::eventually([&] { return warmups_logged() >= started_; }));
  }

  void warm(const RouteKey& key) { warm_route(engine(), key, engine()->uptime_ms()); }
  std::size_t pings() const { return transport->requests().size(); }
  std::size_t logged(std::string_view text) const {
    const auto lines = log.lines();
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != l.npos; });
  }
  std::size_t warmups_logged() const { return logged("chat circuits"); }

  std::size_t started_ = 0;
};

TEST_F(WarmthTest, ARouteIsWarmedOncePerLifetimeAndNotWithoutATorClient) {
  warm(key_of(1));
  ASSERT_TRUE(testing::eventually([&] { return logged("chat circuits ready") == 1; }));
  started_ = 1;
  const auto calls = transport->requests();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].body, R"({"type":"PING"})");
  EXPECT_EQ(calls[0].domain, CircuitDomain::destination(key_of(1)));
  EXPECT_EQ(calls[0].port, kMailboxPort);

  // Only the two ends are pinned down: 179'999 ms after the warm-up the route is still warm, and a
  // further 120'002 ms brings it to 300'001, past the lifetime.
  clock.advance_ms(179'999);
  warm(key_of(1));
  EXPECT_EQ(pings(), 1u) << "still warm";

  clock.advance_ms(300'001 - 179'999);
  warm(key_of(1));
  ASSERT_TRUE(testing::eventually([&] { return pings() == 2; })) << "the lifetime ran out: warmed again";
  started_ = 2;

  // Without a client the route is only marked, so it is not retried early.
  transport->client = false;
  warm(key_of(2));
  // The client is back for the second call, so only the mark left by the first can hold back the
  // PING. Routes 1 and 2 are the two entries counted below.
  transport->client = true;
  warm(key_of(2));
  EXPECT_EQ(pings(), 2u);
  EXPECT_EQ(engine()->warmth.lock()->warm.size(), 2u);

  // A route the user is sending on needs no warm-up.
  note_activity(*engine(), key_of(3));
  warm(key_of(3));
  EXPECT_EQ(pings(), 2u);
  auto warmth = engine()->warmth.lock();
  ASSERT_TRUE(warmth->activity.contains(key_of(3)));
  const Lease activity = warmth->activity.at(key_of(3));
  EXPECT_GE(activity.span_ms, kActivityMinMs);
  EXPECT_LE(activity.span_ms, kActivityMaxMs);
}

TEST_F(WarmthTest, AtMostFiveWarmUpsRunAtOnceAndTheRestCountAsReady) {
  // Held PINGs get no answer, so the first five warm-ups keep their places while the sixth is
  // tried.
  transport->hold = true;
  for (std::uint8_t i = 1; i <= 5; ++i) warm(key_of(i));
  ASSERT_TRUE(testing::eventually([&] { return pings() == 5; }));
  warm(key_of(6));
  ASSERT_TRUE(testing::eventually([&] { return logged("chat circuits ready") == 1; }))
      << "the sixth is refused its claim and logs at once";
  // The refused one counts too, as it writes the same line: one now and five after the release
  // make the six awaited below.
  started_ = 6;
  EXPECT_EQ(pings(), 5u);
  transport->release();
  ASSERT_TRUE(testing::eventually([&] { return logged("chat circuits ready") == 6; }));
  EXPECT_EQ(pings(), 5u);
}

TEST_F(WarmthTest, AConversationsRouteIsItsContactsDropKeyOrItsTeamsPoolKey) {
  State s;
  s.identity = testing::identity_of_seed(4);
  for (const char* id : {"a", "blocked", "retired"}) {
    StoredContact c = testing::contact(id);
    // The key is the first letter of the id repeated 32 times, so contact "a" gets the very bytes
    // passed to drop_key for the expected value below.
    c.identity.signing_public = corvane::Bytes(32, static_cast<std::uint8_t>(id[0]));
    c.blocked = std::string_view(id) == "blocked";
    if (std::string_view(id) == "retired") c.proto.retired = RetiredNote{};
    s.contacts.push_back(std::move(c));
    StoredConversation conv;
    conv.id = std::string("c-") + id;
    conv.contact_id = id;
    s.conversations.push_back(std::move(conv));
  }
  for (auto [id, state] : {std::pair{"t1", TeamState::Active}, std::pair{"t2", TeamState::Declined},
                           std::pair{"t3", TeamState::Left}}) {
    Team t;
    t.id = id;
    t.state = state;
    s.teams.push_back(std::move(t));
  }
  const RouteKey pool = drop_pool_key("t1");
  const RouteKey a = drop_key(corvane::Bytes(32, 'a'));
  struct Case {
    const char* id;
    std::optional<RouteKey> key;
  };
  // No conversation is stored for the "ch:" ids; the team is found from the id itself, with or
  // without a channel part. Only the active team gives a key: declined, left and unknown ones give
  // none.
  const Case cases[] = {
      {"c-a", a},       {"c-blocked", std::nullopt}, {"c-retired", std::nullopt}, {"c-unknown", std::nullopt},
      {"ch:t1:c1", pool}, {"ch:t1", pool},            {"ch:t2:c1", std::nullopt}, {"ch:t3:c1", std::nullopt},
      {"ch:t9:c1", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(find_conversation_warm_key(s, c.id), c.key) << c.id;

  s.retired = MyRetirement{};
  EXPECT_EQ(find_conversation_warm_key(s, "c-a"), std::nullopt) << "a retired identity warms nothing";
  // The retirement has to be cleared first, or it alone would explain the missing key and the
  // emptied secret would not be put to the test.
  s.retired.reset();
  s.identity->signing_private = corvane::SecretBytes();
  EXPECT_EQ(find_conversation_warm_key(s, "ch:t1"), std::nullopt) << "a kept retired identity warms nothing";
}

}  // namespace
}  // namespace qen::engine
