#include "qen/proto/session_start.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "prekey_fixtures.hpp"
#include "qen/proto/receipt.hpp"
#include "session_fixtures.hpp"

namespace qen::proto {
namespace {

using testing::blob_of;
using testing::BundleOwner;
using testing::bytes_of;
using testing::kNow;

constexpr std::uint64_t kDay = 86'400'000;

// A reproducible stream: SHA-256 of a label and a counter.
class StreamRandom final : public corvane::RandomSource {
 public:
  explicit StreamRandom(std::uint8_t label) : label_(label) {}
  std::expected<void, std::string> fill(std::span<std::uint8_t> out) noexcept override {
    for (std::size_t i = 0; i < out.size(); i += 32) {
      const std::array<std::uint8_t, 5> in = {label_, static_cast<std::uint8_t>(counter_ >> 24),
                                              static_cast<std::uint8_t>(counter_ >> 16),
                                              static_cast<std::uint8_t>(counter_ >> 8),
                                              static_cast<std::uint8_t>(counter_)};
      ++counter_;
      const auto h = corvane::sha256_digest(in);
      std::memcpy(out.data() + i, h.data(), std::min<std::size_t>(32, out.size() - i));
    }
    return {};
  }

 private:
  std::uint8_t label_;
  std::uint32_t counter_ = 0;
};

Bytes key_bytes(const SecretArray<32>& k) { return Bytes(k.view().begin(), k.view().end()); }

// Two identities with bundles, built once: ML-KEM and ML-DSA keys are slow to make.
class SessionStarts : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    alice_ = new BundleOwner(BundleOwner::make(0x0a));
    bob_ = new BundleOwner(BundleOwner::make(0x0b));
    carol_ = new BundleOwner(BundleOwner::make(0x0c));
  }
  static void TearDownTestSuite() {
    delete alice_;
    delete bob_;
    delete carol_;
  }
  static const BundleOwner& alice() { return *alice_; }
  static const BundleOwner& bob() { return *bob_; }
  static const BundleOwner& carol() { return *carol_; }

  static VerifiedBundle bundle_of(const BundleOwner& o) {
    return verify_prekey_bundle(o.prekey.bundle, o.signing_public(), o.dsa_hash(), kNow).value();
  }

  // `from` builds a start for `to`; v4 with `to`'s bundle.
  BuiltStart build(const BundleOwner& from, const BundleOwner& to, const SessionState* state, bool v4,
                   std::uint64_t now = kNow, std::uint8_t kind = kStartFresh, bool reseal = false) {
    const VerifiedBundle bundle = bundle_of(to);
    StartPlan plan{kind, reseal, v4 ? &bundle : nullptr};
    auto built = build_session_start(random, from.identity, to.key_block, state, {}, plan, now);
    EXPECT_TRUE(built.has_value()) << (built ? "" : describe_proto_error(built.error()));
    return std::move(*built);
  }

  // `to` checks a start `from` built, with the v4 context a contact on full capabilities gets.
  StartCheck check(const BundleOwner& to, const BundleOwner& from, const SessionState* state, ByteView start,
                   ByteView signature, std::uint64_t now = kNow, bool full_caps = true, bool know_dsa = true) {
    std::vector<ParsedPrekeySecret> secrets;
    secrets.push_back(parse_prekey_secret(to.prekey.secret.view()).value());
    const V4Context v4{know_dsa ? ByteView(from.dsa_key.public_key) : ByteView{}, secrets, full_caps};
    return verify_session_start(to.identity, from.key_block, state, {}, start, signature, &v4, now);
  }
  StartCheck check(const BundleOwner& to, const BundleOwner& from, const SessionState* state, const BuiltStart& b,
                   std::uint64_t now = kNow, bool full_caps = true) {
    return check(to, from, state, b.start, b.signature, now, full_caps);
  }

  StreamRandom random{0x01};

 private:
  static inline BundleOwner* alice_ = nullptr;
  static inline BundleOwner* bob_ = nullptr;
  static inline BundleOwner* carol_ = nullptr;
};

void expect_crossed(const SessionState& initiator, const SessionState& responder) {
  EXPECT_EQ(key_bytes(initiator.session_key), key_bytes(responder.session_key));
  EXPECT_EQ(key_bytes(initiator.sending_chain), key_bytes(responder.receiving_chain));
  EXPECT_EQ(key_bytes(initiator.receiving_chain), key_bytes(responder.sending_chain));
  EXPECT_NE(key_bytes(initiator.sending_chain), key_bytes(initiator.receiving_chain));
  EXPECT_EQ(initiator.epoch, responder.epoch);
}

// ---- format ---------------------------------------------------------------------

