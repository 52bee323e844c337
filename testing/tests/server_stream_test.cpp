// Server streams against the server double: framing and its limits, several
// requests on one stream, the ends of a stream and the deadlines, opening with
// a second connect, parking a kept-alive stream, and HTTP over a stream.
#include "stream_test_support.hpp"

#include "qen/engine/transport/answer_meta.hpp"
#include "qen/engine/transport/kept_alive.hpp"
#include "qen/engine/transport/tor_transport.hpp"

#include "corvane/log.hpp"

namespace qen::testing {
namespace {

using engine::fresh_stream_request;
using engine::open_server_stream;
using engine::open_stream_hedged;
using engine::ServerStream;
using engine::stream_request;
using engine::StreamOutcome;

// Answers a framed request with "re:" and the request, or with `size` bytes.
class FramedTest : public StreamTest {
 protected:
  void SetUp() override {
    ServerDoubleOptions options;
    // The size is read once per request, so one answer is wholly an echo or wholly filler even if
    // a test changes the value meanwhile. It is atomic because the double answers while the test
    // runs.
    options.answer = [this](std::uint16_t, corvane::ByteView request) {
      const std::size_t n = answer_size;
      if (n != kEcho) return corvane::Bytes(n, 'a');
      corvane::Bytes out = bytes("re:");
      out.insert(out.end(), request.begin(), request.end());
      return out;
    };
    start_double(std::move(options));
  }

  // Sends all the requests on one stream in a single call and blocks until it ends. The stream is
  // only borrowed, so a test can go on using it or look at it after a failure.
  StreamOutcome request_on(ServerStream& stream, std::vector<corvane::Bytes> requests,
                           corvane::SteadyClock::duration first_byte = 30s, engine::FirstByteFlag flag = nullptr) {
    return run(stream_request(first_byte, stream, std::move(requests), std::move(flag)));
  }

