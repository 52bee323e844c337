#include <gtest/gtest.h>

#include <map>

#include "qen/proto/session_start.hpp"
#include "qen/proto/session_state.hpp"
#include "session_fixture.hpp"

namespace qen::engine::testing {
namespace {

using qen::proto::kStartFresh;
using qen::proto::kStartRekey;

constexpr std::uint64_t kMinute = 60'000;

// What one side sent of session frames: each distinct start once, with how
// often it went out.
struct StartsSeen {
  std::map<corvane::Bytes, int> sends;

  void note(const inbound::FetchedBatch& batch) {
    for (const auto& [id, envelope] : batch) {
      if (envelope.fields.kind == "qen_session") ++sends[envelope.fields.ciphertext];
    }
  }
  // How many distinct starts of `kind` went out, and of what size.
  int count(std::uint8_t kind, std::size_t bytes = 0) const {
    int n = 0;
    for (const auto& [body, times] : sends) {
      n += body.size() > 4 && body[4] == kind && (bytes == 0 || body.size() == bytes);
    }
    return n;
  }
  int resends() const {
    int n = 0;
    for (const auto& [body, times] : sends) n += times - 1;
    return n;
  }
};

// Rounds of the engine: what each side has waiting crosses at once, each side
// takes what came, then runs its session step. Ends when nothing moves; false
// when it never quietened.
bool run_until_quiet(LivePair& p, StartsSeen& from_alice, StartsSeen& from_bob, int rounds = 12) {
  for (int round = 0; round < rounds; ++round) {
    const inbound::FetchedBatch to_bob = p.send(*p.alice);
    const inbound::FetchedBatch to_alice = p.send(*p.bob);
    if (to_bob.empty() && to_alice.empty()) return true;
    from_alice.note(to_bob);
    from_bob.note(to_alice);
    if (!to_bob.empty()) (void)p.bob->take(to_bob, p.now);
    if (!to_alice.empty()) (void)p.alice->take(to_alice, p.now);
    p.now += 1000;
    (void)p.step(*p.alice);
    (void)p.step(*p.bob);
  }
  return false;
}

bool run_until_quiet(LivePair& p) {
  StartsSeen a, b;
  return run_until_quiet(p, a, b);
}

std::uint32_t epoch_of(const corvane::Bytes& start) {
  return static_cast<std::uint32_t>(start[6]) << 24 | static_cast<std::uint32_t>(start[7]) << 16 |
         static_cast<std::uint32_t>(start[8]) << 8 | start[9];
}

std::optional<StoredMessage> row_of(Peer& side, const std::string& id) { return side.message(id); }

// Both sides start a session with each other before either start arrives.
// The start of the side with the smaller signing key is taken; the other side
// goes on from that session (its rekey), and the winner's start sent again
// must be recognised as the start already taken, not answered by a new one.
TEST(SessionTie, CrossingStartsSettleOnOneSession) {
  const struct {
    const char* what;
    std::uint64_t alice_at, bob_at;
  } cases[] = {
      {"at the same time", 0, 0},
      {"Alice's start older", 0, 700},
      {"Bob's start older", 700, 0},
  };
  // Either side may hold the smaller key.
  for (const auto& [alice_seed, bob_seed] : {std::pair{0x0a, 0x0b}, std::pair{0x0b, 0x0a}})
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.what << ", Alice from seed " << alice_seed);
    LivePair p(static_cast<std::uint8_t>(alice_seed), static_cast<std::uint8_t>(bob_seed));
    p.now = kNow + c.alice_at;
    ASSERT_TRUE(p.step(*p.alice, true));
    p.now = kNow + c.bob_at;
    ASSERT_TRUE(p.step(*p.bob, true));
    p.now = kNow + 1000;

    StartsSeen from_alice, from_bob;
    ASSERT_TRUE(run_until_quiet(p, from_alice, from_bob));
    p.expect_one_session();
    EXPECT_EQ(from_alice.count(kStartFresh), 1);
    EXPECT_EQ(from_bob.count(kStartFresh), 1);
    EXPECT_LE(from_alice.resends() + from_bob.resends(), qen::proto::kMaxTieResends);
  }
}

