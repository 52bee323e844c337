// The link against the server double's faults, through the stream openings
// the engine uses: a server that moved to its second key, a handshake that is
// cut short or never answered, and answers in records that break the rules.
#include "stream_test_support.hpp"

namespace qen::testing {
namespace {

using engine::fresh_stream_request;
using engine::open_server_stream;

std::string link_text(std::string_view outcome_and_detail) {
  return "connect: pq-link: Can't reach the Qen server securely (" + std::string(outcome_and_detail) + ")";
}

TEST_F(StreamTest, ServerOnItsSecondKeyIsReachedAfterRefusalsThroughMoreThanTwoClients) {
  server->faults().known_keys = 0b10;
  std::shared_ptr<corvane::network::TorClient> first = client;
  auto other = client->isolated_clone();
  auto third = client->isolated_clone();
  // Two clients, refused twice each: still the first pin.
  for (const auto& c : {first, other, other, first}) {
    auto refused = run(open_server_stream(c, host(), engine::kMailboxPort));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().detail(), link_text("Refused: early eof"));
  }
  EXPECT_FALSE(run(open_server_stream(third, host(), engine::kMailboxPort)));
  // The third client's refusal lets the next handshake try the second pin, and it stays.
  for (const auto& c : {first, other, third}) {
    auto linked = run(open_server_stream(c, host(), engine::kMailboxPort));
    ASSERT_TRUE(linked) << linked.error().text();
    auto answer = run(engine::stream_request(30s, *linked, {bytes(R"({"type":"PING"})")}));
    EXPECT_TRUE(answer);
  }
  EXPECT_EQ(corvane::network::process_link_target().get()->pins.choice().state().current, 1u);
}

TEST_F(StreamTest, HandshakeCutShortIsARefusalAndSilenceOrSlownessPastTheLimitATimeout) {
  server->faults().short_message2 = 1135;
  auto cut = run(open_server_stream(client, host(), engine::kMailboxPort));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().detail(), link_text("Refused: early eof"));

  // Without the opening's own limit around it, the handshake's limit shows.
  server->faults().short_message2 = -1;
  struct Case {
    const char* what;
    bool silent;
    std::int64_t delay_ms;
    std::chrono::milliseconds advance;
    std::optional<std::string> error;  // none: linked
  };
  const std::vector<Case> cases = {
      {"silent", true, 0, 31s, link_text("TimedOut: no answer in time")},
      {"slow within the limit", false, 20'000, 20s, std::nullopt},
      // The limit passes while the answer is still held back.
      {"slower than the limit", false, 40'000, 30'500ms, link_text("TimedOut: no answer in time")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server->faults().handshake_silent = c.silent;
    server->faults().handshake_delay_ms = c.delay_ms;
    const std::size_t held = server->handshakes_held();
    auto done = run_scripted(fresh_stream_request(client, host(), engine::kTicklePort, bytes("t")),
                             [&](corvane::ScopedSteadyStepping& clock, const std::atomic<bool>&) {
                               // The client's limit runs from before its message 1.
                               await_that([&] { return server->handshakes_held() > held; });
                               clock.advance(c.advance);
                             });
    if (c.error) {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().detail(), *c.error);
    } else {
      EXPECT_TRUE(done) << done.error().text();
    }
  }
}

TEST_F(StreamTest, BrokenAnswerRecordKillsTheReadingSide) {
  for (RecordFault fault : {RecordFault::Length16, RecordFault::Length16401, RecordFault::BadTag}) {
    SCOPED_TRACE(static_cast<int>(fault));
    server->faults().record_fault = RecordFault::None;
    auto stream = open();
    server->faults().record_fault = fault;
    auto broken = run(engine::stream_request(30s, stream, {bytes(R"({"type":"PING"})")}));
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().error.detail(), "link: bad record");
    std::array<std::uint8_t, 16> more{};
    auto after = run(stream.read_some(more));
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().text, "link: stream closed after a bad record");
  }
}

}  // namespace
}  // namespace qen::testing
