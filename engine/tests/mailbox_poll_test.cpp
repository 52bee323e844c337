// The poll pass: long polls and their pauses, failed passes and the trouble
// signal, the intake of fetched envelopes and their acknowledgement, and a
// retirement the mailbox reports.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "corvane/async/timeout.hpp"

#include "corvane/base64.hpp"
#include "corvane/log.hpp"
#include "qen/test_support/mailbox_services.hpp"
#include "qen/engine/mailbox/poll.hpp"
#include "qen/proto/retire.hpp"

namespace qen::engine {
namespace {

using testing::bytes_of;
using testing::fake_envelope;
using testing::text_of;

// Finds the first place where the key text stands, quoted and followed directly by a colon, and
// parses the digits after it; std::stoull stops at the first character that is no digit. An absent
// key gives nullopt, but a value that does not start with a number makes stoull throw, so ask for
// numeric fields only.
std::optional<std::uint64_t> number_in(const corvane::Bytes& request, std::string_view key) {
  const std::string json = text_of(request);
  const std::string marker = "\"" + std::string(key) + "\":";
  const auto at = json.find(marker);
  if (at == std::string::npos) return std::nullopt;
  return std::stoull(json.substr(at + marker.size()));
}

// A plain text match like number_in, so a key nested deeper in the JSON counts too. It tells an
// absent field from one that is present with a value of 0.
bool has_key(const corvane::Bytes& request, std::string_view key) {
  return text_of(request).find("\"" + std::string(key) + "\":") != std::string::npos;
}

// Builds the messages array of a FETCH answer from pairs of id and envelope text. The envelope is
// base64-encoded, but the id goes in unescaped, so ids must not hold quotes or backslashes.
std::string messages_json(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out = "[";
  for (const auto& [id, env] : entries) {
    // Before the first entry the string is just the opening bracket, of size 1, so the comma goes
    // between entries and not in front of them.
    if (out.size() > 1) out += ",";
    out += R"({"id":")" + id + R"(","ciphertext":")" + corvane::encode_base64(bytes_of(env)) + "\"}";
  }
  return out + "]";
}

// Two valid message ids that differ in the last digit. They must stay valid UUIDs: an envelope
// whose message id is not one is discarded before the intake.
constexpr std::string_view kUuid1 = "6f1c2a7e-0b3d-4c5e-8f9a-1b2c3d4e5f60";
constexpr std::string_view kUuid2 = "6f1c2a7e-0b3d-4c5e-8f9a-1b2c3d4e5f61";

struct PollFixture : testing::EngineFixture {
  // Runs one pass to its end. True means the loop should pause before the next pass, false that
  // the next pass should follow at once.
  bool pass() { return run(mailbox_poll_pass(ctx)); }