TEST_F(SessionStarts, BodiesRoundTripAndMalformedOnesDoNotParse) {
  const BuiltStart built = build(alice(), bob(), nullptr, false);
  ASSERT_EQ(built.start.size(), kStartBodyBytes);
  const ParsedStart parsed = parse_session_start(built.start, StartVersion::Qns3).value();
  EXPECT_EQ(encode_session_start(parsed, StartVersion::Qns3).value(), built.start);
  EXPECT_EQ(parse_session_start(built.start, StartVersion::Qns4).error(), ProtoError::BadFormat);

  struct Case {
    const char* what;
    std::size_t at;
    std::vector<std::uint8_t> bytes;
  };
  const std::vector<Case> cases = {
      {"kind 3", 4, {3}},
      {"flag 2", 5, {2}},
      {"epoch 0", 6, {0, 0, 0, 0}},
      {"epoch above the highest", 6, {0x7F, 0xFF, 0xFF, 0xF1}},
      {"fresh start with a previous-session tag", 2441, {1}},
      {"another magic", 3, {'5'}},
  };
  for (const Case& c : cases) {
    Bytes body = built.start;
    std::copy(c.bytes.begin(), c.bytes.end(), body.begin() + static_cast<std::ptrdiff_t>(c.at));
    EXPECT_EQ(parse_session_start(body, StartVersion::Qns3).error(), ProtoError::BadFormat) << c.what;
  }
  Bytes highest = built.start;
  std::copy_n(std::array<std::uint8_t, 4>{0x7F, 0xFF, 0xFF, 0xF0}.begin(), 4, highest.begin() + 6);
  EXPECT_TRUE(parse_session_start(highest, StartVersion::Qns3).has_value());
  EXPECT_EQ(parse_session_start(ByteView(built.start).first(2441), StartVersion::Qns3).error(),
            ProtoError::WrongLength);

  ParsedStart short_key = parsed;
  short_key.next_mlkem.pop_back();
  EXPECT_EQ(encode_session_start(short_key, StartVersion::Qns3).error(), ProtoError::WrongLength);
  ParsedStart short_ct = parsed;
  short_ct.ciphertext.push_back(0);
  EXPECT_EQ(encode_session_start(short_ct, StartVersion::Qns3).error(), ProtoError::WrongLength);
}

TEST_F(SessionStarts, KeptStartsSplitByTheirGeneration) {
  const BuiltStart v3 = build(alice(), bob(), nullptr, false);
  const BuiltStart v4 = build(alice(), bob(), nullptr, true);
  const KeptStartParts p3 = split_kept_start(v3.state.kept_start->view()).value();
  EXPECT_EQ(p3.version, StartVersion::Qns3);
  EXPECT_EQ(bytes_of(p3.body), v3.start);
  EXPECT_EQ(bytes_of(p3.signature), Bytes(v3.signature.begin(), v3.signature.end()));
  EXPECT_TRUE(p3.dsa_signature.empty());

  ASSERT_EQ(v4.start.size(), kQns4WireBytes);
  ASSERT_EQ(v4.state.kept_start->size(), kQns4StartBytes);
  const KeptStartParts p4 = split_kept_start(v4.state.kept_start->view()).value();
  EXPECT_EQ(p4.version, StartVersion::Qns4);
  EXPECT_EQ(bytes_of(p4.body), Bytes(v4.start.begin(), v4.start.begin() + kStartBodyBytes));
  EXPECT_EQ(bytes_of(p4.dsa_signature), Bytes(v4.start.begin() + kStartBodyBytes, v4.start.end()));

  Bytes not_v4 = bytes_of(v4.state.kept_start->view());
  not_v4[3] = '3';
  EXPECT_EQ(split_kept_start(not_v4).error(), ProtoError::WrongLength);
  EXPECT_EQ(split_kept_start(ByteView(not_v4).first(2505)).error(), ProtoError::WrongLength);
}

// ---- both sides ------------------------------------------------------------------

TEST_F(SessionStarts, FreshStartsOfBothGenerationsOpenTheSameSessionOnBothSides) {
  for (const bool v4 : {false, true}) {
    SCOPED_TRACE(v4 ? "QNS4" : "QNS3");
    const BuiltStart built = build(alice(), bob(), nullptr, v4);
    EXPECT_EQ(built.epoch, 1u);
    EXPECT_TRUE(built.state.initiator);
    EXPECT_FALSE(built.state.confirmed);
    EXPECT_EQ(built.state.role, 1);
    EXPECT_EQ(built.state.start_ts_ms, kNow);
    ASSERT_TRUE(built.state.own_session_prekey.has_value());
    // The blob the builder's state is stored as decodes again.
    EXPECT_TRUE(decode_session_state(encode_session_state(built.state).value().view()).has_value());

    // Full capabilities only matter for QNS3; an older contact's QNS3 start is taken.
    StartCheck taken = check(bob(), alice(), nullptr, built, kNow + 1000, v4);
    ASSERT_EQ(taken.outcome, StartOutcome::Taken) << (taken.reason ? start_refusal_name(*taken.reason) : "");
    ASSERT_TRUE(taken.state.has_value());
    const SessionState& bob_state = *taken.state;
    expect_crossed(built.state, bob_state);
    EXPECT_FALSE(bob_state.initiator);
    EXPECT_TRUE(bob_state.confirmed);
    EXPECT_EQ(bob_state.owed & kOwedRekey, kOwedRekey);
    EXPECT_EQ(bob_state.start_ts_ms, kNow);
    ASSERT_TRUE(bob_state.peer_session_prekey.has_value());
    EXPECT_EQ(key_bytes(bob_state.session_key).size(), 32u);
    EXPECT_TRUE(decode_session_state(encode_session_state(bob_state).value().view()).has_value());

    // The same start again is a replay of the last start taken.
    EXPECT_EQ(check(bob(), alice(), &bob_state, built).reason, StartRefusal::Replay);
  }
}

