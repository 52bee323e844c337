// ML-DSA-65 behaviour beyond the known answers: the contract of the signing
// call (randomness, context, unusable keys), refusals of malformed input, and
// the ring layer checked against the standard's definitions.
#include "corvane/mldsa.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <type_traits>
#include <vector>

#include "crypto/mldsa_poly.hpp"
#include "crypto/vector_paths.hpp"
#include "both_paths.hpp"

namespace corvane {
namespace {

std::array<std::uint8_t, 32> seed_of(std::uint8_t v) {
  std::array<std::uint8_t, 32> s;
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(v + 7 * i);
  return s;
}

class CountingRandom final : public RandomSource {
 public:
  explicit CountingRandom(std::uint8_t fill_with, bool fail = false) : value_(fill_with), fail_(fail) {}
  std::expected<void, std::string> fill(std::span<std::uint8_t> out) noexcept override {
    ++calls;
    if (fail_) return std::unexpected(std::string("no entropy"));
    std::fill(out.begin(), out.end(), value_);
    return {};
  }
  int calls = 0;

 private:
  std::uint8_t value_;
  bool fail_;
};

// A seed must never be duplicated by accident.
static_assert(!std::is_copy_constructible_v<MlDsaIdentityKey> && std::is_nothrow_move_constructible_v<MlDsaIdentityKey>);

const Bytes kMessage = {'h', 'e', 'l', 'l', 'o'};
const Bytes kContext = {'q', 'e', 'n', '-', 't', 'e', 's', 't'};

TEST(MlDsaSign, DeterministicRepeatsAndDrawsNothing) {
  const MlDsaIdentityKey key = make_mldsa_identity_key(seed_of(1));
  CountingRandom random(0x5A);
  const auto a = mldsa65_sign(key, random, kMessage, kContext, true);
  const auto b = mldsa65_sign(key, random, kMessage, kContext, true);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->size(), kMlDsa65SignatureBytes);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(random.calls, 0);
}

TEST(MlDsaSign, HedgedUsesTheSourceAndStillVerifies) {
  const MlDsaIdentityKey key = make_mldsa_identity_key(seed_of(2));
  CountingRandom ones(0x01), twos(0x02);
  const auto a = mldsa65_sign(key, ones, kMessage, kContext, false);
  const auto b = mldsa65_sign(key, twos, kMessage, kContext, false);
  const auto d = mldsa65_sign(key, ones, kMessage, kContext, true);
  ASSERT_TRUE(a.has_value() && b.has_value() && d.has_value());
  EXPECT_EQ(ones.calls, 1);
  EXPECT_NE(*a, *b);
  EXPECT_NE(*a, *d);
  EXPECT_TRUE(mldsa65_verify(key.public_key, kMessage, kContext, *a));
  EXPECT_TRUE(mldsa65_verify(key.public_key, kMessage, kContext, *b));
}

TEST(MlDsaSign, FailedDrawIsRandomFailed) {
  const MlDsaIdentityKey key = make_mldsa_identity_key(seed_of(3));
  CountingRandom broken(0, true);
  const auto sig = mldsa65_sign(key, broken, kMessage, kContext, false);
  ASSERT_FALSE(sig.has_value());
  EXPECT_EQ(sig.error(), ProtoError::RandomFailed);
}

TEST(MlDsaSign, ContextLengthLimit) {
  const MlDsaIdentityKey key = make_mldsa_identity_key(seed_of(4));
  CountingRandom random(0);
  const Bytes longest(kMlDsaMaxContextBytes, 0xC3);
  const Bytes too_long(kMlDsaMaxContextBytes + 1, 0xC3);

  const auto ok = mldsa65_sign(key, random, kMessage, longest, true);
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(mldsa65_verify(key.public_key, kMessage, longest, *ok));

  const auto refused = mldsa65_sign(key, random, kMessage, too_long, true);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), ProtoError::UnusableKey);
  // The length byte of M' would wrap to 0 here; verification must not accept it as the empty context.
  const auto empty_ctx = mldsa65_sign(key, random, kMessage, {}, true);
  ASSERT_TRUE(empty_ctx.has_value());
  const Bytes wraps(256, 0);
  EXPECT_FALSE(mldsa65_verify(key.public_key, kMessage, wraps, *empty_ctx));
}