// The same tie when the taker's rekey is lost: the winner's resends, on their
// ladder, are copies the taker refuses, until the taker's rekey goes again
// after its hour; the ladder stays within its rungs meanwhile.
TEST(SessionTie, SettlesWhenTheTakersRekeyIsLost) {
  LivePair p;
  ASSERT_TRUE(p.step(*p.alice, true));
  ASSERT_TRUE(p.step(*p.bob, true));
  const inbound::FetchedBatch to_bob = p.send(*p.alice);
  const inbound::FetchedBatch to_alice = p.send(*p.bob);
  (void)p.bob->take(to_bob, p.now);
  (void)p.alice->take(to_alice, p.now);
  // The taker has gone on with its rekey; the winner still holds its own start.
  Peer& taker = LivePair::state_of(*p.alice).role == kStartRekey ? *p.alice : *p.bob;
  StartsSeen lost;
  lost.note(p.send(taker));
  ASSERT_EQ(lost.count(kStartRekey), 1);

  StartsSeen from_alice, from_bob;
  for (int minute = 0; minute < 90 && !p.one_session(); ++minute) {
    const inbound::FetchedBatch a = p.send(*p.alice);
    const inbound::FetchedBatch b = p.send(*p.bob);
    from_alice.note(a);
    from_bob.note(b);
    if (!a.empty()) (void)p.bob->take(a, p.now);
    if (!b.empty()) (void)p.alice->take(b, p.now);
    p.now += kMinute;
    (void)p.step(*p.alice);
    (void)p.step(*p.bob);
  }
  p.expect_one_session();
  const StartsSeen& from_taker = &taker == p.alice.get() ? from_alice : from_bob;
  const StartsSeen& from_winner = &taker == p.alice.get() ? from_bob : from_alice;
  EXPECT_EQ(from_taker.count(kStartFresh), 0);
  EXPECT_EQ(from_winner.count(kStartFresh), 1);
  // The winner's start went again as the answer to the tie, then on the ladder.
  ASSERT_EQ(from_winner.sends.size(), 1u);
  EXPECT_LE(from_winner.sends.begin()->second, 1 + qen::proto::kMaxTieResends);
  // The rekey that was lost went again unchanged.
  EXPECT_EQ(from_taker.sends.count(lost.sends.begin()->first), 1u);
}

// Either side opens the session with a QNS4 start to the other's bundle; the
// taker answers with its QNS3 rekey, chat and receipts go both ways under it,
// and a later rekey of the first side renews it for both.
TEST(SessionPair, EitherSideStartsThenBothRekeyAndChat) {
  for (const bool alice_starts : {true, false}) {
    SCOPED_TRACE(alice_starts ? "Alice starts" : "Bob starts");
    LivePair p;
    Peer& first = alice_starts ? *p.alice : *p.bob;
    Peer& second = p.other(first);
    StartsSeen from_alice, from_bob;
    StartsSeen& from_first = alice_starts ? from_alice : from_bob;
    StartsSeen& from_second = alice_starts ? from_bob : from_alice;

    ASSERT_TRUE(p.step(first, true));
    ASSERT_TRUE(run_until_quiet(p, from_alice, from_bob));
    EXPECT_EQ(from_first.count(kStartFresh, qen::proto::kQns4WireBytes), 1);
    EXPECT_EQ(from_second.count(kStartRekey, qen::proto::kStartBodyBytes), 1);
    EXPECT_EQ(from_second.count(kStartFresh), 0);
    p.expect_one_session();
    EXPECT_EQ(LivePair::state_of(first).epoch, kEpoch + 2);

    const StoredMessage hello = p.say(first, "hello");
    const StoredMessage back = p.say(second, "hello back");
    ASSERT_TRUE(run_until_quiet(p));
    for (const auto& [message, from, to] : {std::tuple{&hello, &first, &second}, std::tuple{&back, &second, &first}}) {
      const auto received = row_of(*to, message->message_id);
      ASSERT_TRUE(received.has_value());
      EXPECT_EQ(received->status, MessageStatus::Received);
      EXPECT_EQ(received->text, message == &hello ? "hello" : "hello back");
      EXPECT_EQ(row_of(*from, message->message_id)->status, MessageStatus::Delivered);
      EXPECT_TRUE(from->conversation().v3.unconfirmed.empty());
      EXPECT_TRUE(LivePair::state_of(*from).confirmed);
    }

    // A quarter of an hour on, the first side renews the session with a rekey of its own.
    p.now += 16 * kMinute;
    ASSERT_TRUE(p.step(first));
    StartsSeen later_first, later_second;
    ASSERT_TRUE(run_until_quiet(p, alice_starts ? later_first : later_second,
                                alice_starts ? later_second : later_first));
    EXPECT_EQ(later_first.count(kStartRekey, qen::proto::kStartBodyBytes), 1);
    EXPECT_TRUE(later_second.sends.empty());
    p.expect_one_session();
    EXPECT_EQ(LivePair::state_of(second).epoch, kEpoch + 3);

    const StoredMessage after = p.say(second, "after the rekey");
    ASSERT_TRUE(run_until_quiet(p));
    const auto received = row_of(first, after.message_id);
    ASSERT_TRUE(received.has_value());
    EXPECT_EQ(received->rx_epoch, kEpoch + 3);
    EXPECT_EQ(row_of(second, after.message_id)->status, MessageStatus::Delivered);
  }
}