TEST_F(SessionStarts, ARekeyRenewsTheSessionAndTheReplacedOneStaysForLateMessages) {
  const BuiltStart first = build(alice(), bob(), nullptr, true);
  SessionState bob_state = std::move(*check(bob(), alice(), nullptr, first).state);
  const Bytes bob_first_root = key_bytes(bob_state.session_key);

  const BuiltStart rekey = build(bob(), alice(), &bob_state, false, kNow + 5000, kStartRekey, true);
  EXPECT_EQ(rekey.epoch, 2u);
  const ParsedStart parsed = parse_session_start(rekey.start, StartVersion::Qns3).value();
  EXPECT_EQ(parsed.kind, kStartRekey);
  EXPECT_EQ(parsed.key_id, first.state.own_session_prekey->prekey_id);
  EXPECT_EQ(parsed.prev_tag, previous_session_tag(bob_state.session_key.view()).value());

  const StartCheck taken = check(alice(), bob(), &first.state, rekey, kNow + 6000);
  ASSERT_EQ(taken.outcome, StartOutcome::Taken) << (taken.reason ? start_refusal_name(*taken.reason) : "");
  expect_crossed(rekey.state, *taken.state);
  EXPECT_EQ(taken.state->role, 2);
  EXPECT_EQ(taken.state->owed & kOwedRekey, 0);
  EXPECT_EQ(taken.state->owed & kOwedReseal, kOwedReseal);  // the start's flag asked for it
  // Alice's first session was her own start that nothing had confirmed, but
  // a rekey on top of it shows Bob holds it: it stays for ten minutes. Bob's
  // builder kept his confirmed one, without end.
  ASSERT_TRUE(taken.state->prev.has_value());
  EXPECT_EQ(taken.state->prev->prev_epoch, 1u);
  EXPECT_EQ(taken.state->prev->prev_expires_ms, kNow + 6000 + kTakenPrevLifeMs);
  EXPECT_EQ(key_bytes(taken.state->prev->prev_session_key), key_bytes(first.state.session_key));
  ASSERT_TRUE(rekey.state.prev.has_value());
  EXPECT_EQ(key_bytes(rekey.state.prev->prev_session_key), bob_first_root);
  EXPECT_EQ(rekey.state.prev->prev_epoch, 1u);

  // The receipt Bob held back for Alice's first message is sealed in epoch 1
  // and reaches her after the rekey: she still opens it.
  PublicKey32 alice_signing{}, bob_signing{};
  std::copy_n(alice().identity.signing_public.data(), 32, alice_signing.begin());
  std::copy_n(bob().identity.signing_public.data(), 32, bob_signing.begin());
  const MessageHeader ack{"ack_delivered", "first", kNow + 5000, 0, 0x8f};
  const InnerMessage receipt =
      seal_session_receipt(bob_signing, alice().key_block, blob_of(rekey.state), ack, {}, 1, kNow + 5000).value();
  ASSERT_EQ(receipt.epoch, 1u);
  const auto opened =
      open_session_receipt(alice_signing, bob().key_block, blob_of(*taken.state), receipt, kNow + 7000).value();
  EXPECT_EQ(opened.outcome, ReceiptOutcome::Opened);

  // Bob's rekey taken by a confirmed Alice keeps her session for ten minutes.
  SessionState confirmed = first.state.clone();
  confirmed.confirmed = true;
  const StartCheck later = check(alice(), bob(), &confirmed, rekey, kNow + 6000);
  ASSERT_EQ(later.outcome, StartOutcome::Taken);
  ASSERT_TRUE(later.state->prev.has_value());
  EXPECT_EQ(later.state->prev->prev_expires_ms, kNow + 6000 + kTakenPrevLifeMs);
  EXPECT_EQ(key_bytes(later.state->prev->prev_session_key), key_bytes(first.state.session_key));
}