  // No real answer can have this size, which leaves 0 free to mean an empty answer.
  static constexpr std::size_t kEcho = SIZE_MAX;
  std::atomic<std::size_t> answer_size{kEcho};
};

TEST_F(FramedTest, AnswerLengthUpToTheLimitIsReadAndBeyondItRefused) {
  // Empty, exactly at the limit and one byte above it. Both ways of asking, on a kept stream and
  // on a fresh one, must draw the line at the same place.
  const struct {
    std::size_t size;
    bool read;
  } cases[] = {{0, true}, {engine::kMaxAnswerLength, true}, {engine::kMaxAnswerLength + 1, false}};
  for (const auto& c : cases) {
    answer_size = c.size;
    // Each size gets its own stream, so a refused answer cannot affect the next case.
    auto stream = open();
    auto kept = request_on(stream, {bytes("q")});
    auto fresh = run(fresh_stream_request(client, host(), engine::kUpdatePort, bytes("q")));
    if (c.read) {
      ASSERT_TRUE(kept) << c.size << ": " << kept.error().error.text();
      ASSERT_EQ(kept->size(), 1u);
      EXPECT_EQ((*kept)[0].size(), c.size);
      ASSERT_TRUE(fresh) << c.size << ": " << fresh.error().text();
      EXPECT_EQ(fresh->size(), c.size);
    } else {
      ASSERT_FALSE(kept);
      EXPECT_EQ(kept.error().error.detail(), "Response too large");
      // The length had already arrived when the answer was refused, so the server did begin to
      // reply, and the outcome says so.
      EXPECT_TRUE(kept.error().answer_started);
      ASSERT_FALSE(fresh);
      EXPECT_EQ(fresh.error().detail(), "Response too large");
    }
  }
}

TEST_F(FramedTest, OversizedAnnouncementIsRefusedWithoutWaitingForItsBody) {
  // The body that follows is short: a client that tried to read the announced
  // length would wait for bytes that never come.
  server->faults().announced_length = engine::kMaxAnswerLength + 1;
  auto stream = open();
  auto kept = request_on(stream, {bytes("q")});
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().error.detail(), "Response too large");
  auto fresh = run(fresh_stream_request(client, host(), engine::kTicklePort, bytes("q")));
  ASSERT_FALSE(fresh);
  EXPECT_EQ(fresh.error().detail(), "Response too large");
}

TEST_F(FramedTest, SeveralRequestsOnOneStreamAnswerInOrderAndTheStreamStaysUsable) {
  auto stream = open();
  auto flag = std::make_shared<std::atomic<bool>>(false);
  corvane::Bytes big(200'000, 'b');  // several write chunks
  // The empty third request is still a frame, with a length of zero, and gets an answer of its
  // own. Answers come back in the order of the requests, so the position in the result is the only
  // link between the two.
  auto outcome = request_on(stream, {bytes("one"), big, bytes("")}, 30s, flag);
  ASSERT_TRUE(outcome) << outcome.error().error.text();
  ASSERT_EQ(outcome->size(), 3u);
  EXPECT_EQ(text((*outcome)[0]), "re:one");
  // The three extra bytes are the "re:" in front of the echo.
  EXPECT_EQ((*outcome)[1].size(), big.size() + 3);
  EXPECT_EQ(text((*outcome)[2]), "re:");
  // The flag is raised when the first answer byte arrives. With a silent server it stays down, as
  // the deadline test shows.
  EXPECT_TRUE(*flag);

  auto again = request_on(stream, {bytes("two"), bytes("three")});
  ASSERT_TRUE(again) << again.error().error.text();
  EXPECT_EQ(text((*again)[0]), "re:two");
  EXPECT_EQ(text((*again)[1]), "re:three");
  auto single = request_on(stream, {bytes("four")});
  ASSERT_TRUE(single);
  EXPECT_EQ(text((*single)[0]), "re:four");

  EXPECT_EQ(server->streams_accepted(), 1u);
  auto seen = server->requests(engine::kMailboxPort);
  // Three requests, then two, then one, all over the single stream accepted above.
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(text(seen[0]), "one");
  EXPECT_EQ(text(seen[5]), "four");
}

TEST_F(FramedTest, StreamEndingEarlyNamesWhereItEnded) {
  // The cut counts bytes of the framed answer: four of length, then the four of "re:q". A cut
  // after 2 falls inside the length and one after 6 inside the body. A kept stream separates
  // "nothing came" from "part of it came", while a fresh stream reports an early end until its
  // length is complete.
  const struct {
    const char* name;
    bool close_after_request;
    std::int64_t cut_after;
    const char* kept_error;
    bool started;
    const char* fresh_error;
  } cases[] = {
      {"closed after the request", true, -1, "stream closed before the answer", false, "early eof"},
      {"closed inside the length", false, 2, "stream closed before the whole response arrived", true, "early eof"},
      {"closed inside the body", false, 6, "stream closed before the whole response arrived", true,
       "stream closed before the whole response arrived"},
  };
  for (const auto& c : cases) {
    server->faults().close_after_request = c.close_after_request;
    server->faults().cut_answer_after = c.cut_after;
    // One request: with more, a write into the closed stream may fail first,
    // and that error (the writer's) would be the one reported.
    auto stream = open();
    auto kept = request_on(stream, {bytes("q")});
    ASSERT_FALSE(kept) << c.name;
    EXPECT_EQ(kept.error().error.detail(), c.kept_error) << c.name;
    EXPECT_EQ(kept.error().answer_started, c.started) << c.name;
    EXPECT_FALSE(kept.error().write_timed_out);
    // No answer was complete, so none is handed back; the part that did arrive is dropped.
    EXPECT_TRUE(kept.error().answers.empty());
    auto fresh = run(fresh_stream_request(client, host(), engine::kUploadGrantPort, bytes("q")));
    ASSERT_FALSE(fresh) << c.name;
    EXPECT_EQ(fresh.error().detail(), c.fresh_error) << c.name;
    // The stream had opened and the failure came after it, so it must not be taken for a failed
    // connect.
    EXPECT_FALSE(engine::is_connect_failure(fresh.error()));
  }
}

TEST_F(FramedTest, SilentServerMeetsTheFirstByteAndLengthDeadlines) {
  server->faults().silent = true;
  auto stream = open();
  auto flag = std::make_shared<std::atomic<bool>>(false);
  // The 12 s come from the caller and cover the wait for the first answer byte. The fresh stream
  // below takes no such argument and has its own deadline for the length, with its own error text.
  auto kept = run_stepping(stream_request(12s, stream, {bytes("q")}, flag));
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().error.detail(), "no answer within the first-byte deadline");
  EXPECT_FALSE(kept.error().answer_started);
  EXPECT_FALSE(*flag);

  auto fresh = run_stepping(fresh_stream_request(client, host(), engine::kUpdatePort, bytes("q")));
  ASSERT_FALSE(fresh);
  EXPECT_EQ(fresh.error().detail(), "read length timeout");
}

TEST_F(FramedTest, DribbledAnswerIsReadWhileEachByteComesInTime) {
  answer_size = 2;
  // Six bytes (the length, then "aa"), each 11 s after the one before: every
  // single read is within 30 s.
  server->faults().dribble_ms = 11'000;
  auto stream = open();
  // Six bytes have five gaps, 55 s in all. One 30 s limit over the whole answer would therefore
  // fail here, while a limit for each read does not.
  auto kept = run_dribbled(stream_request(30s, stream, {bytes("q")}), {11s, 11s, 11s, 11s, 11s});
  ASSERT_TRUE(kept) << kept.error().error.text();
  EXPECT_EQ(text((*kept)[0]), "aa");

  // A fresh stream gives the four length bytes one deadline of 30 s.
  server->faults().dribble_ms = 5'000;
  // At 5 s a gap the fourth length byte arrives after 15 s, inside the shared deadline. The whole
  // answer takes 25 s.
  auto in_time =
      run_dribbled(fresh_stream_request(client, host(), engine::kUpdatePort, bytes("q")), {5s, 5s, 5s, 5s, 5s});
  ASSERT_TRUE(in_time) << in_time.error().text();
  EXPECT_EQ(text(*in_time), "aa");

  // Last: the double goes on dribbling to the stream the client gave up.
  // The fourth length byte would come at 33 s; at 30 s the client gives up.
  server->faults().dribble_ms = 11'000;
  // The steps add up to 11 + 11 + 8 = 30 s, which stops the clock right at the deadline and before
  // the byte due at 33 s.
  auto fresh = run_dribbled(fresh_stream_request(client, host(), engine::kUpdatePort, bytes("q")), {11s, 11s, 8s});
  ASSERT_FALSE(fresh);
  EXPECT_EQ(fresh.error().detail(), "read length timeout");
}

TEST_F(FramedTest, BodyReadThatStallsIsTheBodyTimeout) {
  answer_size = 2;
  server->faults().dribble_ms = 31'000;
  // The first-byte limit of 60 s is wider than the stall, so only the 30 s limit on a later read
  // can end this call.
  auto stream = open();
  // The second byte would come at 31 s; at 30 s the client gives up.
  auto kept = run_dribbled(stream_request(60s, stream, {bytes("q")}), {30s});
  ASSERT_FALSE(kept);
  // The stall is still inside the four length bytes. On a kept stream any read after the first
  // byte reports this text, even if the body has not begun.
  EXPECT_EQ(kept.error().error.detail(), "read body timeout");
  EXPECT_TRUE(kept.error().answer_started);
}

TEST_F(StreamTest, StreamsToTheServerRunInsideTheLinkAndOtherPortsAreRefused) {
  auto stream = open();
  EXPECT_TRUE(stream.is_linked());
  auto answer = run(stream_request(30s, stream, {bytes(R"({"type":"PING"})")}));
  ASSERT_TRUE(answer) << answer.error().error.text();

  // A port of the server that is no link port: the stream opens, the link refuses it.
  net->route(server->onion(), 9999, server->local_port(engine::kMailboxPort));
  // The port is routed to the double's mailbox port, so the connect itself succeeds and the
  // refusal can come only from the link.
  auto refused = run(open_server_stream(client, host(), 9999));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().detail(),
            "connect: pq-link: Can't reach the Qen server securely "
            "(NetworkError: port 9999 of the server is not linked; no plain stream)");
  EXPECT_TRUE(engine::is_connect_failure(refused.error()));
  // This marks a server that was reached but whose link could not be set up, in contrast to the
  // unrouted port in the next test. The mark has to survive the conversion checked below.
  EXPECT_TRUE(refused.error().link_failed());
  EXPECT_TRUE(engine::to_transport_error(refused.error()).server_link_failed());
}

