// Signed requests, the retry delay, server-state tracking and route health.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "corvane/clock.hpp"
#include "corvane/crypto.hpp"
#include "corvane/log.hpp"
#include "qen/test_support/fake_transport.hpp"
#include "qen/engine/mailbox/context.hpp"
#include "qen/engine/mailbox/request.hpp"

namespace qen::engine {
namespace {

using testing::bytes_of;
using testing::text_of;

// Finds only string values, because the marker includes the opening quote: timestamp_ms, a number,
// would give an empty result. Escaped quotes are not handled, which is enough for hex fields.
std::string field_text(const std::string& json, std::string_view key) {
  const std::string marker = "\"" + std::string(key) + "\":\"";
  const auto at = json.find(marker);
  if (at == std::string::npos) return {};
  const auto start = at + marker.size();
  return json.substr(start, json.find('"', start) - start);
}

// Rebuilds the signed message as the label followed directly by the decimal timestamp, for example
// "corvane-turn-pass-v1|5". The check of sig comes first so that a failed hex decode is never
// dereferenced.
bool signature_holds(const corvane::Identity& id, std::string_view label, std::uint64_t ts, const std::string& json) {
  auto sig = corvane::from_hex(field_text(json, "timestamp_sig"));
  const std::string message = std::string(label) + std::to_string(ts);
  return sig && corvane::ed25519_verify(bytes_of(message), *sig, id.signing_public.view());
}

TEST(MailboxRequest, FetchWritesEveryKeyInOrderAndSignsTheTimestamp) {
  const auto id = testing::test_identity();
  auto bytes = signed_fetch_or_ack(id, "FETCH", 1700000000123, 25000, std::vector<std::string>{"i1"},
                                    std::vector<std::string>{"a1", "a2"}, true);
  ASSERT_TRUE(bytes) << bytes.error().text();
  const std::string json = text_of(*bytes);
  const std::string pub = corvane::to_hex_lower(id.signing_public.view());
  const std::string sig = field_text(json, "timestamp_sig");
  EXPECT_EQ(sig.size(), 128u);
  // The signature is copied from the output into the expected text, so this comparison proves only
  // the keys, their order and the other values. The signature is checked on its own below.
  EXPECT_EQ(json, R"({"type":"FETCH","recipient_pubkey":")" + pub + R"(","timestamp_ms":1700000000123,"timestamp_sig":")" +
                      sig + R"(","wait_ms":25000,"ids":["i1"],"ack_ids":["a1","a2"],"bin":true,"ka":true})");
  EXPECT_TRUE(signature_holds(id, "corvane-fetch-v2|", 1700000000123, json));
  // One millisecond more must break the signature, which shows that the timestamp is really
  // covered by it.
  EXPECT_FALSE(signature_holds(id, "corvane-fetch-v2|", 1700000000124, json));
}

// An absent optional leaves its key out altogether, and a false bin flag is left out too instead
// of being written as false.
TEST(MailboxRequest, AbsentFieldsWriteNoKey) {
  const auto id = testing::test_identity();
  struct Case {
    const char* name;
    // The result is kept whole, so a failed build shows up in the loop under the name of its case.
    std::expected<corvane::Bytes, MailboxError> bytes;
    const char* type;
    const char* label;
  };
  std::vector<Case> cases;
  cases.push_back({"ack", signed_fetch_or_ack(id, "ACK", 5, std::nullopt, std::vector<std::string>{"x"},
                                               std::nullopt, false),
                   "ACK", "corvane-fetch-v2|"});
  cases.push_back({"turn pass", build_turn_pass_request(id, 5), "TURN_PASS", "corvane-turn-pass-v1|"});
  for (const Case& c : cases) {
    ASSERT_TRUE(c.bytes) << c.name;
    const std::string json = text_of(*c.bytes);
    // Searching backwards from position 0 can match only at the start, so this tests that type is
    // the first key.
    EXPECT_EQ(json.rfind(std::string(R"({"type":")") + c.type + "\"", 0), 0u) << json;
    EXPECT_EQ(json.find("wait_ms"), std::string::npos) << c.name;
    EXPECT_EQ(json.find("ack_ids"), std::string::npos) << c.name;
    // A plain search is enough: the key and signature are lowercase hex, which has no i or n, so
    // they cannot contain this word by chance.
    EXPECT_EQ(json.find("bin"), std::string::npos) << c.name;
    EXPECT_NE(json.find(R"(,"ka":true})"), std::string::npos) << c.name;
    EXPECT_TRUE(signature_holds(id, c.label, 5, json)) << c.name;
  }
  // The ids key is checked outside the loop because the two requests differ here: the ACK was
  // given ids, the turn pass has none.
  EXPECT_NE(text_of(*cases[0].bytes).find(R"("ids":["x"])"), std::string::npos);
  EXPECT_EQ(text_of(*cases[1].bytes).find("ids"), std::string::npos);
}