TEST_F(SessionStarts, ARekeyWithTheWrongTagIsNotTakenAndRaisesTheFloor) {
  const BuiltStart first = build(alice(), bob(), nullptr, true);
  SessionState bob_state = std::move(*check(bob(), alice(), nullptr, first).state);
  SessionState wrong_root = bob_state.clone();
  wrong_root.session_key = testing::key_of_byte(0x99);
  const BuiltStart rekey = build(bob(), alice(), &wrong_root, false, kNow + 5000, kStartRekey);
  const StartCheck owed = check(alice(), bob(), &first.state, rekey, kNow + 6000);
  EXPECT_EQ(owed.outcome, StartOutcome::MineOwed);
  ASSERT_TRUE(owed.state.has_value());
  EXPECT_GT(owed.state->epoch_floor, rekey.epoch);
  EXPECT_EQ(owed.state->owed & kOwedFreshStart, kOwedFreshStart);
  EXPECT_EQ(owed.state->peer_start_ms, kNow + 5000);
  EXPECT_EQ(owed.state->start_ts_ms, first.state.start_ts_ms) << "our own start keeps its time";
}

// ---- refusals ---------------------------------------------------------------------

// A body `from` changed and signed again, so only the change is wrong.
Bytes resigned(const BundleOwner& from, ByteView body, std::size_t at, ByteView values, Signature64& signature) {
  Bytes changed = bytes_of(body);
  std::copy(values.begin(), values.end(), changed.begin() + static_cast<std::ptrdiff_t>(at));
  signature = corvane::ed25519_sign_labeled(from.identity.signing_private.view(), kStartLabelV3, changed).value();
  return changed;
}
Bytes resigned(const BundleOwner& from, ByteView body, std::size_t at, std::uint8_t value, Signature64& signature) {
  return resigned(from, body, at, ByteView(&value, 1), signature);
}

// A point of order 8 on Curve25519: every shared secret with it is predictable.
constexpr std::array<std::uint8_t, 32> kOrder8Point = {
    0xe0, 0xeb, 0x7a, 0x7c, 0x3b, 0x41, 0xb8, 0xae, 0x16, 0x56, 0xe3, 0xfa, 0xf1, 0x9f, 0xc4, 0x6a,
    0xda, 0x09, 0x8d, 0xeb, 0x9c, 0x32, 0xb1, 0xfd, 0x86, 0x62, 0x05, 0x16, 0x5f, 0x49, 0xb8, 0x00};
constexpr std::size_t kAtNextX25519 = 1210;

TEST_F(SessionStarts, RefusalsNameTheFirstCheckThatFails) {
  const BuiltStart v3 = build(alice(), bob(), nullptr, false);
  const BuiltStart v4 = build(alice(), bob(), nullptr, true);
  const BuiltStart for_carol = build(alice(), carol(), nullptr, false);
  Signature64 bad_signature = v3.signature;
  bad_signature[10] ^= 1;
  Signature64 kid_signature{};
  const Bytes wrong_kid = resigned(alice(), v3.start, 114, v3.start[114] ^ 1, kid_signature);
  Signature64 low_order_signature{};
  const Bytes low_order_next = resigned(alice(), v3.start, kAtNextX25519, kOrder8Point, low_order_signature);
  Bytes v4_bad_dsa = v4.start;
  v4_bad_dsa.back() ^= 1;
  Bytes v4_rekey = v4.start;
  v4_rekey[4] = kStartRekey;

  struct Case {
    const char* what;
    const BundleOwner* from;
    Bytes start;
    Signature64 signature;
    StartRefusal reason;
  };
  const std::vector<Case> cases = {
      {"a QNS4 start one byte short", &alice(), Bytes(v4.start.begin(), v4.start.end() - 1), v4.signature,
       StartRefusal::BadFrame},
      {"a QNS4 rekey", &alice(), v4_rekey, v4.signature, StartRefusal::BadFrame},
      {"a start from another contact", &carol(), v3.start, v3.signature, StartRefusal::WrongSender},
      {"a start for someone else", &alice(), for_carol.start, for_carol.signature, StartRefusal::WrongRecipient},
      {"a broken signature", &alice(), v3.start, bad_signature, StartRefusal::BadSignature},
      {"a broken ML-DSA-65 signature", &alice(), v4_bad_dsa, v4.signature, StartRefusal::BadSignature},
      {"a key id that is not ours", &alice(), wrong_kid, kid_signature, StartRefusal::WrongKid},
      {"a next X25519 key of low order", &alice(), low_order_next, low_order_signature, StartRefusal::BadKey},
  };
  for (const Case& c : cases) {
    // Older capabilities, so a QNS3 start is no downgrade.
    const StartCheck result = check(bob(), *c.from, nullptr, c.start, c.signature, kNow, false);
    EXPECT_EQ(result.outcome, StartOutcome::Rejected) << c.what;
    EXPECT_EQ(result.reason, c.reason) << c.what;
    // Refused while taking, where the old state comes back with the start's time noted.
    const bool while_taking = c.reason == StartRefusal::WrongKid || c.reason == StartRefusal::BadKey;
    EXPECT_EQ(result.state.has_value(), while_taking) << c.what;
  }
  // A short signature, and no signature at all.
  EXPECT_EQ(check(bob(), alice(), nullptr, v3.start, ByteView(v3.signature).first(63), kNow, false).reason,
            StartRefusal::BadSignature);
  // A QNS4 start while Alice's ML-DSA-65 key is unknown waits, and changes nothing.
  const StartCheck waits = check(bob(), alice(), nullptr, v4.start, v4.signature, kNow, true, false);
  EXPECT_EQ(waits.outcome, StartOutcome::WaitsForPqKey);
  EXPECT_FALSE(waits.state.has_value());
  // Without a v4 context a QNS4 start is read as QNS3 and fails to parse.
  EXPECT_EQ(verify_session_start(bob().identity, alice().key_block, nullptr, {}, v4.start, v4.signature, nullptr,
                                 kNow)
                .reason,
            StartRefusal::BadFrame);
  // A damaged key block of the contact is a key that cannot be used.
  const Bytes damaged_block(alice().key_block.begin(), alice().key_block.end() - 1);
  EXPECT_EQ(verify_session_start(bob().identity, damaged_block, nullptr, {}, v3.start, v3.signature, nullptr, kNow)
                .reason,
            StartRefusal::BadKey);
}