TEST(MlDsaSign, UnusableKeysAreRefused) {
  MlDsaIdentityKey other_half = make_mldsa_identity_key(seed_of(5));
  other_half.public_key = make_mldsa_identity_key(seed_of(6)).public_key;
  MlDsaIdentityKey wiped = make_mldsa_identity_key(seed_of(7));
  wipe_mldsa_key(wiped);
  EXPECT_TRUE(wiped.public_key.empty());
  EXPECT_EQ(wiped.seed.view()[0] | wiped.seed.view()[31], 0);

  CountingRandom random(0);
  for (const MlDsaIdentityKey* key : {&other_half, &wiped}) {
    const auto sig = mldsa65_sign(*key, random, kMessage, kContext, true);
    ASSERT_FALSE(sig.has_value());
    EXPECT_EQ(sig.error(), ProtoError::UnusableKey);
  }
}

TEST(MlDsaSign, InternalFormRefusesShortSecretKey) {
  const MlDsa65KeyPair pair = mldsa65_keypair_from_seed(seed_of(8));
  const std::array<std::uint8_t, 32> rnd{};
  const auto sig = mldsa65_sign_internal(pair.secret_key.view().first(kMlDsa65SecretKeyBytes - 1), kMessage, rnd);
  ASSERT_FALSE(sig.has_value());
  EXPECT_EQ(sig.error(), ProtoError::WrongLength);
}

class MlDsaVerify : public ::testing::Test {
 protected:
  MlDsaVerify() : key_(make_mldsa_identity_key(seed_of(9))) {
    CountingRandom random(0);
    sig_ = *mldsa65_sign(key_, random, kMessage, kContext, true);
  }
  MlDsaIdentityKey key_;
  Bytes sig_;
};

TEST_F(MlDsaVerify, WrongLengthsAreFalse) {
  const Bytes& pk = key_.public_key;
  struct Case {
    const char* what;
    Bytes pk, sig;
  };
  const std::vector<Case> cases = {
      {"short key", Bytes(pk.begin(), pk.end() - 1), sig_},
      {"long key", [&] { Bytes k = pk; k.push_back(0); return k; }(), sig_},
      {"short signature", pk, Bytes(sig_.begin(), sig_.end() - 1)},
      {"long signature", pk, [&] { Bytes s = sig_; s.push_back(0); return s; }()},
      {"empty", {}, {}},
  };
  ASSERT_TRUE(mldsa65_verify(pk, kMessage, kContext, sig_));
  for (const auto& c : cases) EXPECT_FALSE(mldsa65_verify(c.pk, kMessage, kContext, c.sig)) << c.what;
}

// Garbage in every field, including hint bytes that point anywhere: false, and
// (under the sanitizers) no read outside the buffers.
TEST_F(MlDsaVerify, GarbageSignaturesAreFalse) {
  std::vector<Bytes> garbage = {Bytes(kMlDsa65SignatureBytes, 0x00), Bytes(kMlDsa65SignatureBytes, 0xFF)};
  Bytes counts_at_limit = sig_;
  std::fill(counts_at_limit.end() - 6, counts_at_limit.end(), 55);
  std::fill(counts_at_limit.end() - 61, counts_at_limit.end() - 6, 0xFF);
  garbage.push_back(counts_at_limit);
  std::uint32_t x = 12345;
  for (int i = 0; i < 20; ++i) {
    Bytes g(kMlDsa65SignatureBytes);
    for (auto& b : g) b = static_cast<std::uint8_t>((x = x * 1103515245u + 12345u) >> 24);
    garbage.push_back(g);
  }
  for (const auto& g : garbage) {
    EXPECT_FALSE(mldsa65_verify(key_.public_key, kMessage, kContext, g));
    EXPECT_FALSE(mldsa65_verify(Bytes(kMlDsa65PublicKeyBytes, 0xFF), kMessage, kContext, g));
  }
}

// ---- ring layer ----

