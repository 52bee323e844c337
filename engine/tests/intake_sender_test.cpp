/*
 * Follows envelopes whose sender Bob has no contact for. Most tests first drop Alice on Bob's side
 * with forget_contact(), then feed him an envelope through take() and look at the result line, the
 * acknowledged ids and the contacts left. Without usable keys the envelope is refused as unknown
 * and stays in the mailbox for some fetches. With keys a contact is created, and whether it
 * remains depends on whether something authenticated the envelope.
 */
#include <gtest/gtest.h>

#include "corvane/log.hpp"
#include "qen/engine/engine/inbound/intake.hpp"
#include "qen/engine/engine/outbound/send.hpp"
#include "qen/proto/identity.hpp"
#include "session_fixture.hpp"

namespace qen::engine::testing {
namespace {

StoredMessage sender_chat_from(Peer& from, std::string_view text) {
  return from.change([&](StoreBatch& batch) {
    auto row = check_send_allowed(batch, from.me, from.own, from.services, from.contact_id, bytes_of(text), 0, "", kNow);
    EXPECT_TRUE(row.has_value());
    return *row;
  });
}

// Changes one side's store alone: the other side keeps its contact and can go on sending.
void forget_contact(Peer& side) {
  side.change([&](StoreBatch& batch) {
    inbound::remove_contact_entirely(batch, side.contact_id);
    return 0;
  });
}

// Both conditions must hold: at least three refusals, and at least 20,000 ms since the first.
// Offsets 0, 1, 2 meet the count but span 2 ms; a fourth fetch at 20,000 meets both. With 0,
// 19,999, 19,999 the span is one millisecond short.
TEST(UnknownSender, StaysInTheMailboxUntilRefusedThriceOverTwentySeconds) {
  const struct {
    std::vector<std::uint64_t> at;  // offsets of the fetches from the first
    std::size_t acked_at;           // index of the fetch that acknowledges; npos: none
  } cases[] = {
      {{0, 1, 2}, std::string::npos},
      {{0, 1, 2, 20'000}, 3},
      {{0, 10'000, 20'000}, 2},
      {{0, 19'999, 19'999}, std::string::npos},
  };
  for (const auto& c : cases) {
    Pair p;
    forget_contact(*p.bob);
    const StoredMessage sent = sender_chat_from(*p.alice, "who am I");
    const auto env = fetched(*p.alice, *p.bob, sent, "srv-1");
    for (std::size_t i = 0; i < c.at.size(); ++i) {
      // The same server id comes back on each fetch, which is what lets the refusals add up across
      // separate calls.
      const auto out = p.bob->take({env}, kNow + c.at[i]);
      ASSERT_EQ(out.lines.size(), 1u);
      EXPECT_EQ(out.lines[0].label, "refused");
      EXPECT_EQ(out.lines[0].reason, "unknown sender");
      EXPECT_EQ(out.lines[0].contact, "-");
      // npos equals no index in the loop, so those cases expect no acknowledgement at any fetch.
      EXPECT_EQ(out.ack_ids.size(), i == c.acked_at ? 1u : 0u) << "fetch " << i;
    }
  }
}

// The counts live as long as the mailbox holds the envelope, and no longer.
TEST(UnknownSender, RefusalCountsGoWithTheirEnvelopes) {
  inbound::RefusalCounts counts;
  inbound::FetchedBatch fetched_now;
  fetched_now.emplace_back("kept", inbound::OpenedEnvelope{});
  fetched_now.emplace_back("acked", inbound::OpenedEnvelope{});
  // One id for each way a count can end up: still fetched, fetched but acknowledged, and no longer
  // in the fetched batch. Only the first keeps its count.
  for (const auto* id : {"kept", "acked", "gone"}) (void)inbound::note_refusal(counts, id, kNow);
  const std::vector<std::string> acked{"acked"};
  inbound::prune_refusal_counts(counts, fetched_now, acked);
  ASSERT_EQ(counts.size(), 1u);
  EXPECT_TRUE(counts.contains("kept"));
}

// The tag is derived from the same signing key that the block carries, so the two agree. No
// identity statement is set, which leaves the keys unproven.
inbound::OpenedEnvelope clear_envelope_with_keys(const Peer& from) {
  inbound::OpenedEnvelope env;
  env.fields.sender_tag = display_id_of(from.me.signing_public.view());
  env.fields.message_id = "m-1";
  env.fields.sender_identity = from.block;
  env.format = 1;
  return env;
}

TEST(UnknownSender, ContactFromAClearEnvelopeIsRemovedAtTheEnd) {
  Pair p;
  forget_contact(*p.bob);
  corvane::log::ScopedCapture log;
  const auto out = p.bob->take({{"srv-1", clear_envelope_with_keys(*p.alice)}});
  ASSERT_EQ(out.lines.size(), 1u);
  EXPECT_EQ(out.lines[0].label, "refused");
  EXPECT_EQ(out.lines[0].reason, "older envelope format (latest apps only)");
  // Acknowledged at the first fetch, unlike an unknown sender, which has to be refused repeatedly
  // before that.
  EXPECT_EQ(out.ack_ids, std::vector<std::string>{"srv-1"});
  EXPECT_TRUE(p.bob->store->state().contacts.empty());
  EXPECT_TRUE(p.bob->store->state().conversations.empty());
  // An empty contact list would also result if no contact had ever been made. The log line shows
  // that one was created and then removed.
  EXPECT_TRUE(log.contains("removed a contact that was created from an envelope nothing authenticated"));
}

TEST(UnknownSender, CarriedKeysOfAnotherTagOrOurOwnOrNoKeyBlockAreIgnored) {
  Pair p;
  forget_contact(*p.bob);
  auto other_tag = clear_envelope_with_keys(*p.alice);
  // The block is still Alice's, but the tag no longer matches her signing key.
  other_tag.fields.sender_tag = std::string(32, 'a');
  // Tag and block agree here, yet both are Bob's own, and he must not become his own contact.
  auto own_keys = clear_envelope_with_keys(*p.bob);
  // A key block is 1248 bytes: a longer field is not one, whatever it starts with.
  auto too_long = clear_envelope_with_keys(*p.alice);
  too_long.fields.sender_identity->push_back(0);
  auto empty_exchange_key = clear_envelope_with_keys(*p.alice);
  // Bytes 32 to 63 of the block hold the exchange key; zeroing them leaves the length and the
  // signing key as they were.
  std::fill_n(empty_exchange_key.fields.sender_identity->begin() + 32, 32, 0);
  for (const auto& env : {other_tag, own_keys, too_long, empty_exchange_key}) {
    const auto out = p.bob->take({{"srv-1", env}});
    EXPECT_EQ(out.lines[0].reason, "unknown sender");
    EXPECT_TRUE(p.bob->store->state().contacts.empty());
  }
  // The same keys as a block of their own are taken (and go again with the clear envelope).
  const auto out = p.bob->take({{"srv-1", clear_envelope_with_keys(*p.alice)}});
  // A different reason from the loop's shows that the unaltered envelope gets past the key checks,
  // so the refusals above come from the alterations.
  EXPECT_EQ(out.lines[0].reason, "older envelope format (latest apps only)");
}

// A sealed envelope whose keys come with a valid statement makes a message
// request that stays, even before any session opens its content.
TEST(UnknownSender, SealedEnvelopeWithSignedKeysLeavesAMessageRequest) {
  Pair p;
  forget_contact(*p.bob);
  const StoredMessage sent = sender_chat_from(*p.alice, "hello stranger");
  auto env = fetched(*p.alice, *p.bob, sent, "srv-1");
  // Keys and statement are added to the envelope after it was opened. The statement is built from
  // Alice's identity, so it matches the block beside it.
  env.second.fields.sender_identity = p.alice->block;
  env.second.fields.id_sig = qen::proto::build_identity_statement(p.alice->me, caps::kAll).value();
  const auto out = p.bob->take({env});
  ASSERT_EQ(p.bob->store->state().contacts.size(), 1u);
  // Bob's list was emptied at the start, so the single entry can only come from this envelope.
  const StoredContact& request = p.bob->store->state().contacts[0];
  EXPECT_TRUE(request.auto_created);
  EXPECT_FALSE(request.accepted);
  EXPECT_EQ(out.lines[0].contact, request.id);
  ASSERT_FALSE(out.events.empty());
  EXPECT_EQ(out.events[0].kind, EventKind::Contact);
  EXPECT_EQ(out.events[0].contact_id, request.id);
}

}  // namespace
}  // namespace qen::engine::testing