// The 16-byte key is too short for Ed25519. The failure must come back as a local error, so that a
// caller can tell it from a network or server problem.
TEST(MailboxRequest, AKeyThatCannotSignIsALocalError) {
  corvane::Identity id = testing::test_identity();
  id.signing_private = corvane::SecretBytes(16);
  auto bytes = build_turn_pass_request(id, 1);
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().kind(), MailboxError::Kind::Local);
  EXPECT_EQ(bytes.error().text(), "Invalid key length");
}

// The middle of the band starts at 1000 ms and doubles with each failure up to 32,000 ms, and the
// draw may lie 25 percent to either side. For n = 3 that is 4000 ms, so 3000 to 5000. Zero is
// treated like 1, and 40 stays at the cap.
TEST(MailboxRequest, RetryDelayGrowsAndStaysInItsBand) {
  struct Case {
    std::uint32_t n;
    std::int64_t low, high;
  };
  for (const Case& c : std::vector<Case>{{0, 750, 1250}, {1, 750, 1250}, {2, 1500, 2500}, {3, 3000, 5000},
                                         {6, 24000, 40000}, {40, 24000, 40000}}) {
    // The starting values lie outside every band, so the first draw replaces both.
    std::int64_t seen_low = 1 << 30, seen_high = 0;
    // With 400 draws it is practically impossible for an even spread to miss the lowest or highest
    // quarter of the band, so the checks below do not fail by chance.
    for (int i = 0; i < 400; ++i) {
      const auto d = mailbox_retry_delay(c.n).count();
      EXPECT_GE(d, c.low) << c.n;
      EXPECT_LE(d, c.high) << c.n;
      seen_low = std::min(seen_low, d);
      seen_high = std::max(seen_high, d);
    }
    // The draw spreads over the band rather than sitting on one value.
    EXPECT_LT(seen_low, c.low + (c.high - c.low) / 4) << c.n;
    EXPECT_GT(seen_high, c.high - (c.high - c.low) / 4) << c.n;
  }
}

// The first marker is only remembered, since there is nothing to compare it with. An answer
// without a marker neither counts as a change nor erases the stored one.
TEST(MailboxServerState, BootMarkerChangesAreNoticedOncePerChange) {
  MailboxContext ctx;
  corvane::log::ScopedCapture log;
  const std::string restart = "the mailbox server started without its saved state (new boot marker)";
  auto with_boot = [](std::string boot) {
    MailboxAnswer a;
    a.boot = std::move(boot);
    return a;
  };
  note_server_state(ctx, with_boot("one"));
  EXPECT_FALSE(log.contains(restart));
  EXPECT_FALSE(ctx.server_restarted.load());
  note_server_state(ctx, with_boot("one"));
  note_server_state(ctx, with_boot(""));
  EXPECT_FALSE(ctx.server_restarted.load());
  EXPECT_EQ(*ctx.boot_marker.lock(), "one");
  note_server_state(ctx, with_boot("two"));
  // The exchange also clears the flag, so the check after the next answer would notice a new
  // change and not this old one.
  EXPECT_TRUE(ctx.server_restarted.exchange(false));
  note_server_state(ctx, MailboxAnswer{});
  EXPECT_FALSE(ctx.server_restarted.load());
  EXPECT_EQ(*ctx.boot_marker.lock(), "two");
  int lines = 0;
  // The comparison yields 0 or 1, so the sum is the number of matching lines.
  for (const auto& l : log.lines()) lines += l.find(restart) != std::string::npos;
  EXPECT_EQ(lines, 1);
}

