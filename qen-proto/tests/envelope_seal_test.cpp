// The byte layer under both envelope formats: buckets, the key derivation,
// sealing and opening padded plaintexts, and the padding rule.
#include "envelope_seal.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "corvane/crypto.hpp"
#include "prekey_fixtures.hpp"
#include "qen/proto/envelope.hpp"

namespace qen::proto {
namespace {

using corvane::SecretBytes;
using testing::BundleOwner;
using testing::owner;
using testing::bytes_of;
using testing::kNow;

// The rows fit three widths of step: powers of two up to 8192, then multiples of 4096, then
// multiples of 65'536 above 64 KiB. So 8193 becomes 12'288 and 65'537 becomes 131'072. Past 1 MiB
// a size is still computed, 17 × 65'536 = 1'114'112, but marked as not usable.
TEST(EnvelopeBucket, SizesRoundUpToTheirBucket) {
  struct Case {
    std::size_t n, bucket;
    bool usable;
  };
  const std::vector<Case> cases = {
      {0, 512, true},
      {1, 512, true},
      {512, 512, true},
      {513, 1024, true},
      {1024, 1024, true},
      {1025, 2048, true},
      {2049, 4096, true},
      {4096, 4096, true},
      {4097, 8192, true},
      {8192, 8192, true},
      {8193, 12'288, true},
      {65'535, 65'536, true},
      {65'536, 65'536, true},
      {65'537, 131'072, true},
      {1'048'575, 1'048'576, true},
      {1'048'576, 1'048'576, true},
      {1'048'577, 1'114'112, false},
  };
  for (const Case& c : cases) {
    const EnvelopeBucket b = envelope_bucket_size(c.n);
    EXPECT_EQ(b.size, c.bucket) << c.n;
    EXPECT_EQ(b.usable, c.usable) << c.n;
  }
  // Sizes whose rounding would wrap are never usable.
  const std::size_t huge = std::numeric_limits<std::size_t>::max() - 10;
  EXPECT_FALSE(envelope_bucket_size(huge).usable);
  // Rounding this value up by plain addition would wrap to a small number. The result must not be
  // below the input, so that code looking only at the size is not told that a huge message fits a
  // tiny bucket.
  EXPECT_GE(envelope_bucket_size(huge).size, huge);
}

// An independent HKDF-SHA256 computation (RFC 5869 over the same salt, input
// and info, made with a separate library) fixes the order of the parts.
TEST(EnvelopeKey, DerivationMatchesAnIndependentComputation) {
  // Returns 32 consecutive values, so filled(0x20) is 0x20 to 0x3F. The six runs and the prekey id
  // share no byte, so exchanging any two inputs changes what goes into the derivation and the
  // fixed result no longer matches.
  auto filled = [](std::uint8_t start) {
    std::array<std::uint8_t, 32> a;
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<std::uint8_t>(start + i);
    return a;
  };
  const PrekeyId id = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7};
  auto key =
      derive_envelope_v3_key(filled(0x00), filled(0x20), filled(0x40), id, filled(0x60), filled(0x80), filled(0xC0));
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(corvane::to_hex_lower(key->view()), "0e0a07941838602af11ffed859fd59a4227e52c102a40a000686456ad84d73b7");
}

// Two identities: Bob publishes a bundle, Alice seals to it.
class EnvelopeBytes : public ::testing::Test {
 protected:
  static const BundleOwner& bob() { return owner(2); }
  static const BundleOwner& carol() { return owner(3); }

  // Goes through the real verification because the sealer takes a VerifiedBundle. A failure is
  // recorded by the expectation, and the empty bundle lets the helper still return a value, since
  // ASSERT cannot be used in a function that returns one.
  static VerifiedBundle bobs_bundle() {
    auto v = verify_prekey_bundle(bob().prekey.bundle, bob().signing_public(), {}, kNow);
    EXPECT_TRUE(v.has_value());
    return v.value_or(VerifiedBundle{});
  }
  // The exchange key is the second half of the key block, bytes 32 to 63.
  static corvane::Key32View bob_exchange() { return ByteView(bob().key_block).subspan<32, 32>(); }

