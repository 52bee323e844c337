#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>

#include "fixtures.hpp"
#include "qen/proto/identity.hpp"

namespace qen::proto {
namespace {

using testing::identity_of_byte;
using testing::with_bytes;

constexpr std::uint8_t kOk = corvane::kProtoOk;
constexpr std::uint8_t kWrongLength = corvane::code_of(ProtoError::WrongLength);
constexpr std::uint8_t kUnusable = corvane::code_of(ProtoError::UnusableKey);

// "CX-" and sixteen characters from 0-9 and A-F.
bool is_display_id_form(const std::string& text) {
  if (text.size() != 19 || !text.starts_with("CX-")) return false;
  return std::all_of(text.begin() + 3, text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

// Twelve groups of five decimal digits joined by "-".
bool is_safety_number_form(const std::string& text) {
  if (text.size() != 71) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i % 6 == 5;
    if (dash ? text[i] != '-' : !(text[i] >= '0' && text[i] <= '9')) return false;
  }
  return true;
}

// y = p + k: not the canonical encoding of its point.
Bytes with_unreduced_signing_key(ByteView block, std::uint8_t k) {
  Bytes out = with_bytes(block, 0, 32, 0xff);
  out[0] = static_cast<std::uint8_t>(0xed + k);
  out[31] = 0x7f;
  return out;
}

TEST(KeyBlock, CheckAndSplitAnswerTheFirstFailingTest) {
  const Bytes good = key_block_of(identity_of_byte(1));
  ASSERT_EQ(good.size(), kKeyBlockBytes);

  // The point of order two, (0, -1): y = p - 1.
  Bytes order_two = with_bytes(good, 0, 32, 0xff);
  order_two[0] = 0xec;
  order_two[31] = 0x7f;
  Bytes mixed_order = good;  // our key plus that point: large order, with a torsion part
  ASSERT_EQ(crypto_core_ed25519_add(mixed_order.data(), good.data(), order_two.data()), 0);

  Bytes kem_over_modulus = good;  // first 12-bit value 0xD01 = 3329
  kem_over_modulus[64] = 0x01;
  kem_over_modulus[65] = (kem_over_modulus[65] & 0xf0) | 0x0d;

  // An encoding of a point of large order with y written unreduced.
  Bytes unreduced_large;
  for (std::uint8_t k = 2; k <= 18 && unreduced_large.empty(); ++k) {
    const Bytes candidate = with_unreduced_signing_key(good, k);
    const auto shape = corvane::ed25519_key_shape(ByteView(candidate).first<32>());
    if (shape.on_curve && !shape.small_order) unreduced_large = candidate;
  }
  ASSERT_FALSE(unreduced_large.empty());

  struct Case {
    const char* name;
    Bytes block;
    std::uint8_t code;
  } cases[] = {
      {"a usable block", good, kOk},
      {"a key plus a point of small order, canonical and of large order", mixed_order, kOk},
      {"empty", {}, kWrongLength},
      {"1247 bytes", Bytes(good.begin(), good.end() - 1), kWrongLength},
      {"1249 bytes",
       [&] {
         Bytes b = good;
         b.push_back(0);
         return b;
       }(),
       kWrongLength},
      {"1249 bytes of zeros", Bytes(1249, 0), kWrongLength},
      {"Ed25519 key is the identity point", with_bytes(with_bytes(good, 0, 32, 0), 0, 1, 1), kUnusable},
      {"Ed25519 key is a point of order two", order_two, kUnusable},
      {"Ed25519 key is the identity point with y unreduced", with_unreduced_signing_key(good, 1), kUnusable},
      {"Ed25519 key is a large point with y unreduced", unreduced_large, kUnusable},
      {"X25519 key all zero", with_bytes(good, 32, 32, 0), kUnusable},
      {"X25519 key of low order (u = 1)", with_bytes(with_bytes(good, 32, 32, 0), 32, 1, 1), kUnusable},
      {"ML-KEM key all zero, though every value is below the modulus", with_bytes(good, 64, 1184, 0), kUnusable},
      {"ML-KEM key with a value of 3329", kem_over_modulus, kUnusable},
      // Only the seed is left: the packed vector all zero makes every shared
      // secret to the key follow from the ciphertext alone.
      {"ML-KEM vector all zero beside a non-zero seed", with_bytes(good, 64, 1152, 0), kUnusable},
      {"ML-KEM vector all zero but its last value", with_bytes(with_bytes(good, 64, 1152, 0), 64 + 1151, 1, 1), kOk},
      {"ML-KEM key with only its seed part zero", with_bytes(good, 64 + 1152, 32, 0), kOk},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check_key_block(c.block), c.code);
    auto parts = split_key_block(c.block);
    if (c.code == kOk) {
      ASSERT_TRUE(parts.has_value());
    } else {
      ASSERT_FALSE(parts.has_value());
      EXPECT_EQ(corvane::code_of(parts.error()), c.code);
    }
    auto checked = checked_key_block(c.block);
    ASSERT_EQ(checked.has_value(), c.code == kOk);
    if (checked) {
      EXPECT_EQ(checked->bytes().data(), c.block.data());
    } else {
      EXPECT_EQ(corvane::code_of(checked.error()), c.code);
    }
  }
}

TEST(KeyBlock, SplitCopiesThePartsAndHashesTheEncapsulationKey) {
  const Identity id = identity_of_byte(2);
  const Bytes block = key_block_of(id);
  auto parts = split_key_block(block);
  ASSERT_TRUE(parts.has_value());
  EXPECT_TRUE(corvane::bytes_equal_ct(parts->signing_key, id.signing_public.view()));
  EXPECT_TRUE(corvane::bytes_equal_ct(parts->exchange_key, id.exchange_public.view()));
  EXPECT_TRUE(corvane::bytes_equal_ct(parts->encapsulation_key, id.pq_public.view()));
  EXPECT_EQ(parts->pq_hash, corvane::sha256_digest(id.pq_public.view()));
}

TEST(DisplayId, IsTheIdentitysOwnAndIgnoresTheExchangeKey) {
  const Identity id = identity_of_byte(3);
  const Bytes block = key_block_of(id);
  auto shown = display_id_of_key_block(block);
  ASSERT_TRUE(shown.has_value());
  EXPECT_EQ(*shown, id.display_id);
  EXPECT_TRUE(is_display_id_form(*shown)) << *shown;

  EXPECT_EQ(display_id_of_key_block(with_bytes(block, 32, 32, 0x11)).value(), id.display_id);
  EXPECT_NE(display_id_of_key_block(with_bytes(block, 0, 1, 0x11)).value(), id.display_id);
  EXPECT_NE(display_id_of_key_block(with_bytes(block, 1247, 1, 0x11)).value(), id.display_id);
  // The keys are not tested, only the length.
  EXPECT_TRUE(display_id_of_key_block(Bytes(kKeyBlockBytes, 0)).has_value());
  EXPECT_EQ(display_id_of_key_block(Bytes(1247, 0)).error(), ProtoError::WrongLength);
  EXPECT_EQ(display_id_of_key_block(Bytes(1249, 0)).error(), ProtoError::WrongLength);
}

TEST(SafetyNumber, MatchesTheCommittedVectorWhicheverSideComesFirst) {
  // The identities of the two committed phrase seeds; the number was computed
  // by the independent oracle beside the core's identity vectors.
  const Bytes seed_a = corvane::from_hex(
                           "bd32198188c9c4a06ad94c2dda7b37b6ddf6f4b661476523cd81aa589ea139e5"
                           "4fa4b823c3ccf76369999bf658fabd6a9ca04f2dc53f56d2b00b5cec9422bef3")
                           .value();
  const Bytes seed_b = corvane::from_hex(
                           "d8775d3e2b3c5a38e941e4b92851e9ddcc194e0dd4b357a3f86747fdf0e06cb1"
                           "aece74576ea491c13872b095607fcc5aec4aa644a58842d84b524b5311892dd9")
                           .value();
  const Identity a = corvane::derive_identity_keys(std::span<const std::uint8_t, 64>(seed_a.data(), 64));
  const Identity b = corvane::derive_identity_keys(std::span<const std::uint8_t, 64>(seed_b.data(), 64));
  const std::string expected = "55503-81581-87397-51564-04292-06518-05570-68107-71952-07943-85388-78047";
  EXPECT_EQ(compute_safety_number(a.signing_public.view(), a.exchange_public.view(), a.pq_public.view(),
                                  b.signing_public.view(), b.exchange_public.view(), b.pq_public.view()),
            expected);
  EXPECT_EQ(compute_safety_number(b.signing_public.view(), b.exchange_public.view(), b.pq_public.view(),
                                  a.signing_public.view(), a.exchange_public.view(), a.pq_public.view()),
            expected);

  // Any one byte of any key changes it.
  Bytes changed(a.pq_public.begin(), a.pq_public.end());
  changed[700] ^= 1;
  EXPECT_NE(compute_safety_number(a.signing_public.view(), a.exchange_public.view(), changed, b.signing_public.view(),
                                  b.exchange_public.view(), b.pq_public.view()),
            expected);
}

TEST(SafetyNumber, AlwaysTwelveGroupsOfFiveDigits) {
  const Bytes x = {1, 2, 3};
  // Empty sides, equal sides, and one side a prefix of the other.
  const std::pair<Bytes, Bytes> sides[] = {{Bytes{}, Bytes{}}, {x, x}, {x, Bytes{1, 2}}, {Bytes{0}, Bytes{}}};
  for (const auto& [p, q] : sides) {
    const std::string one = compute_safety_number(p, {}, {}, q, {}, {});
    EXPECT_EQ(one.size(), 71u);
    EXPECT_TRUE(is_safety_number_form(one)) << one;
    EXPECT_EQ(compute_safety_number(q, {}, {}, p, {}, {}), one);
  }
  // Only the concatenation of each side counts, not where it is split.
  const Bytes one{1}, two{2}, three{3}, nine{9};
  EXPECT_EQ(compute_safety_number(x, {}, {}, nine, {}, {}), compute_safety_number(one, two, three, {}, nine, {}));
}

}  // namespace
}  // namespace qen::proto
