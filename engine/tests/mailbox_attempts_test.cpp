// The request clock, the attempt rule of signed requests, and acknowledgements.
#include <gtest/gtest.h>

#include <string>

#include "corvane/clock.hpp"
#include "corvane/log.hpp"
#include "qen/test_support/fake_transport.hpp"
#include "qen/engine/mailbox/attempts.hpp"
#include "qen/engine/mailbox/request.hpp"

namespace qen::engine {
namespace {

using testing::bytes_of;
using testing::text_of;

constexpr std::uint64_t kNow = 1'700'000'000'000;

std::uint64_t timestamp_of(const corvane::Bytes& request) {
  const std::string json = text_of(request);
  const auto at = json.find("\"timestamp_ms\":") + 15;
  return std::stoull(json.substr(at));
}

std::vector<std::string> ids_in(const corvane::Bytes& request, std::string_view key) {
  const std::string json = text_of(request);
  const std::string marker = "\"" + std::string(key) + "\":[";
  const auto at = json.find(marker);
  std::vector<std::string> out;
  if (at == std::string::npos) return out;
  std::size_t p = at + marker.size();
  while (json[p] == '"') {
    const auto end = json.find('"', p + 1);
    out.push_back(json.substr(p + 1, end - p - 1));
    p = end + 1;
    if (json[p] == ',') ++p;
  }
  return out;
}

std::vector<std::string> numbered(std::size_t n, std::size_t from = 0) {
  std::vector<std::string> v;
  for (std::size_t i = from; i < from + n; ++i) v.push_back("m" + std::to_string(i));
  return v;
}

struct AttemptFixture : testing::MailboxFixture {
  corvane::ManualClock clock{kNow};
  corvane::ScopedClockOverride clock_override{clock};
  corvane::Identity identity = testing::test_identity();

  std::expected<MailboxAnswer, MailboxError> fetch() {
    RequestBuilder build = [this](std::uint64_t ts) {
      return signed_fetch_or_ack(identity, "FETCH", ts, std::nullopt, std::nullopt, std::nullopt, false);
    };
    return run(run_signed_request(*ctx, "FETCH", std::move(build), std::chrono::milliseconds(30000),
                                  CircuitDomain::mailbox()));
  }
};

TEST(RequestClock, StrictlyIncreasingWithinOneMillisecond) {
  corvane::ManualClock clock{kNow};
  corvane::ScopedClockOverride over(clock);
  RequestClock rc;
  EXPECT_EQ(rc.next_timestamp(), static_cast<std::int64_t>(kNow));
  EXPECT_EQ(rc.next_timestamp(), static_cast<std::int64_t>(kNow + 1));
  clock.advance_ms(10);
  EXPECT_EQ(rc.next_timestamp(), static_cast<std::int64_t>(kNow + 10));
  // A clock set back keeps the timestamps going up.
  clock.set_now_ms(kNow - 1000);
  EXPECT_EQ(rc.next_timestamp(), static_cast<std::int64_t>(kNow + 11));
}

TEST(RequestClock, ACorrectionNeverRepeatsATimestampTheServerMayHaveTaken) {
  const auto at = [](std::int64_t ms) { return static_cast<std::int64_t>(kNow) + ms; };
  struct Case {
    const char* name;
    std::int64_t server_ahead_ms;
    int taken_before;  // timestamps issued before the refused one
    int issued_after;  // issued after it and still in flight
    std::int64_t next;
  };
  const Case cases[] = {
      {"server ahead", 5'000, 2, 0, at(5'000)},
      {"server behind, nothing taken", -5'000, 0, 0, at(-5'000)},
      {"server behind, two taken before", -5'000, 2, 0, at(2)},
      {"server behind, one in flight after", -5'000, 0, 1, at(2)},
      {"server agrees", 0, 2, 1, at(4)},
  };
  for (const Case& c : cases) {
    corvane::ManualClock clock{kNow};
    corvane::ScopedClockOverride over(clock);
    RequestClock rc;
    for (int i = 0; i < c.taken_before; ++i) rc.next_timestamp();
    const std::int64_t refused = rc.next_timestamp();
    for (int i = 0; i < c.issued_after; ++i) rc.next_timestamp();
    EXPECT_EQ(rc.correct_to(static_cast<std::uint64_t>(at(c.server_ahead_ms)), refused), c.server_ahead_ms)
        << c.name;
    EXPECT_EQ(rc.next_timestamp(), c.next) << c.name;
    EXPECT_EQ(rc.offset(), c.server_ahead_ms) << c.name;
  }
}

TEST(RequestClock, ConcurrentRequestsNeverShareATimestamp) {
  corvane::ManualClock clock{kNow};
  corvane::ScopedClockOverride over(clock);
  RequestClock rc;
  std::vector<std::vector<std::int64_t>> seen(4);
  std::vector<std::thread> threads;
  for (auto& s : seen)
    threads.emplace_back([&rc, &s] {
      for (int i = 0; i < 1000; ++i) s.push_back(rc.next_timestamp());
    });
  for (auto& t : threads) t.join();
  std::set<std::int64_t> all;
  for (const auto& s : seen) all.insert(s.begin(), s.end());
  EXPECT_EQ(all.size(), 4000u);
}

TEST(RequestAttempts, ClockSkewIsCorrectedOnceAndTheOffsetStays) {
  AttemptFixture f;
  corvane::log::ScopedCapture log;
  f.transport->answer(R"({"ok":false,"error":"clock_skew","server_time":)" + std::to_string(kNow + 5000) + "}");
  f.transport->answer(R"({"ok":true})");
  auto a = f.fetch();
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_TRUE(a->is_ok());
  EXPECT_TRUE(log.contains("the server says this PC's clock is off by 5000 ms — correcting and asking again"));
  auto calls = f.transport->mailbox_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(timestamp_of(calls[0].request), kNow);
  EXPECT_EQ(timestamp_of(calls[1].request), kNow + 5000);

  // A second skew answer in the same request is final; the offset stays for later requests.
  f.transport->answer(R"({"ok":false,"error":"clock_skew","server_time":)" + std::to_string(kNow + 9000) + "}");
  f.transport->answer(R"({"ok":false,"error":"clock_skew","server_time":)" + std::to_string(kNow + 9000) + "}");
  auto b = f.fetch();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->error, "clock_skew");
  calls = f.transport->mailbox_calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(timestamp_of(calls[2].request), kNow + 5001);
  EXPECT_EQ(f.ctx->request_clock.offset(), 9000);
}

TEST(RequestAttempts, SkewWithoutServerTimeIsFinal) {
  AttemptFixture f;
  f.transport->answer(R"({"ok":false,"error":"clock_skew"})");
  auto a = f.fetch();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->error, "clock_skew");
  EXPECT_EQ(f.transport->mailbox_calls().size(), 1u);
}

