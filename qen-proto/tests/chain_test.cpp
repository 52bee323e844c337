/*
 * Exercises a symmetric key chain at two levels. The lower one derives a message key and the next
 * chain from each chain key, and opens hand-sealed messages by stepping a receiver from its
 * counter to the message's index. The upper one seals and opens chat messages against an encoded
 * session blob: a successful call returns a new blob, and the caller has to store it before the
 * next call or the chain does not move. Messages that cannot be opened come back as outcomes with
 * an empty state, while trouble with the caller's own blob or contact block comes back as an error
 * code. The tests follow that blob through gaps, duplicates, epoch changes and expiry.
 */
#include "qen/proto/chain.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "session_fixtures.hpp"

namespace qen::proto {
namespace {

using testing::blob_of;
using testing::key_of_byte;
using testing::Party;
using testing::session_pair;
using testing::SessionPair;

// Milliseconds, the unit of ts_ms and of the expiry fields, so the tests write an hour as
// 3'600'000 and the smallest step past an instant as kNow + 1.
constexpr std::uint64_t kNow = 1'700'000'100'000;

Bytes hex(std::string_view text) { return corvane::from_hex(text).value(); }
Bytes bytes_of(ByteView v) { return Bytes(v.begin(), v.end()); }
ByteView text(const std::string& s) { return testing::text(s); }

// Shared by the sealing tests, so a test that needs another header copies it first. The last two
// values come out as msg_type 1 and caps 0x8f in the sealed message.
const MessageHeader kChat{"chat", "6c1b7e0e-8a59-4f0c-9d0b-0f5d8b4a2c11", kNow, 1, 0x8f};

TEST(ChainStep, DerivesTheMessageKeyAndTheNextChainAsAnIndependentHkdf) {
  // The temporary Bytes lives only to the end of this declaration, so the span over it must not be
  // used later.
  const SecretArray<32> chain(std::span<const std::uint8_t, 32>(Bytes(32, 1).data(), 32));
  const ChainStep step = chain_step(chain.view()).value();
  // Both constants belong to a chain key of 32 bytes of 0x01. Comparing the two outputs separately
  // also catches an implementation that hands them back swapped.
  EXPECT_EQ(bytes_of(step.message_key.view()), hex("46e32f403bb025311e8f886e6cd09859514fd5405497a3cbea5b653ac37169ee"));
  EXPECT_EQ(bytes_of(step.next_chain.view()), hex("fc8a3e2dbecbedc6b92cb0a29e6fc827db81f8143b4f00433a405003949cdcc2"));
}

// A message sealed by hand under the key of `index` steps along `chain`.
struct HandSealed {
  // A fixed nonce keeps seal_at repeatable. Messages at different indexes still differ in key,
  // because each index has its own step of the chain.
  Bytes nonce = Bytes(24, 0x5a);
  Bytes ciphertext;
  Bytes tag;
};

// Builds the expected ciphertext without the code under test beyond chain_step. For index 2 the
// loop replaces the chain key twice, and a third step then yields the message key, so index 0
// already costs one step.
HandSealed seal_at(const SecretArray<32>& chain, std::uint32_t index, std::string_view body, ByteView ad = {}) {
  SecretArray<32> ck = chain.clone();
  for (std::uint32_t i = 0; i < index; ++i) ck = chain_step(ck.view()).value().next_chain.clone();
  const ChainStep step = chain_step(ck.view()).value();
  HandSealed out;
  const Bytes sealed =
      corvane::seal_detached_with_nonce(
          step.message_key.view(), std::span<const std::uint8_t, 24>(out.nonce.data(), 24), ad, testing::text(body))
          .value();
  // The sealed bytes are the ciphertext followed by a 16-byte tag, while ratchet_open takes the
  // two apart. "hello" gives 21 bytes, split into 5 and 16.
  out.ciphertext.assign(sealed.begin(), sealed.end() - 16);
  out.tag.assign(sealed.end() - 16, sealed.end());
  return out;
}

TEST(RatchetOpen, StepsToTheIndexAndNoFurther) {
  const SecretArray<32> chain = key_of_byte(0x20);
  struct Case {
    std::uint32_t counter, index;
  };
  // Counter 0 with index 0 takes one step; counter + 256 is the longest skip.
  for (const Case c : {Case{0, 0}, Case{0, 1}, Case{10, 266}, Case{0, 256}}) {
    SCOPED_TRACE(c.index);
    // ratchet_open expects the chain key as it stands at the counter, not the one from the start.
    // For {10, 266} ten steps are taken here, which leaves indexes 10 to 265, exactly 256 keys, to
    // be skipped inside the call.
    SecretArray<32> at_counter = chain.clone();
    for (std::uint32_t i = 0; i < c.counter; ++i) at_counter = chain_step(at_counter.view()).value().next_chain.clone();
    const HandSealed m = seal_at(chain, c.index, "hello");
    auto opened = ratchet_open(at_counter.view(), c.counter, c.index, m.nonce, m.ciphertext, m.tag, {});
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(bytes_of(opened->plaintext.view()), bytes_of(testing::text("hello")));
    // The counter names the next index expected, so opening index 256 gives 257 and the 256 keys
    // before it count as passed.
    EXPECT_EQ(opened->counter, c.index + 1);
    // The chain handed back is the one that opens the next index.
    const HandSealed next = seal_at(chain, c.index + 1, "next");
    // Opening index + 1 with the returned chain and counter proves that the two belong together. A
    // chain one step short or one too far would give another key and fail the tag.
    EXPECT_TRUE(
        ratchet_open(opened->chain_key.view(), opened->counter, c.index + 1, next.nonce, next.ciphertext, next.tag, {})
            .has_value());
  }
}

TEST(RatchetOpen, Failures) {
  const SecretArray<32> chain = key_of_byte(0x20);
  const Bytes ad(32, 0xad);
  // Sealed at index 3 with 32 bytes of associated data, so counter 0, index 3, a 24-byte nonce, a
  // 16-byte tag and the right data are the values the rows below depart from.
  const HandSealed m = seal_at(chain, 3, "body", ad);
  struct Case {
    const char* name;
    std::uint32_t counter, index;
    std::size_t nonce_len, tag_len;
    bool right_ad;
    RatchetFailure want;
  };
  // One row departs in two values: counter 9 is past index 3 and the tag has 15 bytes. It expects
  // Malformed, which fixes that lengths are checked before the counter. The row with index 2 has
  // well-formed input and fails only because the key of another index does not match the tag.
  const Case cases[] = {
      {"below the counter", 4, 3, 24, 16, true, RatchetFailure::Behind},
      {"257 keys to skip", 0, 257, 24, 16, true, RatchetFailure::TooFarAhead},
      {"negative index", 0, kChainIndexLimit, 24, 16, true, RatchetFailure::Malformed},
      {"short nonce", 0, 3, 23, 16, true, RatchetFailure::Malformed},
      {"64-byte tag", 0, 3, 24, 64, true, RatchetFailure::Malformed},
      {"malformed before behind", 9, 3, 24, 15, true, RatchetFailure::Malformed},
      {"other associated data", 0, 3, 24, 16, false, RatchetFailure::DidNotOpen},
      {"other index", 0, 2, 24, 16, true, RatchetFailure::DidNotOpen},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SecretArray<32> at_counter = chain.clone();
    for (std::uint32_t i = 0; i < c.counter; ++i) at_counter = chain_step(at_counter.view()).value().next_chain.clone();
    Bytes nonce = m.nonce;
    nonce.resize(c.nonce_len);
    Bytes tag = m.tag;
    // Growing to 64 bytes appends zeros and leaves the real 16-byte tag in front, so that row is
    // refused for its length and not for a wrong tag.
    tag.resize(c.tag_len);
    auto opened = ratchet_open(at_counter.view(), c.counter, c.index, nonce, m.ciphertext, tag,
                               c.right_ad ? ByteView(ad) : ByteView());
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), c.want);
  }
}

