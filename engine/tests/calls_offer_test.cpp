/*
 * Checks how build_call_offer turns a stored CallRecord into an offer frame: which records it
 * refuses, and which record values reach the frame. callers_record gives a record that is
 * accepted, and the tests alter copies of it to reach the other cases. A refusal comes back as an
 * error with a kind and a text; an accepted frame is compared field by field.
 */
#include "qen/engine/calls/offer.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "corvane/base64.hpp"
#include "corvane/crypto.hpp"

namespace qen::engine::calls {
namespace {

const corvane::Bytes kOwnKey(32, 0x21);

// The record is marked answered and is still accepted, so an answered call can be offered again.
CallRecord callers_record() {
  CallRecord r;
  r.contact_id = "bob";
  r.mlkem_ciphertext = corvane::Bytes(kOfferCiphertextBytes, 0x3c);
  r.is_caller = true;
  r.answered = true;
  r.video = true;
  return r;
}

TEST(CallOffer, OnlyTheCallersRecordWithItsFullEncapsulationIsOffered) {
  // This record breaks two rules at once, being neither the caller's nor holding a key. The
  // expected kNotCaller text shows that the role is checked before the key.
  CallRecord callee = callers_record();
  callee.is_caller = false;
  callee.mlkem_ciphertext.clear();  // what an incoming call's record holds
  CallRecord no_key = callers_record();
  no_key.mlkem_ciphertext.clear();
  CallRecord short_key = callers_record();
  short_key.mlkem_ciphertext.resize(kOfferCiphertextBytes - 1);
  CallRecord long_key = callers_record();
  long_key.mlkem_ciphertext.resize(kOfferCiphertextBytes + 1);

  struct Case {
    const char* name;
    std::optional<CallRecord> record;
    // Empty means the record is accepted, and text is then not looked at.
    std::optional<EngineError::Kind> refused;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"the caller's record", callers_record(), std::nullopt, ""},
      {"no record", std::nullopt, EngineError::Kind::NotFound, "call not found"},
      {"the callee's record", callee, EngineError::Kind::Refused, std::string(offer_text::kNotCaller)},
      {"a caller's record without its key", no_key, EngineError::Kind::Refused, std::string(offer_text::kNoKey)},
      {"a key one byte short", short_key, EngineError::Kind::Refused, std::string(offer_text::kNoKey)},
      {"a key one byte long", long_key, EngineError::Kind::Refused, std::string(offer_text::kNoKey)},
  };
  for (const auto& c : cases) {
    auto frame = build_call_offer("c-1", "v=0\r\n", c.record, std::string(32, 'f'), 5, kOwnKey);
    if (!c.refused) {
      EXPECT_TRUE(frame.has_value()) << c.name;
      continue;
    }
    // Stops the test here if a frame was built, since error() may only be read when there is no
    // value.
    ASSERT_FALSE(frame.has_value()) << c.name;
    EXPECT_EQ(frame.error().kind(), *c.refused) << c.name;
    EXPECT_EQ(frame.error().text(), c.text) << c.name;
  }
}

TEST(CallOffer, TheOfferCommitsToAndCarriesTheRecordsEncapsulation) {
  CallRecord r = callers_record();
  r.bound = 1;
  r.bind_epoch = 9;
  r.frame_format = 2;
  // The helper sets video to true, so a false in the frame must come from this record.
  r.video = false;
  // The description ends in a blank line on purpose: the commitment line must follow v=0 directly,
  // with a single CRLF between them and one at the end.
  auto frame = build_call_offer("c-1", "v=0\r\n\r\n", r, std::string(32, 'f'), 77, kOwnKey);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->kind, CallFrameKind::Offer);
  EXPECT_EQ(frame->pq_encapsulated_key_b64, corvane::encode_base64(r.mlkem_ciphertext));
  EXPECT_TRUE(check_pqdtls_commitment(frame->sdp, r.mlkem_ciphertext).has_value());
  EXPECT_EQ(frame->sdp, "v=0\r\n" + pqdtls_commitment_line(r.mlkem_ciphertext) + "\r\n");
  EXPECT_EQ(frame->anti_replay_timestamp_ms, 77u);
  EXPECT_EQ(frame->sender_fingerprint_hash, sender_fingerprint(kOwnKey));
  EXPECT_EQ(frame->video_enabled, false);
  EXPECT_EQ(frame->call_bind, 1u);
  EXPECT_EQ(frame->call_bind_epoch, 9u);
  EXPECT_EQ(frame->fv, 2u);

  // An unbound format-1 record offers neither mark.
  auto plain = build_call_offer("c-1", "v=0", callers_record(), "n", 77, kOwnKey);
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(plain->call_bind.has_value());
  EXPECT_FALSE(plain->call_bind_epoch.has_value());
  EXPECT_FALSE(plain->fv.has_value());
}

TEST(CallOffer, NoncesAreFresh32DigitLowercaseHex) {
  auto a = new_anti_replay_nonce();
  auto b = new_anti_replay_nonce();
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  // Decoding and encoding again in lower case gives the same text only if every digit was
  // lowercase hex already. The 32 digits stand for 16 bytes.
  EXPECT_EQ(corvane::to_hex_lower(*corvane::from_hex(*a)), *a);
}

}  // namespace
}  // namespace qen::engine::calls