  // An answer that comes `after_ms` after the FETCH went out.
  void answer_after(std::uint64_t after_ms, std::string json) {
    // The clock moves inside the handler, while the request is under way, so the pass measures
    // after_ms between its FETCH and the answer. The JSON is copied into the handler because it
    // runs after this helper has returned.
    transport->push([this, after_ms, a = bytes_of(json)](const corvane::Bytes&) {
      clock.advance_ms(after_ms);
      return TransportResult(a);
    });
  }
  // An answer that comes when the server's hold of a long poll ran out.
  void answer_held(std::string json) {
    transport->push([this, a = bytes_of(json)](const corvane::Bytes& request) {
      // Reads the wait from the request itself, so the answer fits whatever wait the pass chose. A
      // FETCH without wait_ms moves the clock by 0 and is answered at once.
      clock.advance_ms(number_in(request, "wait_ms").value_or(0));
      return TransportResult(a);
    });
  }
};

// An idle pass sends nothing and still asks for a pause; returning false here would make the loop
// spin. Each case breaks one precondition on a fresh fixture, so a pass that skips one check fails
// under that case's name.
TEST(PollPass, IdlesWithoutIdentityClientOrWhileRetired) {
  struct Case {
    const char* name;
    void (*setup)(PollFixture&);
  };
  const Case cases[] = {
      {"no identity", [](PollFixture& f) { f.services->state.identity.reset(); }},
      {"no Tor client", [](PollFixture& f) { f.transport->client = false; }},
      {"retired", [](PollFixture& f) { f.services->state.retired = MyRetirement{}; }},
  };
  for (const Case& c : cases) {
    PollFixture f;
    c.setup(f);
    EXPECT_TRUE(f.pass()) << c.name;
    EXPECT_TRUE(f.transport->mailbox_calls().empty()) << c.name;
  }
}

TEST(PollPass, FirstPassLongPollsAndAHeldEmptyAnswerTurnsLongPollOn) {
  PollFixture f;
  corvane::log::ScopedCapture log;
  f.answer_held(R"({"ok":true,"messages":[]})");
  EXPECT_FALSE(f.pass());  // held: the next pass follows at once
  const auto calls = f.transport->mailbox_calls();
  ASSERT_EQ(calls.size(), 1u);
  const auto wait = number_in(calls[0].request, "wait_ms");
  ASSERT_TRUE(wait);
  // The exact wait is left open within this range, so the deadline below is worked out from the
  // value really sent: a wait of 40,000 ms must come with a first-byte deadline of 48,000 ms. The
  // extra 8 s leave room for an answer sent at the very end of the hold.
  EXPECT_GE(*wait, 37'500u);
  EXPECT_LE(*wait, 50'000u);
  EXPECT_EQ(calls[0].options.first_byte_deadline, std::chrono::milliseconds(*wait + 8'000));
  EXPECT_EQ(f.services->long_polls, std::vector<bool>{true});
  EXPECT_EQ(*f.ctx->long_poll_flag.lock(), LongPoll::On);
  EXPECT_TRUE(log.contains("long poll active: the server holds requests, messages arrive as they are sent"));
  // A good answer publishes an empty detail, which is how an earlier trouble text goes away.
  EXPECT_EQ(f.services->details, std::vector<std::string>{""});
  EXPECT_EQ(f.services->last_answer_ms, f.clock.now_ms());
}

TEST(PollPass, EarlyEmptyAnswerPausesLongPollingForTheQuietPause) {
  PollFixture f;
  corvane::log::ScopedCapture log;
  // With a base wait of 40 s, an answer after 3 s falls far short of the hold, whose tolerance is
  // about 2 s.
  inspect(f.ctx->poll)->base_wait_ms = 40'000;
  f.answer_after(3'000, R"({"ok":true,"messages":[]})");
  EXPECT_TRUE(f.pass());
  EXPECT_EQ(inspect(f.ctx->poll)->long_poll, LongPoll::Off);
  // The pause of ten minutes is counted from the end of the pass, since uptime already includes
  // the 3,000 ms the answer took.
  EXPECT_EQ(inspect(f.ctx->poll)->quiet_until_ms, f.ctx->uptime_ms() + 600'000);
  EXPECT_EQ(f.services->long_polls, std::vector<bool>{false});
  EXPECT_TRUE(log.contains("the server answered an empty mailbox after 3000 ms without waiting — polling every 3 s"));

  // Later passes ask without a wait, with the short attempt limit, and publish nothing more.
  f.answer_after(100, R"({"ok":true,"messages":[]})");
  EXPECT_TRUE(f.pass());
  const auto calls = f.transport->mailbox_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_FALSE(has_key(calls[1].request, "wait_ms"));
  // Without a wait the limit is a fixed 12 s instead of the wait plus 8 s.
  EXPECT_EQ(calls[1].options.first_byte_deadline, std::chrono::milliseconds(12'000));
  // Still one entry: the long-poll state is published when it changes, not on every pass.
  EXPECT_EQ(f.services->long_polls.size(), 1u);

  // The quiet pause ends by uptime; a new Tor client does not end it.
  f.ctx->connection_generation = 5;
  f.answer_after(0, R"({"ok":true,"messages":[]})");
  f.pass();
  EXPECT_FALSE(has_key(f.transport->mailbox_calls()[2].request, "wait_ms"));
  // The second pass already moved the clock by 100 ms, so this step takes uptime 100 ms past
  // quiet_until_ms and the next FETCH may ask for a wait again.
  f.clock.advance_ms(600'000);
  f.answer_held(R"({"ok":true,"messages":[]})");
  f.pass();
  EXPECT_TRUE(has_key(f.transport->mailbox_calls()[3].request, "wait_ms"));
}

// The failure count starts again after it raises the signal, so six failures raise it at passes 3
// and 6 and not at 4 or 5.
TEST(PollPass, EveryThirdFailedPassRaisesMailboxTrouble) {
  PollFixture f;
  f.transport->fallback([](const corvane::Bytes&) -> TransportResult {
    return std::unexpected(TransportError::failed("connect: refused"));
  });
  for (int i = 1; i <= 6; ++i) {
    EXPECT_TRUE(f.pass());
    const bool raised = f.ctx->mailbox_trouble.has_permit();
    EXPECT_EQ(raised, i == 3 || i == 6) << "pass " << i;
    // Takes the permit away. If it stayed, has_permit would still be true at pass 4 and the check
    // could not tell a new signal from the old one.
    if (raised) f.run(f.ctx->mailbox_trouble.notified());
  }
  EXPECT_EQ(f.services->details.size(), 6u);
  EXPECT_EQ(f.services->details.back(), "the Qen server is not answering right now");
  // Three failed long polls in a row pause long polling for two minutes of uptime.
  EXPECT_GT(inspect(f.ctx->poll)->trouble_until_ms, f.ctx->uptime_ms());
  // The scripted failures do not move the clock, so the trouble pause that began at pass 3 is
  // still running at pass 6.
  EXPECT_FALSE(has_key(f.transport->mailbox_calls().back().request, "wait_ms"));
}

// Two counts are kept apart here. Failures to reach the server set a detail and add to
// failed_passes, which drives the trouble signal; an answer that arrives but is rejected or
// unreadable does neither, yet both sorts add to long_poll_failures.
TEST(PollPass, WhatAFailureShowsAndWhetherItCounts) {
  struct Case {
    const char* name;
    std::function<void(testing::FakeTransport&)> script;
    std::optional<std::string> detail;  // none: the detail is left alone and the pass does not count
  };
  const Case cases[] = {
      {"transport", [](auto& t) { t.fallback([](const corvane::Bytes&) -> TransportResult {
                                    return std::unexpected(TransportError::failed("connect: refused"));
                                  }); },
       "the Qen server is not answering right now"},
      {"post-quantum link", [](auto& t) { t.fallback([](const corvane::Bytes&) -> TransportResult {
                                            return std::unexpected(
                                                TransportError::link_failed("connect: pq-link: bad pin"));
                                          }); },
       "Can't reach the Qen server securely"},
      // The kind decides, not the wording a failure happens to carry.
      {"link wording only", [](auto& t) { t.fallback([](const corvane::Bytes&) -> TransportResult {
                                            return std::unexpected(TransportError::failed("pq-link: bad pin"));
                                          }); },
       "the Qen server is not answering right now"},
      {"not connected", [](auto& t) { t.fail_not_connected(); }, "the Qen server is not answering right now"},
      {"rejected", [](auto& t) { t.answer(R"({"ok":false,"error":"clock_skew"})"); }, std::nullopt},
      {"unreadable", [](auto& t) { t.answer(R"({"ok":true,"messages":[{"id":"a"}]})"); }, std::nullopt},
      {"no messages field", [](auto& t) { t.answer(R"({"ok":true})"); }, std::nullopt},
  };
  for (const Case& c : cases) {
    PollFixture f;
    corvane::log::ScopedCapture log;
    c.script(*f.transport);
    EXPECT_TRUE(f.pass()) << c.name;
    EXPECT_TRUE(log.contains("mailbox poll failed: ")) << c.name;
    if (c.detail) {
      // Compares the whole list, so a pass that published a second detail would fail as well.
      EXPECT_EQ(f.services->details, std::vector<std::string>{*c.detail}) << c.name;
      EXPECT_EQ(inspect(f.ctx->poll)->failed_passes, 1u) << c.name;
    } else {
      EXPECT_TRUE(f.services->details.empty()) << c.name;
      EXPECT_EQ(inspect(f.ctx->poll)->failed_passes, 0u) << c.name;
    }
    // Every failure of a long poll counts towards the trouble pause.
    EXPECT_EQ(inspect(f.ctx->poll)->long_poll_failures, 1u) << c.name;
  }
}

// How a pass ends, and what it sends, for the rules that decide between
// waiting and going on at once.
TEST(PollPass, WhenAPassWaitsAndWhatItSends) {
  const std::string two = messages_json({{"s1", fake_envelope("chat", "t1", kUuid1)},
                                         {"s2", fake_envelope("chat", "t1", kUuid2)}});
  // An empty answer `early_ms` before the long poll's wait ran out.
  auto empty_before_wait = [](PollFixture& f, std::uint64_t early_ms) {
    // Moves the clock by the requested wait less early_ms: a wait of 40,000 and 1,999 give 38,001.
    // The request must be a long poll, because without wait_ms the unsigned subtraction would wrap
    // round. The handler keeps a reference to the fixture, which outlives it, and a copy of
    // early_ms.
    f.transport->push([&f, early_ms](const corvane::Bytes& request) {
      f.clock.advance_ms(number_in(request, "wait_ms").value_or(0) - early_ms);
      return TransportResult(bytes_of(R"({"ok":true,"messages":[]})"));
    });
  };
  // Puts the state into a running quiet pause, so the FETCH goes out without wait_ms and the case
  // shows what the other fields of the answer decide alone.
  auto no_long_poll = [](PollFixture& f) { inspect(f.ctx->poll)->quiet_until_ms = f.ctx->uptime_ms() + 600'000; };
  struct Case {
    const char* name;
    std::function<void(PollFixture&)> setup;
    // The expected result of pass(): true when the loop should pause.
    bool waits;
    std::vector<std::string> sent;  // request types in order
    // May be null for cases that are fully described by waits and sent.
    std::function<void(PollFixture&)> check;
  };
  const Case cases[] = {
      {"an empty answer 1,999 ms before the wait ran out was held",
       [&](PollFixture& f) { empty_before_wait(f, 1'999); }, false, {"FETCH"},
       [](PollFixture& f) { EXPECT_EQ(inspect(f.ctx->poll)->long_poll, LongPoll::On); }},
      {"an empty answer 2,001 ms before the wait ran out was not held",
       [&](PollFixture& f) { empty_before_wait(f, 2'001); }, true, {"FETCH"},
       [](PollFixture& f) { EXPECT_EQ(inspect(f.ctx->poll)->long_poll, LongPoll::Off); }},
      {"more without a long poll goes on at once",
       [&](PollFixture& f) {
         no_long_poll(f);
         f.answer_after(10, R"({"ok":true,"more":true,"messages":)" + two + "}");
         // Answers are used up in the order they are scripted, so the one for the ACK must come
         // after the one for the FETCH.
         f.transport->answer(R"({"ok":true,"deleted":2})");
       },
       false, {"FETCH", "ACK"}, nullptr},
      {"envelopes without more or a long poll wait",
       [&](PollFixture& f) {
         // The same answer as in the case before but without the more flag, which shows that the
         // flag is what made that pass go on at once.
         no_long_poll(f);
         f.answer_after(10, R"({"ok":true,"messages":)" + two + "}");
         f.transport->answer(R"({"ok":true,"deleted":2})");
       },
       true, {"FETCH", "ACK"}, nullptr},
      {"more without envelopes changes nothing",
       [&](PollFixture& f) {
         no_long_poll(f);
         f.answer_after(10, R"({"ok":true,"more":true,"messages":[]})");
       },
       true, {"FETCH"}, nullptr},
      {"fewer ids to acknowledge than envelopes fetched wait",
       [&](PollFixture& f) {
         f.transport->version = 2;
         // The intake keeps s2 back, so one id is acknowledged for two envelopes and the pass
         // waits despite the more flag and the held long poll. Since no FETCH follows at once, s1
         // goes out in an ACK of its own, although this server speaks version 2 and could take ids
         // inside a FETCH.
         f.services->kept_unacked = {"s2"};
         f.answer_held(R"({"ok":true,"v":2,"more":true,"messages":)" + two + "}");
         f.transport->answer(R"({"ok":true,"deleted":1})");
       },
       true, {"FETCH", "ACK"}, nullptr},
      {"a failed ACK after the intake waits",
       [&](PollFixture& f) {
         f.answer_held(R"({"ok":true,"more":true,"messages":)" + two + "}");
         // The envelopes are stored by now, but the server has not accepted their acknowledgement,
         // so going straight on is ruled out even with more announced.
         f.transport->answer(R"({"ok":false,"error":"busy"})");
       },
       true, {"FETCH", "ACK"}, nullptr},
      {"a protocol-1 server gets pending ids before the FETCH",
       [&](PollFixture& f) {
         // Stands for an id left over from an earlier pass. The ACK answer is scripted first
         // because on this version the ACK goes out before the FETCH.
         inspect(f.ctx->poll)->pending_acks = {"p1"};
         f.transport->answer(R"({"ok":true,"deleted":1})");
         f.answer_held(R"({"ok":true,"messages":[]})");
       },
       false, {"ACK", "FETCH"},
       [](PollFixture& f) { EXPECT_TRUE(inspect(f.ctx->poll)->pending_acks.empty()); }},
      {"a protocol-2 server gets pending ids inside the FETCH",
       [&](PollFixture& f) {
         f.transport->version = 2;
         inspect(f.ctx->poll)->pending_acks = {"p1"};
         // The acked field in the answer is what settles the ids the FETCH carried, so
         // pending_acks can be emptied without an ACK request.
         f.answer_held(R"({"ok":true,"v":2,"acked":1,"messages":[]})");
       },
       false, {"FETCH"},
       [](PollFixture& f) {
         EXPECT_TRUE(has_key(f.transport->mailbox_calls()[0].request, "ack_ids"));
         EXPECT_TRUE(inspect(f.ctx->poll)->pending_acks.empty());
       }},
  };
  for (const Case& c : cases) {
    PollFixture f;
    c.setup(f);
    EXPECT_EQ(f.pass(), c.waits) << c.name;
    std::vector<std::string> sent;
    for (const auto& call : f.transport->mailbox_calls()) {
      const std::string json = text_of(call.request);
      // Requests begin with {"type":" which is 9 characters, so the type starts at index 9 and
      // runs to the next quote. For an ACK that quote is at 12, and 12 - 9 gives the 3 letters.
      // This needs type to be the first key.
      sent.push_back(json.substr(9, json.find('"', 9) - 9));
    }
    EXPECT_EQ(sent, c.sent) << c.name;
    if (c.check) c.check(f);
  }
}

TEST(PollPass, ANewTorClientStartsTheFailureCountsAgain) {
  for (bool new_client : {false, true}) {
    PollFixture f;
    {
      // The block ends this handle before the pass runs, so the test does not hold it while the
      // pass works on the same state.
      auto ps = inspect(f.ctx->poll);
      // Both counts stand one short of the third failure, so the next failed pass shows whether
      // they were kept or started again.
      ps->failed_passes = 2;
      ps->long_poll_failures = 2;
      ps->trouble_until_ms = f.ctx->uptime_ms() + 120'000;
      // Leaves the trouble pause as the one thing that can hold back the long poll. A quiet pause
      // would spoil the test, because a new client does not end it.
      ps->quiet_until_ms = 0;
    }
    // A changed generation is how the pass learns that the Tor client is a new one.
    if (new_client) f.ctx->connection_generation = 1;
    f.transport->fail("connect: refused");
    EXPECT_TRUE(f.pass());
    // A new client long-polls at once and counts from zero; the old one
    // stays in its trouble pause and asks for a new client on this third failure.
    EXPECT_EQ(has_key(f.transport->mailbox_calls()[0].request, "wait_ms"), new_client) << new_client;
    auto ps = inspect(f.ctx->poll);
    // With a new client the count goes from 2 to 0 and then to 1. With the old one it reaches 3,
    // raises the signal and returns to 0.
    EXPECT_EQ(ps->failed_passes, new_client ? 1u : 0u) << new_client;
    EXPECT_EQ(f.ctx->mailbox_trouble.has_permit(), !new_client) << new_client;
    // The old client's FETCH went out without a wait, so its failure is not one of a long poll and
    // the count stays at 2.
    EXPECT_EQ(ps->long_poll_failures, new_client ? 1u : 2u) << new_client;
  }
}

TEST(PollState, TheHandledIdsKeepOnlyTheNewestUpToTheLimit) {
  PollState ps;
  ps.handled_limit = 2;
  // The second a is a duplicate and does not move a to the newest place. The queue is a, b until c
  // arrives and pushes out a, the oldest; had the repeat renewed a, b would have gone instead.
  for (const char* id : {"a", "b", "a", "c"}) ps.remember(id);
  EXPECT_FALSE(ps.handled("a"));
  EXPECT_TRUE(ps.handled("b"));
  EXPECT_TRUE(ps.handled("c"));
  EXPECT_EQ(ps.handled_queue.size(), 2u);
}

TEST(PollPass, EnvelopesRideTheNextFetchOnVersion2) {
  PollFixture f;
  f.transport->version = 2;
  f.answer_after(500, R"({"ok":true,"v":2,"more":true,"messages":)" +
                          messages_json({{"s1", fake_envelope("chat", "t1", kUuid1)},
                                         {"s2", fake_envelope("chat", "t1", kUuid2)}}) +
                          "}");
  // Nothing waits here because the answer says more and both envelopes can be acknowledged. That
  // the next FETCH comes at once is what lets the ids ride on it instead of needing an ACK.
  EXPECT_FALSE(f.pass());
  EXPECT_EQ(f.services->intake_batches, (std::vector<std::vector<std::string>>{{"s1", "s2"}}));
  EXPECT_EQ(inspect(f.ctx->poll)->pending_acks, (std::vector<std::string>{"s1", "s2"}));
  EXPECT_EQ(f.services->routed, 2u);
  // The next FETCH carries them; an answer with `acked` settles them.
  f.answer_held(R"({"ok":true,"v":2,"acked":2,"messages":[]})");
  EXPECT_FALSE(f.pass());
  const auto calls = f.transport->mailbox_calls();
  ASSERT_EQ(calls.size(), 2u);
  const std::string second = text_of(calls[1].request);
  // Matches the exact text, so it also fixes the order of the ids and that ack_ids stands right
  // before bin.
  EXPECT_NE(second.find(R"("ack_ids":["s1","s2"],"bin":true)"), std::string::npos) << second;
  EXPECT_TRUE(inspect(f.ctx->poll)->pending_acks.empty());
}

TEST(PollPass, EnvelopesAreAcknowledgedSeparatelyOnVersion1) {
  PollFixture f;
  f.answer_after(500, R"({"ok":true,"more":true,"messages":)" +
                          messages_json({{"s1", fake_envelope("chat", "t1", kUuid1)}}) + "}");
  f.transport->answer(R"({"ok":true,"deleted":1})");
  EXPECT_FALSE(f.pass());
  const auto calls = f.transport->mailbox_calls();
  ASSERT_EQ(calls.size(), 2u);
  // The bin field belongs to version 2 and must not reach a version 1 server.
  EXPECT_FALSE(has_key(calls[0].request, "bin"));
  const std::string ack = text_of(calls[1].request);
  EXPECT_TRUE(ack.starts_with(R"({"type":"ACK")")) << ack;
  EXPECT_NE(ack.find(R"("ids":["s1"])"), std::string::npos) << ack;
  EXPECT_TRUE(inspect(f.ctx->poll)->pending_acks.empty());
}

// One batch takes each way an envelope can be dropped, plus one good envelope. Dropped ones must
// be acknowledged as well, or the server would go on delivering them.
TEST(PollPass, DiscardedEnvelopesAreAcknowledgedAndHandledOnesNotOpenedAgain) {
  PollFixture f;
  corvane::log::ScopedCapture log;
  inspect(f.ctx->poll)->remember("old");
  // Text after "bad:" makes the fake opening fail with that text as its reason. For gone the
  // reason is kPrekeyNotKept, which has its own log line and adds to stale_prekey_envelopes; junk
  // takes the general path.
  f.answer_after(100, R"({"ok":true,"messages":)" +
                          messages_json({{"old", fake_envelope("chat", "t1", kUuid1)},
                                         {"gone", std::string("bad:") + std::string(kPrekeyNotKept)},
                                         {"junk", "bad:no such format"},
                                         {"noid", fake_envelope("chat", "t1", "not-a-uuid")},
                                         {"new", fake_envelope("chat", "t1", kUuid2)}}) +
                          "}");
  f.transport->answer(R"({"ok":true,"deleted":5})");
  // A long poll that brought envelopes is followed at once.
  EXPECT_FALSE(f.pass());
  EXPECT_EQ(f.services->intake_batches, (std::vector<std::vector<std::string>>{{"new"}}));
  EXPECT_EQ(f.ctx->stale_prekey_envelopes.load(), 1u);
  EXPECT_TRUE(log.contains("envelope old: dropped (already handled; acked again)"));
  EXPECT_TRUE(log.contains("dropping envelope gone: sealed to a prekey this identity no longer keeps"));
  EXPECT_TRUE(log.contains("discarding unreadable envelope junk: no such format"));
  EXPECT_TRUE(log.contains("discarding envelope noid: its message id is not a UUID"));
  const std::string ack = text_of(f.transport->mailbox_calls()[1].request);
  // The ids go out in the order they were fetched, with dropped and stored ones mixed.
  EXPECT_NE(ack.find(R"("ids":["old","gone","junk","noid","new"])"), std::string::npos) << ack;
  for (const char* id : {"old", "gone", "junk", "noid", "new"}) EXPECT_TRUE(inspect(f.ctx->poll)->handled(id)) << id;
}

// Acknowledging has to come after the save: once the server is told, it may delete its copy. So a
// failed save must leave no trace in the handled ids or pending_acks, and the same envelope can
// come again and be stored then.
TEST(PollPass, AFailedSaveAcknowledgesAndRemembersNothing) {
  PollFixture f;
  corvane::log::ScopedCapture log;
  f.transport->version = 2;
  f.services->failing_intake = "disk full";
  f.answer_after(100, R"({"ok":true,"v":2,"more":true,"messages":)" +
                          messages_json({{"s1", fake_envelope("chat", "t1", kUuid1)}}) + "}");
  // Waits although the answer says more, since fetching at once would bring back the envelope that
  // could not be stored.
  EXPECT_TRUE(f.pass());
  EXPECT_TRUE(log.contains("could not store received messages: local database error: disk full"));
  EXPECT_FALSE(inspect(f.ctx->poll)->handled("s1"));
  EXPECT_TRUE(inspect(f.ctx->poll)->pending_acks.empty());
  EXPECT_EQ(f.transport->mailbox_calls().size(), 1u);
  EXPECT_EQ(f.services->routed, 0u);
}

// The envelopes wait on the server while the disk is full; the connection
// line says so on every answer that brings them back, until one is saved.
TEST(PollPass, AFailedSaveIsShownUntilASaveWorks) {
  PollFixture f;
  f.transport->version = 2;
  f.services->failing_intake = "database or disk is full";
  const std::string answer =
      R"({"ok":true,"v":2,"more":true,"messages":)" + messages_json({{"s1", fake_envelope("chat", "t1", kUuid1)}}) + "}";
  const std::string shown = std::string(kUnsavedMessagesText) + "local database error: database or disk is full";
  // The second round shows that the first did not mark s1 as handled. If it had, s1 would be
  // dropped as a repeat and no save would be tried.
  for (int pass = 0; pass < 2; ++pass) {
    f.answer_after(100, answer);
    EXPECT_TRUE(f.pass());
    EXPECT_EQ(f.services->details.back(), shown) << "pass " << pass;
  }
  f.services->failing_intake.reset();
  f.answer_after(100, answer);
  // The same answer now saves, so the pass goes on at once and publishes the empty detail that
  // clears the connection line.
  EXPECT_FALSE(f.pass());
  EXPECT_EQ(f.services->details.back(), "");
  EXPECT_TRUE(inspect(f.ctx->poll)->handled("s1"));

  // An empty answer has nothing waiting: whatever failed before is cleared.
  f.services->failing_intake = "database or disk is full";
  f.answer_after(100, R"({"ok":true,"v":2,"more":true,"messages":)" +
                          messages_json({{"s2", fake_envelope("chat", "t1", kUuid2)}}) + "}");
  EXPECT_TRUE(f.pass());
  EXPECT_EQ(f.services->details.back(), shown);
  // The intake is still set to fail here, so it is the empty answer, and not a working save, that
  // clears the text.
  f.answer_after(100, R"({"ok":true,"v":2,"messages":[]})");
  f.pass();
  EXPECT_EQ(f.services->details.back(), "");
}

// Envelopes of one sender are sorted among the places that sender already holds, so other senders
// keep their positions in the batch.
TEST(PollIntake, SessionOrderWithinTheSenderPlaces) {
  auto env = [](std::string id, std::string kind, std::string tag, std::optional<std::uint32_t> session,
                std::uint32_t chain) {
    PolledEnvelope e;
    e.id = std::move(id);
    e.kind = std::move(kind);
    e.sender_tag = std::move(tag);
    e.qen_session = session;
    e.chain_index = chain;
    return e;
  };
  std::vector<PolledEnvelope> batch = {
      env("a", "chat", "t1", 2, 0),      env("x", "receipt", "t1", std::nullopt, 0),
      env("b", "chat", "t1", 1, 5),      env("y", "chat", "t2", 9, 9),
      env("c", "qen_session", "t1", 2, 0), env("d", "chat", "t1", std::nullopt, 3),
  };
  // The receipt x keeps place 1 although it comes from t1, and y keeps place 3 as the only one
  // from t2. Both a and c have session 2 and chain index 0, so it is the kind qen_session that
  // puts c first: a session has to start before its chat can be opened.
  order_intake_batch(batch);
  std::vector<std::string> ids;
  for (const auto& e : batch) ids.push_back(e.id);
  // Sender t1 holds places 0, 2, 4 and 5: no session first, then session 1, the start of 2, its chat.
  EXPECT_EQ(ids, (std::vector<std::string>{"d", "x", "b", "y", "c", "a"}));
}

TEST(PollIntake, UuidText) {
  // Upper case is accepted. The refused texts are one digit short, have a 0 where the first hyphen
  // belongs, end in a letter that is no hex digit, or are empty.
  const std::pair<std::string_view, bool> cases[] = {
      {"6f1c2a7e-0b3d-4c5e-8f9a-1b2c3d4e5f60", true},  {"6F1C2A7E-0B3D-4C5E-8F9A-1B2C3D4E5F60", true},
      {"6f1c2a7e-0b3d-4c5e-8f9a-1b2c3d4e5f6", false},  {"6f1c2a7e00b3d-4c5e-8f9a-1b2c3d4e5f60", false},
      {"6f1c2a7e-0b3d-4c5e-8f9a-1b2c3d4e5f6g", false}, {"", false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(is_uuid_text(text), ok) << text;
}

// Writes the error answer with which the mailbox reports a retirement. The two parts are encoded
// differently: the signed body as base64, the signature as lower-case hex.
std::string retired_answer(const qen::proto::RetireStatement& st) {
  return R"({"ok":false,"error":"identity_retired","retired":{"statement":")" + corvane::encode_base64(st.body) +
         R"(","signature":")" + corvane::to_hex_lower(st.signature) + "\"}}";
}

TEST(PollPass, AVerifiedRetirementIsStoredOnceAndStopsLaterPasses) {
  PollFixture f;
  corvane::log::ScopedCapture log;
  // Signed by the fixture's own identity, which is why the statement verifies. Its time differs
  // from the test clock, so the at_ms check below shows that the stored time comes from the
  // statement.
  auto statement = qen::proto::build_retire_statement(f.identity, 1'699'000'000'000, {}, {});
  ASSERT_TRUE(statement);
  f.transport->answer(retired_answer(*statement));
  EXPECT_TRUE(f.pass());
  ASSERT_TRUE(f.services->state.retired);
  EXPECT_EQ(f.services->state.retired->at_ms, 1'699'000'000'000u);
  // The mailbox itself reported the retirement, so it counts as told.
  EXPECT_TRUE(f.services->state.retired->mailbox_told);
  EXPECT_EQ(f.services->notices, std::vector<std::string>{std::string(kRetiredNotice)});
  EXPECT_TRUE(log.contains("this identity was retired from another device"));
  EXPECT_EQ(inspect(f.ctx->poll)->failed_passes, 0u);
  EXPECT_TRUE(f.pass());
  // The second pass found the stored retirement and sent nothing, so the count stays at one.
  EXPECT_EQ(f.transport->mailbox_calls().size(), 1u);
}

TEST(PollPass, ARetirementOfSomeoneElseIsIgnored) {
  PollFixture f;
  corvane::log::ScopedCapture log;
  // A well-formed statement with a good signature, but made by another identity. Storing it would
  // let a server stop this client with anyone's retirement.
  auto statement = qen::proto::build_retire_statement(testing::full_identity(9), 1'699'000'000'000, {}, {});
  ASSERT_TRUE(statement);
  f.transport->answer(retired_answer(*statement));
  EXPECT_TRUE(f.pass());
  EXPECT_FALSE(f.services->state.retired);
  EXPECT_TRUE(log.contains("the mailbox says this identity is retired, but its statement does not verify ("));
  EXPECT_TRUE(f.services->notices.empty());
}

// A transport whose FETCH never answers: only the pass's deadline ends it.
class SilentTransport final : public Transport {
 public:
  // Everything but exchange_mailbox is passed on to the fake, so the pass sees the usual client
  // state and server version and goes as far as its FETCH.
  explicit SilentTransport(std::shared_ptr<testing::FakeTransport> inner) : inner_(std::move(inner)) {}
  asio::awaitable<TransportResult> send_request(CircuitDomain d, std::uint16_t p, corvane::Bytes r,
                                                std::uint32_t n) override {
    return inner_->send_request(d, p, std::move(r), n);
  }
  asio::awaitable<TransportResult> send_http_request(CircuitDomain d, std::uint16_t p, corvane::Bytes r,
                                                     std::uint32_t n) override {
    return inner_->send_http_request(d, p, std::move(r), n);
  }
  asio::awaitable<TransportResult> exchange_mailbox(CircuitDomain, std::uint16_t, corvane::Bytes,
                                                    MailboxExchangeOptions) override {
    // Counted before the sleep, so the stepper thread can see that the FETCH is under way.
    ++exchanges;
    // An hour is far longer than the pass is willing to wait, so its own deadline must end the
    // exchange first.
    co_await corvane::sleep_for(std::chrono::hours(1));
    co_return std::unexpected(TransportError::failed("woke up"));
  }
  asio::awaitable<std::expected<std::vector<corvane::Bytes>, TransportError>> exchange_mailbox_batch(
      CircuitDomain d, std::uint16_t p, std::vector<corvane::Bytes> r, std::chrono::milliseconds t) override {
    return inner_->exchange_mailbox_batch(d, p, std::move(r), t);
  }
  std::uint32_t server_version(std::uint16_t p) const override { return inner_->server_version(p); }
  std::string server_host() const override { return inner_->server_host(); }
  bool has_client() const override { return inner_->has_client(); }

  // Atomic because the stepper thread reads it while the pass is running.
  std::atomic<int> exchanges{0};

 private:
  std::shared_ptr<testing::FakeTransport> inner_;
};

TEST(PollPass, AFetchWithoutAnswerIsGivenUpAtItsDeadline) {
  PollFixture f;
  corvane::log::ScopedCapture log;
  // Puts steady time under the test's control, so the deadline is reached in steps and not by
  // really waiting.
  corvane::ScopedSteadyStepping steady;
  auto silent = std::make_shared<SilentTransport>(f.transport);
  f.ctx->transport = silent;
  std::atomic<bool> done{false};
  // Needs its own thread because pass() blocks until the pass has ended, and the pass cannot end
  // until time moves on.
  std::thread stepper([&] {
    while (!done) {
      // Holds time still until the FETCH is out, so the steps count against its deadline. After
      // that, each round of about 2 ms adds 10 s.
      if (silent->exchanges > 0) steady.advance(std::chrono::seconds(10));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  const bool wait = f.pass();
  // Must be set before the join, or the stepper would go on looping and the join would not return.
  done = true;
  stepper.join();
  EXPECT_TRUE(wait);
  EXPECT_TRUE(log.contains("mailbox poll given up: no answer 70 s after it was due"));
  EXPECT_EQ(f.services->details, std::vector<std::string>{"the Qen server is not answering right now"});
  EXPECT_EQ(inspect(f.ctx->poll)->failed_passes, 1u);
  // Giving up counts like any other failure to reach the server, in both counts.
  EXPECT_EQ(inspect(f.ctx->poll)->long_poll_failures, 1u);
}

TEST(PollLoop, PollWakeupEndsThePauseEarly) {
  PollFixture f;
  // Without a client the loop's passes are idle, so it is soon in its pause when the test changes
  // things.
  f.transport->client = false;
  auto handle = corvane::spawn(f.runtime.executor(), mailbox_poll_loop(f.ctx));
  // Idle passes send nothing; a wake-up makes the loop look again at once.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  f.transport->client = true;
  f.transport->fallback([](const corvane::Bytes&) { return TransportResult(bytes_of(R"({"ok":true,"messages":[]})")); });
  // Setting client does not wake the loop by itself; this notification does. The client and the
  // answer must be in place first, or the woken pass would find nothing to do and pause again.
  f.ctx->poll_wakeup.notify_one();
  // Looks every 5 ms for up to about a second and stops at the first call. Keep the limit shorter
  // than the loop's own pause, or the test would pass without the wake-up.
  for (int i = 0; i < 200 && f.transport->mailbox_calls().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(f.transport->mailbox_calls().empty());
  // Stops the loop, which still works with the fixture's context, before the fixture goes away.
  handle.cancel();
}

}  // namespace
}  // namespace qen::engine