  // A padded plaintext for a bucket: the length, the message, then `padding`.
  static SecretBytes padded(std::size_t bucket, const Bytes& message, std::uint8_t padding_byte = 0,
                            std::uint32_t length_field = std::numeric_limits<std::uint32_t>::max()) {
    // The plaintext is sized so that the finished envelope fills the bucket: for 4096 that is 4096
    // - 1170 = 2926 bytes, including the four of the length field.
    SecretBytes p(bucket - detail::kEnvelopeV3Overhead);
    // The largest 32-bit value stands for "use the real length", so this helper cannot write that
    // value as a false length.
    const std::uint32_t len = length_field == std::numeric_limits<std::uint32_t>::max()
                                  ? static_cast<std::uint32_t>(message.size())
                                  : length_field;
    // Big-endian: a message of 300 bytes gives 00 00 01 2C.
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(len >> (24 - 8 * i));
    std::copy(message.begin(), message.end(), p.data() + 4);
    if (padding_byte != 0) p[p.size() - 1] = padding_byte;
    return p;
  }

  static Bytes seal(const SecretBytes& plain) {
    auto env = detail::seal_v3_padded(bobs_bundle(), bob_exchange(), plain);
    EXPECT_TRUE(env.has_value());
    return env.value_or(Bytes{});
  }