TEST_F(StreamTest, OpeningFailuresBeginWithConnect) {
  // Here nothing routes the port, so the failure comes from the connect, before any link is tried.
  auto unrouted = run(open_server_stream(client, host(), 9999));
  ASSERT_FALSE(unrouted);
  // The message shows the port but puts a placeholder where the onion address would be.
  EXPECT_EQ(unrouted.error().text(),
            "Network error: connect: Unable to reach onion service: no introduction point answered for [onion]:9999");
  EXPECT_TRUE(engine::is_connect_failure(unrouted.error()));
  EXPECT_FALSE(unrouted.error().link_failed()) << "the stream never reached the server";

  // The clock moves only while the connect waits: the handshake after it
  // never races the limit, however loaded the machine.
  const auto once_waiting = [this](corvane::SteadyClock::duration by) {
    return [this, by](corvane::ScopedSteadyStepping& clock, const std::atomic<bool>&) {
      await_that([this] { return net->connects_waiting() == 1; });
      clock.advance(by);
    };
  };
  // The clock stops at 30.5 s, past the limit for opening but short of the 31 s at which the
  // connect would succeed, so the timeout is the only possible end.
  client->set_connect_delay(31s);
  auto slow = run_scripted(open_server_stream(client, host(), engine::kMailboxPort), once_waiting(30'500ms));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().detail(), "connect: timed out");

  client->set_connect_delay(20s);
  auto in_time = run_scripted(open_server_stream(client, host(), engine::kMailboxPort), once_waiting(20s));
  EXPECT_TRUE(in_time) << in_time.error().text();

  // The one-request forms leave the bound to their caller.
  client->set_connect_delay(40s);
  // The 40 s wait is longer than the one that timed out above, yet both calls succeed. A caller of
  // these forms has to set its own bound on the time.
  auto fresh = run_scripted(fresh_stream_request(client, host(), engine::kTicklePort, bytes("q")), once_waiting(40s));
  EXPECT_TRUE(fresh) << fresh.error().text();
  auto http = run_scripted(
      engine::http_over_stream(client, host(), engine::kMeetingPort, bytes("GET / HTTP/1.1\r\nHost: x\r\n\r\n")),
      once_waiting(40s));
  EXPECT_TRUE(http) << http.error().text();
}

// The clock moves by whole steps, each once the connects due by then wait.
class HedgedOpenTest : public StreamTest {
 protected:
  // The clone is made before a test sets any delay or failure on the main client, so the second
  // connects at once unless a test tells it otherwise. Each client counts its own streams, which
  // shows who won.
  std::shared_ptr<LoopbackTorClient> second = std::static_pointer_cast<LoopbackTorClient>(client->isolated_clone());

  // One move of the clock and the state that must be reached before it. For example {2, 1, 4s}
  // waits until two opens were tried and one of them is pending, then advances 4 s.
  struct Step {
    std::size_t opens;    // opens tried by then
    std::size_t waiting;  // of which this many wait out their delay
    corvane::SteadyClock::duration by;
  };

  engine::NetResult<engine::HedgedStream> hedged(std::optional<corvane::SteadyClock::duration> delay,
                                                 std::vector<Step> steps) {
    // The network's count of opens runs on through a test. Taking it as the base keeps the steps
    // relative to this call, which matters where a test calls this twice.
    const std::size_t tried = net->opens_tried();
    return run_scripted(open_stream_hedged(client, second, delay, host(), engine::kMailboxPort),
                        [&](corvane::ScopedSteadyStepping& clock, const std::atomic<bool>&) {
                          for (const Step& step : steps) {
                            await_that([&] {
                              // Both conditions are needed. Moving the clock before the expected
                              // connect is pending would use up time that its delay or the hedge
                              // timer had not yet begun to count.
                              return net->opens_tried() >= tried + step.opens && net->connects_waiting() == step.waiting;
                            });
                            clock.advance(step.by);
                          }
                        });
  }
};

TEST_F(HedgedOpenTest, SlowMainConnectIsOvertakenBySecondConnect) {
  corvane::log::ScopedCapture log;
  client->set_connect_delay(25s);
  // At 8 s the main connect still has 17 s to go. The second starts then and finishes without a
  // delay, so the clock need not move again.
  auto opened = hedged(8s, {{1, 1, 8s}});
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_TRUE(opened->from_second_connect);
  EXPECT_EQ(second->streams_opened(), 1u);
  // The main connect was given up while pending and must not leave a stream behind.
  EXPECT_EQ(client->streams_opened(), 0u);
  EXPECT_TRUE(log.contains("tor: no stream after 8 s \u2014 a second connect on a fresh circuit beside it"));
}

TEST_F(HedgedOpenTest, MainConnectWithinTheDelayStartsNoSecond) {
  client->set_connect_delay(3s);
  auto opened = hedged(8s, {{1, 1, 3s}});
  ASSERT_TRUE(opened);
  EXPECT_FALSE(opened->from_second_connect);
  EXPECT_EQ(second->streams_opened(), 0u);

  // Without a delay there is never a second connect.
  client->set_connect_delay(20s);
  // The 20 s are well past the 8 s used elsewhere, so a second connect started by some default
  // delay would show in the count.
  auto plain = hedged(std::nullopt, {{1, 1, 20s}});
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->from_second_connect);
  EXPECT_EQ(second->streams_opened(), 0u);
}

TEST_F(HedgedOpenTest, BothConnectsFailingGivesTheMainConnectsError) {
  client->set_connect_delay(12s);
  client->set_connect_failure(corvane::network::TorClientError{"main refused", {}});
  second->set_connect_failure(corvane::network::TorClientError{"second refused", {}});
  // The second fails at 8 s while the main still waits; the main fails at 12 s.
  auto both = hedged(8s, {{1, 1, 8s}, {2, 1, 4s}});
  ASSERT_FALSE(both);
  // The second connect failed first, but its error is held back: the main connect may still
  // succeed, and when it does not, its own error is the one reported.
  EXPECT_EQ(both.error().detail(), "connect: main refused");

  // A main connect that fails before the delay ends it at once.
  client->set_connect_delay(1s);
  // The second client would now succeed if it were asked, so an attempt that should not happen
  // would show as an opened stream and not hide behind another failure.
  second->set_connect_failure(std::nullopt);
  auto early = hedged(8s, {{1, 1, 1s}});
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().detail(), "connect: main refused");
  EXPECT_EQ(second->streams_opened(), 0u);
}