namespace m = mldsa;

// The standard's Decompose written from its definition.
std::pair<std::int32_t, std::int32_t> decompose_by_definition(std::int32_t r) {
  const std::int32_t alpha = 2 * m::kGamma2;
  std::int32_t r0 = r % alpha;
  if (r0 > alpha / 2) r0 -= alpha;
  if (r - r0 == m::kQ - 1) return {0, r0 - 1};
  return {(r - r0) / alpha, r0};
}

TEST(MlDsaRing, RoundingMatchesDefinitionForEveryResidue) {
  for (std::int32_t r = 0; r < m::kQ; ++r) {
    std::int32_t a0 = 0;
    const std::int32_t a1 = m::decompose(r, a0);
    const auto [d1, d0] = decompose_by_definition(r);
    ASSERT_EQ(a1, d1) << r;
    ASSERT_EQ(a0, d0) << r;

    std::int32_t p1 = 0, p0 = 0;
    m::power2round(r, p1, p0);
    ASSERT_TRUE(p0 > -(1 << 12) && p0 <= (1 << 12) && p1 * (1 << 13) + p0 == r) << r;
  }
}

// UseHint(MakeHint(z, r), r) = HighBits(r + z) for small z: the property the
// signer's hints and the verifier rely on.
TEST(MlDsaRing, HintRecoversHighBits) {
  std::uint32_t x = 777;
  for (int i = 0; i < 200000; ++i) {
    x = x * 1664525u + 1013904223u;
    const std::int32_t r = static_cast<std::int32_t>(x % static_cast<std::uint32_t>(m::kQ));
    x = x * 1664525u + 1013904223u;
    const std::int32_t z = static_cast<std::int32_t>(x % (2 * m::kGamma2 + 1)) - m::kGamma2;
    std::int32_t low = 0;
    const std::int32_t high_rz = m::decompose(m::freeze(r + z), low);
    const std::uint32_t hint = m::decompose(r, low) != high_rz ? 1 : 0;
    ASSERT_EQ(m::use_hint(r, hint), high_rz) << r << " " << z;
  }
}

// Signing tests the low bits of w - c s2 as w0 - c s2, w0 from w's own
// decomposition: both must refuse the same attempts for every w and every
// |c s2| <= beta. The w where w0 sits near a boundary (the wrap at q - 1
// among them) against the extreme and middle c s2 and those that put w0 - c s2
// on the bound or next to it, then random pairs over the whole range.
TEST(MlDsaRing, LowBitsOfTheDifferenceFollowFromTheFirstDecomposition) {
  constexpr std::int32_t kBound = m::kGamma2 - m::kBeta;
  const auto agree = [](std::int32_t w, std::int32_t cs2) {
    std::int32_t w0 = 0, r0 = 0;
    m::decompose(w, w0);
    m::decompose(m::freeze(w - cs2), r0);
    return (std::abs(r0) >= kBound) == (std::abs(w0 - cs2) >= kBound);
  };
  for (std::int32_t high = 0; high <= 16; ++high) {
    for (std::int32_t edge : {-m::kGamma2, -kBound, 0, kBound, m::kGamma2}) {
      for (std::int32_t d = -m::kBeta - 2; d <= m::kBeta + 2; ++d) {
        const std::int32_t w = high * 2 * m::kGamma2 + edge + d;
        if (w < 0 || w >= m::kQ) continue;
        std::int32_t w0 = 0;
        m::decompose(w, w0);
        std::vector<std::int32_t> cs2s = {-m::kBeta, -m::kBeta + 1, -m::kBeta / 2, -1, 0, 1, m::kBeta / 2,
                                          m::kBeta - 1, m::kBeta};
        for (std::int32_t near : {-1, 0, 1}) {
          cs2s.push_back(w0 - kBound + near);
          cs2s.push_back(w0 + kBound + near);
        }
        for (std::int32_t cs2 : cs2s) {
          if (std::abs(cs2) > m::kBeta) continue;
          ASSERT_TRUE(agree(w, cs2)) << w << " " << cs2;
        }
      }
    }
  }
  std::mt19937 gen(17);
  std::uniform_int_distribution<std::int32_t> any_w(0, m::kQ - 1), any_cs2(-m::kBeta, m::kBeta);
  for (int i = 0; i < 200000; ++i) {
    const std::int32_t w = any_w(gen), cs2 = any_cs2(gen);
    ASSERT_TRUE(agree(w, cs2)) << w << " " << cs2;
  }
}