TEST_F(SessionStarts, TheAgeOfAStartIsCheckedAtItsEdges) {
  const BuiltStart built = build(alice(), bob(), nullptr, false);
  struct Case {
    std::uint64_t now;
    std::optional<StartRefusal> reason;
  };
  const std::vector<Case> cases = {
      {kNow + kStartMaxAgeMs, std::nullopt},
      {kNow + kStartMaxAgeMs + 1, StartRefusal::TooOld},
      {kNow - kStartMaxAheadMs, std::nullopt},
      {kNow - kStartMaxAheadMs - 1, StartRefusal::TooFarAhead},
  };
  for (const Case& c : cases) {
    const StartCheck result = check(bob(), alice(), nullptr, built, c.now, false);
    EXPECT_EQ(result.reason, c.reason) << c.now - kNow;
    EXPECT_EQ(result.outcome, c.reason ? StartOutcome::Rejected : StartOutcome::Taken) << c.now - kNow;
  }
}

TEST_F(SessionStarts, AFreshQns3StartBetweenFullCapabilitiesIsADowngrade) {
  const BuiltStart built = build(alice(), bob(), nullptr, false);
  const StartCheck refused = check(bob(), alice(), nullptr, built, kNow, true);
  EXPECT_EQ(refused.outcome, StartOutcome::DowngradeRefused);
  EXPECT_EQ(refused.reason, StartRefusal::StartDowngrade);
  ASSERT_TRUE(refused.state.has_value());
  EXPECT_EQ(refused.state->epoch_floor, built.epoch + 1);
  EXPECT_EQ(refused.state->owed & kOwedStartWhenQuiet, kOwedStartWhenQuiet);
  EXPECT_EQ(refused.state->peer_start_ms, kNow);
  EXPECT_TRUE(decode_session_state(encode_session_state(*refused.state).value().view()).has_value());
}

// ---- crossing starts ----------------------------------------------------------------

// Both sides start at once. The side whose signing key sorts higher takes the
// other's start; the other keeps its own and sends it again. Our own start's
// time is in the state, so neither side may take the other's as a replay of it,
// whichever start is older.
TEST_F(SessionStarts, CrossingStartsResolveTheTieWhateverTheirTimes) {
  const bool alice_smaller = std::memcmp(alice().signing_public().data(), bob().signing_public().data(), 32) < 0;
  const BundleOwner& small = alice_smaller ? alice() : bob();
  const BundleOwner& large = alice_smaller ? bob() : alice();
  struct Case {
    const char* what;
    std::uint64_t small_ms, large_ms;
  };
  const std::vector<Case> cases = {
      {"the same time", kNow, kNow},
      {"the smaller key first", kNow, kNow + 1},
      {"the larger key first", kNow + 1, kNow},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const BuiltStart from_small = build(small, large, nullptr, true, c.small_ms);
    const BuiltStart from_large = build(large, small, nullptr, true, c.large_ms);
    const std::uint64_t now = kNow + 2000;

    const StartCheck at_large = check(large, small, &from_large.state, from_small, now);
    ASSERT_EQ(at_large.outcome, StartOutcome::Taken)
        << (at_large.reason ? start_refusal_name(*at_large.reason) : "");
    expect_crossed(from_small.state, *at_large.state);
    EXPECT_EQ(at_large.state->owed & kOwedReseal, kOwedReseal);  // it superseded an open start

    // The taker goes on with its rekey; the winner's start sent again for the
    // tie is then a copy of the one taken, not a reason for a new start.
    const BuiltStart rekey = build(large, small, &*at_large.state, false, now, kStartRekey);
    const StartCheck again = check(large, small, &rekey.state, from_small, now + 1000);
    EXPECT_EQ(again.outcome, StartOutcome::Rejected);
    EXPECT_EQ(again.reason, StartRefusal::Replay);

    const StartCheck at_small = check(small, large, &from_small.state, from_large, now);
    ASSERT_EQ(at_small.outcome, StartOutcome::MineAgain)
        << (at_small.reason ? start_refusal_name(*at_small.reason) : "");
    const SessionState& kept = *at_small.state;
    EXPECT_EQ(kept.owed & kOwedResend, kOwedResend);
    EXPECT_EQ(kept.tie_since_ms, now);
    EXPECT_EQ(key_bytes(kept.session_key), key_bytes(from_small.state.session_key));
    EXPECT_TRUE(tie_resend_pending(kept));
    EXPECT_TRUE(decode_session_state(encode_session_state(kept).value().view()).has_value());
  }
}

