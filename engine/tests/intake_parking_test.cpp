/*
 * Checks how Bob's side bounds the envelopes it parks for a conversation: by count, by bytes, by
 * age and by distance in epochs. The limit tests push filler through park() and read the list back
 * with parked(), oldest first, so an envelope's first byte tells which ones stayed. The last two
 * tests use chats made by chat_from(): one feeds a parked envelope again at a chosen clock, the
 * other asks the classifier directly for its verdict. Each table case there builds a new Pair, so
 * no state passes from one case to the next.
 */
#include <gtest/gtest.h>

#include "qen/engine/engine/inbound/intake.hpp"
#include "qen/engine/engine/outbound/send.hpp"
#include "session_fixture.hpp"

namespace qen::engine::testing {
namespace {

using inbound::Intake;

constexpr std::size_t kMiB = 1'048'576;

// The fill doubles as a serial number, since a test recognises an envelope by its first byte.
corvane::Bytes envelope_bytes(std::size_t n, std::uint8_t fill) { return corvane::Bytes(n, fill); }

// Parks one envelope in `conv` in a batch of its own and saves it.
void park(Peer& side, const std::string& conv, corvane::ByteView raw, std::uint64_t now = kNow) {
  side.change([&](StoreBatch& batch) {
    Intake in{batch, side.me, side.own, side.services, now, {}, {}, {}, {}};
    inbound::park_envelope(in, conv, raw);
    return 0;
  });
}

// Reads through a new batch, so it sees what earlier changes saved and not what a caller still
// holds in an open batch.
std::vector<ParkedEnvelope> parked(Peer& side, const std::string& conv) {
  auto batch = side.store->batch();
  return batch.load_parked_envelopes(conv).value();
}

// The fills run from 0 to 64. The 65th envelope pushes out fill 0, which leaves 1 at the front and
// 64 at the back.
TEST(Parking, SixtyFifthEnvelopePushesOutTheOldest) {
  Pair p;
  Peer& bob = *p.bob;
  for (int i = 0; i < 65; ++i) park(bob, bob.conversation_id, envelope_bytes(100, static_cast<std::uint8_t>(i)));
  const auto list = parked(bob, bob.conversation_id);
  ASSERT_EQ(list.size(), 64u);
  EXPECT_EQ(list.front().bytes[0], 1);
  EXPECT_EQ(list.back().bytes[0], 64);
  // The conversation keeps its own count beside the stored list, and the two must agree after an
  // envelope is pushed out.
  EXPECT_EQ(bob.conversation().v3.parked, 64u);
}

// Nine envelopes of 1 MiB make 9,437,184 bytes, one envelope over the limit, so fill 0 goes.
// Reaching the limit exactly is allowed.
TEST(Parking, ConversationKeepsAtMostEightMebibytes) {
  Pair p;
  Peer& bob = *p.bob;
  for (int i = 0; i < 9; ++i) park(bob, bob.conversation_id, envelope_bytes(kMiB, static_cast<std::uint8_t>(i)));
  const auto list = parked(bob, bob.conversation_id);
  ASSERT_EQ(list.size(), 8u);  // exactly 8,388,608 bytes stay
  EXPECT_EQ(list.front().bytes[0], 1);
}

TEST(Parking, RequestsTogetherKeepAtMostSixteenMebibytes) {
  Pair p;
  Peer& bob = *p.bob;
  Peer carol(0x0c);
  std::string carol_conv;
  bob.change([&](StoreBatch& batch) {
    // Takes back Bob's acceptance of his existing contact, so that it counts as a request beside
    // Carol's.
    find_contact_for_change(batch.state, bob.contact_id)->accepted = false;
    auto id = check_new_contact_keys(batch.state, bob.me, bob.services, carol.public_identity(), "", true, false, kNow);
    EXPECT_TRUE(id.has_value());
    carol_conv = find_conversation_of_contact(batch.state, *id)->id;
    return 0;
  });
  for (int i = 0; i < 8; ++i) park(bob, carol_conv, envelope_bytes(kMiB, 0xc0));
  for (int i = 0; i < 8; ++i) park(bob, bob.conversation_id, envelope_bytes(kMiB, static_cast<std::uint8_t>(i)));
  ASSERT_EQ(parked(bob, bob.conversation_id).size(), 8u);  // 16,777,216 in all: still kept

  // One byte more makes 8,388,609 bytes in this list and 16,777,217 in both. Fill 0 goes, leaving
  // seven full envelopes and the new one.
  park(bob, bob.conversation_id, envelope_bytes(1, 0xff));
  const auto list = parked(bob, bob.conversation_id);
  ASSERT_EQ(list.size(), 8u);
  EXPECT_EQ(list.front().bytes[0], 1);
  EXPECT_EQ(list.back().bytes, envelope_bytes(1, 0xff));
  EXPECT_EQ(parked(bob, carol_conv).size(), 8u);  // only the list being added to gives way

  // An accepted contact's list is not held to the shared limit.
  bob.change([&](StoreBatch& batch) {
    find_contact_for_change(batch.state, bob.contact_id)->accepted = true;
    return 0;
  });
  // The list held 7 MiB and one byte before this call, so the new byte fits without pushing
  // anything out: seven full envelopes and two small ones.
  park(bob, bob.conversation_id, envelope_bytes(1, 0xfe));
  EXPECT_EQ(parked(bob, bob.conversation_id).size(), 9u);
}

StoredMessage chat_from(Peer& from, std::string_view text) {
  return from.change([&](StoreBatch& batch) {
    auto row = check_send_allowed(batch, from.me, from.own, from.services, from.contact_id, bytes_of(text), 0, "", kNow);
    // ASSERT_TRUE returns without a value, so it cannot stand in a lambda that has to return the
    // row.
    EXPECT_TRUE(row.has_value());
    return *row;
  });
}

TEST(Parking, EnvelopeAWeekOldIsFedAgainAndOneMillisecondOlderIsDropped) {
  const struct {
    std::uint64_t age_ms;
    bool opened;
  } cases[] = {{604'800'000, true}, {604'800'001, false}};
  for (const auto& c : cases) {
    Pair p;
    Peer& bob = *p.bob;
    const StoredMessage sent = chat_from(*p.alice, "late");
    const std::uint64_t later = kNow + c.age_ms;
    bob.change([&](StoreBatch& batch) {
      // Storing, waking and retrying share one batch. The retry looks at contacts in the wake
      // list, so without the wake call the envelope would stay parked.
      inbound::store_parked_envelopes(batch, bob.conversation_id, {{kNow, envelope_of(*p.alice, bob, sent)}});
      Intake in{batch, bob.me, bob.own, bob.services, later, {}, {}, {}, {}};
      inbound::wake_contact(in.follow.wake, bob.contact_id);
      inbound::retry_parked_envelopes(in);
      return 0;
    });
    EXPECT_EQ(bob.message(sent.message_id).has_value(), c.opened) << c.age_ms;
    // Holds in both cases: an envelope leaves the list whether it was opened or was too old.
    EXPECT_EQ(bob.conversation().v3.parked, 0u);
    EXPECT_TRUE(parked(bob, bob.conversation_id).empty());
  }
}

// A chat of an epoch this side has not reached waits; past sixteen epochs it is dropped.
TEST(Parking, MessageBeforeAnySessionWaitsAtMostSixteenEpochs) {
  const struct {
    std::uint32_t ahead;
    int result;
    const char* reason;
  } cases[] = {{16, 1, "message before any session: its frame has not been taken"},
               {17, 0, "message before any session"},
               {0, 0, "message before any session"}};
  for (const auto& c : cases) {
    Pair p;
    Peer& bob = *p.bob;
    const StoredMessage sent = chat_from(*p.alice, "early");
    auto env = fetched(*p.alice, bob, sent, "srv-1");
    bob.change([&](StoreBatch& batch) {
      conversation_of_contact_for_change(batch.state, bob.contact_id)->v3.state = corvane::SecretBytes();
      // Moves Bob's epoch back while the chat keeps kEpoch, so `ahead` is the distance between
      // them. At 0 there is no later epoch to wait for, and the chat is dropped just as at 17.
      conversation_of_contact_for_change(batch.state, bob.contact_id)->epoch = kEpoch - c.ahead;
      return 0;
    });
    // Neither verdict in the table is -1, so a value that was never set fails the test.
    int result = -1;
    std::string reason;
    bob.change([&](StoreBatch& batch) {
      Intake in{batch, bob.me, bob.own, bob.services, kNow, {}, {}, {}, {}};
      inbound::EnvelopeContext ctx{bob.contact_id, bob.conversation_id, kNow, kEpoch, false, false};
      result = inbound::classify_envelope(in, ctx, env.second);
      reason = in.out.reason;
      return 0;
    });
    EXPECT_EQ(result, c.result) << c.ahead;
    EXPECT_EQ(reason, c.reason) << c.ahead;
  }
}

}  // namespace
}  // namespace qen::engine::testing