TEST(RequestAttempts, ReplayRejectedIsSignedAnewTwiceAndResetsTheResendCount) {
  AttemptFixture f;
  corvane::log::ScopedCapture log;
  f.transport->fail("connect: a");
  f.transport->fail("connect: b");
  f.transport->answer(R"({"ok":false,"error":"replay rejected"})");
  f.transport->fail("connect: c");
  f.transport->fail("connect: d");
  f.transport->fail("connect: e");
  f.transport->answer(R"({"ok":false,"error":"FETCH replay rejected by server"})");
  f.transport->answer(R"({"ok":false,"error":"replay rejected"})");
  auto a = f.fetch();
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->error, "replay rejected");
  const auto calls = f.transport->mailbox_calls();
  ASSERT_EQ(calls.size(), 8u);
  for (std::size_t i = 1; i < calls.size(); ++i)
    EXPECT_GT(timestamp_of(calls[i].request), timestamp_of(calls[i - 1].request));
  EXPECT_TRUE(log.contains(
      "FETCH answered \"replay rejected\" (an earlier copy arrived first) — signing it anew (1 of 2)"));
  EXPECT_TRUE(log.contains(
      "FETCH answered \"replay rejected\" (an earlier copy arrived first) — signing it anew (2 of 2)"));
  EXPECT_TRUE(log.contains("FETCH attempt 3 of 4 failed (connect: e) — sending it again with a new timestamp"));
  EXPECT_EQ(f.waits.size(), 5u);
}

TEST(RequestAttempts, AClockCorrectionStartsTheResendCountAgain) {
  AttemptFixture f;
  for (int i = 0; i < 3; ++i) f.transport->fail("connect: down");
  f.transport->answer(R"({"ok":false,"error":"clock_skew","server_time":)" + std::to_string(kNow + 5000) + "}");
  for (int i = 0; i < 3; ++i) f.transport->fail("connect: down");
  f.transport->answer(R"({"ok":true})");
  auto a = f.fetch();
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_TRUE(a->is_ok());
  EXPECT_EQ(f.transport->mailbox_calls().size(), 8u);
  EXPECT_EQ(f.waits.size(), 6u);
}