  static std::expected<detail::OpenedPadded, ProtoError> open(ByteView envelope, const std::vector<ByteView>& prekeys,
                                                              KeptPrekeys* kept = nullptr) {
    // Opens as Bob. Without `kept` the prekey records are read for this call alone; with it, keys
    // read earlier may be reused.
    return detail::open_v3_padded(bob().identity.exchange_private.view(), bob().identity.exchange_public.view(),
                                  prekeys, envelope, kept);
  }
  static std::vector<ByteView> bobs_prekeys() { return {bob().prekey.secret.view()}; }
};

Bytes message_of(std::size_t n) {
  Bytes m(n);
  // Multiplying by 7 runs through all 256 byte values before repeating, starting 3, 10, 17, so
  // text that comes back shifted or cut does not compare equal.
  for (std::size_t i = 0; i < n; ++i) m[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return m;
}

TEST_F(EnvelopeBytes, SealedPlaintextOpensWithTheBundleSecret) {
  for (std::size_t bucket : {std::size_t{2048}, std::size_t{4096}, std::size_t{8192}, kEnvelopeMaxSize}) {
    // The message fills the plaintext completely and leaves no padding. At 2048 bytes that is 2048
    // - 1170 - 4 = 874 bytes, and at the largest size it shows that 1 MiB itself is still
    // accepted.
    const Bytes msg = message_of(bucket - detail::kEnvelopeV3Overhead - 4);
    const Bytes env = seal(padded(bucket, msg));
    ASSERT_EQ(env.size(), bucket);
    EXPECT_EQ(env[0], 0xE2);
    EXPECT_EQ(env[1], 0x03);
    // The prekey id stands unencrypted at bytes 2 to 9, since the opener needs it to choose the
    // secret before it can decrypt anything.
    EXPECT_EQ(Bytes(env.begin() + 2, env.begin() + 10), bytes_of(bob().prekey.prekey_id));

    auto opened = open(env, bobs_prekeys());
    ASSERT_TRUE(opened.has_value()) << bucket << ": " << int(corvane::code_of(opened.error()));
    EXPECT_FALSE(opened->no_prekey);
    auto inner = detail::unpad_message(opened->plaintext.view());
    ASSERT_TRUE(inner.has_value());
    EXPECT_EQ(bytes_of(*inner), msg) << bucket;
  }
}

TEST_F(EnvelopeBytes, SealingTwiceGivesDifferentEnvelopes) {
  const SecretBytes plain = padded(4096, message_of(10));
  const Bytes a = seal(plain);
  const Bytes b = seal(plain);
  // Checks the three fields one by one, because comparing whole envelopes would pass even if only
  // one of them were fresh. With 2 bytes of magic, 8 of id, 32, 1088 and 24 for these three and a
  // 16-byte tag, they add up to the overhead of 1170.
  EXPECT_NE(Bytes(a.begin() + 10, a.begin() + 42), Bytes(b.begin() + 10, b.begin() + 42)) << "ephemeral key";
  EXPECT_NE(Bytes(a.begin() + 42, a.begin() + 1130), Bytes(b.begin() + 42, b.begin() + 1130)) << "ML-KEM";
  EXPECT_NE(Bytes(a.begin() + 1130, a.begin() + 1154), Bytes(b.begin() + 1130, b.begin() + 1154)) << "nonce";
}

TEST_F(EnvelopeBytes, SealRefusesAPlaintextOffItsBucketAndAFailingSource) {
  // One byte more than the 2926 that fit a 4096 envelope would make 4097 bytes, which is no
  // bucket. The size must be refused and not rounded up, as this layer adds no padding itself.
  EXPECT_EQ(detail::seal_v3_padded(bobs_bundle(), bob_exchange(), SecretBytes(4096 - 1170 + 1)).error(),
            ProtoError::WrongLength);
  testing::FailingRandom no_entropy;
  corvane::ScopedRandomOverride scope(no_entropy);
  // The plaintext has the right size here, so the length check passes and only the random source
  // can stop the call. The override is installed after the length case, which therefore ran with
  // the normal source.
  EXPECT_EQ(detail::seal_v3_padded(bobs_bundle(), bob_exchange(), padded(4096, {})).error(), ProtoError::RandomFailed);
}

TEST_F(EnvelopeBytes, OpeningRefusalsAnswerTheirCodes) {
  const Bytes good = seal(padded(4096, message_of(100)));
  // Flips a single bit in a copy, leaving `good` intact for the other rows.
  auto changed = [&](std::size_t at) {
    Bytes b = good;
    b[at] ^= 0x01;
    return b;
  };
  // Zeros behind a valid format 3 magic, enough to get past the format check and be judged by size
  // alone.
  auto with_size = [&](std::size_t n) {
    Bytes b(n, 0);
    b[0] = 0xE2;
    b[1] = 0x03;
    return b;
  };
  struct Case {
    const char* what;
    Bytes envelope;
    ProtoError want;
  };
  // The offsets follow the layout: 20 lies in the ephemeral key (10 to 41), 500 in the ML-KEM
  // ciphertext (42 to 1129), 1140 in the nonce (1130 to 1153), and 4095 is the last byte of the
  // tag. A changed ML-KEM ciphertext still decapsulates, but to another secret, so it too shows up
  // as DecryptFailed. 1024 is a proper bucket yet shorter than the 1170 bytes of overhead.
  const std::vector<Case> cases = {
      {"empty", {}, ProtoError::BadFormat},
      {"one byte", Bytes{0xE2}, ProtoError::BadFormat},
      {"format 2 magic",
       [&] {
         Bytes b = good;
         b[1] = 0x02;
         return b;
       }(),
       ProtoError::BadFormat},
      {"over 1 MiB", with_size(kEnvelopeMaxSize + 1), ProtoError::TooLarge},
      {"4097 bytes",
       [&] {
         Bytes b = good;
         b.push_back(0);
         return b;
       }(),
       ProtoError::WrongLength},
      {"a bucket too small for the header", with_size(1024), ProtoError::WrongLength},
      {"ephemeral key", changed(20), ProtoError::DecryptFailed},
      {"ML-KEM ciphertext", changed(500), ProtoError::DecryptFailed},
      {"nonce", changed(1140), ProtoError::DecryptFailed},
      {"sealed text", changed(2000), ProtoError::DecryptFailed},
      {"tag", changed(4095), ProtoError::DecryptFailed},
  };
  for (const Case& c : cases) {
    auto r = open(c.envelope, bobs_prekeys());
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error(), c.want) << c.what;
  }

  // Own keys of the wrong length come before anything about the envelope.
  const ByteView secret = bob().identity.exchange_private.view();
  const ByteView pub = bob().identity.exchange_public.view();
  // The envelope is empty as well, which alone would give BadFormat. Getting UnusableKey shows
  // that the caller's keys are checked first.
  EXPECT_EQ(detail::open_v3_padded(secret.first(31), pub, bobs_prekeys(), {}).error(), ProtoError::UnusableKey);
  EXPECT_EQ(detail::open_v3_padded(secret, pub.first(31), bobs_prekeys(), good).error(), ProtoError::UnusableKey);
  // Another identity holding the same prekey still cannot open: the identity agreement is bound in.
  EXPECT_EQ(detail::open_v3_padded(carol().identity.exchange_private.view(), carol().identity.exchange_public.view(),
                                   bobs_prekeys(), good)
                .error(),
            ProtoError::DecryptFailed);
  // A low-order ephemeral key makes an all-zero agreement, refused before decryption.
  Bytes low_order = good;
  // Bytes 10 to 41 hold the ephemeral key. The all-zero point gives an all-zero result with any
  // secret, so the key would no longer depend on Bob's identity; hence UnusableKey and not
  // DecryptFailed.
  std::fill(low_order.begin() + 10, low_order.begin() + 42, 0);
  EXPECT_EQ(open(low_order, bobs_prekeys()).error(), ProtoError::UnusableKey);
}

TEST_F(EnvelopeBytes, UnknownPrekeyIdIsAResultNotAnError) {
  const Bytes env = seal(padded(4096, message_of(5)));
  // Below the sealer's 4096 bytes, but a bucket: the prekey id decides first.
  const Bytes small = seal(padded(2048, message_of(5)));
  ASSERT_EQ(small.size(), 2048u);
  const Bytes damaged_same_id = [&] {
    Bytes b = bytes_of(bob().prekey.secret.view());
    b[40] ^= 0x01;  // still names Bob's prekey, no longer parses
    return b;
  }();
  struct Case {
    const char* what;
    std::vector<ByteView> prekeys;
    bool no_prekey;
  };
  // A record that names the right id but cannot be read must not end the search, or one damaged
  // record would hide an intact one behind it. If nothing else matches, the answer is the same as
  // for an unknown id.
  const std::vector<Case> cases = {
      {"nothing stored", {}, true},
      {"only another prekey", {carol().prekey.secret.view()}, true},
      {"only a damaged record with the id", {damaged_same_id}, true},
      {"a damaged record with the id is passed over", {damaged_same_id, bob().prekey.secret.view()}, false},
      {"found after others", {carol().prekey.secret.view(), bob().prekey.secret.view()}, false},
  };
  // Read for the call, and with kept prekeys: read on the first opening and
  // taken from what is kept on the second.
  for (const Case& c : cases) {
    KeptPrekeys kept;
    // Three passes for each case: without a store, with an empty store, and with the store as the
    // second pass left it. `kept` is declared inside the outer loop so that no case starts with
    // keys from the one before.
    for (KeptPrekeys* k : {static_cast<KeptPrekeys*>(nullptr), &kept, &kept}) {
      for (const Bytes* envelope : {&env, &small}) {
        const std::string what = std::string(c.what) + ", " + std::to_string(envelope->size()) + " bytes" +
                                 (k ? ", kept" : "");
        auto r = open(*envelope, c.prekeys, k);
        ASSERT_TRUE(r.has_value()) << what;
        EXPECT_EQ(r->no_prekey, c.no_prekey) << what;
        // The two fields must agree: an empty plaintext goes with a missing prekey, and a found
        // one with the opened bytes.
        EXPECT_EQ(r->plaintext.empty(), c.no_prekey) << what;
      }
    }
    // One entry even where two intact records were handed in: Carol's has another id and is passed
    // over without being stored. Damaged records leave nothing behind either.
    EXPECT_EQ(kept.size(), c.no_prekey ? 0u : 1u) << c.what << ": only a record that opened is kept";
  }

  // The public opener hands the same result on, with an empty message.
  auto opened = open_envelope_v3(bob().identity.exchange_private.view(), bob().identity.exchange_public.view(),
                                 std::vector<ByteView>{carol().prekey.secret.view()}, small);
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(opened->no_prekey);
  EXPECT_EQ(opened->message, InnerMessage{});
}

// Kept keys go with their records: a record no longer handed in is dropped at
// the next call, while an opening that holds its key may finish with it.
TEST_F(EnvelopeBytes, KeptPrekeysGoWhenTheirRecordGoes) {
  const Bytes env = seal(padded(4096, message_of(5)));
  const std::vector<ByteView> both = {carol().prekey.secret.view(), bob().prekey.secret.view()};
  const std::vector<ByteView> carols = {carol().prekey.secret.view()};
  KeptPrekeys kept;

  // `first` is held until the end of the test on purpose, since the checks below depend on the old
  // entry staying alive after the store has dropped it.
  auto first = kept.find(both, bob().prekey.prekey_id);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->secret.prekey_id, bob().prekey.prekey_id);
  EXPECT_EQ(bytes_of(first->secret.mlkem_seed.view()), Bytes(corvane::kMlkemSeedSize, 0)) << "the seed is not kept";
  EXPECT_EQ(kept.find(both, bob().prekey.prekey_id), first) << "read once, then kept";
  // Looking up a second id adds an entry and leaves the first, because both records are still in
  // the list handed in.
  ASSERT_NE(kept.find(both, carol().prekey.prekey_id), nullptr);
  EXPECT_EQ(kept.size(), 2u);

