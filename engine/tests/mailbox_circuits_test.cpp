// Circuit warm-ups: one per domain, at most five destination domains, and the
// shared-sending schedule that follows the outcomes.
#include <gtest/gtest.h>

#include "corvane/log.hpp"
#include "qen/engine/engine/supervisor.hpp"
#include "qen/engine/mailbox/circuits.hpp"
#include "qen/test_support/fake_transport.hpp"
#include "qen/test_support/mailbox_services.hpp"

namespace qen::engine {
namespace {

using testing::text_of;

std::array<std::uint8_t, 32> key_of(std::uint8_t n) {
  std::array<std::uint8_t, 32> k{};
  k.fill(n);
  return k;
}

struct WarmFixture : testing::MailboxFixture {
  std::size_t pings() const { return transport->plain_calls().size(); }
  void wait_for_pings(std::size_t n) {
    for (int i = 0; i < 400 && pings() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  bool preparing(const CircuitDomain& d) {
    auto health = ctx->route_health.lock();
    const auto& p = health->preparing;
    return std::find(p.begin(), p.end(), d) != p.end();
  }
};

TEST(CircuitWarmup, ChatCircuitsPingTheDestinationOnce) {
  WarmFixture f;
  f.run(circuit_pool_task(f.ctx, key_of(1)));
  const auto calls = f.transport->plain_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(text_of(calls[0].request), R"({"type":"PING"})");
  EXPECT_EQ(calls[0].domain, CircuitDomain::destination(key_of(1)));
  EXPECT_EQ(calls[0].port, kMailboxPort);
  EXPECT_EQ(calls[0].retries, 0u);
  EXPECT_FALSE(f.preparing(CircuitDomain::destination(key_of(1))));

  // While one runs for a key, a second one for it is refused and counts as ready.
  auto running = start_preparation(f.ctx, CircuitDomain::destination(key_of(1)));
  ASSERT_TRUE(running);
  f.run(circuit_pool_task(f.ctx, key_of(1)));
  EXPECT_EQ(f.pings(), 1u);
  running->end_preparation();
  EXPECT_FALSE(f.preparing(CircuitDomain::destination(key_of(1))));

  // Without a Tor client nothing is sent.
  f.transport->client = false;
  f.run(circuit_pool_task(f.ctx, key_of(2)));
  EXPECT_EQ(f.pings(), 1u);
}

TEST(CircuitWarmup, AtMostFiveDestinationsButSharedSendingStillWarms) {
  WarmFixture f;
  std::vector<Preparation> running;
  for (std::uint8_t i = 0; i < 5; ++i) {
    auto p = start_preparation(f.ctx, CircuitDomain::destination(key_of(i)));
    ASSERT_TRUE(p) << int(i);
    running.push_back(std::move(*p));
  }
  EXPECT_FALSE(start_preparation(f.ctx, CircuitDomain::destination(key_of(9))));
  auto shared = start_preparation(f.ctx, CircuitDomain::shared_sending());
  EXPECT_TRUE(shared);
  EXPECT_FALSE(start_preparation(f.ctx, CircuitDomain::shared_sending()));
  // A dropped warm-up leaves room again.
  running.pop_back();
  EXPECT_TRUE(start_preparation(f.ctx, CircuitDomain::destination(key_of(9))));
}

TEST(CircuitWarmup, SharedSendingSchedule) {
  WarmFixture f;
  // Before any success every call warms, unless one runs.
  {
    auto running = start_preparation(f.ctx, CircuitDomain::shared_sending());
    prepare_circuits_if_due(f.ctx);
    EXPECT_EQ(f.pings(), 0u);
  }
  prepare_circuits_if_due(f.ctx);
  f.wait_for_pings(1);
  ASSERT_EQ(f.pings(), 1u);
  EXPECT_EQ(f.transport->plain_calls()[0].domain, CircuitDomain::shared_sending());
  for (int i = 0; i < 400 && f.preparing(CircuitDomain::shared_sending()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  {
    auto health = f.ctx->route_health.lock();
    ASSERT_TRUE(health->last_ok);
    EXPECT_GE(health->rewarm_after, std::chrono::milliseconds(180'000));
    EXPECT_LE(health->rewarm_after, std::chrono::milliseconds(300'000));
  }
  // After a success nothing until rewarm_after has passed.
  prepare_circuits_if_due(f.ctx);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(f.pings(), 1u);
  {
    auto health = f.ctx->route_health.lock();
    health->last_ok = corvane::SteadyClock::now() - health->rewarm_after;
  }
  prepare_circuits_if_due(f.ctx);
  f.wait_for_pings(2);
  EXPECT_EQ(f.pings(), 2u);

  // A failed warm-up clears last_ok, so the next call warms again.
  for (int i = 0; i < 400 && f.preparing(CircuitDomain::shared_sending()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  f.transport->fail_plain_requests("connect: refused");
  {
    auto p = start_preparation(f.ctx, CircuitDomain::shared_sending());
    ASSERT_TRUE(p);
    EXPECT_FALSE(f.run(warm_domain(std::move(*p))));
  }
  {
    auto health = f.ctx->route_health.lock();
    EXPECT_FALSE(health->last_ok);
    EXPECT_TRUE(health->last_fail);
  }
  prepare_circuits_if_due(f.ctx);
  f.wait_for_pings(4);
  EXPECT_EQ(f.pings(), 4u);
}

// A warm-up that began on the client a new connection replaced tells nothing
// about the new client's circuits, and its end leaves the new warm-ups alone.
TEST(CircuitWarmup, AWarmUpOfAReplacedClientMarksNothingForTheNewOne) {
  testing::EngineFixture f;
  auto preparing = [&](const CircuitDomain& d) {
    auto health = f.ctx->route_health.lock();
    const auto& p = health->preparing;
    return std::count(p.begin(), p.end(), d);
  };
  auto earlier = start_preparation(f.ctx, CircuitDomain::shared_sending());
  ASSERT_TRUE(earlier);

  // The connection supervisor puts a new client in place; none is there yet
  // for the warm-up it would start.
  f.transport->client = false;
  mailbox_after_connect(f.ctx)();
  f.transport->client = true;
  auto fresh = start_preparation(f.ctx, CircuitDomain::shared_sending());
  ASSERT_TRUE(fresh) << "the replaced client's warm-up does not hold the new one back";

  EXPECT_TRUE(f.run(warm_domain(std::move(*earlier))));
  EXPECT_FALSE(f.ctx->route_health.lock()->last_ok) << "an answer on the old client marked the new one ready";
  EXPECT_EQ(preparing(CircuitDomain::shared_sending()), 1) << "the new warm-up is still listed";

  EXPECT_TRUE(f.run(warm_domain(std::move(*fresh))));
  EXPECT_TRUE(f.ctx->route_health.lock()->last_ok);
  EXPECT_EQ(preparing(CircuitDomain::shared_sending()), 0);
}

TEST(CircuitWarmup, AnyAnswerCountsAsReady) {
  WarmFixture f;
  auto p = start_preparation(f.ctx, CircuitDomain::destination(key_of(3)));
  ASSERT_TRUE(p);
  EXPECT_TRUE(f.run(warm_domain(std::move(*p))));  // the fake answers "{}", not a PING answer
  EXPECT_FALSE(f.preparing(CircuitDomain::destination(key_of(3))));
}

}  // namespace
}  // namespace qen::engine