TEST(RequestAttempts, FinalFailures) {
  struct Case {
    const char* name;
    std::function<void(testing::FakeTransport&)> script;
    std::string text;
    std::size_t sends;
  };
  const std::vector<Case> cases = {
      {"not connected", [](auto& t) { t.fail_not_connected(); }, "not connected to Tor", 1},
      {"four transport failures", [](auto& t) { for (int i = 0; i < 5; ++i) t.fail("connect: down"); },
       "connect: down", 4},
      {"unreadable", [](auto& t) { t.answer("{"); }, "", 1},
  };
  for (const Case& c : cases) {
    AttemptFixture f;
    c.script(*f.transport);
    auto a = f.fetch();
    ASSERT_FALSE(a) << c.name;
    if (!c.text.empty()) {
      EXPECT_EQ(a.error().text(), c.text) << c.name;
    }
    EXPECT_EQ(f.transport->mailbox_calls().size(), c.sends) << c.name;
  }
  AttemptFixture f;
  RequestBuilder broken = [](std::uint64_t) -> std::expected<corvane::Bytes, MailboxError> {
    return std::unexpected(MailboxError::local("Invalid key length"));
  };
  auto a = f.run(run_signed_request(*f.ctx, "ACK", std::move(broken), kAckAttemptLimit, CircuitDomain::mailbox()));
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().text(), "Invalid key length");
  EXPECT_TRUE(f.transport->mailbox_calls().empty());
}

TEST(Acks, SeparateAckGoesInChunksOfAHundred) {
  AttemptFixture f;
  corvane::log::ScopedCapture log;
  f.transport->answer(R"({"ok":true,"deleted":100})");
  f.transport->answer(R"({"ok":true,"deleted":99})");
  f.transport->answer(R"({"ok":true})");
  auto sum = f.run(send_ack(*f.ctx, f.identity, numbered(250)));
  ASSERT_TRUE(sum) << sum.error().text();
  EXPECT_EQ(*sum, 199u);
  const auto calls = f.transport->mailbox_calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(ids_in(calls[0].request, "ids"), numbered(100));
  EXPECT_EQ(ids_in(calls[1].request, "ids"), numbered(100, 100));
  EXPECT_EQ(ids_in(calls[2].request, "ids"), numbered(50, 200));
  for (const auto& c : calls) {
    EXPECT_EQ(text_of(c.request).rfind(R"({"type":"ACK")", 0), 0u);
    EXPECT_EQ(c.domain, CircuitDomain::mailbox());
    EXPECT_EQ(c.options.first_byte_deadline, std::chrono::milliseconds(12000));
  }
  EXPECT_TRUE(log.contains("ack: 250 id(s) in a separate ACK, 199 deleted"));
}

TEST(Acks, AFailedChunkStopsAndThePendingListFollowsTheServerVersion) {
  for (std::uint32_t version : {1u, 2u}) {
    AttemptFixture f;
    corvane::log::ScopedCapture log;
    f.transport->version = version;
    f.transport->answer(R"({"ok":true})");
    f.transport->answer(R"({"ok":false})");
    std::vector<std::string> pending = numbered(250);
    f.run(flush_pending_acks(*f.ctx, f.identity, pending));
    EXPECT_EQ(f.transport->mailbox_calls().size(), 2u);
    EXPECT_TRUE(log.contains("ack failed: mailbox rejected the request: unknown"));
    if (version >= 2) {
      EXPECT_EQ(pending, numbered(250)) << "kept for the next try";
    } else {
      EXPECT_TRUE(pending.empty()) << "a v1 server delivers them again";
    }
  }
}