// The side that wins a tie sends its own start again only while that start
// is under 21 days old, and reseals what waits when the losing start asked.
TEST_F(SessionStarts, AWonTieKeepsAYoungStartAndOwesTheResealTheOtherStartAsked) {
  const bool alice_smaller = std::memcmp(alice().signing_public().data(), bob().signing_public().data(), 32) < 0;
  const BundleOwner& small = alice_smaller ? alice() : bob();
  const BundleOwner& large = alice_smaller ? bob() : alice();
  constexpr std::uint64_t kOwnStartLife = 21 * kDay;
  struct Case {
    const char* what;
    std::uint64_t own_start_age_ms;
    bool reseal_asked;
    StartOutcome outcome;
    bool reseal_owed;
  };
  const std::vector<Case> cases = {
      {"a fresh start, no reseal asked", 0, false, StartOutcome::MineAgain, false},
      {"a fresh start, reseal asked", 0, true, StartOutcome::MineAgain, true},
      {"a millisecond short of 21 days", kOwnStartLife - 1, true, StartOutcome::MineAgain, true},
      {"21 days old", kOwnStartLife, true, StartOutcome::MineOwed, false},
  };
  const BuiltStart from_small = build(small, large, nullptr, true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::uint64_t now = kNow + c.own_start_age_ms;
    const BuiltStart from_large = build(large, small, nullptr, true, now - 1000, kStartFresh, c.reseal_asked);
    const StartCheck at_small = check(small, large, &from_small.state, from_large, now);
    ASSERT_EQ(at_small.outcome, c.outcome) << (at_small.reason ? start_refusal_name(*at_small.reason) : "");
    EXPECT_EQ((at_small.state->owed & kOwedReseal) != 0, c.reseal_owed);
    EXPECT_EQ((at_small.state->owed & kOwedResend) != 0, c.outcome == StartOutcome::MineAgain);
    EXPECT_EQ((at_small.state->owed & kOwedFreshStart) != 0, c.outcome == StartOutcome::MineOwed);
  }
}

