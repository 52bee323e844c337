/*
 * Drives the phrase exchange as a state machine with no sockets and no real clock. A test polls
 * the driver for its next step, hands it a raw HTTP answer or none, and passes the time in by
 * hand. A driver goes through PostM1, GetM1, PostM2 and a GET for M2 before it is done, and a
 * failure ends it at any point. The tests pin the request texts, the delays after poor answers,
 * the deadlines and the failure code for each way an exchange can end.
 */
#include "qen/phrase/driver.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "corvane/base64.hpp"
#include "fixtures.hpp"

namespace qen::phrase {
namespace {

using corvane::Bytes;
using testing::bytes_of;
using testing::card_of;
using testing::exchange_vector;
using testing::keys_of;
using Kind = DriverStep::Kind;

constexpr std::uint64_t kStart = 1'767'000'000'000;

std::uint8_t code(PhraseFailure f) { return static_cast<std::uint8_t>(f); }

// Content-Length is taken from the body itself, so these answers count as complete. A body shorter
// than its stated length is treated as unreadable, which another test builds by hand.
std::string answer(int status, std::string_view body = {}) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}
std::string message_answer(corvane::ByteView message) {
  return answer(200, "{\"msg\":\"" + corvane::encode_base64(message) + "\"}");
}

// Hands over an answer that did arrive. Tests for a lost connection call handle_relay_answer with
// nullopt instead.
void feed(PhraseDriver& d, std::string_view raw, std::uint64_t now) { handle_relay_answer(d, bytes_of(raw), now); }

// The two sides of the first exchange vector, the maker and the typer.
struct Sides {
  // Both drivers start at the same time from the same phrase keys. They differ in the card they
  // carry and in how long they wait for the other side.
  PhraseDriver maker, typer;
  Sides()
      : maker(*start_phrase_exchange("relay.example", keys_of(exchange_vector(0)), card_of(exchange_vector(0).at("a")),
                                     kMakerWindowMs, kStart)),
        typer(*start_phrase_exchange("relay.example", keys_of(exchange_vector(0)), card_of(exchange_vector(0).at("b")),
                                     kTyperWindowMs, kStart)) {}
};

// Builds both sides and moves one out. The return is by value, so the driver has left the
// temporary Sides before that is destroyed.
PhraseDriver typer() { return std::move(Sides().typer); }

// Steps a driver to GetM1: its post of M1 taken.
PhraseDriver waiting_for_m1(std::uint64_t now = kStart) {
  PhraseDriver d = typer();
  EXPECT_EQ(phrase_driver_poll(d, now).kind, Kind::Request);
  feed(d, answer(200), now);
  EXPECT_EQ(d.state, DriverState::GetM1);
  return d;
}

// A relay that honours the client's side of the protocol: it keeps each
// party's messages per slot and answers a GET with the other party's message.
class FakeRelay {
 public:
  std::string serve(const std::string& request) {
    // A blank line ends the head, and the JSON body of a POST starts four bytes after the position
    // found here.
    const std::size_t head_end = request.find("\r\n\r\n");
    const std::string line = request.substr(0, request.find("\r\n"));
    // Takes the text between the first and the last space of the request line, which leaves out
    // the method and the HTTP version.
    const std::string path = line.substr(line.find(' ') + 1, line.rfind(' ') - line.find(' ') - 1);
    const std::string rest = path.substr(std::string("/api/phrase/").size());
    if (line.starts_with("POST ")) {
      auto body = nlohmann::json::parse(request.substr(head_end + 4));
      auto msg = corvane::decode_base64(body.at("msg").get<std::string>()).value();
      auto& parties = slots_[rest];
      parties[body.at("party").get<std::string>()][body.at("n").get<int>()] = msg;
      // A party that posts again overwrites its own entry and adds nothing to the count. A third
      // distinct party makes the slot full.
      if (parties.size() > 2) return answer(409, R"({"error":"full"})");
      return answer(200);
    }
    // After the prefix a GET path holds 64 hex digits of slot, a slash, 32 of party, a slash and
    // the message number. That puts the party at 65 and the number at 98, with the query after it.
    const std::string slot = rest.substr(0, 64);
    const std::string party = rest.substr(65, 32);
    const int n = rest[98] - '0';
    // Skipping the asking party's own entry keeps a driver from being handed its own message. The
    // lookup creates an unknown slot as empty, so this relay answers 204 there and not 404.
    for (const auto& [other, messages] : slots_[slot]) {
      if (other != party && messages.contains(n)) return message_answer(messages.at(n));
    }
    return answer(204);
  }

