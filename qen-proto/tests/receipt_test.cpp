#include "qen/proto/receipt.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "qen/proto/chain.hpp"
#include "session_fixtures.hpp"

namespace qen::proto {
namespace {

using testing::blob_of;
using testing::key_of_byte;
using testing::session_pair;
using testing::SessionPair;

constexpr std::uint64_t kNow = 1'700'000'200'000;
const MessageHeader kAck{"ack_delivered", "5d0c2f8e-3b1a-4e6f-9a7d-1c2b3e4f5a6b", kNow, 0, 0x8f};

Bytes bytes_of(ByteView v) { return Bytes(v.begin(), v.end()); }
ByteView text(std::string_view s) { return testing::text(s); }

TEST(ReceiptKey, IsAnHkdfOverTheSessionKeyBoundToTheDirection) {
  const Bytes session(32, 3), sender(32, 4), recipient(32, 5);
  const auto key = derive_receipt_key(session, sender, recipient).value();
  // As computed by an independent HKDF-SHA256.
  EXPECT_EQ(bytes_of(key.view()),
            corvane::from_hex("7b74a6646226257fda1f69b39ed0ed090f620c85a0e963353830fc236f335fdd").value());
  EXPECT_NE(bytes_of(derive_receipt_key(session, recipient, sender).value().view()), bytes_of(key.view()));

  EXPECT_EQ(derive_receipt_key(Bytes(31, 3), sender, recipient).error(), ProtoError::UnusableKey);
  EXPECT_EQ(derive_receipt_key(session, Bytes(33, 4), recipient).error(), ProtoError::WrongLength);
  EXPECT_EQ(derive_receipt_key(session, sender, {}).error(), ProtoError::WrongLength);
  EXPECT_EQ(derive_receipt_key({}, {}, {}).error(), ProtoError::UnusableKey);
}

// Bob acknowledges a message of Alice's, and Alice opens the receipt.
InnerMessage bob_acks(const SessionPair& p, const Bytes& bob_blob, std::uint32_t epoch, std::uint64_t now = kNow) {
  return seal_session_receipt(p.bob.signing, p.alice.block, bob_blob, kAck, text("delivered"), epoch, now).value();
}

TEST(Receipt, SealedUnderTheSessionKeyWithoutMovingAChain) {
  SessionPair p = session_pair();
  const InnerMessage r = bob_acks(p, p.bob_blob(), 5);
  EXPECT_EQ(r.sender_tag, bytes_of(sender_tag_of(p.bob.signing)));
  EXPECT_EQ(r.epoch, 5u);
  EXPECT_EQ(r.chain_index, 0u);
  EXPECT_EQ(r.kind, "ack_delivered");
  EXPECT_EQ(r.message_id, kAck.message_id);
  EXPECT_EQ(r.nonce.size(), 24u);
  EXPECT_EQ(r.tag.size(), 16u);
  EXPECT_TRUE(encode_inner_message(r).has_value());
  // Opened by hand under the receipt key of Bob's direction, over the header hash.
  const auto key = derive_receipt_key(p.bob_state.session_key.view(), p.bob.signing, p.alice.signing).value();
  const Digest32 ad = envelope_ad_hash_of(p.bob.signing, p.alice.signing, r).value();
  EXPECT_EQ(bytes_of(corvane::open_with_key(key.view(), r.nonce, r.ciphertext, r.tag, ad).value().view()),
            bytes_of(text("delivered")));
}

TEST(Receipt, OpeningUnderTheCurrentEpochConfirmsOurStart) {
  SessionPair p = session_pair();
  PrevSession& prev = p.alice_state.prev.emplace();
  prev.prev_epoch = 4;
  prev.prev_expires_ms = kNow + 3'600'000;
  auto opened = open_session_receipt(p.alice.signing, p.bob.block, p.alice_blob(), bob_acks(p, p.bob_blob(), 5), kNow);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->outcome, ReceiptOutcome::Opened);
  EXPECT_EQ(bytes_of(opened->plaintext.view()), bytes_of(text("delivered")));
  const SessionState a = decode_session_state(opened->state.view()).value();
  EXPECT_TRUE(a.confirmed);
  EXPECT_FALSE(a.kept_start.has_value());
  EXPECT_EQ(a.prev->prev_expires_ms, kNow + kPrevSessionGraceMs);
  // Nothing on the chains moved.
  EXPECT_EQ(a.recv_counter, 0u);
  EXPECT_EQ(bytes_of(a.receiving_chain.view()), bytes_of(p.alice_state.receiving_chain.view()));

