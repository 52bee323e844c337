#include <gtest/gtest.h>

#include <bit>
#include <optional>

#include "corvane/crypto.hpp"
#include "both_paths.hpp"
#include "test_bytes.hpp"

namespace corvane {
namespace {

using testing::hex;
using testing::repeat;
using testing::text_bytes;

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(to_hex_lower(sha256_digest({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(to_hex_lower(sha256_digest(text_bytes("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const Bytes million = repeat('a', 1000000);
  EXPECT_EQ(to_hex_lower(sha256_digest(million)), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Sha256, PartsAndCopiedStateMatchOneShot) {
  const Bytes prefix = repeat(0x5A, 100);  // crosses a 64-byte block
  const Bytes a = text_bytes("first suffix"), b = text_bytes("second");
  const Bytes prefix_a = concat_bytes({prefix, a});
  const Bytes prefix_b = concat_bytes({prefix, b});

  EXPECT_EQ(sha256_parts({prefix, a}), sha256_digest(prefix_a));
  EXPECT_EQ(sha256_parts({ByteView{}, prefix, ByteView{}, a}), sha256_digest(prefix_a));

  Sha256 mid;
  mid.update(prefix);
  Sha256 one = mid, two = mid;
  one.update(a);
  two.update(b);
  EXPECT_EQ(one.digest(), sha256_digest(prefix_a));
  EXPECT_EQ(two.digest(), sha256_digest(prefix_b));
  // Taking a digest does not disturb the state it came from.
  EXPECT_EQ(mid.digest(), sha256_digest(prefix));
  EXPECT_EQ(mid.update(a).digest(), sha256_digest(prefix_a));

  const Digest32 full = sha256_digest(prefix_a);
  const auto prefix16 = sha256_prefix16(prefix_a);
  EXPECT_TRUE(std::equal(prefix16.begin(), prefix16.end(), full.begin()));
}

// Every prefix length across two block boundaries, with suffixes that end
// just before, at and after the point where the padding spills into a second
// block; each suffix rewritten in place twice, as a search does, one digest
// alone and both lanes side by side.
TEST(Sha256Suffixed, MatchesTheWholeHashForEveryLayout) {
  Bytes data(140);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 37 + 3);
  for (std::size_t suffix_bytes : {std::size_t{0}, std::size_t{1}, std::size_t{8}, Sha256Suffixed::kMaxSuffix}) {
    for (std::size_t prefix_len = 0; prefix_len <= 130; ++prefix_len) {
      const ByteView prefix = ByteView(data).first(prefix_len);
      Sha256Suffixed h(prefix, suffix_bytes);
      ASSERT_EQ(h.suffix(0).size(), suffix_bytes);
      ASSERT_EQ(h.suffix(1).size(), suffix_bytes);
      for (std::uint8_t fill : {std::uint8_t{0}, std::uint8_t{0xA7}}) {
        // The lanes differ in their last byte, as two neighbouring nonces' might.
        for (std::size_t lane = 0; lane < 2; ++lane) {
          for (std::size_t i = 0; i < suffix_bytes; ++i) {
            h.suffix(lane)[i] = static_cast<std::uint8_t>(fill + i + (i + 1 == suffix_bytes ? lane : 0));
          }
        }
        const Digest32 want0 = sha256_digest(concat_bytes({prefix, h.suffix(0)}));
        const Digest32 want1 = sha256_digest(concat_bytes({prefix, h.suffix(1)}));
        ASSERT_EQ(h.digest(), want0) << "prefix " << prefix_len << " suffix " << suffix_bytes;
        const auto both = h.digests();
        ASSERT_EQ(both[0], want0) << "prefix " << prefix_len << " suffix " << suffix_bytes;
        ASSERT_EQ(both[1], want1) << "prefix " << prefix_len << " suffix " << suffix_bytes;
      }
    }
  }
}

// The counter search against a plain loop over whole hashes, for every place
// the counter can fall in the last block or two: ranges of one counter, ranges
// that start and end on either lane of a pair, and ones that hold no answer;
// with and without the CPU's SHA instructions.
class Sha256Search : public testing::BothPaths {};

TEST_P(Sha256Search, FindsTheFirstCounterAPlainLoopFinds) {
  Bytes data(140);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 37 + 3);
  auto zero_bits = [](const Digest32& d) {
    std::uint32_t bits = 0;
    for (std::uint8_t b : d) {
      if (b != 0) return bits + static_cast<std::uint32_t>(std::countl_zero(b));
      bits += 8;
    }
    return bits;
  };
  struct Range {
    std::uint64_t first, last;
    std::uint32_t bits;
  };
  const Range ranges[] = {{0, 0, 1}, {1, 2, 1}, {2, 3, 2}, {7, 400, 6}, {100, 140, 10}, {0x1234567890, 0x1234567990, 5}};
  for (std::size_t prefix_len = 0; prefix_len <= 130; ++prefix_len) {
    const ByteView prefix = ByteView(data).first(prefix_len);
    const Sha256Suffixed h(prefix, 8);
    for (const Range& r : ranges) {
      std::optional<std::uint64_t> want;
      for (std::uint64_t c = r.first; c <= r.last && !want; ++c) {
        Bytes whole(prefix.begin(), prefix.end());
        for (int i = 0; i < 8; ++i) whole.push_back(static_cast<std::uint8_t>(c >> (8 * i)));
        if (zero_bits(sha256_digest(whole)) >= r.bits) want = c;
      }
      ASSERT_EQ(h.find_zero_bits(r.first, r.last, r.bits), want)
          << "prefix " << prefix_len << " range " << r.first << ".." << r.last << " bits " << r.bits;
    }
  }
  Sha256Suffixed h(ByteView(data).first(39), 8);
  EXPECT_EQ(h.find_zero_bits(5, 9, 0), 5u);
  EXPECT_EQ(h.find_zero_bits(9, 5, 1), std::nullopt);
  EXPECT_EQ(h.find_zero_bits(0, 10, 65), std::nullopt);
  EXPECT_EQ(Sha256Suffixed(ByteView(data).first(39), 7).find_zero_bits(0, 10, 1), std::nullopt);
  // The suffixes stay as they were.
  EXPECT_EQ(Bytes(h.suffix(0).begin(), h.suffix(0).end()), Bytes(8, 0));
}

CORVANE_BOTH_PATHS(Sha256Search);

// RFC 4231 cases 1, 2 and 6 (a key longer than the block).
TEST(HmacSha256, Rfc4231Vectors) {
  struct Case {
    Bytes key, data;
    const char* mac;
  };
  const std::vector<Case> cases = {
      {repeat(0x0b, 20), text_bytes("Hi There"), "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {text_bytes("Jefe"), text_bytes("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {repeat(0xaa, 131), text_bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_hex_lower(hmac_sha256(c.key, c.data).view()), c.mac);
}

// RFC 5869, SHA-256 cases 1 to 3.
struct HkdfVector {
  Bytes ikm, salt, info;
  const char* okm;
};

std::vector<HkdfVector> rfc5869() {
  Bytes ikm2(80), salt2(80), info2(80);
  for (int i = 0; i < 80; ++i) {
    ikm2[i] = static_cast<std::uint8_t>(i);
    salt2[i] = static_cast<std::uint8_t>(0x60 + i);
    info2[i] = static_cast<std::uint8_t>(0xb0 + i);
  }
  return {
      {repeat(0x0b, 22), hex("000102030405060708090a0b0c"), hex("f0f1f2f3f4f5f6f7f8f9"),
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {ikm2, salt2, info2,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f"
       "09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {repeat(0x0b, 22),
       {},
       {},
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
}

TEST(Hkdf, SaltedThirtyTwoBytesMatchRfc5869) {
  for (const auto& v : rfc5869()) {
    auto out = hkdf_sha256_32(v.salt, v.ikm, v.info);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(to_hex_lower(out->view()), std::string(v.okm).substr(0, 64));
  }
}

TEST(Hkdf, UnsaltedFormsMatchRfc5869AndEachOther) {
  const HkdfVector v = rfc5869()[2];  // the case without salt
  const std::string okm = v.okm;
  SecretBytes derived = hkdf_sha256(SecretBytes(ByteView(v.ikm)), v.info, 42);
  EXPECT_EQ(to_hex_lower(derived.view()), okm);

  SecretArray<42> into;
  ASSERT_TRUE(hkdf_expand_into(v.ikm, v.info, into.span()).has_value());
  EXPECT_EQ(to_hex_lower(into.view()), okm);

  // "No salt" is the all-zero salt of one digest length.
  auto zero_salt = hkdf_sha256_32(Bytes(32, 0), v.ikm, v.info);
  EXPECT_EQ(to_hex_lower(zero_salt->view()), okm.substr(0, 64));
}

TEST(Hkdf, LengthOutsideOneTo8160GivesNothing) {
  const Bytes ikm = repeat(7, 32), info = text_bytes("corvane-test");
  const SecretBytes longest = hkdf_sha256(SecretBytes(ByteView(ikm)), info, 8160);
  ASSERT_EQ(longest.size(), 8160u);
  const SecretBytes one = hkdf_sha256(SecretBytes(ByteView(ikm)), info, 1);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0], longest[0]);
  for (std::size_t bad : {std::size_t{0}, std::size_t{8161}, std::size_t{100000}}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(hkdf_sha256(SecretBytes(ByteView(ikm)), info, bad).empty());
  }

  Bytes too_long(8161, 0xEE);
  auto refused = hkdf_expand_into(ikm, info, too_long);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), ProtoError::TooLarge);
  EXPECT_EQ(too_long, Bytes(8161, 0)) << "a refused expansion leaves no partial output";
  EXPECT_FALSE(hkdf_expand_into(ikm, info, std::span<std::uint8_t>{}).has_value());
}

TEST(Hkdf, EmptyKeyMaterialStillDerives) {
  // HMAC over an empty message keyed with the zero salt, then one expand block.
  auto out = hkdf_sha256_32({}, {}, {});
  ASSERT_TRUE(out.has_value());
  const SecretArray<32> prk = hmac_sha256(Bytes(32, 0), {});
  const SecretArray<32> t1 = hmac_sha256(prk.view(), Bytes{1});
  EXPECT_TRUE(bytes_equal_ct(out->view(), t1.view()));
}

TEST(BytesEqualCt, ComparesLengthThenEveryByte) {
  struct Case {
    Bytes a, b;
    bool equal;
  };
  const std::vector<Case> cases = {
      {{}, {}, true},
      {{1}, {}, false},
      {{1, 2, 3}, {1, 2, 3}, true},
      {{1, 2, 3}, {1, 2}, false},
      {{1, 2, 3}, {0, 2, 3}, false},
      {{1, 2, 3}, {1, 2, 4}, false},
      {repeat(0, 64), repeat(0, 64), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bytes_equal_ct(c.a, c.b), c.equal) << to_hex_lower(c.a) << " vs " << to_hex_lower(c.b);
    EXPECT_EQ(bytes_equal_ct(c.b, c.a), c.equal);
  }
}

TEST(Hex, BothCasesAndStrictDecoding) {
  const Bytes ab01 = {0xAB, 0x01};
  EXPECT_EQ(to_hex_upper(ab01), "AB01");
  EXPECT_EQ(to_hex_lower(ab01), "ab01");
  EXPECT_EQ(to_hex_lower({}), "");

  const std::vector<std::pair<std::string, std::optional<Bytes>>> cases = {
      {"ab01", ab01},         {"AB01", ab01},         {"aB01", ab01},
      {"", Bytes{}},          {"abc", std::nullopt},  {"0g", std::nullopt},
      {" ab0", std::nullopt}, {"0x01", std::nullopt}, {"ab\n", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(from_hex(text), want) << '"' << text << '"';
}

TEST(ConcatBytes, JoinsInOrder) {
  EXPECT_EQ(concat_bytes({Bytes{1, 2}, Bytes{}, Bytes{3}}), (Bytes{1, 2, 3}));
  EXPECT_TRUE(concat_bytes({}).empty());
  std::vector<ByteView> parts;
  const Bytes x = {9};
  for (int i = 0; i < 3; ++i) parts.push_back(x);
  EXPECT_EQ(concat_bytes(std::span<const ByteView>(parts)), (Bytes{9, 9, 9}));
}

}  // namespace
}  // namespace corvane