TEST_F(StreamTest, KeptAliveStreamIsParkedReusedAndDroppedOnceTheServerClosesIt) {
  auto ping = bytes(R"({"type":"PING","ka":true})");
  auto stream = open();
  auto first = run(stream_request(30s, stream, {ping}));
  ASSERT_TRUE(first);
  const auto meta = engine::read_answer_meta((*first)[0]);
  EXPECT_EQ(meta.v, 2u);
  ASSERT_EQ(meta.ka_ms, 60'000u);
  const auto window = engine::kept_alive_window(*meta.ka_ms);
  // The server keeps the stream for 60 s and the client's window comes out at 45 s, so a parked
  // stream runs out on the client's side 15 s earlier.
  EXPECT_EQ(window, 45s);

  engine::KeptAliveTable table;
  // A parked stream is found again only under the same client, host and port.
  const engine::KeptAliveKey key{client->id(), host(), engine::kMailboxPort};
  // Parking hands the stream over to the table, and take() hands it back. Whoever takes one has to
  // park it again after use, as is done below.
  engine::park_kept_alive_stream(table, key, std::move(stream), window, nullptr);
  auto reused = table.take(key);
  ASSERT_TRUE(reused);
  auto second = run(stream_request(30s, *reused, {ping}));
  ASSERT_TRUE(second) << second.error().error.text();
  // Still one accepted stream after two requests, so the second request really went over the
  // parked one.
  EXPECT_EQ(server->streams_accepted(), 1u);

  engine::park_kept_alive_stream(table, key, std::move(*reused), window, nullptr);
  // The server's side is idle once it waits for the next request.
  ASSERT_TRUE(eventually([&] { return server->idle_streams() == 1; }));
  // This closes only the streams that are idle at the moment, hence the wait above: a stream whose
  // server side was not yet back to waiting would be missed.
  server->close_idle_streams();
  ASSERT_TRUE(eventually([&] { return server->open_streams() == 0; }));
  // The close reaches the client's socket a moment after the server's side
  // ends; until then the stream still looks idle and goes back.
  EXPECT_TRUE(eventually([&] {
    // Taking is also the test for a dead stream: a stream found closed is dropped and nothing is
    // returned. One that still looks alive has to be parked again, or the next round would find
    // the table empty for the wrong reason.
    auto idle = table.take(key);
    if (!idle) return true;
    engine::park_kept_alive_stream(table, key, std::move(*idle), window, nullptr);
    return false;
  }));
  EXPECT_EQ(table.parked_total(), 0u);
}

TEST_F(StreamTest, BinaryMailboxAnswerCarriesItsMetaInTheFrame) {
  auto stream = open();
  auto answer = run(stream_request(30s, stream, {bytes(R"({"type":"FETCH","bin":true})")}));
  ASSERT_TRUE(answer);
  ASSERT_FALSE((*answer)[0].empty());
  // This byte marks the binary form. Text in UTF-8 cannot begin with it, so it is never mistaken
  // for a JSON answer.
  EXPECT_EQ((*answer)[0][0], 0xB1);
  // The same version and keep-alive time as the JSON answer carries, read through the same
  // function, so callers need not know which form they got.
  EXPECT_EQ(engine::read_answer_meta((*answer)[0]), (engine::AnswerMeta{2, 60'000}));
}

// Writer faults need a stream that fails on cue; a socket's buffers would hide them.
class PipelineFaultTest : public StreamTest {
 protected:
  // Two requests of 10 bytes; the first goes out whole, and its answer is there.
  std::pair<ScriptedStream*, ServerStream> scripted() {
    // The budget of 14 bytes is exactly one frame, 4 of length and the 10 of "request 0.", so the
    // fault strikes at the second request. The raw pointer stays usable only while the returned
    // stream, which owns the fake, is alive. A plain stream has no link around it, so the test
    // sees the frames as written.
    auto fake = std::make_unique<ScriptedStream>();
    ScriptedStream* raw = fake.get();
    raw->incoming = framed("answer 0");
    raw->write_budget = 14;
    return {raw, ServerStream::plain(std::move(fake))};
  }
  std::vector<corvane::Bytes> two() { return {bytes("request 0."), bytes("request 1.")}; }
};

TEST_F(PipelineFaultTest, WriteErrorOnALaterRequestFailsTheCallWithIt) {
  auto [fake, stream] = scripted();
  // With this the reader goes on waiting after the first answer. Otherwise it would meet the end
  // of the stream, and its error would compete with the writer's.
  fake->hang_at_end = true;
  auto outcome = run(stream_request(30s, stream, two()));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().error.detail(), "Broken pipe");
  EXPECT_FALSE(outcome.error().write_timed_out);
  // Answers that were complete before the failure come back with the error, so the caller knows
  // which requests were already served.
  ASSERT_EQ(outcome.error().answers.size(), 1u);
  EXPECT_EQ(text(outcome.error().answers[0]), "answer 0");
  // The length goes first as four bytes with the highest first, here 10. The explicit 14 is needed
  // because the text begins with zero bytes.
  EXPECT_EQ(text(fake->written), std::string("\0\0\0\x0arequest 0.", 14));
}

TEST_F(PipelineFaultTest, WriteThatStallsIsTheWriteTimeout) {
  auto [fake, stream] = scripted();
  fake->hang_at_end = true;
  fake->hang_writes = true;
  // The first-byte limit is set to 60 s so that the stalled write runs out of time before the
  // reader does.
  auto outcome = run_stepping(stream_request(60s, stream, two()));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().error.detail(), "write timeout");
  EXPECT_TRUE(outcome.error().write_timed_out);
  EXPECT_EQ(outcome.error().answers.size(), 1u);
}

TEST_F(PipelineFaultTest, ReaderFailureAfterAllWritesIsTheReadersError) {
  auto [fake, stream] = scripted();
  // Now both requests go out, but only one answer was prepared and the stream ends after it. With
  // no writer error to report, the reader's is the result.
  fake->write_budget = SIZE_MAX;
  auto outcome = run(stream_request(30s, stream, two()));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().error.detail(), "stream closed before the answer");
  // This speaks of the answer being waited for, the second one, and not of the call as a whole:
  // the first had already arrived in full.
  EXPECT_FALSE(outcome.error().answer_started);
  ASSERT_EQ(outcome.error().answers.size(), 1u);
}

class HttpTest : public StreamTest {
 protected:
  void SetUp() override {
    ServerDoubleOptions options;
    // The answer is copied out under the lock, because the double asks for it while the test may
    // be setting the next one.
    options.http_answer = [this](std::uint16_t, std::string_view) {
      std::lock_guard lock(mutex);
      return response;
    };
    start_double(std::move(options));
  }
  void answer_with(std::string r) {
    std::lock_guard lock(mutex);
    response = std::move(r);
  }
  engine::NetResult<corvane::Bytes> exchange() {
    return run(engine::http_over_stream(client, host(), engine::kPhraseRelayPort,
                                        bytes("POST /relay HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}")));
  }

  std::mutex mutex;
  std::string response;
};

TEST_F(HttpTest, ResponseEndsWhereItsHeadSaysOrAtTheClose) {
  // Where the server keeps the stream open, only the head can end the response, and a client that
  // waited for the close would run into a timeout. The 204 announces ten bytes that never come.
  // The rest end at the close and come back byte for byte: chunks are not decoded, and a head cut
  // short is returned as it is, without an error.
  const struct {
    const char* name;
    std::string response;
    bool server_keeps_stream_open;
    std::string expected;
  } cases[] = {
      {"content length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", true,
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"},
      {"zero length", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", true, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
      {"204 ignores its length", "HTTP/1.1 204 No Content\r\nContent-Length: 10\r\n\r\n", true,
       "HTTP/1.1 204 No Content\r\nContent-Length: 10\r\n\r\n"},
      {"chunked until close", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", false,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"},
      {"no length until close", "HTTP/1.1 200 OK\r\n\r\nall of it", false, "HTTP/1.1 200 OK\r\n\r\nall of it"},
      {"closed before the head ended", "HTTP/1.1 200 OK\r\nContent-Le", false, "HTTP/1.1 200 OK\r\nContent-Le"},
  };
  for (const auto& c : cases) {
    answer_with(c.response);
    server->faults().http_hold_open = c.server_keeps_stream_open;
    auto got = exchange();
    ASSERT_TRUE(got) << c.name << ": " << got.error().text();
    EXPECT_EQ(text(*got), c.expected) << c.name;
  }
  auto seen = server->requests(engine::kPhraseRelayPort);
  ASSERT_FALSE(seen.empty());
  // The request reaches the server unchanged; nothing is added to its head on the way.
  EXPECT_EQ(text(seen[0]), "POST /relay HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}");
}

TEST_F(HttpTest, ResponseBeyondTheLimitAndSilenceAreErrors) {
  // The body alone fills the limit, so the head in front of it takes the response over: the limit
  // counts both.
  answer_with("HTTP/1.1 200 OK\r\n\r\n" + std::string(engine::kMaxHttpResponse, 'x'));
  auto large = exchange();
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().detail(), "HTTP response too large");

  server->faults().silent = true;
  // The silent server never sends a byte. The stream itself opened, so the error is that of a read
  // and not of a connect.
  auto silent = run_stepping(engine::http_over_stream(client, host(), engine::kMeetingPort,
                                                      bytes("GET / HTTP/1.1\r\nHost: x\r\n\r\n")));
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().detail(), "read chunk timeout");
}

}  // namespace
}  // namespace qen::testing
