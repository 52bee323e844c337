// Envelopes as the messaging layer uses them: inner messages sealed to a
// contact's published bundle and opened with the stored prekey secrets.
#include "qen/proto/envelope.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvane/crypto.hpp"
#include "envelope_seal.hpp"
#include "prekey_fixtures.hpp"
#include "qen/proto/inner.hpp"

namespace qen::proto {
namespace {

using corvane::SecretBytes;
using testing::BundleOwner;
using testing::owner;
using testing::bytes_of;
using testing::kNow;

// A chat message from `sender` whose body has `body` bytes.
InnerMessage chat_from(const BundleOwner& sender, std::size_t body) {
  InnerMessage m;
  const SenderTag tag = sender_tag_of(sender.signing_public());
  m.sender_tag.assign(tag.begin(), tag.end());
  m.epoch = 3;
  m.chain_index = 17;
  m.ts_ms = kNow;
  m.caps = 0x18F;
  m.msg_type = 1;
  m.kind = "chat";
  m.message_id = "6f1c2b9e-8d3a-4c1e-9b7a-2f4d5e6a7b8c";
  m.nonce.assign(24, 0x24);
  m.tag.assign(16, 0x16);
  m.ciphertext.resize(body);
  for (std::size_t i = 0; i < body; ++i) m.ciphertext[i] = static_cast<std::uint8_t>(i * 13 + 1);
  return m;
}

Bytes encoded(const InnerMessage& m) {
  auto e = encode_inner_message(m);
  EXPECT_TRUE(e.has_value());
  return e.value_or(Bytes{});
}

class Envelopes : public ::testing::Test {
 protected:
  static const BundleOwner& alice() { return owner(1); }
  static const BundleOwner& bob() { return owner(2); }

  // What Alice keeps of Bob: his bundle and the ML-DSA key hash pinned for him.
  static PeerBundleKeys bobs_keys() { return {bob().prekey.bundle, bob().dsa_hash(), {}}; }

  static std::expected<Bytes, ProtoError> seal_to_bob(const InnerMessage& m, std::uint64_t now = kNow) {
    return seal_envelope_v3(m, bob().key_block, bobs_keys(), now);
  }
  static std::expected<OpenedEnvelope, ProtoError> bob_opens(ByteView envelope) {
    const std::vector<ByteView> prekeys = {bob().prekey.secret.view()};
    return open_envelope_v3(bob().identity.exchange_private.view(), bob().identity.exchange_public.view(), prekeys,
                            envelope);
  }