 private:
  std::map<std::string, std::map<std::string, std::map<int, Bytes>>> slots_;
};

TEST(PhraseDriverRun, TwoSidesThroughTheRelayShowTheSameWordsAndEachOthersCards) {
  Sides s;
  FakeRelay relay;
  std::uint64_t now = kStart;
  // Four answered requests finish a side, one each for posting and fetching M1 and M2. The
  // remaining rounds poll drivers that are already done, which must not turn into a failure.
  for (int round = 0; round < 20; ++round) {
    for (PhraseDriver* d : {&s.maker, &s.typer}) {
      const DriverStep step = phrase_driver_poll(*d, now);
      // A step that is not a request sends nothing, so nothing is fed back for it.
      if (step.kind == Kind::Request) feed(*d, relay.serve(step.request), now);
      ASSERT_NE(step.kind, Kind::Failed) << int(step.failure);
    }
    now += 1'000;
  }
  ASSERT_EQ(phrase_driver_poll(s.maker, now).kind, Kind::Done);
  ASSERT_EQ(phrase_driver_poll(s.typer, now).kind, Kind::Done);
  auto at_maker = take_phrase_outcome(s.maker);
  auto at_typer = take_phrase_outcome(s.typer);
  ASSERT_TRUE(at_maker && at_typer);
  EXPECT_EQ(at_maker->words, at_typer->words);
  EXPECT_EQ(at_maker->peer, card_of(exchange_vector(0).at("b")));
  EXPECT_EQ(at_typer->peer, card_of(exchange_vector(0).at("a")));
  // The outcome is moved out once; a second take finds nothing.
  EXPECT_FALSE(take_phrase_outcome(s.maker).has_value());
}

TEST(PhraseDriverRequests, PostAndGetTexts) {
  PhraseDriver d = typer();
  const DriverStep post = phrase_driver_poll(d, kStart);
  ASSERT_EQ(post.kind, Kind::Request);
  EXPECT_EQ(post.wait_ms, 0u);
  // The expected body is spelled out and not built with a JSON library, so the order of fields and
  // the lack of spaces are pinned too.
  const std::string body = "{\"party\":\"" + d.party_hex + "\",\"n\":1,\"msg\":\"" +
                           corvane::encode_base64(d.exchange.own_m1) + "\"}";
  // M1 has 1,253 bytes. Base64 turns each started group of three into four characters: 418 groups
  // make 1,672.
  EXPECT_EQ(corvane::encode_base64(d.exchange.own_m1).size(), 1672u);
  EXPECT_EQ(post.request, "POST /api/phrase/" + d.slot_hex +
                              " HTTP/1.1\r\nHost: relay.example\r\nUser-Agent: Qen\r\nConnection: close\r\n"
                              "Content-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body);
  // Hex doubles the length: the slot is 32 bytes and the party 16.
  EXPECT_EQ(d.slot_hex.size(), 64u);
  EXPECT_EQ(d.party_hex.size(), 32u);

  feed(d, answer(200), kStart);
  const DriverStep get = phrase_driver_poll(d, kStart + 5);
  ASSERT_EQ(get.kind, Kind::Request);
  // The driver reports the same time that it asks the relay to wait, so the caller can allow for
  // an answer that takes this long.
  EXPECT_EQ(get.wait_ms, 20'000u);
  EXPECT_EQ(get.request, "GET /api/phrase/" + d.slot_hex + "/" + d.party_hex +
                             "/1?wait=20000 HTTP/1.1\r\nHost: relay.example\r\nUser-Agent: Qen\r\n"
                             "Connection: close\r\n\r\n");
  // Near the deadline the long poll waits only for the time left.
  const DriverStep last = phrase_driver_poll(d, kStart + kTyperWindowMs - 7'000);
  EXPECT_EQ(last.wait_ms, 7'000u);
  EXPECT_NE(last.request.find("/1?wait=7000 HTTP/1.1"), std::string::npos);
}

TEST(PhraseDriverRequests, APostIsRepeatedUntilAnAnswerMovesOn) {
  PhraseDriver d = typer();
  const std::string first = phrase_driver_poll(d, kStart).request;
  // Polling does not use up the request: until an answer is handled, the driver asks for the same
  // POST again.
  EXPECT_EQ(phrase_driver_poll(d, kStart + 1).request, first);
  handle_relay_answer(d, std::nullopt, kStart + 1);
  // The missing answer at +1 costs a delay of 1,000 ms, so the same request is due at +1,001, byte
  // for byte.
  EXPECT_EQ(phrase_driver_poll(d, kStart + 1'001).request, first);
}

TEST(PhraseDriverAnswers, PostOfM1) {
  // The conflict is told apart by its body: "full" means that others hold the slot, and another
  // reason is a protocol failure. A 404 on this first post means that the relay does not offer the
  // service, unlike a 404 on a later GET.
  const std::vector<std::tuple<std::string, std::string, std::uint8_t>> cases = {
      {"no relay", answer(404), code(PhraseFailure::NotAvailable)},
      {"slot full", answer(409, R"({"error":"full"})"), code(PhraseFailure::SlotUsed)},
      {"other conflict", answer(409, R"({"error":"gone"})"), code(PhraseFailure::Protocol)},
      {"server error", answer(500), code(PhraseFailure::Protocol)},
      {"no content", answer(204), code(PhraseFailure::Protocol)},
  };
  for (const auto& [name, raw, failure] : cases) {
    PhraseDriver d = typer();
    ASSERT_EQ(phrase_driver_poll(d, kStart).kind, Kind::Request);
    feed(d, raw, kStart);
    // Polled much later on purpose: the failure recorded from the answer must stand and not be
    // replaced by a missed deadline.
    const DriverStep step = phrase_driver_poll(d, kStart + 100'000);
    EXPECT_EQ(step.kind, Kind::Failed) << name;
    EXPECT_EQ(step.failure, failure) << name;
    // Nothing more is sent, whatever comes in later.
    feed(d, answer(200), kStart + 100'000);
    EXPECT_EQ(phrase_driver_poll(d, kStart + 200'000).failure, failure) << name;
  }
}

TEST(PhraseDriverAnswers, UnreadableAnswersDelayUpTo16sThenTheSeventhFails) {
  PhraseDriver d = typer();
  std::uint64_t now = kStart;
  // The delay doubles from one second and stops growing at 16. Together they take 47 seconds.
  const std::vector<std::uint64_t> delays = {1'000, 2'000, 4'000, 8'000, 16'000, 16'000};
  const std::string cut_short = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort";
  for (std::size_t i = 0; i < delays.size(); ++i) {
    ASSERT_EQ(phrase_driver_poll(d, now).kind, Kind::Request) << i;
    // No answer and a cut answer take turns, which shows that both feed the same count.
    if (i % 2 == 0) {
      handle_relay_answer(d, std::nullopt, now);
    } else {
      feed(d, cut_short, now);
    }
    // One millisecond of the delay has passed at this poll, so the wait is what is left and not
    // the full delay.
    const DriverStep wait = phrase_driver_poll(d, now + 1);
    ASSERT_EQ(wait.kind, Kind::Wait) << i;
    EXPECT_EQ(wait.wait_ms, delays[i] - 1) << i;
    now += delays[i];
  }
  // The sixth delay is over and the driver tries once more; the seventh unreadable answer in a row
  // is the one that ends it.
  ASSERT_EQ(phrase_driver_poll(d, now).kind, Kind::Request);
  handle_relay_answer(d, std::nullopt, now);
  EXPECT_EQ(phrase_driver_poll(d, now + 60'000).failure, code(PhraseFailure::Network));
}

TEST(PhraseDriverAnswers, ACountOfFailuresInARowEndsWithAnotherAnswer) {
  PhraseDriver d = waiting_for_m1();
  std::uint64_t now = kStart;
  for (int round = 0; round < 3; ++round) {
    // Six unreadable and then five busy answers are each one short of their limit. Without a reset
    // the second round would go over both, so reaching the end of three rounds shows that the
    // counts start again.
    for (int i = 0; i < 6; ++i) {
      handle_relay_answer(d, std::nullopt, now);
      // The clock runs past the typer's window here, but nothing is polled inside the loops, and
      // handling an answer alone does not end the wait.
      now += 20'000;
    }
    for (int i = 0; i < 5; ++i) {
      feed(d, answer(503), now);
      now += 20'000;
    }
    feed(d, answer(204), now);
  }
  EXPECT_EQ(d.state, DriverState::GetM1);
  EXPECT_EQ(d.bad_answers, 0u);
  EXPECT_EQ(d.busy_answers, 0u);
}

TEST(PhraseDriverAnswers, BusyAnswersDelayBy2To10sThenTheSixthFails) {
  PhraseDriver d = waiting_for_m1();
  std::uint64_t now = kStart;
  for (std::uint64_t i = 1; i <= 5; ++i) {
    ASSERT_EQ(phrase_driver_poll(d, now).kind, Kind::Request) << i;
    // 429 and 503 take turns and share one count. The delay grows by two seconds with each: 2, 4,
    // 6, 8 and then 10.
    feed(d, answer(i % 2 ? 429 : 503), now);
    const DriverStep wait = phrase_driver_poll(d, now);
    ASSERT_EQ(wait.kind, Kind::Wait);
    EXPECT_EQ(wait.wait_ms, i * 2'000);
    now += i * 2'000;
  }
  // A sixth busy answer in a row is not followed by another delay.
  ASSERT_EQ(phrase_driver_poll(d, now).kind, Kind::Request);
  feed(d, answer(429), now);
  EXPECT_EQ(phrase_driver_poll(d, now + 100'000).failure, code(PhraseFailure::Busy));
}

TEST(PhraseDriverAnswers, NothingYetMeansTheNextGetASecondAfterTheLastPoll) {
  PhraseDriver d = waiting_for_m1();
  // The second is measured from this poll at +100 and not from the answer at +400. The next GET is
  // due at +1,100, which leaves 700 ms to wait.
  ASSERT_EQ(phrase_driver_poll(d, kStart + 100).kind, Kind::Request);
  feed(d, answer(204), kStart + 400);  // the long poll came back after 300 ms
  const DriverStep wait = phrase_driver_poll(d, kStart + 400);
  ASSERT_EQ(wait.kind, Kind::Wait);
  EXPECT_EQ(wait.wait_ms, 700u);
  // A long poll that ran its full time is followed at once.
  ASSERT_EQ(phrase_driver_poll(d, kStart + 1'100).kind, Kind::Request);
  // The poll at +1,100 made the next one due at +2,100. That is long past at +21,100, so there is
  // no wait.
  feed(d, answer(204), kStart + 21'100);
  EXPECT_EQ(phrase_driver_poll(d, kStart + 21'100).kind, Kind::Request);
}

TEST(PhraseDriverAnswers, AGoneSlotIsPostedAgainTwiceThenNobodyCame) {
  PhraseDriver d = waiting_for_m1();
  std::uint64_t now = kStart;
  for (int repost = 1; repost <= 2; ++repost) {
    ASSERT_EQ(phrase_driver_poll(d, now).kind, Kind::Request);
    // While the peer's M1 is still awaited, a 404 means that the relay has dropped the slot. Our
    // M1 went with it, so the driver goes back to posting it and does not fail yet.
    feed(d, answer(404), now);
    EXPECT_EQ(d.state, DriverState::PostM1) << repost;
    const DriverStep post = phrase_driver_poll(d, now);
    EXPECT_TRUE(post.request.starts_with("POST ")) << repost;
    feed(d, answer(200), now);
    now += 1'000;
  }
  // Both reposts are used up, so the third 404 is final.
  ASSERT_EQ(phrase_driver_poll(d, now).kind, Kind::Request);
  feed(d, answer(404), now);
  EXPECT_EQ(phrase_driver_poll(d, now).failure, code(PhraseFailure::NobodyCame));
}

TEST(PhraseDriverDeadlines, TheTyperWaitsAMinuteForTheMakerAndBothAMinuteForM2) {
  PhraseDriver d = waiting_for_m1();
  // The deadline itself is already too late: one millisecond before it the driver still asks, and
  // exactly on it the driver fails.
  EXPECT_EQ(phrase_driver_poll(d, kStart + kTyperWindowMs - 1).kind, Kind::Request);
  const DriverStep late = phrase_driver_poll(d, kStart + kTyperWindowMs);
  EXPECT_EQ(late.kind, Kind::Failed);
  EXPECT_EQ(late.failure, code(PhraseFailure::NobodyCame));

  Sides s;
  PhraseDriver& maker = s.maker;
  ASSERT_EQ(phrase_driver_poll(maker, kStart).kind, Kind::Request);
  feed(maker, answer(200), kStart);
  // The maker waits ten minutes for the typer's M1.
  const std::uint64_t taken = kStart + kMakerWindowMs - 1;
  ASSERT_EQ(phrase_driver_poll(maker, taken).kind, Kind::Request);
  feed(maker, message_answer(s.typer.exchange.own_m1), taken);
  ASSERT_EQ(maker.state, DriverState::PostM2);
  ASSERT_EQ(phrase_driver_poll(maker, taken).kind, Kind::Request);
  feed(maker, answer(200), taken);
  // The minute for M2 counts from the arrival of the peer's M1 and not from the start or from our
  // own post. The failure is PeerGone, because somebody did come.
  EXPECT_EQ(phrase_driver_poll(maker, taken + 59'999).kind, Kind::Request);
  EXPECT_EQ(phrase_driver_poll(maker, taken + 60'000).failure, code(PhraseFailure::PeerGone));
}

TEST(PhraseDriverAnswers, AfterThePeersM1AGoneSlotIsPeerGone) {
  Sides s;
  PhraseDriver d = waiting_for_m1();
  ASSERT_EQ(phrase_driver_poll(d, kStart).kind, Kind::Request);
  // The driver comes from another Sides object, but both were started from the same vector, so
  // this M1 suits its phrase.
  feed(d, message_answer(s.maker.exchange.own_m1), kStart);
  ASSERT_EQ(d.state, DriverState::PostM2);
  PhraseDriver at_post = std::move(d);
  ASSERT_EQ(phrase_driver_poll(at_post, kStart).kind, Kind::Request);
  // Unlike before the peer's M1, nothing is posted again: the first 404 ends the exchange.
  feed(at_post, answer(404), kStart);
  EXPECT_EQ(phrase_driver_poll(at_post, kStart).failure, code(PhraseFailure::PeerGone));
}

TEST(PhraseDriverAnswers, MessagesThatAreNotUsableOrNotTheAnswer) {
  const auto& v1 = exchange_vector(1);
  // Started once outside the cases, which hold it by reference. The second vector is a four-word
  // phrase, so its M1 carries the other version.
  auto four_words = start_phrase_exchange("relay.example", keys_of(v1), card_of(v1.at("a")), kMakerWindowMs, kStart);
  ASSERT_TRUE(four_words.has_value());

  struct Case {
    std::string name;
    // A function and not a fixed text, because the case with our own M1 needs the message of the
    // driver made for that case.
    std::function<std::string(const PhraseDriver&)> answer_to_get;
    std::uint8_t failure;
  };
  // Faults in the HTTP answer or its envelope give Protocol, while a message that was delivered
  // but fails the exchange's own checks gives that check's failure. So 65,537 bytes are Protocol,
  // and 100 bytes of the letter Q are BadMessage.
  const std::vector<Case> cases = {
      {"too long a message", [](const PhraseDriver&) { return message_answer(Bytes(65'537, 1)); },
       code(PhraseFailure::Protocol)},
      {"an empty message", [](const PhraseDriver&) { return answer(200, R"({"msg":""})"); },
       code(PhraseFailure::Protocol)},
      {"a redirect", [](const PhraseDriver&) { return answer(302); }, code(PhraseFailure::Protocol)},
      {"our own M1", [](const PhraseDriver& d) { return message_answer(d.exchange.own_m1); },
       code(PhraseFailure::EchoedMessage)},
      {"a four-word M1", [&](const PhraseDriver&) { return message_answer(four_words->exchange.own_m1); },
       code(PhraseFailure::Incompatible)},
      {"a cut M1", [&](const PhraseDriver&) { return message_answer(Bytes(100, 'Q')); },
       code(PhraseFailure::BadMessage)},
  };
  for (const auto& c : cases) {
    PhraseDriver d = waiting_for_m1();
    ASSERT_EQ(phrase_driver_poll(d, kStart).kind, Kind::Request);
    feed(d, c.answer_to_get(d), kStart);
    EXPECT_EQ(phrase_driver_poll(d, kStart).failure, c.failure) << c.name;
  }
}

TEST(PhraseDriverAnswers, AnM2UnderAnotherPhraseIsTheWrongPhrase) {
  Sides s;
  PhraseKeys other = keys_of(exchange_vector(0));
  // Only the password changes, so the stranger shares the slot and differs in the secret alone.
  other.password[0] ^= 1;
  auto stranger = start_phrase_exchange("relay.example", other, card_of(exchange_vector(0).at("b")), kTyperWindowMs, kStart);
  ASSERT_TRUE(stranger.has_value());
  // The stranger answers the maker's real M1 directly, without a relay, which gives an M2 that is
  // well formed but sealed under another key.
  auto stranger_m2 = answer_phrase_commit(stranger->exchange, s.maker.exchange.own_m1);
  ASSERT_TRUE(stranger_m2.has_value());

  PhraseDriver& d = s.maker;
  std::uint64_t now = kStart;
  // One reply for each request of the maker: M1 taken, the stranger's M1, M2 taken, the stranger's
  // M2. The first three pass, since a different phrase cannot be seen before the seal is opened.
  for (const std::string& reply : {answer(200), message_answer(stranger->exchange.own_m1), answer(200),
                                   message_answer(*stranger_m2)}) {
    ASSERT_EQ(phrase_driver_poll(d, now).kind, Kind::Request);
    feed(d, reply, now);
    now += 10;
  }
  EXPECT_EQ(phrase_driver_poll(d, now).failure, code(PhraseFailure::WrongPhrase));
  EXPECT_EQ(phrase_failure_name(phrase_driver_poll(d, now).failure), "wrong_phrase");
}

TEST(PhraseDriverCancel, EndsARunningDriverButNotAFinishedOne) {
  PhraseDriver d = waiting_for_m1();
  cancel_phrase_driver(d);
  EXPECT_EQ(phrase_driver_poll(d, kStart).failure, code(PhraseFailure::Cancelled));
  PhraseDriver failed = typer();
  ASSERT_EQ(phrase_driver_poll(failed, kStart).kind, Kind::Request);
  feed(failed, answer(404), kStart);
  // The driver has already failed, so cancelling it must not overwrite the reason it holds.
  cancel_phrase_driver(failed);
  EXPECT_EQ(phrase_driver_poll(failed, kStart).failure, code(PhraseFailure::NotAvailable));
  // A failed state with no code recorded reads as Protocol.
  PhraseDriver bare = typer();
  bare.state = DriverState::Failed;
  EXPECT_EQ(phrase_driver_poll(bare, kStart).failure, code(PhraseFailure::Protocol));
}

}  // namespace
}  // namespace qen::phrase