// A start that never arrived goes again, byte for byte, once the hour without
// an answer is up; the contact takes the copy as it would have the first.
TEST(SessionPair, LostStartGoesAgainUnchangedAfterAnHour) {
  LivePair p;
  ASSERT_TRUE(p.step(*p.alice, true));
  StartsSeen lost;
  lost.note(p.send(*p.alice));
  ASSERT_EQ(lost.count(kStartFresh, qen::proto::kQns4WireBytes), 1);

  p.now += 59 * kMinute;
  EXPECT_FALSE(p.step(*p.alice));
  p.now += 2 * kMinute;
  ASSERT_TRUE(p.step(*p.alice));
  StartsSeen from_alice, from_bob;
  ASSERT_TRUE(run_until_quiet(p, from_alice, from_bob));
  ASSERT_EQ(from_alice.count(kStartFresh), 1);
  EXPECT_EQ(from_alice.sends.begin()->first, lost.sends.begin()->first);
  p.expect_one_session();
}

// Starts the intake refuses: made with a clock too far off, or a fresh QNS3
// start between two sides on protocol v4. None of them is taken; Bob, who has
// no session, opens one with his own QNS4 start, which after a downgrade goes
// above the refused start's epoch.
TEST(SessionPair, StartsRefusedThroughTheIntake) {
  const struct {
    const char* what;
    bool qns4;
    std::uint64_t ms;
    const char* reason;
    std::uint32_t bob_epoch;
  } cases[] = {
      {"too old", true, kNow - qen::proto::kStartMaxAgeMs - 1, "QNS4 frame ignored: Some(TooOld)", kEpoch + 1},
      {"too far ahead", true, kNow + qen::proto::kStartMaxAheadMs + 1, "QNS4 frame ignored: Some(TooFarAhead)",
       kEpoch + 1},
      {"a downgrade", false, kNow, "QNS3 start refused (v4 §5.4 step 5a)", kEpoch + 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LivePair p;
    const StoredMessage row = start_row(*p.alice, *p.bob, c.qns4, c.ms);
    ASSERT_EQ(row.wire->epoch, kEpoch + 1);
    const auto out = p.bob->take({fetched(*p.alice, *p.bob, row, "srv-start")}, p.now);
    ASSERT_EQ(out.lines.size(), 1u);
    EXPECT_EQ(out.lines[0].label, "refused");
    EXPECT_EQ(out.lines[0].reason, c.reason);
    EXPECT_EQ(out.ack_ids, std::vector<std::string>{"srv-start"});
    // Whatever Bob holds now is his own start, not Alice's.
    ASSERT_FALSE(p.bob->conversation().v3.state.empty());
    EXPECT_TRUE(LivePair::state_of(*p.bob).initiator);

    StartsSeen from_alice, from_bob;
    ASSERT_TRUE(run_until_quiet(p, from_alice, from_bob));
    ASSERT_EQ(from_bob.count(kStartFresh, qen::proto::kQns4WireBytes), 1);
    EXPECT_EQ(epoch_of(from_bob.sends.begin()->first), c.bob_epoch);
    EXPECT_EQ(from_alice.count(kStartFresh), 0);
    p.expect_one_session();
  }
}

}  // namespace
}  // namespace qen::engine::testing