  // An envelope whose padded plaintext is exactly `plain`, sealed as an honest sender would.
  static Bytes sealed_plaintext(const Bytes& plain) {
    auto v = verify_prekey_bundle(bob().prekey.bundle, bob().signing_public(), {}, kNow);
    EXPECT_TRUE(v.has_value());
    auto env = detail::seal_v3_padded(*v, ByteView(bob().key_block).subspan<32, 32>(), SecretBytes(ByteView(plain)));
    EXPECT_TRUE(env.has_value());
    return env.value_or(Bytes{});
  }
};

TEST_F(Envelopes, AliceSealsToBobsBundleAndBobOpens) {
  InnerMessage m = chat_from(alice(), 300);
  m.sender_identity = alice().key_block;
  auto env = seal_to_bob(m);
  ASSERT_TRUE(env.has_value()) << int(corvane::code_of(env.error()));
  EXPECT_EQ(env->size(), 4096u);

  auto opened = bob_opens(*env);
  ASSERT_TRUE(opened.has_value()) << int(corvane::code_of(opened.error()));
  EXPECT_FALSE(opened->no_prekey);
  EXPECT_EQ(encoded(opened->message), encoded(m));

  // Nobody else can: not Alice with her own keys, not Bob without the prekey secret.
  const std::vector<ByteView> alices = {alice().prekey.secret.view()};
  auto by_alice =
      open_envelope_v3(alice().identity.exchange_private.view(), alice().identity.exchange_public.view(), alices, *env);
  ASSERT_TRUE(by_alice.has_value());
  EXPECT_TRUE(by_alice->no_prekey);
}

TEST_F(Envelopes, EncodedSizeChoosesTheBucket) {
  const std::size_t base = encoded(chat_from(alice(), 0)).size();
  struct Case {
    std::size_t encoded_size;
    std::size_t envelope_size;
  };
  const std::vector<Case> cases = {
      {base, 4096}, {2922, 4096}, {2923, 8192}, {8192, 12'288}, {kEnvelopeMaxSize - 1174, kEnvelopeMaxSize},
  };
  for (const Case& c : cases) {
    const InnerMessage m = chat_from(alice(), c.encoded_size - base);
    ASSERT_EQ(encoded(m).size(), c.encoded_size);
    auto env = seal_to_bob(m);
    ASSERT_TRUE(env.has_value()) << c.encoded_size;
    EXPECT_EQ(env->size(), c.envelope_size) << c.encoded_size;
    auto opened = bob_opens(*env);
    ASSERT_TRUE(opened.has_value()) << c.encoded_size;
    EXPECT_EQ(opened->message.ciphertext.size(), c.encoded_size - base);
  }
  auto too_big = seal_to_bob(chat_from(alice(), kEnvelopeMaxSize - 1174 - base + 1));
  ASSERT_FALSE(too_big.has_value());
  EXPECT_EQ(too_big.error(), ProtoError::TooLarge);
}

TEST_F(Envelopes, SealingNeedsAVerifiedBundleAndAGoodMessage) {
  const InnerMessage m = chat_from(alice(), 10);
  const Bytes other_hash(32, 0x44);
  struct Case {
    const char* what;
    Bytes key_block;
    PeerBundleKeys keys;
    std::uint64_t now;
  };
  const std::vector<Case> cases = {
      {"no bundle", bob().key_block, {{}, bob().dsa_hash(), {}}, kNow},
      {"expired bundle", bob().key_block, bobs_keys(), kNow + kBundleLifeMs},
      {"another pinned ML-DSA key", bob().key_block, {bob().prekey.bundle, other_hash, {}}, kNow},
      {"someone else's bundle", bob().key_block, {alice().prekey.bundle, {}, {}}, kNow},
      {"key block cut short", Bytes(bob().key_block.begin(), bob().key_block.end() - 1), bobs_keys(), kNow},
  };
  for (const Case& c : cases) {
    auto r = seal_envelope_v3(m, c.key_block, c.keys, c.now);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error(), ProtoError::UnusableKey) << c.what;
  }

  InnerMessage bad = m;
  bad.message_id = std::string("id\0with a zero", 14);
  const auto want = encode_inner_message(bad);
  ASSERT_FALSE(want.has_value());
  EXPECT_EQ(seal_to_bob(bad).error(), want.error());

  testing::FailingRandom no_entropy;
  corvane::ScopedRandomOverride scope(no_entropy);
  EXPECT_EQ(seal_to_bob(m).error(), ProtoError::RandomFailed);
}

TEST_F(Envelopes, PlaintextIsCheckedAfterAuthentication) {
  const Bytes message = encoded(chat_from(alice(), 40));
  auto plain = [&](const Bytes& inner, std::size_t nonzero_at) {
    Bytes p(4096 - detail::kEnvelopeV3Overhead, 0);
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(inner.size() >> (24 - 8 * i));
    std::copy(inner.begin(), inner.end(), p.begin() + 4);
    if (nonzero_at != 0) p[nonzero_at] = 0x01;
    return p;
  };
  Bytes not_a_message = message;
  not_a_message[0] = 2;  // a version this build does not know
  const auto want = parse_inner_message(not_a_message);
  ASSERT_FALSE(want.has_value());

  struct Case {
    const char* what;
    Bytes plaintext;
    ProtoError want;
  };
  const std::vector<Case> cases = {
      {"one non-zero padding byte at the end", plain(message, 4096 - 1171), ProtoError::BadFormat},
      {"a non-zero byte right after the message", plain(message, 4 + message.size()), ProtoError::BadFormat},
      {"a length past the plaintext",
       [&] {
         Bytes p = plain(message, 0);
         p[1] = 0x01;
         return p;
       }(),
       ProtoError::WrongLength},
      {"an inner message this build refuses", plain(not_a_message, 0), want.error()},
  };
  for (const Case& c : cases) {
    auto r = bob_opens(sealed_plaintext(c.plaintext));
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error(), c.want) << c.what;
  }
  auto honest = bob_opens(sealed_plaintext(plain(message, 0)));
  ASSERT_TRUE(honest.has_value());
  EXPECT_EQ(encoded(honest->message), message);
}

// Format 2 from an older sender, written here from its layout.
Bytes seal_v2_to(ByteView recipient_exchange, const Bytes& inner) {
  Bytes plain(512 - detail::kEnvelopeV2Overhead, 0);
  for (int i = 0; i < 4; ++i) plain[i] = static_cast<std::uint8_t>(inner.size() >> (24 - 8 * i));
  std::copy(inner.begin(), inner.end(), plain.begin() + 4);
  std::array<std::uint8_t, 32> eph;
  eph.fill(0x77);
  const corvane::PublicKey32 eph_pub = corvane::x25519_public_of(eph);
  auto dh = corvane::x25519_checked(eph, recipient_exchange.first<32>());
  const std::string salt = "qen-envelope-v2";
  auto key = corvane::hkdf_sha256_32(Bytes(salt.begin(), salt.end()), dh->view(),
                                     corvane::concat_bytes({eph_pub, recipient_exchange}));
  const corvane::Nonce24 nonce{1, 2, 3};
  const Bytes head = corvane::concat_bytes({Bytes{0xE2, 0x02}, eph_pub});
  auto sealed = corvane::seal_detached_with_nonce(key->view(), nonce, head, plain);
  return corvane::concat_bytes({head, nonce, *sealed});
}

TEST_F(Envelopes, FormatTwoFromAnOlderSenderOpens) {
  const InnerMessage m = chat_from(alice(), 100);
  const Bytes env = seal_v2_to(ByteView(bob().key_block).subspan(32, 32), encoded(m));
  auto opened = open_envelope_v2(bob().identity.exchange_private.view(), bob().identity.exchange_public.view(), env);
  ASSERT_TRUE(opened.has_value()) << int(corvane::code_of(opened.error()));
  EXPECT_EQ(encoded(*opened), encoded(m));

  // The format-3 opener does not take it, nor the other way round.
  EXPECT_EQ(bob_opens(env).error(), ProtoError::BadFormat);
  auto v3 = seal_to_bob(m);
  ASSERT_TRUE(v3.has_value());
  EXPECT_EQ(
      open_envelope_v2(bob().identity.exchange_private.view(), bob().identity.exchange_public.view(), *v3).error(),
      ProtoError::BadFormat);
}

}  // namespace
}  // namespace qen::proto
