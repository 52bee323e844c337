/*
 * Checks the CPace steps one by one and then as a run between two sides. The path is the same
 * throughout: phrase keys give a generator, a random scalar gives a share, the peer's share gives
 * a common K, and K with both shares and both associated data gives the session key. Fixed vectors
 * pin every one of these values, and the remaining tests cover the length encoding, the ordering
 * of the two sides and the shares that must be refused.
 */
#include "qen/phrase/cpace.hpp"

#include <gtest/gtest.h>

#include "fixtures.hpp"

namespace qen::phrase {
namespace {

using corvane::Bytes;
using testing::hex;
using testing::keys_of;
using testing::unhex;
using testing::vectors;

// The span has a fixed extent of 64 over a raw pointer, so the vector's hex text must decode to at
// least 64 bytes.
corvane::SecretArray<64> random_of(const nlohmann::json& hex_text) {
  const Bytes bytes = unhex(hex_text.get<std::string>());
  return corvane::SecretArray<64>(std::span<const std::uint8_t, 64>(bytes.data(), 64));
}

TEST(CpaceVectors, SharesKeyAndOrderBitAgreeWithTheIndependentOnes) {
  for (const auto& c : vectors().at("cpace")) {
    const PhraseKeys keys = keys_of(c);
    const Bytes ada = unhex(c.at("ad_a").get<std::string>());
    const Bytes adb = unhex(c.at("ad_b").get<std::string>());
    EXPECT_EQ(hex(cpace_generator(keys).view()), c.at("generator").get<std::string>());
    // The scalar comes from the vector here and not from the random source, which is what makes
    // the share comparable with a stored value.
    auto a = cpace_share_from(keys, random_of(c.at("random_a")));
    auto b = cpace_share_from(keys, random_of(c.at("random_b")));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(hex(a->ya), c.at("share_a").get<std::string>());
    EXPECT_EQ(hex(b->ya), c.at("share_b").get<std::string>());

    auto ka = cpace_scalar_mult_vfy(a->y, a->ya, b->ya);
    auto kb = cpace_scalar_mult_vfy(b->y, b->ya, a->ya);
    ASSERT_TRUE(ka && kb);
    EXPECT_EQ(hex(ka->view()), c.at("k").get<std::string>());
    EXPECT_EQ(hex(kb->view()), c.at("k").get<std::string>());

    // Each side puts its own values first and still gets the same key.
    const auto isk_a = cpace_isk(keys.slot_id.view(), *ka, a->ya, ada, b->ya, adb);
    const auto isk_b = cpace_isk(keys.slot_id.view(), *kb, b->ya, adb, a->ya, ada);
    EXPECT_EQ(hex(isk_a.view()), c.at("isk").get<std::string>());
    EXPECT_EQ(hex(isk_b.view()), c.at("isk").get<std::string>());
    EXPECT_EQ(cpace_is_larger(a->ya, ada, b->ya, adb), c.at("a_is_larger").get<bool>());
    // Swapping the two sides must flip the answer, since each side decides its role alone and both
    // must not choose the same one.
    EXPECT_NE(cpace_is_larger(a->ya, ada, b->ya, adb), cpace_is_larger(b->ya, adb, a->ya, ada));
  }
}

TEST(CpaceEncodings, LengthsAreLeb128) {
  EXPECT_EQ(cpace_prepend_len(Bytes(32, 7)).front(), 0x20);
  const Bytes of128 = cpace_prepend_len(Bytes(128));
  EXPECT_EQ(Bytes(of128.begin(), of128.begin() + 2), (Bytes{0x80, 0x01}));
  // 1221 is 9 * 128 + 69. The low seven bits, 69 or 0x45, go first with the continuation bit set,
  // giving 0xC5, and then 9 follows as 0x09. Two length bytes make 1223 in all.
  const Bytes of1221 = cpace_prepend_len(Bytes(1221));
  EXPECT_EQ(Bytes(of1221.begin(), of1221.begin() + 2), (Bytes{0xC5, 0x09}));
  EXPECT_EQ(of1221.size(), 1223u);
  // An empty value still writes its zero length, so it stays distinct from a value that is absent.
  EXPECT_EQ(cpace_lv_cat({Bytes{}}), (Bytes{0x00}));
  EXPECT_EQ(cpace_lv_cat({Bytes{1}, Bytes{2, 3}}), (Bytes{1, 1, 2, 2, 3}));
}

TEST(CpaceEncodings, OrderIsBytewiseWithTheLongerOfAPrefixLarger) {
  const Bytes share(32, 5);
  // Equal inputs are not larger in either direction; the comparison is strict.
  EXPECT_FALSE(cpace_is_larger(share, Bytes{1, 2}, share, Bytes{1, 2}));
  // Same share; "ab" vs "abc": the lengths are compared first inside lv_cat.
  EXPECT_TRUE(cpace_is_larger(share, Bytes{1, 2, 3}, share, Bytes{1, 2}));
  EXPECT_FALSE(cpace_is_larger(share, Bytes{1, 2}, share, Bytes{1, 2, 3}));
  EXPECT_TRUE(cpace_is_larger(share, Bytes{9}, share, Bytes{1}));
}

TEST(CpacePeerShare, RefusesReflectionsBadEncodingsAndTheIdentity) {
  const PhraseKeys keys = keys_of(vectors().at("cpace").at(0));
  auto own = cpace_new_share(keys);
  ASSERT_TRUE(own.has_value());
  // The encoding is little-endian, so bit 255 sits in the top of byte 31. This copy differs from
  // our share as bytes, so a plain comparison with our own share would not be enough to refuse it.
  Bytes own_top_bit_set(own->ya.begin(), own->ya.end());
  own_top_bit_set[31] |= 0x80;
  Bytes top_bit_set = unhex(vectors().at("cpace").at(0).at("share_b").get<std::string>());
  top_bit_set[31] |= 0x80;
  // p itself, the smallest non-canonical field element.
  Bytes non_canonical = unhex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  // s = 1 is odd, which the encoding rules out.
  Bytes negative(32, 0);
  negative[0] = 1;
  const std::vector<std::pair<std::string, Bytes>> refused = {
      {"our own share reflected", Bytes(own->ya.begin(), own->ya.end())},
      {"our own share reflected with the top bit set", own_top_bit_set},
      {"the identity", Bytes(32, 0)},
      {"top bit set", top_bit_set},
      {"non-canonical field element", non_canonical},
      {"negative encoding", negative},
      {"short", Bytes(31, 1)},
  };
  for (const auto& [name, share] : refused) EXPECT_FALSE(cpace_scalar_mult_vfy(own->y, own->ya, share).has_value()) << name;
  // A good share with the same scalar succeeds, which shows that the refusals above come from the
  // shares.
  const Bytes valid = unhex(vectors().at("cpace").at(0).at("share_b").get<std::string>());
  EXPECT_TRUE(cpace_scalar_mult_vfy(own->y, own->ya, valid).has_value());
}

TEST(CpaceRun, AnotherPasswordGivesAnotherGeneratorAndNoCommonKey) {
  const auto& c = vectors().at("cpace").at(0);
  const PhraseKeys ours = keys_of(c);
  PhraseKeys theirs = keys_of(c);
  // One flipped bit stands for a mistyped phrase. The slot id stays equal on both sides, so they
  // would still meet at the relay.
  theirs.password[0] ^= 1;
  EXPECT_NE(hex(cpace_generator(ours).view()), hex(cpace_generator(theirs).view()));
  auto a = cpace_new_share(ours);
  auto b = cpace_new_share(theirs);
  ASSERT_TRUE(a && b);
  auto ka = cpace_scalar_mult_vfy(a->y, a->ya, b->ya);
  auto kb = cpace_scalar_mult_vfy(b->y, b->ya, a->ya);
  ASSERT_TRUE(ka && kb);
  // Both scalar multiplications succeed, because each share is a valid group element. Only the
  // session keys reveal that the passwords differed.
  EXPECT_NE(hex(cpace_isk(ours.slot_id.view(), *ka, a->ya, {}, b->ya, {}).view()),
            hex(cpace_isk(theirs.slot_id.view(), *kb, b->ya, {}, a->ya, {}).view()));
}

TEST(CpaceAd, IsTheFirstMessageWithoutItsShare) {
  Bytes m1(1253);
  // Consecutive bytes make a misplaced cut visible: after the 5 head bytes 0 to 4 the next byte
  // must be 37, because the 32 bytes of the share are left out. That leaves 1253 - 32 = 1221.
  for (std::size_t i = 0; i < m1.size(); ++i) m1[i] = static_cast<std::uint8_t>(i);
  const Bytes ad = cpace_ad_of(m1);
  ASSERT_EQ(ad.size(), 1221u);
  EXPECT_EQ(Bytes(ad.begin(), ad.begin() + 5), Bytes(m1.begin(), m1.begin() + 5));
  EXPECT_EQ(Bytes(ad.begin() + 5, ad.end()), Bytes(m1.begin() + 37, m1.end()));
}

}  // namespace
}  // namespace qen::phrase