// Each version arrives twice in a row, and only the first answer of each pair may write a line.
TEST(MailboxServerState, ProtocolLineOncePerVersionChange) {
  MailboxContext ctx;
  corvane::log::ScopedCapture log;
  auto with_v = [](std::uint32_t v) {
    MailboxAnswer a;
    a.v = v;
    return a;
  };
  note_server_state(ctx, with_v(1));
  note_server_state(ctx, with_v(1));
  note_server_state(ctx, with_v(2));
  note_server_state(ctx, with_v(2));
  EXPECT_EQ(ctx.last_version.load(), 2u);
  int v1 = 0, v2 = 0;
  for (const auto& l : log.lines()) {
    v1 += l.find("mailbox server speaks protocol v1: separate ACKs, TICKLE and base64 JSON as before") != std::string::npos;
    v2 += l.find("mailbox server speaks protocol v2: keep-alive streams, ACKs inside FETCH, server wake-up and binary "
                 "frames in use") != std::string::npos;
  }
  EXPECT_EQ(v1, 1);
  EXPECT_EQ(v2, 1);
}

// A request is judged by when it started, not by when it finished. A success that began before the
// latest failure says nothing about the route after that failure, so it must not restore the
// healthy state.
TEST(MailboxRouteHealth, OnlySharedSendingIsTrackedAndLateFailuresWin) {
  MailboxContext ctx;
  const auto shared = CircuitDomain::shared_sending();
  const auto before = register_request(ctx, shared);
  // The short sleep makes sure that the two requests get different start times.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const auto failing = register_request(ctx, shared);
  complete_request(ctx, shared, failing, false);
  EXPECT_FALSE(ctx.route_health.lock()->last_ok);
  ASSERT_TRUE(ctx.route_health.lock()->last_fail);

  complete_request(ctx, shared, before, true);
  EXPECT_FALSE(ctx.route_health.lock()->last_ok) << "a success that started before the failure must not count";

  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const auto after = register_request(ctx, shared);
  complete_request(ctx, shared, after, true);
  EXPECT_TRUE(ctx.route_health.lock()->last_ok);
  // A counted success leaves a rewarm delay between 180,000 and 300,000 ms, that is three to five
  // minutes.
  EXPECT_GE(ctx.route_health.lock()->rewarm_after.count(), 180000);
  EXPECT_LE(ctx.route_health.lock()->rewarm_after.count(), 300000);

  const auto mailbox = CircuitDomain::mailbox();
  // This failure is on the mailbox's own domain, so the health of the shared sending route has to
  // stay good.
  complete_request(ctx, mailbox, register_request(ctx, mailbox), false);
  EXPECT_TRUE(ctx.route_health.lock()->last_ok);
}

// The last argument marks a request as urgent. Only the urgent one gets a hedge delay, here 6000
// ms with a 12,000 ms deadline, while both keep the deadline the caller gave.
TEST(MailboxSend, PassesTheCallersDeadlineAndHedgesOnlyUrgentRequests) {
  testing::MailboxFixture f;
  f.transport->answer("{}");
  // Queued second, so it meets the second request, and its text must reach the caller unchanged.
  f.transport->fail("connect: refused");
  const auto dest = CircuitDomain::destination({});
  auto first = f.run(send_mailbox_request(*f.ctx, bytes_of("one"), std::chrono::milliseconds(12000), dest, true));
  auto second = f.run(send_mailbox_request(*f.ctx, bytes_of("two"), std::chrono::milliseconds(500),
                                           CircuitDomain::shared_sending(), false));
  ASSERT_TRUE(first);
  EXPECT_EQ(text_of(*first), "{}");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "connect: refused");
  // The failed request used the shared sending domain, so this shows that sending records its
  // outcome in the route health without help from the caller.
  EXPECT_TRUE(f.ctx->route_health.lock()->last_fail);

  const auto calls = f.transport->mailbox_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].port, kMailboxPort);
  EXPECT_EQ(calls[0].domain, dest);
  EXPECT_EQ(calls[0].options.first_byte_deadline, std::chrono::milliseconds(12000));
  EXPECT_EQ(calls[0].options.hedge_delay, std::chrono::milliseconds(6000));
  EXPECT_TRUE(calls[0].options.keep_alive);
  EXPECT_TRUE(calls[0].options.urgent);
  EXPECT_EQ(calls[1].options.first_byte_deadline, std::chrono::milliseconds(500));
  EXPECT_FALSE(calls[1].options.hedge_delay);
  EXPECT_FALSE(calls[1].options.urgent);
  EXPECT_EQ(text_of(calls[1].request), "two");
}

}  // namespace
}  // namespace qen::engine
