/*
 * Builds envelopes, opens them and compares the resulting fields or the exact refusal. Clear
 * envelopes are put together by hand as CBOR maps, so that a test can add or spoil a single field.
 * Sealed ones go the whole way: identity keys from a fixed seed, a prekey bundle, sealing, then
 * opening with the recipient's identity and its prekey secrets. Both ways end in the same
 * EnvelopeFields, which is why the two groups of tests check the same members.
 */
#include "qen/engine/envelopes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cbor_writer.hpp"
#include "corvane/identity.hpp"
#include "qen/proto/envelope.hpp"
#include "qen/proto/identity.hpp"
#include "qen/proto/prekey.hpp"

namespace qen::engine {
namespace {

using namespace qen::engine::testing;
using corvane::ByteView;
using inbound::EnvelopeFields;
using inbound::OpenedEnvelope;

// One time for both the prekey bundle and the sealing, so that the two agree whatever the
// machine's clock says.
constexpr std::uint64_t kNow = 1'772'323'200'000;
// It has 32 hex characters because the session fields of a clear envelope are left out for a
// sender tag of another form.
const std::string kTag = "00112233445566778899aabbccddeeff";

// The extras are added behind the six standard entries and replace none of them. An extra
// "chainIndex" therefore stands in the map twice, and the negative chain index case below relies
// on the later value being the one that counts.
Bytes clear_envelope(std::initializer_list<std::pair<std::string_view, Bytes>> extra = {}) {
  std::vector<std::pair<std::string_view, Bytes>> entries = {
      {"senderTag", cbor_text(kTag)},  {"messageId", cbor_text("m-1")},
      {"chainIndex", cbor_uint(4)},    {"nonce", cbor_bytes(Bytes(24, 1))},
      {"tag", cbor_bytes(Bytes(16, 2))}, {"ciphertext", cbor_bytes({3, 4})},
  };
  for (const auto& e : extra) entries.push_back(e);
  // Major type 5 is a CBOR map, and its head states the number of pairs. It is written after the
  // extras are in, since a smaller count would leave them as bytes behind the value.
  Bytes out = cbor_head(5, entries.size());
  for (const auto& [k, v] : entries) out = cat({out, cbor_text(k), v});
  return out;
}

// Opens with neither identity nor prekeys, which is enough for a clear envelope. A success becomes
// the word "opened", so an envelope that should have been refused shows up as a plain text
// mismatch.
std::string open_text(ByteView envelope) {
  auto opened = open_fetched_envelope(envelope, nullptr, {});
  return opened ? std::string("opened") : opened.error().text();
}

TEST(ClearEnvelopes, TheMapGivesTheFieldsWithTheirDefaults) {
  // No "kind" is given, so the "chat" expected below is the default. The unknown key holds a
  // nested map, which the reader has to skip as a whole to find the end of the envelope.
  const Bytes envelope = clear_envelope({{"qenSession", cbor_uint(5)},
                                         {"qenCaps", cbor_uint(0x18F)},
                                         {"msgType", cbor_neg(-2)},
                                         {"senderIdentity", cbor_bytes({9})},
                                         {"qenIdSig", cbor_bytes({8})},
                                         {"unknown", cbor_map({{"x", cbor_null()}})}});
  auto opened = open_fetched_envelope(envelope, nullptr, {});
  ASSERT_TRUE(opened.has_value()) << opened.error().text();
  EXPECT_EQ(opened->format, 1);
  EXPECT_FALSE(opened->sealed);
  EXPECT_FALSE(opened->inner.has_value());
  EXPECT_EQ(opened->raw, envelope);
  const EnvelopeFields& f = opened->fields;
  EXPECT_EQ(f.sender_tag, kTag);
  EXPECT_EQ(f.message_id, "m-1");
  EXPECT_EQ(f.chain_index, 4);
  EXPECT_EQ(f.nonce, Bytes(24, 1));
  EXPECT_EQ(f.tag, Bytes(16, 2));
  EXPECT_EQ(f.ciphertext, (Bytes{3, 4}));
  EXPECT_EQ(f.kind, "chat");
  EXPECT_EQ(f.msg_type, -2);
  EXPECT_EQ(f.session_epoch, 5u);
  EXPECT_EQ(f.caps, 0x18Fu);
  EXPECT_EQ(f.sender_identity, Bytes{9});
  EXPECT_EQ(f.id_sig, Bytes{8});

  struct Case {
    const char* what;
    Bytes envelope;
    // An empty optional means that the field must be left out, not that it goes unchecked.
    std::optional<std::uint32_t> session, caps;
    bool identity;
  };
  // These envelopes stay readable although a field is dropped. Caps of 1 << 32 are one more than
  // 32 bits hold. The one with the tag "short" is written out with its 8 pairs so that it has a
  // single senderTag; it loses the session but keeps the sender's key block.
  const std::vector<Case> cases = {
      {"caps of another type are left out", clear_envelope({{"qenSession", cbor_uint(1)}, {"qenCaps", cbor_text("x")}}),
       1, std::nullopt, false},
      {"caps beyond 32 bits are left out", clear_envelope({{"qenCaps", cbor_uint(1ull << 32)}}), std::nullopt,
       std::nullopt, false},
      {"a null key block is none", clear_envelope({{"senderIdentity", cbor_null()}}), std::nullopt, std::nullopt,
       false},
      {"a tag that is not 32 hex characters has no session fields",
       cat({cbor_head(5, 8), cbor_text("senderTag"), cbor_text("short"), cbor_text("messageId"), cbor_text("m"),
            cbor_text("chainIndex"), cbor_uint(1), cbor_text("nonce"), cbor_bytes({}), cbor_text("tag"),
            cbor_bytes({}), cbor_text("ciphertext"), cbor_bytes({}), cbor_text("qenSession"), cbor_uint(3),
            cbor_text("senderIdentity"), cbor_bytes({7})}),
       std::nullopt, std::nullopt, true},
      {"a negative chain index has no session fields",
       clear_envelope({{"chainIndex", cbor_neg(-1)}, {"qenSession", cbor_uint(3)}}), std::nullopt, std::nullopt,
       false},
  };
  for (const Case& c : cases) {
    auto f = read_clear_envelope(c.envelope);
    ASSERT_TRUE(f.has_value()) << c.what << ": " << f.error().text();
    EXPECT_EQ(f->session_epoch, c.session) << c.what;
    EXPECT_EQ(f->caps, c.caps) << c.what;
    EXPECT_EQ(f->sender_identity.has_value(), c.identity) << c.what;
  }
}

TEST(ClearEnvelopes, RefusalsNameTheKeyOrTheDecodersFault) {
  struct Case {
    Bytes envelope;
    std::string text;
  };
  // Unlike caps, a number out of range in these fields refuses the whole envelope: session and
  // chain index end at 2147483647, so 1 << 31 is the first value refused. Missing fields are named
  // in a fixed order and not in the map's: a map with just "tag" and "chainIndex" is told that
  // 'senderTag' is missing.
  const std::vector<Case> cases = {
      {{}, "CBOR input ends early"},
      {{0x00}, "envelope is not a CBOR map"},
      {cat({clear_envelope(), Bytes{0x00}}), "bytes after the CBOR value"},
      {{0xA0}, "envelope field 'senderTag' is missing"},
      {cbor_map({{"senderTag", cbor_text(kTag)}, {"messageId", cbor_text("m")}, {"chainIndex", cbor_uint(1)},
                 {"nonce", cbor_bytes({})}, {"tag", cbor_bytes({})}}),
       "envelope field 'ciphertext' is missing"},
      {cbor_map({{"tag", cbor_bytes({})}, {"chainIndex", cbor_uint(1)}}), "envelope field 'senderTag' is missing"},
      {clear_envelope({{"qenSession", cbor_neg(-1)}}), "envelope field 'qenSession' has the wrong type"},
      {clear_envelope({{"qenSession", cbor_uint(1ull << 31)}}), "envelope field 'qenSession' has the wrong type"},
      {clear_envelope({{"chainIndex", cbor_uint(1ull << 31)}}), "envelope field 'chainIndex' has the wrong type"},
      {clear_envelope({{"msgType", cbor_neg(-(1ll << 31) - 1)}}), "envelope field 'msgType' has the wrong type"},
      {clear_envelope({{"nonce", cbor_text("n")}}), "envelope field 'nonce' has the wrong type"},
      {clear_envelope({{"kind", cbor_bytes({})}}), "envelope field 'kind' has the wrong type"},
      {clear_envelope({{"senderIdentity", cbor_text("k")}}), "envelope field 'senderIdentity' has the wrong type"},
      {{0xE2}, "envelope is not a CBOR map"},  // one byte is never sealed: a CBOR simple value
  };
  for (const Case& c : cases) EXPECT_EQ(open_text(c.envelope), c.text);
  // The lowest message type, -2147483648, is still accepted; the table above refuses the value one
  // below it.
  EXPECT_TRUE(read_clear_envelope(clear_envelope({{"msgType", cbor_neg(-(1ll << 31))}})).has_value());
}

// ---- sealed envelopes ---------------------------------------------------------------

struct Owner {
  corvane::Identity identity;
  qen::proto::NewPrekey prekey;
  // The recipient's block is what an envelope is sealed to. The sender's travels in the inner
  // message, and its first 32 bytes give the sender tag.
  Bytes block;
  Bytes dsa_hash;
};

// The seed is one byte repeated, so two different bytes give two parties whose identities are the
// same in each run. value() throws when a step fails, which ends a test at its setup instead of at
// a later check.
Owner owner_of(std::uint8_t b) {
  std::array<std::uint8_t, corvane::kMasterSeedBytes> seed;
  seed.fill(b);
  // The identity has to come first, as the other three members are made from it.
  Owner o{corvane::derive_identity_keys(seed), {}, {}, {}};
  o.prekey = qen::proto::build_prekey_bundle(o.identity, kNow).value();
  o.block = qen::proto::key_block_of(o.identity);
  o.dsa_hash = corvane::my_dsa_hash_vec(o.identity).value();
  return o;
}

TEST(SealedEnvelopes, FormatThreeOpensWithTheNamedPrekeyAndGivesTheInnerFields) {
  const Owner alice = owner_of(0x0a);
  const Owner bob = owner_of(0x0b);
  qen::proto::InnerMessage m;
  // The inner message carries the tag as raw bytes, while the fields read from it show lowercase
  // hex. That is why the check below converts the tag before comparing.
  const auto tag = qen::proto::sender_tag_of(ByteView(alice.block).first(32));
  m.sender_tag.assign(tag.begin(), tag.end());
  m.epoch = 3;
  m.chain_index = 7;
  m.caps = 0x18F;
  m.msg_type = 1;
  m.kind = "chat";
  m.message_id = "id-1";
  m.nonce = Bytes(24, 5);
  m.tag = Bytes(16, 6);
  m.ciphertext = {1, 2, 3};
  m.sender_identity = alice.block;
  const Bytes envelope =
      qen::proto::seal_envelope_v3(m, bob.block, {bob.prekey.bundle, bob.dsa_hash, {}}, kNow).value();

  // A view into bob's secret, not a copy of it, so bob has to outlive the list.
  const std::vector<ByteView> bobs = {bob.prekey.secret.view()};
  auto opened = open_fetched_envelope(envelope, &bob.identity, bobs);
  ASSERT_TRUE(opened.has_value()) << opened.error().text();
  EXPECT_EQ(opened->format, 3);
  EXPECT_TRUE(opened->sealed);
  EXPECT_EQ(opened->raw, envelope);
  // A sealed envelope also hands back the inner message itself; a clear one leaves this empty.
  ASSERT_TRUE(opened->inner.has_value());
  const EnvelopeFields& f = opened->fields;
  EXPECT_EQ(f.sender_tag, corvane::to_hex_lower(tag));
  EXPECT_EQ(f.chain_index, 7);
  EXPECT_EQ(f.session_epoch, 3u);
  EXPECT_EQ(f.caps, 0x18Fu);
  EXPECT_EQ(f.msg_type, 1);
  EXPECT_EQ(f.sender_identity, alice.block);
  // The inner message was sealed without an identity signature, and the missing one must come out
  // as none and not as empty bytes.
  EXPECT_FALSE(f.id_sig.has_value());
  EXPECT_EQ(f.ciphertext, m.ciphertext);

  // Another identity's prekey, no prekey at all, no identity, a damaged envelope.
  const std::vector<ByteView> alices = {alice.prekey.secret.view()};
  // A list without the right prekey and an empty list are told apart by their texts, so these two
  // checks compare whole sentences.
  EXPECT_EQ(open_fetched_envelope(envelope, &bob.identity, alices).error().text(),
            "a format-3 envelope to a prekey this identity does not keep");
  EXPECT_EQ(open_fetched_envelope(envelope, &bob.identity, {}).error().text(),
            "a format-3 envelope, and this identity keeps no prekey");
  // The matching prekey is given here, yet without an identity the answer is still NoPrekeys.
  EXPECT_EQ(open_fetched_envelope(envelope, nullptr, bobs).error().kind(), FetchedEnvelopeError::Kind::NoPrekeys);
  Bytes damaged = envelope;
  // One bit in the middle is flipped and the first bytes stay as they are, so the envelope is
  // still taken for format 3 and fails in the opening itself.
  damaged[damaged.size() / 2] ^= 1;
  auto refused = open_fetched_envelope(damaged, &bob.identity, bobs);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), FetchedEnvelopeError::Kind::OpenFailed);
  // The refusal carries the protocol error and shows its description unchanged. The pointer must
  // be set for this kind, as it is followed here.
  EXPECT_EQ(refused.error().text(), corvane::describe_proto_error(*refused.error().proto_error()));

  // An index beyond the signed range is capped rather than turned negative.
  qen::proto::InnerMessage far = m;
  // 0xFFFFFFF0 is 4294967280. Taken as a signed 32-bit number it would be -16; the cap gives
  // 2147483647.
  far.chain_index = 0xFFFFFFF0u;
  EXPECT_EQ(fields_from_inner_message(far).chain_index, 2'147'483'647);
}

TEST(SealedEnvelopes, FormatTwoNeedsIdentityKeysBeforeAnythingIsTried) {
  const Owner bob = owner_of(0x0b);
  // The first two bytes are enough to be taken for a sealed envelope of format 2, and the rest is
  // too short to open. A lone 0xE2, as in the refusals above, is read as CBOR instead.
  const Bytes format2 = {0xE2, 0x02, 0x00};
  EXPECT_EQ(open_fetched_envelope(format2, nullptr, {}).error().text(),
            "a sealed envelope, which this version cannot read");
  // With an identity the opening is tried and fails. The empty prekey list is no reason to refuse
  // beforehand, as it is for format 3.
  auto refused = open_fetched_envelope(format2, &bob.identity, {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), FetchedEnvelopeError::Kind::OpenFailed);
}

}  // namespace
}  // namespace qen::engine