TEST(Acks, FetchCarriesTheFirstHundredPendingIdsOnlyFromVersionTwo) {
  AttemptFixture f;
  std::vector<std::string> pending = numbered(150);
  CarriedAcks carried;

  f.transport->version = 2;
  auto v2 = build_fetch_attempt(*f.ctx, f.identity, kNow, 25000, pending, carried);
  ASSERT_TRUE(v2);
  EXPECT_EQ(ids_in(*v2, "ack_ids"), numbered(100));
  EXPECT_NE(text_of(*v2).find(R"("bin":true)"), std::string::npos);
  const auto taken = carried.take();
  EXPECT_EQ(taken, numbered(100));
  EXPECT_EQ(pending.size(), 150u);

  MailboxAnswer acked;
  acked.acked = 0;
  f.run(settle_carried_acks(*f.ctx, f.identity, pending, taken, acked));
  EXPECT_EQ(pending, numbered(50, 100));

  f.transport->version = 1;
  auto v1 = build_fetch_attempt(*f.ctx, f.identity, kNow + 1, 25000, pending, carried);
  ASSERT_TRUE(v1);
  EXPECT_EQ(text_of(*v1).find("ack_ids"), std::string::npos);
  EXPECT_EQ(text_of(*v1).find("bin"), std::string::npos);
  EXPECT_TRUE(carried.take().empty());

  f.transport->version = 2;
  std::vector<std::string> none;
  auto empty = build_fetch_attempt(*f.ctx, f.identity, kNow + 2, std::nullopt, none, carried);
  ASSERT_TRUE(empty);
  EXPECT_EQ(text_of(*empty).find("ack_ids"), std::string::npos);
}

TEST(Acks, IgnoredAckIdsGoInASeparateAck) {
  AttemptFixture f;
  corvane::log::ScopedCapture log;
  f.transport->version = 2;
  f.transport->answer(R"({"ok":true})");
  std::vector<std::string> pending = numbered(3);
  f.run(settle_carried_acks(*f.ctx, f.identity, pending, numbered(2), MailboxAnswer{}));
  EXPECT_TRUE(log.contains("the server ignored the ack_ids of a FETCH — sending a separate ACK"));
  const auto calls = f.transport->mailbox_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(ids_in(calls[0].request, "ids"), numbered(3));
  EXPECT_TRUE(pending.empty());
}

TEST(Acks, VersionOneServersGetPendingIdsBeforeTheFetch) {
  AttemptFixture f;
  std::vector<std::string> pending = numbered(2);
  f.transport->version = 2;
  f.run(flush_before_fetch(*f.ctx, f.identity, pending));
  EXPECT_TRUE(f.transport->mailbox_calls().empty());
  f.transport->version = 1;
  f.transport->answer(R"({"ok":true})");
  f.run(flush_before_fetch(*f.ctx, f.identity, pending));
  EXPECT_EQ(f.transport->mailbox_calls().size(), 1u);
  EXPECT_TRUE(pending.empty());
}

TEST(Acks, HandledIdsRideTheNextFetchOnlyWhenItFollowsAndFits) {
  struct Case {
    const char* name;
    std::size_t pending;
    std::size_t handled;
    bool follows;
    std::uint32_t version;
    bool rides;
  };
  const std::vector<Case> cases = {
      {"fits and follows", 50, 49, true, 2, true},
      {"too many", 60, 50, true, 2, false},
      {"no next pass", 0, 5, false, 2, false},
      {"version one", 0, 5, true, 1, false},
  };
  for (const Case& c : cases) {
    AttemptFixture f;
    f.transport->version = c.version;
    f.transport->fallback([](const corvane::Bytes&) { return TransportResult(bytes_of(R"({"ok":true})")); });
    std::vector<std::string> pending = numbered(c.pending);
    // One id handled twice is acknowledged once (and counts twice against the room in a FETCH).
    std::vector<std::string> handled = numbered(c.handled, c.pending);
    handled.push_back(handled.front());
    auto failure = f.run(acknowledge_handled(*f.ctx, f.identity, pending, handled, c.follows));
    EXPECT_FALSE(failure) << c.name;
    const auto calls = f.transport->mailbox_calls();
    if (c.rides) {
      EXPECT_TRUE(calls.empty()) << c.name;
      EXPECT_EQ(pending, numbered(c.pending + c.handled)) << c.name;
    } else {
      EXPECT_TRUE(pending.empty()) << c.name;
      std::vector<std::string> sent;
      for (const auto& call : calls)
        for (auto& id : ids_in(call.request, "ids")) sent.push_back(id);
      EXPECT_EQ(sent, numbered(c.pending + c.handled)) << c.name;
    }
  }
}

TEST(Acks, AFailedAckAfterIntakeIsReported) {
  AttemptFixture f;
  f.transport->version = 2;
  f.transport->answer(R"({"ok":false,"error":"server busy"})");
  std::vector<std::string> pending = numbered(1);
  auto failure = f.run(acknowledge_handled(*f.ctx, f.identity, pending, numbered(1, 1), false));
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->text(), "mailbox rejected the request: server busy");
  EXPECT_EQ(pending, numbered(2));
}

}  // namespace
}  // namespace qen::engine