  // Once confirmed, a receipt hands back no new blob.
  auto again =
      open_session_receipt(p.alice.signing, p.bob.block, opened->state.view(), bob_acks(p, p.bob_blob(), 5), kNow + 1)
          .value();
  EXPECT_EQ(again.outcome, ReceiptOutcome::Opened);
  EXPECT_TRUE(again.state.empty());
}

TEST(Receipt, ConfirmationDropsAnExpiredPreviousEpoch) {
  SessionPair p = session_pair();
  PrevSession& prev = p.alice_state.prev.emplace();
  prev.prev_epoch = 4;
  prev.prev_expires_ms = kNow;
  auto opened =
      open_session_receipt(p.alice.signing, p.bob.block, p.alice_blob(), bob_acks(p, p.bob_blob(), 5), kNow).value();
  ASSERT_EQ(opened.outcome, ReceiptOutcome::Opened);
  EXPECT_FALSE(decode_session_state(opened.state.view()).value().prev.has_value());
}

// Bob has moved on to epoch 6 and keeps epoch 5 until `prev_expires`.
Bytes bob_after_rekey(const SessionPair& p, std::uint64_t prev_expires) {
  SessionState moved = p.bob_state.clone();
  moved.epoch = 6;
  moved.session_key = key_of_byte(0x99);
  PrevSession& prev = moved.prev.emplace();
  prev.prev_epoch = 5;
  prev.prev_session_key = p.bob_state.session_key.clone();
  prev.prev_expires_ms = prev_expires;
  return blob_of(moved);
}

TEST(Receipt, ThePreviousEpochSealsOnlyWhileItIsKept) {
  SessionPair p = session_pair();
  const Bytes bob = bob_after_rekey(p, kNow + 1);
  const InnerMessage kept = bob_acks(p, bob, 5, kNow);
  EXPECT_EQ(kept.epoch, 5u);
  // Alice, still in epoch 5, opens it.
  EXPECT_EQ(open_session_receipt(p.alice.signing, p.bob.block, p.alice_blob(), kept, kNow).value().outcome,
            ReceiptOutcome::Opened);

  const InnerMessage expired = bob_acks(p, bob, 5, kNow + 1);
  EXPECT_EQ(expired.epoch, 6u);
  // A receipt for an epoch Bob never had goes out under his current one.
  EXPECT_EQ(bob_acks(p, bob, 2, kNow).epoch, 6u);
  // Alice has not taken epoch 6 yet: she parks it.
  EXPECT_EQ(open_session_receipt(p.alice.signing, p.bob.block, p.alice_blob(), expired, kNow).value().outcome,
            ReceiptOutcome::EpochAhead);
}

TEST(Receipt, OpeningUnderThePreviousEpochChangesNothing) {
  SessionPair p = session_pair();
  // Alice rekeyed to 6 and is waiting for Bob; Bob acknowledges in epoch 5.
  SessionState alice = p.alice_state.clone();
  alice.epoch = 6;
  alice.session_key = key_of_byte(0x98);
  PrevSession& prev = alice.prev.emplace();
  prev.prev_epoch = 5;
  prev.prev_session_key = p.alice_state.session_key.clone();
  prev.prev_expires_ms = kNow + 1;
  const Bytes alice_blob = blob_of(alice);
  auto opened =
      open_session_receipt(p.alice.signing, p.bob.block, alice_blob, bob_acks(p, p.bob_blob(), 5), kNow).value();
  EXPECT_EQ(opened.outcome, ReceiptOutcome::Opened);
  EXPECT_TRUE(opened.state.empty());
  // Once the previous epoch expired there is no key for it.
  EXPECT_EQ(open_session_receipt(p.alice.signing, p.bob.block, alice_blob, bob_acks(p, p.bob_blob(), 5), kNow + 1)
                .value()
                .outcome,
            ReceiptOutcome::Refused);
}

TEST(Receipt, OutcomesOfReceiptsThatDoNotOpen) {
  struct Case {
    const char* name;
    std::function<InnerMessage(const SessionPair&)> make;
    ReceiptOutcome want;
  };
  auto changed = [](std::function<void(InnerMessage&)> change) {
    return [change](const SessionPair& p) {
      InnerMessage r = bob_acks(p, p.bob_blob(), 5);
      change(r);
      return r;
    };
  };
  // A receipt of another epoch, sealed under the session key Alice holds.
  auto at_epoch = [](std::uint32_t epoch) {
    return [epoch](const SessionPair& p) {
      return seal_receipt(p.bob.signing, p.alice.block, p.bob_state.session_key.view(), epoch, kAck, text("x")).value();
    };
  };
  const Case cases[] = {
      {"16 epochs ahead", at_epoch(21), ReceiptOutcome::EpochAhead},
      {"17 epochs ahead", at_epoch(22), ReceiptOutcome::Refused},
      {"an older epoch", at_epoch(4), ReceiptOutcome::Refused},
      {"another sender", changed([](InnerMessage& r) { r.sender_tag[3] ^= 1; }), ReceiptOutcome::Refused},
      {"no sender tag", changed([](InnerMessage& r) { r.sender_tag.clear(); }), ReceiptOutcome::Refused},
      {"header text the hash refuses", changed([](InnerMessage& r) { r.kind = std::string(300, 'a'); }),
       ReceiptOutcome::Refused},
      {"header moved to another message", changed([](InnerMessage& r) { r.message_id = "other"; }),
       ReceiptOutcome::Refused},
      {"changed body", changed([](InnerMessage& r) { r.ciphertext[0] ^= 1; }), ReceiptOutcome::Refused},
      {"64-byte tag", changed([](InnerMessage& r) { r.tag.resize(64); }), ReceiptOutcome::Refused},
      {"no nonce", changed([](InnerMessage& r) { r.nonce.clear(); }), ReceiptOutcome::Refused},
      {"reflected back to its sealer",
       [](const SessionPair& p) {
         // Sealed by Alice to Bob, then offered to Alice as if Bob had sent it.
         InnerMessage r =
             seal_session_receipt(p.alice.signing, p.bob.block, p.alice_blob(), kAck, text("x"), 5, kNow).value();
         const SenderTag bob_tag = sender_tag_of(p.bob.signing);
         r.sender_tag.assign(bob_tag.begin(), bob_tag.end());
         return r;
       },
       ReceiptOutcome::Refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SessionPair p = session_pair();
    auto opened = open_session_receipt(p.alice.signing, p.bob.block, p.alice_blob(), c.make(p), kNow);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(opened->outcome, c.want);
    EXPECT_TRUE(opened->plaintext.empty());
    EXPECT_TRUE(opened->state.empty());
  }
}

TEST(Receipt, OurOwnProblemsAreCodes) {
  const SessionPair p = session_pair();
  const InnerMessage r = bob_acks(p, p.bob_blob(), 5);
  const Bytes no_session = blob_of(SessionState{});
  const ByteView short_block = ByteView(p.bob.block).first(1247);

  EXPECT_EQ(open_session_receipt(p.alice.signing, p.bob.block, {}, r, kNow).error(), ProtoError::NoSession);
  EXPECT_EQ(open_session_receipt(p.alice.signing, p.bob.block, Bytes{5}, r, kNow).error(),
            ProtoError::UnsupportedVersion);
  EXPECT_EQ(open_session_receipt(p.alice.signing, short_block, p.alice_blob(), r, kNow).error(),
            ProtoError::WrongLength);

  auto seal = [&](ByteView block, ByteView blob) {
    return seal_session_receipt(p.bob.signing, block, blob, kAck, text("x"), 5, kNow);
  };
  EXPECT_EQ(seal(p.alice.block, {}).error(), ProtoError::NoSession);
  EXPECT_EQ(seal(p.alice.block, no_session).error(), ProtoError::NoSession);
  EXPECT_EQ(seal(short_block, no_session).error(), ProtoError::NoSession);  // the session is looked at first
  EXPECT_EQ(seal(short_block, p.bob_blob()).error(), ProtoError::WrongLength);
  MessageHeader bad = kAck;
  bad.message_id = std::string_view("a\0", 2);
  EXPECT_EQ(seal_session_receipt(p.bob.signing, p.alice.block, p.bob_blob(), bad, text("x"), 5, kNow).error(),
            ProtoError::BadFormat);
  EXPECT_EQ(seal_receipt(p.bob.signing, p.alice.block, Bytes(16, 1), 5, kAck, text("x")).error(),
            ProtoError::UnusableKey);
}

TEST(ReceiptWithKey, OpensUnderTheGivenKeyWithItsOwnCodes) {
  const SessionPair p = session_pair();
  const Bytes key(32, 0x3c);
  const InnerMessage r = seal_receipt(p.bob.signing, p.alice.block, key, 9, kAck, text("signal")).value();
  EXPECT_EQ(bytes_of(open_receipt_with_key(p.alice.signing, p.bob.block, key, r).value().view()),
            bytes_of(text("signal")));

  struct Case {
    const char* name;
    std::function<void(InnerMessage&, Bytes&, Bytes&)> change;
    ProtoError want;
  };
  const Case cases[] = {
      {"short contact block", [](InnerMessage&, Bytes&, Bytes& block) { block.pop_back(); }, ProtoError::WrongLength},
      {"another sender", [](InnerMessage& m, Bytes&, Bytes&) { m.sender_tag[0] ^= 1; }, ProtoError::DecryptFailed},
      {"header text the hash refuses", [](InnerMessage& m, Bytes&, Bytes&) { m.message_id.push_back('\0'); },
       ProtoError::BadFormat},
      {"31-byte key", [](InnerMessage&, Bytes& k, Bytes&) { k.pop_back(); }, ProtoError::UnusableKey},
      {"15-byte tag", [](InnerMessage& m, Bytes&, Bytes&) { m.tag.pop_back(); }, ProtoError::WrongLength},
      {"another key", [](InnerMessage&, Bytes& k, Bytes&) { k[0] ^= 1; }, ProtoError::DecryptFailed},
      {"another epoch", [](InnerMessage& m, Bytes&, Bytes&) { m.epoch += 1; }, ProtoError::DecryptFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InnerMessage m = r;
    Bytes k = key;
    Bytes block = p.bob.block;
    c.change(m, k, block);
    auto opened = open_receipt_with_key(p.alice.signing, block, k, m);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), c.want);
  }
}

}  // namespace
}  // namespace qen::proto