// The contact's last start and our own start keep their times apart: the
// one decides what is a replay, the other how our next start is dated.
TEST_F(SessionStarts, TheContactsLastStartAndOurOwnStartKeepTheirTimesApart) {
  const bool alice_smaller = std::memcmp(alice().signing_public().data(), bob().signing_public().data(), 32) < 0;
  const BundleOwner& small = alice_smaller ? alice() : bob();
  const BundleOwner& large = alice_smaller ? bob() : alice();
  const BuiltStart from_small = build(small, large, nullptr, true, kNow + 5000);
  const BuiltStart from_large = build(large, small, nullptr, true, kNow);
  const StartCheck won = check(small, large, &from_small.state, from_large, kNow + 6000);
  ASSERT_EQ(won.outcome, StartOutcome::MineAgain);
  EXPECT_EQ(won.state->peer_start_ms, kNow);
  EXPECT_EQ(won.state->start_ts_ms, kNow + 5000) << "our own start keeps its time";

  // The losing start sent again for the tie crosses nothing new: a replay.
  const StartCheck again = check(small, large, &*won.state, from_large, kNow + 7000);
  EXPECT_EQ(again.outcome, StartOutcome::Rejected);
  EXPECT_EQ(again.reason, StartRefusal::Replay);
  // A later start of the contact at the same epoch still meets the tie rule.
  const BuiltStart newer = build(large, small, nullptr, true, kNow + 1);
  EXPECT_EQ(check(small, large, &*won.state, newer, kNow + 7000).outcome, StartOutcome::MineAgain);

  // Our next start is dated after our own last start, not after the contact's.
  SessionState owed = won.state->clone();
  owed.start_ts_ms = kNow + 9000;
  owed.peer_start_ms = kNow + 20'000;
  const BuiltStart next = build(small, large, &owed, false, kNow + 8000);
  EXPECT_EQ(parse_session_start(next.start, StartVersion::Qns3).value().ms, kNow + 9001);
  EXPECT_EQ(next.state.peer_start_ms, kNow + 20'000) << "a start of ours forgets nothing of the contact's";
}

// A contact whose clock ran an hour ahead had its start taken here; once its
// clock is put right its next fresh start carries an earlier time. That start
// is a new one, not a copy: it goes on to the epoch and tie rules, while the
// start already taken, sent again, stays a replay.
TEST_F(SessionStarts, AContactWhoseClockWasAheadStartsAgainOnceItIsPutRight) {
  constexpr std::uint64_t kHour = 3'600'000;
  const BuiltStart ahead = build(bob(), alice(), nullptr, false, kNow + kHour);
  const StartCheck taken = check(alice(), bob(), nullptr, ahead, kNow, false);
  ASSERT_EQ(taken.outcome, StartOutcome::Taken) << (taken.reason ? start_refusal_name(*taken.reason) : "");
  ASSERT_EQ(taken.state->peer_start_ms, kNow + kHour);

  // Bob's clock goes back an hour; nothing in his state dates his next start later.
  SessionState put_right = ahead.state.clone();
  put_right.start_ts_ms = 0;
  const BuiltStart fresh = build(bob(), alice(), &put_right, false, kNow + 60'000);
  ASSERT_GT(fresh.epoch, taken.state->epoch);
  const StartCheck next = check(alice(), bob(), &*taken.state, fresh, kNow + 120'000, false);
  EXPECT_EQ(next.outcome, StartOutcome::Taken) << (next.reason ? start_refusal_name(*next.reason) : "");

  const StartCheck again = check(alice(), bob(), &*taken.state, ahead, kNow + 120'000, false);
  EXPECT_EQ(again.outcome, StartOutcome::Rejected);
  EXPECT_EQ(again.reason, StartRefusal::Replay);

  // A state stored before the contact's last start was kept on its own holds
  // that time only as the time of the start its keys came from.
  SessionState older = taken.state->clone();
  older.peer_start_ms = 0;
  const StartCheck old_copy = check(alice(), bob(), &older, ahead, kNow + 120'000, false);
  EXPECT_EQ(old_copy.outcome, StartOutcome::Rejected);
  EXPECT_EQ(old_copy.reason, StartRefusal::Replay);
}

// With no start of the contact recorded there is nothing a start could be a
// copy of: our own start's time is no measure of the contact's. Our fresh
// start at epoch 3, an older fresh start of the contact at epoch 1 made
// before ours: our start goes again.
TEST_F(SessionStarts, WithNoContactStartRecordedAnOlderStartIsNoReplay) {
  SessionState before;
  before.epoch = 2;
  const BuiltStart ours = build(alice(), bob(), &before, false, kNow + 100);
  ASSERT_EQ(ours.epoch, 3u);
  ASSERT_EQ(ours.state.peer_start_ms, 0u);
  const BuiltStart theirs = build(bob(), alice(), nullptr, false, kNow);
  ASSERT_EQ(theirs.epoch, 1u);
  const StartCheck answered = check(alice(), bob(), &ours.state, theirs, kNow + 200, false);
  ASSERT_EQ(answered.outcome, StartOutcome::MineAgain)
      << (answered.reason ? start_refusal_name(*answered.reason) : "");
  EXPECT_EQ(answered.state->owed & kOwedResend, kOwedResend);
  EXPECT_EQ(answered.state->peer_start_ms, kNow);

  // Now it is recorded, the same start again is a copy.
  const StartCheck again = check(alice(), bob(), &*answered.state, theirs, kNow + 300, false);
  EXPECT_EQ(again.outcome, StartOutcome::Rejected);
  EXPECT_EQ(again.reason, StartRefusal::Replay);
}

TEST_F(SessionStarts, AnOlderEpochFromTheContactOwesANewStartOfOurs) {
  const BuiltStart first = build(alice(), bob(), nullptr, false);
  SessionState bob_state = std::move(*check(bob(), alice(), nullptr, first, kNow, false).state);
  // Alice's start of epoch 1 arrives late at a Bob already on epoch 3.
  bob_state.epoch = 3;
  bob_state.peer_start_ms = kNow - 1;
  const StartCheck owed = check(bob(), alice(), &bob_state, first, kNow, false);
  EXPECT_EQ(owed.outcome, StartOutcome::MineOwed);
  EXPECT_EQ(owed.state->owed & kOwedFreshStart, kOwedFreshStart);
  EXPECT_EQ(owed.state->epoch_floor, std::max<std::uint32_t>(bob_state.epoch_floor, 2));
}

TEST_F(SessionStarts, ANewStartRisesAboveEveryEpochAndTimeSeenBefore) {
  SessionState state = testing::live_state();
  state.epoch = 7;
  state.epoch_floor = 12;
  state.start_ts_ms = kNow + 500;
  const BuiltStart built = build(alice(), bob(), &state, false);
  EXPECT_EQ(built.epoch, 12u);
  EXPECT_EQ(parse_session_start(built.start, StartVersion::Qns3).value().ms, kNow + 501);
  ASSERT_TRUE(built.state.prev.has_value());  // the confirmed session it replaces
  EXPECT_EQ(built.state.prev->prev_epoch, 7u);

  state.epoch_floor = kMaxEpochFloor;
  const VerifiedBundle bundle = bundle_of(bob());
  EXPECT_EQ(build_session_start(random, alice().identity, bob().key_block, &state, {}, {kStartFresh, false, &bundle},
                                kNow)
                .error(),
            ProtoError::Exhausted);
  EXPECT_EQ(build_session_start(random, alice().identity, bob().key_block, nullptr, {}, {kStartRekey, false, nullptr},
                                kNow)
                .error(),
            ProtoError::NoSession);
  testing::FailingRandom no_entropy;
  EXPECT_EQ(build_session_start(no_entropy, alice().identity, bob().key_block, nullptr, {}, {}, kNow).error(),
            ProtoError::RandomFailed);
  // A bundle signed by someone else than the contact.
  const VerifiedBundle carols = bundle_of(carol());
  EXPECT_EQ(build_session_start(random, alice().identity, bob().key_block, nullptr, {}, {kStartFresh, false, &carols},
                                kNow)
                .error(),
            ProtoError::UnusableKey);
}

// ---- keyed helpers ------------------------------------------------------------------

TEST_F(SessionStarts, BothSidesBindACallToTheSameKey) {
  const BuiltStart first = build(alice(), bob(), nullptr, false);
  const SessionState bob_state = std::move(*check(bob(), alice(), nullptr, first, kNow, false).state);
  const Bytes alice_blob = bytes_of(encode_session_state(first.state).value().view());
  const Bytes bob_blob = bytes_of(encode_session_state(bob_state).value().view());
  const Bytes call_id = {'c', 'a', 'l', 'l'};
  const Bytes caller(alice().signing_public().begin(), alice().signing_public().end());
  const Bytes callee(bob().signing_public().begin(), bob().signing_public().end());
  const Bytes value(32, 0x77);
  const auto a = derive_call_binding(alice_blob, 1, kNow, call_id, caller, callee, value).value();
  const auto b = derive_call_binding(bob_blob, 1, kNow, call_id, caller, callee, value).value();
  EXPECT_EQ(key_bytes(a), key_bytes(b));
  const auto swapped = derive_call_binding(alice_blob, 1, kNow, call_id, callee, caller, value).value();
  EXPECT_NE(key_bytes(a), key_bytes(swapped));

  struct Case {
    const char* what;
    ByteView blob;
    std::uint32_t epoch;
    Bytes call, from, to, value;
    ProtoError error;
  };
  const std::vector<Case> cases = {
      {"no state", {}, 1, call_id, caller, callee, value, ProtoError::NoSession},
      {"another epoch", alice_blob, 2, call_id, caller, callee, value, ProtoError::NoSession},
      {"an empty call id", alice_blob, 1, {}, caller, callee, value, ProtoError::WrongLength},
      {"a long call id", alice_blob, 1, Bytes(256, 1), caller, callee, value, ProtoError::WrongLength},
      {"a short key", alice_blob, 1, call_id, Bytes(31, 1), callee, value, ProtoError::WrongLength},
      {"equal keys", alice_blob, 1, call_id, caller, caller, value, ProtoError::UnusableKey},
      {"a short value", alice_blob, 1, call_id, caller, callee, Bytes(31, 1), ProtoError::UnusableKey},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(derive_call_binding(c.blob, c.epoch, kNow, c.call, c.from, c.to, c.value).error(), c.error) << c.what;
  }
  EXPECT_TRUE(derive_call_binding(alice_blob, 1, kNow, Bytes(255, 1), caller, callee, value).has_value());
}

TEST(TypeLengthValue, ItemsStopShortOfSixtyFourKilobytes) {
  const Bytes item = encode_tlv(7, Bytes{1, 2}).value();
  EXPECT_EQ(item, (Bytes{7, 0, 2, 1, 2}));
  EXPECT_EQ(encode_tlv(1, Bytes(65'532, 0)).value().size(), 65'535u);
  EXPECT_EQ(encode_tlv(1, Bytes(65'533, 0)).error(), ProtoError::TooLarge);
  EXPECT_EQ(encode_tlv(1, {}).value(), (Bytes{1, 0, 0}));
}

}  // namespace
}  // namespace qen::proto