class MlDsaRingPaths : public testing::BothPaths {};

// The transforms reduce lazily, so the extremes of their input range matter
// as much as ordinary values: a carry past 2^31 anywhere shows as a wrong
// coefficient of the product.
TEST_P(MlDsaRingPaths, TransformMultipliesInTheRing) {
  struct Case {
    const char* name;
    std::int32_t (*a)(int);
    std::int32_t (*b)(int);
  };
  const Case cases[] = {
      {"spread by small", [](int i) { return (i * 7919 + 13) % m::kQ; }, [](int i) { return (i % 9) - 4; }},
      {"top by top", [](int) { return m::kQ - 1; }, [](int) { return m::kQ - 1; }},
      {"bottom by top", [](int) { return -(m::kQ - 1); }, [](int) { return m::kQ - 1; }},
      {"alternating by bottom", [](int i) { return i % 2 == 0 ? m::kQ - 1 : -(m::kQ - 1); },
       [](int) { return -(m::kQ - 1); }},
      {"shifted t1 by challenge", [](int i) { return ((i * 37) % 1024) << m::kD; },
       [](int i) { return i % 5 == 0 ? 1 - 2 * (i % 2) : 0; }},
  };
  for (const Case& c : cases) {
    m::Poly a, b;
    for (int i = 0; i < m::kN; ++i) {
      a.c[i] = c.a(i);
      b.c[i] = c.b(i);
    }
    // Schoolbook product modulo x^256 + 1.
    std::vector<std::int64_t> want(m::kN, 0);
    for (int i = 0; i < m::kN; ++i)
      for (int j = 0; j < m::kN; ++j) {
        const std::int64_t p = static_cast<std::int64_t>(a.c[i]) * b.c[j] % m::kQ;
        if (i + j < m::kN) want[i + j] += p;
        else want[i + j - m::kN] -= p;
      }
    m::Poly ah = a, bh = b, prod;
    m::ntt(ah);
    m::ntt(bh);
    m::pointwise(prod, ah, bh);
    m::invntt_tomont(prod);
    m::freeze(prod);
    for (int i = 0; i < m::kN; ++i) {
      const std::int64_t w = ((want[i] % m::kQ) + m::kQ) % m::kQ;
      ASSERT_EQ(prod.c[i], w) << c.name << ", coefficient " << i;
    }
  }
}

CORVANE_BOTH_PATHS(MlDsaRingPaths);

// The vector transforms and products give the portable coefficients exactly:
// random inputs over the ranges they are given and the extremes.
TEST(MlDsaRing, VectorCoefficientsAreThePortableOnes) {
  if (!vector_paths::avx2()) GTEST_SKIP() << "no vector code on this CPU";
  std::mt19937 gen(11);
  std::vector<m::Poly> inputs;
  for (std::int32_t limit : {m::kQ - 1, 6283008, 1 << 19, 4}) {
    std::uniform_int_distribution<std::int32_t> coeff(-limit, limit);
    for (int round = 0; round < 6; ++round) {
      m::Poly p;
      for (auto& c : p.c) c = coeff(gen);
      inputs.push_back(p);
    }
  }
  for (std::int32_t fill : {m::kQ - 1, -(m::kQ - 1), 6283008, -6283008}) {
    m::Poly p;
    p.c.fill(fill);
    inputs.push_back(p);
    for (std::size_t i = 0; i < p.c.size(); i += 2) p.c[i] = -fill;
    inputs.push_back(p);
  }
  // Runs f once on each path from the same start and hands both results back.
  auto both = [](auto f) {
    vector_paths::enable(false);
    const m::Poly portable = f();
    vector_paths::enable(true);
    const m::Poly vector = f();
    return std::pair{portable, vector};
  };
  for (std::size_t n = 0; n < inputs.size(); ++n) {
    const m::Poly& in = inputs[n];
    const m::Poly& other = inputs[(n * 7 + 3) % inputs.size()];
    const auto [fp, fv] = both([&] { m::Poly p = in; m::ntt(p); return p; });
    ASSERT_EQ(fp.c, fv.c) << "forward, input " << n;
    const auto [ip, iv] = both([&] { m::Poly p = in; m::invntt_tomont(p); return p; });
    ASSERT_EQ(ip.c, iv.c) << "inverse, input " << n;
    const auto [pp, pv] = both([&] { m::Poly p; m::pointwise(p, in, other); return p; });
    ASSERT_EQ(pp.c, pv.c) << "product, input " << n;
    const auto [ap, av] = both([&] {
      m::PolyVecL a, b;
      for (int j = 0; j < m::kL; ++j) {
        a[j] = inputs[(n + j) % inputs.size()];
        b[j] = inputs[(n * 3 + j + 1) % inputs.size()];
      }
      m::Poly p;
      m::pointwise_acc(p, a, b);
      return p;
    });
    ASSERT_EQ(ap.c, av.c) << "sum of products, input " << n;
  }
}