// Seals one message from Alice to Bob and keeps Alice's new blob.
InnerMessage alice_sends(SessionPair& p, Bytes& alice_blob, const std::string& body, bool use_ad = true) {
  // The header is the same for each message, so what tells two messages apart is the chain index
  // taken from the blob and the body.
  auto sealed = seal_chat_message(p.alice.signing, p.bob.block, alice_blob, kChat, text(body), use_ad);
  EXPECT_TRUE(sealed.has_value());
  // Storing the new blob is what makes the next call use the next index. Without it two messages
  // would go out under the same index and the same message key.
  alice_blob = bytes_of(sealed->state.view());
  return std::move(sealed->message);
}

TEST(ChatMessage, SealFillsTheInnerMessageAndAdvancesTheSendingChain) {
  SessionPair p = session_pair();
  // Only the counter is set; the sending chain stays where the fixture put it. Sealing labels the
  // message with the stored counter and takes a single step of the stored chain, whatever the two
  // say about each other. These edits must come before alice_blob() encodes them.
  p.alice_state.send_counter = 41;
  p.alice_state.message_count = 3;
  const Bytes before = p.alice_blob();
  auto sealed = seal_chat_message(p.alice.signing, p.bob.block, before, kChat, text("hi"), true).value();
  const InnerMessage& m = sealed.message;
  EXPECT_EQ(m.sender_tag, bytes_of(sender_tag_of(p.alice.signing)));
  EXPECT_EQ(m.epoch, 5u);
  EXPECT_EQ(m.chain_index, 41u);
  EXPECT_EQ(m.kind, "chat");
  EXPECT_EQ(m.message_id, kChat.message_id);
  EXPECT_EQ(m.ts_ms, kNow);
  EXPECT_EQ(m.msg_type, 1u);
  EXPECT_EQ(m.caps, 0x8fu);
  EXPECT_EQ(m.nonce.size(), 24u);
  EXPECT_EQ(m.tag.size(), 16u);
  // The ciphertext is as long as "hi": this layer adds no padding, and the tag travels in its own
  // field.
  EXPECT_EQ(m.ciphertext.size(), 2u);
  // The message encodes as it stands.
  EXPECT_TRUE(encode_inner_message(m).has_value());

  const SessionState after = decode_session_state(sealed.state.view()).value();
  EXPECT_EQ(after.send_counter, 42u);
  EXPECT_EQ(after.message_count, 4u);
  SecretArray<32> next = chain_step(p.alice_state.sending_chain.view()).value().next_chain.clone();
  EXPECT_EQ(bytes_of(after.sending_chain.view()), bytes_of(next.view()));
  // Nothing else moved.
  SessionState expect = p.alice_state.clone();
  expect.send_counter = 42;
  expect.message_count = 4;
  expect.sending_chain = std::move(next);
  // Comparing the encoded blobs covers every encoded field, also those no expectation above names.
  // The chain is moved into `expect` only after its last use in the check above.
  EXPECT_EQ(bytes_of(sealed.state.view()), blob_of(expect));
}