  // Bob's record goes: what was kept of it with it, and envelopes to it find no prekey.
  kept.keep_only(carols);
  EXPECT_EQ(kept.size(), 1u);
  // Only Carol's record is passed, so an entry for Bob left in the store would let this envelope
  // open although his record is gone.
  auto gone = open(env, carols, &kept);
  ASSERT_TRUE(gone.has_value());
  EXPECT_TRUE(gone->no_prekey);
  EXPECT_EQ(first->secret.prekey_id, bob().prekey.prekey_id) << "a holder keeps its copy until it lets go";

  // Brought back, it is read afresh; a call without records keeps nothing.
  ASSERT_TRUE(open(env, both, &kept).has_value());
  EXPECT_EQ(kept.size(), 2u);
  // Comparing addresses is meaningful only because `first` still holds the old object: its memory
  // cannot be reused, so a different pointer must mean a new entry.
  EXPECT_NE(kept.find(both, bob().prekey.prekey_id), first);
  // The list given to find also decides what stays. With an empty list even an id that was kept a
  // moment ago is not found, and Carol's entry goes too.
  EXPECT_EQ(kept.find({}, bob().prekey.prekey_id), nullptr);
  EXPECT_EQ(kept.size(), 0u);
}

// Format 2 is never written by the program; older senders wrote it like this.
Bytes seal_v2(corvane::Key32View recipient_exchange, std::size_t bucket, const Bytes& message,
              corvane::Key32View ephemeral_secret) {
  // The format adds 2 bytes of magic, a 32-byte ephemeral key, a 24-byte nonce and a 16-byte tag,
  // 74 in all, so a 512-byte bucket leaves 438 for the length field, message and padding.
  Bytes plain(bucket - detail::kEnvelopeV2Overhead, 0);
  for (int i = 0; i < 4; ++i) plain[i] = static_cast<std::uint8_t>(message.size() >> (24 - 8 * i));
  std::copy(message.begin(), message.end(), plain.begin() + 4);
  const corvane::PublicKey32 eph = corvane::x25519_public_of(ephemeral_secret);
  auto dh = corvane::x25519_checked(ephemeral_secret, recipient_exchange);
  EXPECT_TRUE(dh.has_value());
  const std::string salt = "qen-envelope-v2";
  // The agreement is the input, and the info is the ephemeral key followed by the recipient's. The
  // opener has to join the two in the same order, or it gets another key and the tag fails.
  auto key = corvane::hkdf_sha256_32(Bytes(salt.begin(), salt.end()), dh->view(),
                                     corvane::concat_bytes({eph, recipient_exchange}));
  const corvane::Nonce24 nonce{7, 7, 7};
  // The associated data is the first 34 bytes, magic and ephemeral key. The nonce is not part of
  // it, but a changed nonce fails the tag all the same because it enters the encryption.
  auto sealed =
      corvane::seal_detached_with_nonce(key->view(), nonce, corvane::concat_bytes({Bytes{0xE2, 0x02}, eph}), plain);
  return corvane::concat_bytes({Bytes{0xE2, 0x02}, eph, nonce, *sealed});
}

TEST_F(EnvelopeBytes, FormatTwoOpensWithTheIdentityKeyAlone) {
  std::array<std::uint8_t, 32> eph;
  // A fixed ephemeral secret makes the envelopes repeatable; together with the fixed nonce, only
  // bucket and message vary.
  eph.fill(0x5A);
  const ByteView secret = bob().identity.exchange_private.view();
  const ByteView pub = bob().identity.exchange_public.view();
  for (std::size_t bucket : {std::size_t{512}, std::size_t{12'288}}) {
    // A third of the bucket leaves real padding to strip: at 512 the message has 170 bytes, and
    // 438 - 4 - 170 = 264 zeros follow it.
    const Bytes msg = message_of(bucket / 3);
    auto opened = detail::open_v2_padded(secret, pub, seal_v2(bob_exchange(), bucket, msg, eph));
    ASSERT_TRUE(opened.has_value()) << bucket;
    auto inner = detail::unpad_message(opened->view());
    ASSERT_TRUE(inner.has_value());
    EXPECT_EQ(bytes_of(*inner), msg);
  }

  const Bytes good = seal_v2(bob_exchange(), 512, message_of(40), eph);
  const Bytes long_secret(33, 0x01);
  struct Case {
    const char* what;
    ByteView secret, pub;
    Bytes envelope;
    ProtoError want;
  };
  // Bytes 2 to 33 are the ephemeral key, cleared in the low-order row. Offset 40 falls in the
  // nonce at 34 to 57, and 511 is the last byte of the tag. The 513-byte row has the right magic
  // and an allowed size but matches no bucket, so it is refused before decryption is tried.
  const std::vector<Case> cases = {
      {"own secret of 33 bytes", long_secret, pub, good, ProtoError::UnusableKey},
      {"own public key of 31 bytes", secret, pub.first(31), good, ProtoError::UnusableKey},
      {"format 3 magic", secret, pub,
       [&] {
         Bytes b = good;
         b[1] = 0x03;
         return b;
       }(),
       ProtoError::BadFormat},
      {"one byte", secret, pub, Bytes{0xE2}, ProtoError::BadFormat},
      {"over 1 MiB", secret, pub,
       [] {
         Bytes b(kEnvelopeMaxSize + 1, 0);
         b[0] = 0xE2, b[1] = 0x02;
         return b;
       }(),
       ProtoError::TooLarge},
      {"513 bytes", secret, pub,
       [&] {
         Bytes b = good;
         b.push_back(0);
         return b;
       }(),
       ProtoError::WrongLength},
      {"low-order ephemeral key", secret, pub,
       [&] {
         Bytes b = good;
         std::fill(b.begin() + 2, b.begin() + 34, 0);
         return b;
       }(),
       ProtoError::UnusableKey},
      {"header byte", secret, pub,
       [&] {
         Bytes b = good;
         b[40] ^= 1;
         return b;
       }(),
       ProtoError::DecryptFailed},
      {"tag", secret, pub,
       [&] {
         Bytes b = good;
         b[511] ^= 1;
         return b;
       }(),
       ProtoError::DecryptFailed},
      {"another identity", carol().identity.exchange_private.view(), carol().identity.exchange_public.view(), good,
       ProtoError::DecryptFailed},
  };
  for (const Case& c : cases) {
    auto r = detail::open_v2_padded(c.secret, c.pub, c.envelope);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error(), c.want) << c.what;
  }
}

TEST(EnvelopePadding, MessageMustFitAndPaddingMustBeZero) {
  auto plain = [](std::uint32_t length, std::size_t size, std::size_t nonzero_at = 0) {
    Bytes p(size, 0);
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
    // The fill is limited to the room there is, so a claimed length of 61 or 0xFFFFFFFF in 64
    // bytes still writes only up to the end of the buffer.
    for (std::size_t i = 4; i < 4 + std::min<std::size_t>(length, size - 4); ++i) p[i] = 0xAB;
    // 0 means no stray byte, which costs nothing, as position 0 belongs to the length field and is
    // never padding.
    if (nonzero_at != 0) p[nonzero_at] = 1;
    return p;
  };
  struct Case {
    const char* what;
    Bytes padded;
    std::optional<ProtoError> want;
    std::size_t message_size = 0;
  };
  // A 10-byte message takes positions 4 to 13, so 14 and 63 are the first and the last byte of
  // padding. With length 0xFFFFFFFF, adding the 4 bytes of the field in 32 bits would wrap to 3
  // and seem to fit. The three-byte row is written out because the helper needs room for four.
  const std::vector<Case> cases = {
      {"fits with padding", plain(10, 64), std::nullopt, 10},
      {"fills it exactly", plain(60, 64), std::nullopt, 60},
      {"empty message", plain(0, 64), std::nullopt, 0},
      {"one byte past the end", plain(61, 64), ProtoError::WrongLength},
      {"length far past the end", plain(0xFFFFFFFF, 64), ProtoError::WrongLength},
      {"no room for the length", Bytes{0, 0, 0}, ProtoError::WrongLength},
      {"a non-zero padding byte", plain(10, 64, 63), ProtoError::BadFormat},
      {"non-zero right after the message", plain(10, 64, 14), ProtoError::BadFormat},
  };
  for (const Case& c : cases) {
    auto r = detail::unpad_message(c.padded);
    // An empty `want` stands for success, and only then does message_size count; the rows that
    // fail leave it at 0.
    if (!c.want) {
      ASSERT_TRUE(r.has_value()) << c.what;
      EXPECT_EQ(r->size(), c.message_size) << c.what;
    } else {
      ASSERT_FALSE(r.has_value()) << c.what;
      EXPECT_EQ(r.error(), *c.want) << c.what;
    }
  }
}

}  // namespace
}  // namespace qen::proto