// The vector samplers take the same candidates as the portable ones, whatever
// the start, the length (whole vector steps or not) and the share refused.
TEST(MlDsaRing, VectorSamplersTakeThePortableCandidates) {
  if (!vector_paths::avx2()) GTEST_SKIP() << "no vector code on this CPU";
  std::mt19937 gen(5);
  struct Fill {
    const char* name;
    std::uint8_t (*pick)(std::mt19937&, std::size_t);
  };
  // Bytes around the bounds: q's three bytes are 0x01 0xE0 0x7F (low first),
  // and half-bytes 8 and 9 sit either side of the small bound.
  const Fill fills[] = {
      {"random", [](std::mt19937& g, std::size_t) { return static_cast<std::uint8_t>(g() & 0xFF); }},
      {"all refused", [](std::mt19937&, std::size_t) { return std::uint8_t{0xFF}; }},
      {"all taken", [](std::mt19937&, std::size_t) { return std::uint8_t{0x00}; }},
      {"around q", [](std::mt19937& g, std::size_t i) {
         static constexpr std::uint8_t kNearQ[2][3] = {{0x00, 0xE0, 0x7F}, {0x01, 0xE0, 0x7F}};
         return kNearQ[g() & 1][i % 3];
       }},
      {"around nine", [](std::mt19937& g, std::size_t) { return static_cast<std::uint8_t>(0x88 + (g() & 0x11)); }},
  };
  using Take = int (*)(m::Poly&, int, const std::uint8_t*, std::size_t) noexcept;
  const std::pair<const char*, Take> takes[] = {{"uniform", m::take_uniform}, {"bounded", m::take_bounded}};
  for (const auto& [take_name, take] : takes) {
    for (const Fill& fill : fills) {
      for (std::size_t len : {std::size_t{3}, std::size_t{31}, std::size_t{32}, std::size_t{135}, std::size_t{136},
                              std::size_t{168}, std::size_t{170}, std::size_t{840}}) {
        std::vector<std::uint8_t> buf(len);
        for (std::size_t i = 0; i < len; ++i) buf[i] = fill.pick(gen, i);
        for (int start : {0, 1, 2, 100, 247, 248, 249, 255}) {
          m::Poly pp, pv;
          pp.c.fill(-7);
          pv.c.fill(-7);
          vector_paths::enable(false);
          const int np = take(pp, start, buf.data(), len);
          vector_paths::enable(true);
          const int nv = take(pv, start, buf.data(), len);
          ASSERT_EQ(np, nv) << take_name << ", " << fill.name << ", " << len << " bytes from " << start;
          for (int i = 0; i < np; ++i)
            ASSERT_EQ(pp.c[i], pv.c[i]) << take_name << ", " << fill.name << ", " << len << " bytes from " << start
                                        << ", coefficient " << i;
        }
      }
    }
  }
}

}  // namespace
}  // namespace corvane