TEST(ChatMessage, SealRefusals) {
  struct Case {
    const char* name;
    // Receives the pair, Alice's blob, the contact block and the header, in that order. The blob
    // has been encoded by the time this runs, so a row that edits p.alice_state must encode it
    // again to have any effect.
    std::function<void(SessionPair&, Bytes&, Bytes&, MessageHeader&)> change;
    ProtoError want;
    bool use_ad = true;
  };
  // Where two things are wrong at once, the expected code fixes the order of checks: a blob
  // without a session together with a bad kind gives BadFormat, not NoSession. The truncated
  // sequence in the kind and the overlong one in the message id are both invalid UTF-8.
  const Case cases[] = {
      {"no blob", [](SessionPair&, Bytes& blob, Bytes&, MessageHeader&) { blob.clear(); }, ProtoError::NoSession},
      {"damaged blob", [](SessionPair&, Bytes& blob, Bytes&, MessageHeader&) { blob[0] = 9; },
       ProtoError::UnsupportedVersion},
      {"short contact block", [](SessionPair&, Bytes&, Bytes& block, MessageHeader&) { block.pop_back(); },
       ProtoError::WrongLength},
      {"no session yet",
       [](SessionPair& p, Bytes& blob, Bytes&, MessageHeader&) {
         SessionState none;
         none.epoch = p.alice_state.epoch;
         blob = blob_of(none);
       },
       ProtoError::NoSession},
      {"header text refused before the session is looked at",
       [](SessionPair&, Bytes& blob, Bytes&, MessageHeader& h) {
         blob = blob_of(SessionState{});
         // The explicit length keeps the zero byte inside the text. Built from the literal alone,
         // the view would end after "c" and be an acceptable kind.
         h.kind = std::string_view("c\0t", 3);
       },
       ProtoError::BadFormat},
      // The opener reads both texts as UTF-8: such a message could never be opened.
      {"kind not UTF-8", [](SessionPair&, Bytes&, Bytes&, MessageHeader& h) { h.kind = "ch\xe2\x82"; },
       ProtoError::BadFormat},
      {"message id not UTF-8, even without the hash",
       [](SessionPair&, Bytes&, Bytes&, MessageHeader& h) { h.message_id = "\xc0\xaf"; }, ProtoError::BadFormat,
       false},
      {"sending chain used up",
       [](SessionPair& p, Bytes& blob, Bytes&, MessageHeader&) {
         // One past the last usable index, which is the value the counter holds after
         // kMaxSendCounter itself has been spent.
         p.alice_state.send_counter = kMaxSendCounter + 1;
         blob = p.alice_blob();
       },
       ProtoError::Exhausted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionPair p = session_pair();
    Bytes blob = p.alice_blob();
    Bytes block = p.bob.block;
    MessageHeader h = kChat;
    c.change(p, blob, block, h);
    auto sealed = seal_chat_message(p.alice.signing, block, blob, h, text("x"), c.use_ad);
    ASSERT_FALSE(sealed.has_value());
    EXPECT_EQ(sealed.error(), c.want);
  }
}

TEST(ChatMessage, TheLastChainIndexCanStillBeUsed) {
  SessionPair p = session_pair();
  p.alice_state.send_counter = kMaxSendCounter;
  Bytes blob = p.alice_blob();
  // Sealing at kMaxSendCounter still succeeds and leaves a counter one higher in the blob, and the
  // next seal meets that value and answers Exhausted.
  const InnerMessage m = alice_sends(p, blob, "last");
  EXPECT_EQ(m.chain_index, kMaxSendCounter);
  EXPECT_EQ(seal_chat_message(p.alice.signing, p.bob.block, blob, kChat, text("x"), true).error(),
            ProtoError::Exhausted);
}

// Bob opens what Alice sent; the blob he keeps changes only when a message opens.
struct Receiver {
  // Held by reference, so the pair must outlive the receiver.
  SessionPair& p;
  Bytes blob;
  ChatOpened open(const InnerMessage& m, std::uint64_t now = kNow, bool use_ad = true) {
    auto r = open_chat_message(p.bob.signing, p.alice.block, blob, m, use_ad, now);
    EXPECT_TRUE(r.has_value());
    // Mirrors what a caller has to do: take the new state on Opened and otherwise keep the old
    // blob. Since the state is empty in the other outcomes, storing it regardless would wipe the
    // session.
    if (r->outcome == ChatOutcome::Opened) {
      blob = bytes_of(r->state.view());
    } else {
      EXPECT_TRUE(r->state.empty());
    }
    return std::move(*r);
  }
};

TEST(ChatMessage, AThousandMessagesWithGapsUpToTheSkipLimit) {
  SessionPair p = session_pair();
  Bytes alice = p.alice_blob();
  Receiver bob{p, p.bob_blob()};
  std::vector<InnerMessage> lost;
  std::uint32_t next_expected = 0;
  std::size_t sent = 0;
  // Runs of lost messages of many lengths, the longest the receiver can step
  // over among them, between messages that arrive.
  for (std::size_t round = 0; sent < 1000; ++round) {
    // Gaps run from 0 to 6. Before round 10, 34 messages have been sent, so that round loses
    // indexes 34 to 289 and Bob, with his counter at 34, must step over 256 keys to open 290.
    std::uint32_t gap = static_cast<std::uint32_t>(round % 7);
    if (round == 10) gap = kMaxSkippedKeys;
    if (round == 40) gap = kMaxSkippedKeys - 1;
    // Stopping at 999 keeps the last message out of the losses. Index 999 therefore arrives, which
    // is why the final receive counter is exactly 1000.
    for (std::uint32_t i = 0; i < gap && sent < 999; ++i, ++sent) {
      lost.push_back(alice_sends(p, alice, "lost " + std::to_string(sent)));
    }
    const std::string body = "message " + std::to_string(sent);
    const InnerMessage m = alice_sends(p, alice, body);
    ++sent;
    ASSERT_EQ(m.chain_index, sent - 1);
    const ChatOpened r = bob.open(m);
    ASSERT_EQ(r.outcome, ChatOutcome::Opened) << sent;
    EXPECT_EQ(bytes_of(r.plaintext.view()), bytes_of(text(body)));
    EXPECT_FALSE(r.via_previous);
    EXPECT_FALSE(r.confirmed_now);  // Bob is the responder; nothing of his to confirm
    next_expected = m.chain_index + 1;
    // The same message again is a duplicate, and does not move the chain.
    ASSERT_EQ(bob.open(m).outcome, ChatOutcome::Duplicate);
  }
  const SessionState b = decode_session_state(bob.blob).value();
  EXPECT_EQ(b.recv_counter, next_expected);
  EXPECT_EQ(b.recv_counter, 1000u);
  // Round 10 alone loses kMaxSkippedKeys messages, so a larger total shows that the shorter gaps
  // were lost as well and that the loop below has late messages to try.
  ASSERT_GT(lost.size(), kMaxSkippedKeys);
  // Keys stepped over are not kept: a message that comes late is a duplicate.
  for (const InnerMessage& m : lost) ASSERT_EQ(bob.open(m).outcome, ChatOutcome::Duplicate);
}

TEST(ChatMessage, OneKeyTooManyToSkipIsRefusedAndChangesNothing) {
  SessionPair p = session_pair();
  Bytes alice = p.alice_blob();
  Receiver bob{p, p.bob_blob()};
  // Indexes 0 to 256 are lost and Bob's counter is still 0, so the message at index 257 needs 257
  // keys skipped, one above the limit.
  for (std::uint32_t i = 0; i < kMaxSkippedKeys + 1; ++i) alice_sends(p, alice, "lost");
  const InnerMessage too_far = alice_sends(p, alice, "too far");
  const Bytes before = bob.blob;
  const ChatOpened r = bob.open(too_far);
  EXPECT_EQ(r.outcome, ChatOutcome::Refused);
  EXPECT_EQ(r.reason, ChatRefusal::TooFarAhead);
  EXPECT_EQ(bob.blob, before);
}

TEST(ChatMessage, ALateMessageBelowTheCounterIsADuplicate) {
  SessionPair p = session_pair();
  Bytes alice = p.alice_blob();
  Receiver bob{p, p.bob_blob()};
  std::vector<InnerMessage> sent;
  for (int i = 0; i < 6; ++i) sent.push_back(alice_sends(p, alice, "m" + std::to_string(i)));
  ASSERT_EQ(bob.open(sent[5]).outcome, ChatOutcome::Opened);
  EXPECT_EQ(decode_session_state(bob.blob).value().recv_counter, 6u);
  // Index 3 was never opened, yet it is below the counter of 6. The counter alone decides, so a
  // late message and a repeated one get the same answer.
  EXPECT_EQ(bob.open(sent[3]).outcome, ChatOutcome::Duplicate);
}

TEST(ChatMessage, TheContactsFirstMessageConfirmsOurStart) {
  SessionPair p = session_pair();
  // Gives Alice's unconfirmed start all the state that confirmation has to settle: a previous
  // session with an hour left, a backoff level and an owed resend. It is set before p.alice_blob()
  // is called below.
  PrevSession& prev = p.alice_state.prev.emplace();
  prev.prev_epoch = 4;
  prev.prev_expires_ms = kNow + 3'600'000;
  p.alice_state.backoff_level = 2;
  p.alice_state.owed = kOwedResend;
  // Bob answers on his sending chain, which is Alice's receiving chain.
  auto reply = seal_chat_message(p.bob.signing, p.alice.block, p.bob_blob(), kChat, text("got it"), true).value();
  auto r = open_chat_message(p.alice.signing, p.bob.block, p.alice_blob(), reply.message, true, kNow).value();
  ASSERT_EQ(r.outcome, ChatOutcome::Opened);
  EXPECT_TRUE(r.confirmed_now);
  const SessionState a = decode_session_state(r.state.view()).value();
  EXPECT_TRUE(a.confirmed);
  EXPECT_FALSE(a.kept_start.has_value());
  EXPECT_EQ(a.owed, 0);
  EXPECT_EQ(a.backoff_level, 0);
  EXPECT_EQ(a.recv_counter, 1u);
  EXPECT_EQ(a.message_count, 1u);
  // The newest time stands last, so the first message received leaves two zeros in front of it.
  EXPECT_EQ(a.recv_times_ms, (std::array<std::uint64_t, 3>{0, 0, kNow}));
  ASSERT_TRUE(a.prev.has_value());
  // The hour set above no longer counts: confirmation puts the end of the previous session at
  // kPrevSessionGraceMs after the message that confirmed.
  EXPECT_EQ(a.prev->prev_expires_ms, kNow + kPrevSessionGraceMs);

  // The next message finds a confirmed session and says nothing more.
  auto second = seal_chat_message(p.bob.signing, p.alice.block, reply.state.view(), kChat, text("again"), true).value();
  // Both sides continue from the blobs the first exchange returned. Starting again from
  // p.alice_blob() would find the session unconfirmed and report confirmed_now a second time.
  auto r2 = open_chat_message(p.alice.signing, p.bob.block, r.state.view(), second.message, true, kNow + 1).value();
  EXPECT_EQ(r2.outcome, ChatOutcome::Opened);
  EXPECT_FALSE(r2.confirmed_now);
}

TEST(ChatMessage, AnUnconfirmedStartParksWhatDoesNotOpen) {
  SessionPair p = session_pair();
  auto reply = seal_chat_message(p.bob.signing, p.alice.block, p.bob_blob(), kChat, text("x"), true).value();
  // The same single-bit change gives Refused with DidNotOpen when Bob, the responder, receives it.
  // Here Alice's own start is still unconfirmed, so the failure is reported as StartUnconfirmed.
  reply.message.ciphertext[0] ^= 1;
  auto r = open_chat_message(p.alice.signing, p.bob.block, p.alice_blob(), reply.message, true, kNow).value();
  EXPECT_EQ(r.outcome, ChatOutcome::StartUnconfirmed);
  EXPECT_TRUE(r.state.empty());
}

TEST(ChatMessage, OutcomesOfMessagesThatDoNotOpen) {
  struct Case {
    const char* name;
    std::function<void(InnerMessage&)> change;
    bool receiver_uses_ad;
    ChatOutcome want;
    ChatRefusal reason;
  };
  // Changes are made after sealing. An edited message id thus no longer matches the associated
  // data and fails to open, while an oversized kind is refused as Malformed. The session is in
  // epoch 5: a message naming 21 is EpochAhead, 22 is refused as EpochTooFar, and 4 is OlderEpoch
  // since no previous session can open it.
  const Case cases[] = {
      {"another sender's tag", [](InnerMessage& m) { m.sender_tag[0] ^= 1; }, true, ChatOutcome::Refused,
       ChatRefusal::Malformed},
      {"short sender tag", [](InnerMessage& m) { m.sender_tag.pop_back(); }, true, ChatOutcome::Refused,
       ChatRefusal::Malformed},
      {"header text the hash refuses", [](InnerMessage& m) { m.kind = std::string(256, 'k'); }, true,
       ChatOutcome::Refused, ChatRefusal::Malformed},
      {"empty nonce", [](InnerMessage& m) { m.nonce.clear(); }, true, ChatOutcome::Refused, ChatRefusal::Malformed},
      {"64-byte tag", [](InnerMessage& m) { m.tag.resize(64); }, true, ChatOutcome::Refused, ChatRefusal::Malformed},
      {"negative chain index", [](InnerMessage& m) { m.chain_index = kChainIndexLimit; }, true, ChatOutcome::Refused,
       ChatRefusal::Malformed},
      {"changed body", [](InnerMessage& m) { m.ciphertext[0] ^= 1; }, true, ChatOutcome::Refused,
       ChatRefusal::DidNotOpen},
      {"header moved to another message id", [](InnerMessage& m) { m.message_id = "other"; }, true,
       ChatOutcome::Refused, ChatRefusal::DidNotOpen},
      {"receiver without the hash", [](InnerMessage&) {}, false, ChatOutcome::Refused, ChatRefusal::DidNotOpen},
      {"16 epochs ahead", [](InnerMessage& m) { m.epoch += 16; }, true, ChatOutcome::EpochAhead, ChatRefusal::None},
      {"17 epochs ahead", [](InnerMessage& m) { m.epoch += 17; }, true, ChatOutcome::Refused, ChatRefusal::EpochTooFar},
      {"an older epoch", [](InnerMessage& m) { m.epoch -= 1; }, true, ChatOutcome::OlderEpoch, ChatRefusal::None},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionPair p = session_pair();
    Bytes alice = p.alice_blob();
    InnerMessage m = alice_sends(p, alice, "body");
    c.change(m);
    Receiver bob{p, p.bob_blob()};
    const ChatOpened r = bob.open(m, kNow, c.receiver_uses_ad);
    EXPECT_EQ(r.outcome, c.want);
    EXPECT_EQ(r.reason, c.reason);
    EXPECT_TRUE(r.plaintext.empty());
  }
}

TEST(ChatMessage, WithoutTheHashBothSidesSealWithEmptyAssociatedData) {
  SessionPair p = session_pair();
  Bytes alice = p.alice_blob();
  Receiver bob{p, p.bob_blob()};
  const InnerMessage m = alice_sends(p, alice, "plain", false);
  // Both sides have to agree on use_ad. A message sealed with the hash and opened without it is
  // refused as DidNotOpen, as the table of outcomes shows.
  const ChatOpened r = bob.open(m, kNow, false);
  ASSERT_EQ(r.outcome, ChatOutcome::Opened);
  EXPECT_EQ(bytes_of(r.plaintext.view()), bytes_of(text("plain")));
}

TEST(ChatMessage, OurOwnProblemsAreCodes) {
  SessionPair p = session_pair();
  Bytes alice = p.alice_blob();
  const InnerMessage m = alice_sends(p, alice, "x");
  EXPECT_EQ(open_chat_message(p.bob.signing, p.alice.block, {}, m, true, kNow).error(), ProtoError::NoSession);
  // The first byte of a blob is its version: 9 is refused as UnsupportedVersion when sealing,
  // while 1 is accepted here and the blob then fails for being only two bytes long.
  EXPECT_EQ(open_chat_message(p.bob.signing, p.alice.block, Bytes{1, 0}, m, true, kNow).error(),
            ProtoError::WrongLength);
  EXPECT_EQ(open_chat_message(p.bob.signing, ByteView(p.alice.block).first(32), p.bob_blob(), m, true, kNow).error(),
            ProtoError::WrongLength);
}

// Bob moved to epoch 6 and keeps epoch 5 as his previous session.
struct AfterRekey {
  // Declared before `bob`, which binds a reference to it during construction. Copying the struct
  // would leave the copy's receiver pointing at the original pair.
  SessionPair p = session_pair(5);
  Bytes alice;  // still in epoch 5
  Receiver bob{p, {}};

  explicit AfterRekey(std::uint64_t prev_expires) {
    alice = p.alice_blob();
    SessionState moved = p.bob_state.clone();
    moved.epoch = 6;
    // A chain unrelated to epoch 5, so Alice's old messages can open only through the previous
    // session's own chain and counter.
    moved.receiving_chain = key_of_byte(0x77);
    moved.message_count = 9;
    PrevSession& prev = moved.prev.emplace();
    prev.prev_epoch = 5;
    prev.prev_recv_counter = p.bob_state.recv_counter;
    prev.prev_receiving_chain = p.bob_state.receiving_chain.clone();
    prev.prev_session_key = p.bob_state.session_key.clone();
    prev.prev_expires_ms = prev_expires;
    bob.blob = blob_of(moved);
  }
};

TEST(ChatMessage, ThePreviousEpochOpensUntilItExpires) {
  // The expiry is exclusive: with kNow + 1 stored, a message opens at kNow and no longer at kNow +
  // 1.
  AfterRekey r(kNow + 1);
  const InnerMessage first = alice_sends(r.p, r.alice, "late but kept");
  const ChatOpened opened = r.bob.open(first, kNow);
  ASSERT_EQ(opened.outcome, ChatOutcome::Opened);
  EXPECT_TRUE(opened.via_previous);
  const SessionState b = decode_session_state(r.bob.blob).value();
  // Only the previous session's counter moves. The current one stays at 0, or the first message of
  // epoch 6 would later be taken for a duplicate.
  EXPECT_EQ(b.prev->prev_recv_counter, 1u);
  EXPECT_EQ(b.recv_counter, 0u);
  EXPECT_EQ(b.message_count, 9u);  // counts only the current epoch
  EXPECT_EQ(b.recv_times_ms[2], kNow);
  EXPECT_EQ(r.bob.open(first, kNow).outcome, ChatOutcome::Duplicate);

  // Index 1 is the next one the previous session expects, so nothing but the expiry keeps this
  // message from opening.
  const InnerMessage second = alice_sends(r.p, r.alice, "too late");
  EXPECT_EQ(r.bob.open(second, kNow + 1).outcome, ChatOutcome::OlderEpoch);
}

TEST(ChatMessage, AnExpiredPreviousEpochIsDroppedWhenTheCurrentOneOpens) {
  SessionPair p = session_pair();
  PrevSession& prev = p.bob_state.prev.emplace();
  prev.prev_epoch = 4;
  // Equal to the time of opening, which already counts as expired. The entry is dropped in the
  // state written for the opened message, without a separate cleanup call.
  prev.prev_expires_ms = kNow;
  Bytes alice = p.alice_blob();
  Receiver bob{p, p.bob_blob()};
  ASSERT_EQ(bob.open(alice_sends(p, alice, "x"), kNow).outcome, ChatOutcome::Opened);
  EXPECT_FALSE(decode_session_state(bob.blob).value().prev.has_value());
}

TEST(ChatMessage, ReceivingEndsTheBackoffAndCountsSaturate) {
  SessionPair p = session_pair();
  p.bob_state.backoff_level = 4;
  p.bob_state.message_count = 0xffffffff;
  // Three distinct marks make the shift visible: 1 falls out, 2 and 3 move forward, and the new
  // time, a clock reading of 0 stored as 1, goes last to give {2, 3, 1}.
  p.bob_state.recv_times_ms = {1, 2, 3};
  Bytes alice = p.alice_blob();
  Receiver bob{p, p.bob_blob()};
  // A clock that reads 0 still leaves a mark that a message came.
  ASSERT_EQ(bob.open(alice_sends(p, alice, "x"), 0).outcome, ChatOutcome::Opened);
  const SessionState b = decode_session_state(bob.blob).value();
  EXPECT_EQ(b.backoff_level, 0);
  // One more message on a full count must leave it full; wrapping to 0 would make a long-used
  // session look new.
  EXPECT_EQ(b.message_count, 0xffffffffu);
  EXPECT_EQ(b.recv_times_ms, (std::array<std::uint64_t, 3>{2, 3, 1}));
}

}  // namespace
}  // namespace qen::proto
