#include "crypto/mlkem_poly.hpp"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "corvane/keccak.hpp"
#include "crypto/keccak_x4.hpp"
#include "crypto/compact_shuffle.hpp"
#include "crypto/vector_paths.hpp"
#include "crypto/vector_split.hpp"

// Returns the vector routine's result where the CPU has the vector unit, else
// the portable one's; the two are the same.
#if defined(__x86_64__) || defined(__i386__)
#define CORVANE_BY_PATH(vector, portable) return vector_paths::avx2() ? (vector) : (portable)
#else
#define CORVANE_BY_PATH(vector, portable) return (portable)
#endif

namespace corvane::mlkem_detail {
namespace {

constexpr std::int32_t kMontR = (1 << 16) % kQ;

constexpr std::int32_t pow_mod(std::int32_t base, std::int32_t exp) {
  std::int64_t r = 1, b = base % kQ;
  for (; exp > 0; exp >>= 1, b = b * b % kQ) {
    if (exp & 1) r = r * b % kQ;
  }
  return static_cast<std::int32_t>(r);
}

constexpr std::int16_t centred(std::int32_t x) {
  x %= kQ;
  if (x < 0) x += kQ;
  return static_cast<std::int16_t>(x > kQ / 2 ? x - kQ : x);
}

constexpr unsigned bitrev7(unsigned x) {
  unsigned r = 0;
  for (int i = 0; i < 7; ++i) r |= ((x >> i) & 1u) << (6 - i);
  return r;
}

// 17 is the primitive 256th root of unity the standard fixes; the table holds
// its powers in bit-reversed order, in the Montgomery domain, so every
// butterfly is one Montgomery multiplication.
constexpr std::array<std::int16_t, 128> make_zetas() {
  std::array<std::int16_t, 128> z{};
  for (unsigned i = 0; i < 128; ++i) {
    z[i] = centred(static_cast<std::int32_t>(static_cast<std::int64_t>(pow_mod(17, bitrev7(i))) * kMontR % kQ));
  }
  return z;
}
constexpr std::array<std::int16_t, 128> kZetas = make_zetas();
static_assert(kZetas[0] == -1044 && kZetas[1] == -758, "zeta table");

// The inverse butterflies never halve, so a factor 128 builds up; R^2 / 128 as a
// Montgomery multiplier removes it and leaves one factor R, which cancels the
// R^-1 of the products taken before the transform.
constexpr std::int16_t kInvNttFactor =
    centred(static_cast<std::int32_t>(static_cast<std::int64_t>(kMontR) * kMontR % kQ * pow_mod(128, kQ - 2) % kQ));
constexpr std::int16_t kMontR2 = centred(static_cast<std::int32_t>(static_cast<std::int64_t>(kMontR) * kMontR % kQ));

// Keeps the optimiser from turning a mask back into a branch.
inline std::uint32_t value_barrier(std::uint32_t x) noexcept {
  __asm__("" : "+r"(x));
  return x;
}

inline std::int16_t fqmul(std::int16_t a, std::int16_t b) noexcept {
  return montgomery_reduce(static_cast<std::int32_t>(a) * b);
}

// Maps a centred representative to [0, q).
inline std::uint16_t canonical(std::int16_t a) noexcept {
  std::int32_t x = a;
  x += (x >> 31) & kQ;
  return static_cast<std::uint16_t>(x);
}

// x - q when x >= q, for x in [0, 2^12), without a branch.
inline std::int16_t cond_sub_q(std::int32_t x) noexcept {
  x -= kQ;
  x += (x >> 31) & kQ;
  return static_cast<std::int16_t>(x);
}

void basemul(std::int16_t r[2], const std::int16_t a[2], const std::int16_t b[2], std::int16_t zeta) noexcept {
  r[0] = static_cast<std::int16_t>(fqmul(fqmul(a[1], b[1]), zeta) + fqmul(a[0], b[0]));
  r[1] = static_cast<std::int16_t>(fqmul(a[0], b[1]) + fqmul(a[1], b[0]));
}

}  // namespace

std::uint16_t compress(std::uint16_t x, int d) noexcept {
  // floor(n / q) as (n * ceil(2^36 / q)) >> 36 is exact for every n below 2^22,
  // which covers 2^d * x + (q - 1) / 2 for d <= 10.
  constexpr std::uint64_t kMul = ((std::uint64_t{1} << 36) + kQ - 1) / kQ;
  const std::uint64_t n = (static_cast<std::uint64_t>(x) << d) + (kQ - 1) / 2;
  return static_cast<std::uint16_t>(((n * kMul) >> 36) & ((1u << d) - 1));
}

std::int16_t decompress(std::uint16_t y, int d) noexcept {
  return static_cast<std::int16_t>((static_cast<std::uint32_t>(y) * kQ + (1u << (d - 1))) >> d);
}

void poly_add(Poly& r, const Poly& a, const Poly& b) noexcept {
  for (int i = 0; i < kN; ++i) r.c[i] = static_cast<std::int16_t>(a.c[i] + b.c[i]);
}

void poly_sub(Poly& r, const Poly& a, const Poly& b) noexcept {
  for (int i = 0; i < kN; ++i) r.c[i] = static_cast<std::int16_t>(a.c[i] - b.c[i]);
}

void poly_tomont(Poly& a) noexcept {
  for (auto& c : a.c) c = fqmul(c, kMontR2);
}

namespace {

void ntt_portable(Poly& a) noexcept {
  unsigned k = 1;
  for (int len = 128; len >= 2; len >>= 1) {
    for (int start = 0; start < kN; start += 2 * len) {
      const std::int16_t zeta = kZetas[k++];
      for (int j = start; j < start + len; ++j) {
        const std::int16_t t = fqmul(zeta, a.c[j + len]);
        a.c[j + len] = static_cast<std::int16_t>(a.c[j] - t);
        a.c[j] = static_cast<std::int16_t>(a.c[j] + t);
      }
    }
  }
}

// The inverse transform reduces its sums only at the layers len = 8 and 64.
// Bounds: the input and every Montgomery product are below q in absolute
// value, and each layer at most doubles a sum, so after three layers without
// a reduction a value is below 8q = 26632, inside int16 (the differences too,
// and 8q times any zeta stays inside the Montgomery range). The layers 2, 4
// start from the input; 16, 32 from the reduction at 8; 128 from that at 64.
constexpr bool inverse_reduces(int len) { return len == 8 || len == 64; }

// Walking the table backwards gives -zeta^-1 at each block, so the difference
// is taken the other way round (b - a) to cancel the sign.
void invntt_tomont_portable(Poly& a) noexcept {
  unsigned k = 127;
  for (int len = 2; len <= 128; len <<= 1) {
    for (int start = 0; start < kN; start += 2 * len) {
      const std::int16_t zeta = kZetas[k--];
      for (int j = start; j < start + len; ++j) {
        const std::int16_t t = a.c[j];
        const auto sum = static_cast<std::int16_t>(t + a.c[j + len]);
        a.c[j] = inverse_reduces(len) ? barrett_reduce(sum) : sum;
        a.c[j + len] = fqmul(zeta, static_cast<std::int16_t>(a.c[j + len] - t));
      }
    }
  }
  for (auto& c : a.c) c = fqmul(c, kInvNttFactor);
}

#if defined(__x86_64__) || defined(__i386__)

// The same butterflies, sixteen at a time. Each vector step is the scalar
// step's exact arithmetic (the Montgomery and Barrett reductions give the same
// int16 results), so both transforms give the same coefficients.
//
// The last three layers pair coefficients closer than a vector's width: two
// vectors are split into the halves of their pairs (and merged back after),
// and each lane's zeta comes from a table split the same way.

constexpr std::int16_t kQInv = -3327;  // q^-1 mod 2^16

// The multipliers are the bottleneck of these loops on this hardware, so a
// fixed multiplier comes with its product by q^-1 (mod 2^16): the Montgomery
// multiplication by it then takes three multiplies instead of four, with the
// same result, since (a b) q^-1 = a (b q^-1) mod 2^16.
struct Factor {
  __m256i z, zq;
};

[[gnu::target("avx2"), gnu::always_inline]] inline Factor factor_x16(std::int16_t z) noexcept {
  return {_mm256_set1_epi16(z), _mm256_set1_epi16(static_cast<std::int16_t>(z * kQInv))};
}

[[gnu::target("avx2"), gnu::always_inline]] inline __m256i fqmul_by(__m256i a, const Factor& f) noexcept {
  const __m256i t = _mm256_mullo_epi16(a, f.zq);
  return _mm256_sub_epi16(_mm256_mulhi_epi16(a, f.z), _mm256_mulhi_epi16(t, _mm256_set1_epi16(kQ)));
}

// (v * a + 2^25) >> 26 as ((v * a) >> 16 + 2^9) >> 10, which rounds the same
// way; two multiplies.
[[gnu::target("avx2")]] inline __m256i barrett_x16(__m256i a) noexcept {
  constexpr std::int16_t v = ((1 << 26) + kQ / 2) / kQ;
  const __m256i t = _mm256_srai_epi16(
      _mm256_add_epi16(_mm256_mulhi_epi16(a, _mm256_set1_epi16(v)), _mm256_set1_epi16(1 << 9)), 10);
  return _mm256_sub_epi16(a, _mm256_mullo_epi16(t, _mm256_set1_epi16(kQ)));
}

using vector_split::merge;
using vector_split::split;

// The int16 pair len apart lies 2 * len bytes apart.
constexpr int apart(int len) { return 2 * len; }

[[gnu::target("avx2")]] inline __m256i load16(const std::int16_t* p) noexcept { return vector_split::load(p); }
[[gnu::target("avx2")]] inline void store16(std::int16_t* p, __m256i v) noexcept { vector_split::store(p, v); }

// The zeta of each coefficient's block at the layers len = 8, 4, 2, split as
// the coefficients are: [layer][32-coefficient chunk][zeta, zeta q^-1][lane].
// The forward transform takes block b's zeta from kZetas[128 / len + b], the
// inverse from kZetas[256 / len - 1 - b].
using LaneFactors = std::int16_t[2][16];

struct SplitZetas {
  alignas(32) LaneFactors forward[3][8];
  alignas(32) LaneFactors inverse[3][8];
};

[[gnu::target("avx2"), gnu::always_inline]] inline void store_factor(LaneFactors& to, __m256i z) noexcept {
  store16(to[0], z);
  store16(to[1], _mm256_mullo_epi16(z, _mm256_set1_epi16(kQInv)));
}

[[gnu::target("avx2"), gnu::always_inline]] inline Factor load_factor(const LaneFactors& from) noexcept {
  return {load16(from[0]), load16(from[1])};
}

template <int kLen>
[[gnu::target("avx2")]] void split_zetas(LaneFactors (&fwd)[8], LaneFactors (&inv)[8]) noexcept {
  alignas(32) std::int16_t f[kN], i[kN];
  for (int c = 0; c < kN; ++c) {
    const int block = c / (2 * kLen);
    f[c] = kZetas[128 / kLen + block];
    i[c] = kZetas[256 / kLen - 1 - block];
  }
  for (int chunk = 0; chunk < 8; ++chunk) {
    __m256i a, b;
    split<apart(kLen)>(load16(f + 32 * chunk), load16(f + 32 * chunk + 16), a, b);
    store_factor(fwd[chunk], a);
    split<apart(kLen)>(load16(i + 32 * chunk), load16(i + 32 * chunk + 16), a, b);
    store_factor(inv[chunk], a);
  }
}

[[gnu::target("avx2")]] const SplitZetas& split_zeta_table() noexcept {
  static const SplitZetas table = [] {
    SplitZetas t;
    split_zetas<8>(t.forward[0], t.inverse[0]);
    split_zetas<4>(t.forward[1], t.inverse[1]);
    split_zetas<2>(t.forward[2], t.inverse[2]);
    return t;
  }();
  return table;
}

// The butterflies of both transforms, on registers.
[[gnu::target("avx2"), gnu::always_inline]] inline void butterfly(__m256i& a, __m256i& b,
                                                                  const Factor& zeta) noexcept {
  const __m256i t = fqmul_by(b, zeta);
  b = _mm256_sub_epi16(a, t);
  a = _mm256_add_epi16(a, t);
}

template <int kLen>
[[gnu::target("avx2"), gnu::always_inline]] inline void inverse_butterfly(__m256i& a, __m256i& b,
                                                                          const Factor& zeta) noexcept {
  const __m256i t = a;
  a = _mm256_add_epi16(t, b);
  if constexpr (inverse_reduces(kLen)) a = barrett_x16(a);
  b = fqmul_by(_mm256_sub_epi16(b, t), zeta);
}

// One of the last layers on the 32 coefficients in x and y.
template <int kLen>
[[gnu::target("avx2"), gnu::always_inline]] inline void near_layer(__m256i& x, __m256i& y, const LaneFactors& z,
                                                                   bool inverse) noexcept {
  __m256i a, b;
  split<apart(kLen)>(x, y, a, b);
  if (inverse) {
    inverse_butterfly<kLen>(a, b, load_factor(z));
  } else {
    butterfly(a, b, load_factor(z));
  }
  merge<apart(kLen)>(a, b, x, y);
}

[[gnu::target("avx2"), gnu::always_inline]] inline Factor zeta_x16(unsigned k) noexcept {
  return factor_x16(kZetas[k]);
}

// Two passes over memory instead of one per layer: the first two layers on
// four vectors 64 coefficients apart, then the other five on each run of 64
// coefficients, which four registers hold. The arithmetic is the
// layer-by-layer code's, step for step, so the coefficients are the same.
[[gnu::target("avx2")]] void ntt_avx2(Poly& p) noexcept {
  std::int16_t* c = p.c.data();
  for (int j = 0; j < 64; j += 16) {
    __m256i v0 = load16(c + j), v1 = load16(c + j + 64), v2 = load16(c + j + 128), v3 = load16(c + j + 192);
    butterfly(v0, v2, zeta_x16(1));
    butterfly(v1, v3, zeta_x16(1));
    butterfly(v0, v1, zeta_x16(2));
    butterfly(v2, v3, zeta_x16(3));
    store16(c + j, v0);
    store16(c + j + 64, v1);
    store16(c + j + 128, v2);
    store16(c + j + 192, v3);
  }
  const SplitZetas& z = split_zeta_table();
  for (int run = 0; run < 4; ++run) {
    std::int16_t* r = c + 64 * run;
    __m256i v0 = load16(r), v1 = load16(r + 16), v2 = load16(r + 32), v3 = load16(r + 48);
    butterfly(v0, v2, zeta_x16(4 + run));
    butterfly(v1, v3, zeta_x16(4 + run));
    butterfly(v0, v1, zeta_x16(8 + 2 * run));
    butterfly(v2, v3, zeta_x16(9 + 2 * run));
    near_layer<8>(v0, v1, z.forward[0][2 * run], false);
    near_layer<8>(v2, v3, z.forward[0][2 * run + 1], false);
    near_layer<4>(v0, v1, z.forward[1][2 * run], false);
    near_layer<4>(v2, v3, z.forward[1][2 * run + 1], false);
    near_layer<2>(v0, v1, z.forward[2][2 * run], false);
    near_layer<2>(v2, v3, z.forward[2][2 * run + 1], false);
    store16(r, v0);
    store16(r + 16, v1);
    store16(r + 32, v2);
    store16(r + 48, v3);
  }
}

// The same two passes in the other order; the factor is taken in the second.
[[gnu::target("avx2")]] void invntt_tomont_avx2(Poly& p) noexcept {
  std::int16_t* c = p.c.data();
  const SplitZetas& z = split_zeta_table();
  for (int run = 0; run < 4; ++run) {
    std::int16_t* r = c + 64 * run;
    __m256i v0 = load16(r), v1 = load16(r + 16), v2 = load16(r + 32), v3 = load16(r + 48);
    near_layer<2>(v0, v1, z.inverse[2][2 * run], true);
    near_layer<2>(v2, v3, z.inverse[2][2 * run + 1], true);
    near_layer<4>(v0, v1, z.inverse[1][2 * run], true);
    near_layer<4>(v2, v3, z.inverse[1][2 * run + 1], true);
    near_layer<8>(v0, v1, z.inverse[0][2 * run], true);
    near_layer<8>(v2, v3, z.inverse[0][2 * run + 1], true);
    inverse_butterfly<16>(v0, v1, zeta_x16(15 - 2 * run));
    inverse_butterfly<16>(v2, v3, zeta_x16(14 - 2 * run));
    inverse_butterfly<32>(v0, v2, zeta_x16(7 - run));
    inverse_butterfly<32>(v1, v3, zeta_x16(7 - run));
    store16(r, v0);
    store16(r + 16, v1);
    store16(r + 32, v2);
    store16(r + 48, v3);
  }
  const Factor factor = factor_x16(kInvNttFactor);
  for (int j = 0; j < 64; j += 16) {
    __m256i v0 = load16(c + j), v1 = load16(c + j + 64), v2 = load16(c + j + 128), v3 = load16(c + j + 192);
    inverse_butterfly<64>(v0, v1, zeta_x16(3));
    inverse_butterfly<64>(v2, v3, zeta_x16(2));
    inverse_butterfly<128>(v0, v2, zeta_x16(1));
    inverse_butterfly<128>(v1, v3, zeta_x16(1));
    store16(c + j, fqmul_by(v0, factor));
    store16(c + j + 64, fqmul_by(v1, factor));
    store16(c + j + 128, fqmul_by(v2, factor));
    store16(c + j + 192, fqmul_by(v3, factor));
  }
}

[[gnu::target("avx2")]] void reduce_avx2(Poly& a) noexcept {
  for (int j = 0; j < kN; j += 16) store16(a.c.data() + j, barrett_x16(load16(a.c.data() + j)));
}

#endif

}  // namespace

void poly_reduce(Poly& a) noexcept {
#if defined(__x86_64__) || defined(__i386__)
  if (vector_paths::avx2()) return reduce_avx2(a);
#endif
  for (auto& c : a.c) c = barrett_reduce(c);
}

void ntt(Poly& a) noexcept {
  CORVANE_BY_PATH(ntt_avx2(a), ntt_portable(a));
}

void invntt_tomont(Poly& a) noexcept {
  CORVANE_BY_PATH(invntt_tomont_avx2(a), invntt_tomont_portable(a));
}

namespace {

void basemul_portable(Poly& r, const Poly& a, const Poly& b) noexcept {
  for (int i = 0; i < kN / 4; ++i) {
    const std::int16_t zeta = kZetas[64 + i];
    basemul(&r.c[4 * i], &a.c[4 * i], &b.c[4 * i], zeta);
    basemul(&r.c[4 * i + 2], &a.c[4 * i + 2], &b.c[4 * i + 2], static_cast<std::int16_t>(-zeta));
  }
}

void basemul_acc_portable(Poly& r, const PolyVec& a, const PolyVec& b) noexcept {
  Poly t;
  basemul_portable(r, a.p[0], b.p[0]);
  for (int i = 1; i < kK; ++i) {
    basemul_portable(t, a.p[i], b.p[i]);
    poly_add(r, r, t);
  }
  poly_reduce(r);
  secure_wipe(&t, sizeof t);
}

#if defined(__x86_64__) || defined(__i386__)

// The zeta of each pair of a 16-coefficient chunk, in its odd lane: pair k
// (coefficients 2k, 2k + 1) takes kZetas[64 + k / 2], negated for odd k.
struct PairZetas {
  alignas(32) std::int16_t z[kN / 16][16];
  alignas(32) std::int16_t zq[kN / 16][16];  // times q^-1 mod 2^16
};

constexpr PairZetas make_pair_zetas() {
  PairZetas t{};
  for (int c = 1; c < kN; c += 2) {
    const int pair = c / 2;
    const std::int16_t zeta = kZetas[64 + pair / 2];
    t.z[c / 16][c % 16] = pair % 2 == 0 ? zeta : static_cast<std::int16_t>(-zeta);
    t.zq[c / 16][c % 16] = static_cast<std::int16_t>(t.z[c / 16][c % 16] * kQInv);
  }
  return t;
}

constexpr PairZetas kPairZetas = make_pair_zetas();

// A product of pairs is (a0 b0 + a1 b1 zeta, a0 b1 + a1 b0), each half a dot
// product of (a0, a1) with a rearranged b: (b0, b1 zeta) and (b1, b0). With b
// rearranged once, each half is one 16-bit multiply-add into 32 bits, summed
// over the vector and reduced once. b1 zeta is taken as fqmul(b1, zeta), which
// cancels the zeta's Montgomery factor, so the sum has the scalar products'
// residue; the closing Barrett reduction makes it the same centred value.
// Bounds: |a| < q, |b| < 8q (a transform's output) and |fqmul| < q, so a sum
// of six products stays below 3 (8 + 8) q^2 < 2^29: inside int32, and the
// Montgomery step leaves it below 2^13 + q, inside int16, where the Barrett
// reduction is exact.
// term(i, j) is row i's j-th polynomial, b[j] its partner.
template <int kTerms, class Term>
[[gnu::target("avx2"), gnu::always_inline]] inline void basemul_sum_rows_avx2(std::span<Poly* const> r, Term term,
                                                                                const Poly* const (&b)[kTerms],
                                                                                bool plain) noexcept {
  alignas(32) std::int16_t twisted[kTerms][kN];
  alignas(32) std::int16_t swapped[kTerms][kN];
  for (int j = 0; j < kTerms; ++j) {
    for (int at = 0; at < kN; at += 16) {
      const __m256i v = load16(b[j]->c.data() + at);
      const __m256i vz = fqmul_by(v, {load16(kPairZetas.z[at / 16]), load16(kPairZetas.zq[at / 16])});
      store16(twisted[j] + at, _mm256_blend_epi16(v, vz, 0xAA));
      store16(swapped[j] + at, _mm256_shufflehi_epi16(_mm256_shufflelo_epi16(v, 0xB1), 0xB1));
    }
  }
  const __m256i qinv = _mm256_set1_epi16(kQInv), q = _mm256_set1_epi16(kQ);
  const Factor r2 = factor_x16(kMontR2);
  for (std::size_t i = 0; i < r.size(); ++i) {
    for (int at = 0; at < kN; at += 16) {
      __m256i even = _mm256_setzero_si256(), odd = _mm256_setzero_si256();
      for (int j = 0; j < kTerms; ++j) {
        const __m256i a = load16(term(i, j).c.data() + at);
        even = _mm256_add_epi32(even, _mm256_madd_epi16(a, load16(twisted[j] + at)));
        odd = _mm256_add_epi32(odd, _mm256_madd_epi16(a, load16(swapped[j] + at)));
      }
      // Montgomery reduction of the 32-bit sums, both halves of each pair in
      // their own 16-bit lanes: the low words give t, the high words minus
      // the high word of t q are the result (the low words cancel).
      const __m256i low = _mm256_blend_epi16(even, _mm256_slli_epi32(odd, 16), 0xAA);
      const __m256i high = _mm256_blend_epi16(_mm256_srli_epi32(even, 16), odd, 0xAA);
      const __m256i t = _mm256_mullo_epi16(low, qinv);
      __m256i sum = barrett_x16(_mm256_sub_epi16(high, _mm256_mulhi_epi16(t, q)));
      if (plain) sum = fqmul_by(sum, r2);
      store16(r[i]->c.data() + at, sum);
    }
  }
  secure_wipe(twisted, sizeof twisted);
  secure_wipe(swapped, sizeof swapped);
}

[[gnu::target("avx2")]] void basemul_acc_rows_avx2(std::span<Poly* const> r, std::span<const PolyVec* const> rows,
                                                     const PolyVec& b, bool plain) noexcept {
  const Poly* const partners[kK] = {&b.p[0], &b.p[1], &b.p[2]};
  basemul_sum_rows_avx2<kK>(r, [&](std::size_t i, int j) -> const Poly& { return rows[i]->p[j]; }, partners, plain);
}

[[gnu::target("avx2")]] void basemul_avx2(Poly& r, const Poly& a, const Poly& b) noexcept {
  Poly* const out[] = {&r};
  const Poly* const partner[1] = {&b};
  basemul_sum_rows_avx2<1>(out, [&](std::size_t, int) -> const Poly& { return a; }, partner, false);
}

#endif

}  // namespace

void polyvec_basemul_acc_rows(std::span<Poly* const> r, std::span<const PolyVec* const> rows, const PolyVec& b,
                              bool plain) noexcept {
#if defined(__x86_64__) || defined(__i386__)
  if (vector_paths::avx2()) return basemul_acc_rows_avx2(r, rows, b, plain);
#endif
  for (std::size_t i = 0; i < r.size(); ++i) {
    basemul_acc_portable(*r[i], *rows[i], b);
    if (plain) poly_tomont(*r[i]);
  }
}

void poly_basemul_montgomery(Poly& r, const Poly& a, const Poly& b) noexcept {
#if defined(__x86_64__) || defined(__i386__)
  if (vector_paths::avx2()) return basemul_avx2(r, a, b);
#endif
  basemul_portable(r, a, b);
  poly_reduce(r);
}

void polyvec_basemul_acc_montgomery(Poly& r, const PolyVec& a, const PolyVec& b) noexcept {
  Poly* const out[] = {&r};
  const PolyVec* const row[] = {&a};
  polyvec_basemul_acc_rows(out, row, b);
}

void polyvec_ntt(PolyVec& v) noexcept {
  for (auto& p : v.p) ntt(p);
}

void polyvec_invntt_tomont(PolyVec& v) noexcept {
  for (auto& p : v.p) invntt_tomont(p);
}

void polyvec_reduce(PolyVec& v) noexcept {
  for (auto& p : v.p) poly_reduce(p);
}

void polyvec_add(PolyVec& r, const PolyVec& a, const PolyVec& b) noexcept {
  for (int i = 0; i < kK; ++i) poly_add(r.p[i], a.p[i], b.p[i]);
}

namespace {

void tobytes_portable(std::uint8_t out[kPolyBytes], const Poly& a) noexcept {
  for (int i = 0; i < kN / 2; ++i) {
    const std::uint16_t t0 = canonical(a.c[2 * i]);
    const std::uint16_t t1 = canonical(a.c[2 * i + 1]);
    out[3 * i + 0] = static_cast<std::uint8_t>(t0);
    out[3 * i + 1] = static_cast<std::uint8_t>((t0 >> 8) | (t1 << 4));
    out[3 * i + 2] = static_cast<std::uint8_t>(t1 >> 4);
  }
}

void frombytes_portable(Poly& r, const std::uint8_t in[kPolyBytes]) noexcept {
  for (int i = 0; i < kN / 2; ++i) {
    const std::int32_t b0 = in[3 * i], b1 = in[3 * i + 1], b2 = in[3 * i + 2];
    r.c[2 * i] = cond_sub_q(b0 | ((b1 & 0x0F) << 8));
    r.c[2 * i + 1] = cond_sub_q((b1 >> 4) | (b2 << 4));
  }
}

void compress_u_portable(std::uint8_t out[kPolyCompressedU], const Poly& a) noexcept {
  for (int i = 0; i < kN / 4; ++i) {
    std::uint16_t t[4];
    for (int j = 0; j < 4; ++j) t[j] = compress(canonical(a.c[4 * i + j]), 10);
    std::uint8_t* o = out + 5 * i;
    o[0] = static_cast<std::uint8_t>(t[0]);
    o[1] = static_cast<std::uint8_t>((t[0] >> 8) | (t[1] << 2));
    o[2] = static_cast<std::uint8_t>((t[1] >> 6) | (t[2] << 4));
    o[3] = static_cast<std::uint8_t>((t[2] >> 4) | (t[3] << 6));
    o[4] = static_cast<std::uint8_t>(t[3] >> 2);
  }
}

void decompress_u_portable(Poly& r, const std::uint8_t in[kPolyCompressedU]) noexcept {
  for (int i = 0; i < kN / 4; ++i) {
    const std::uint8_t* b = in + 5 * i;
    const std::uint16_t t[4] = {
        static_cast<std::uint16_t>((b[0] | (b[1] << 8)) & 0x3FF),
        static_cast<std::uint16_t>(((b[1] >> 2) | (b[2] << 6)) & 0x3FF),
        static_cast<std::uint16_t>(((b[2] >> 4) | (b[3] << 4)) & 0x3FF),
        static_cast<std::uint16_t>(((b[3] >> 6) | (b[4] << 2)) & 0x3FF),
    };
    for (int j = 0; j < 4; ++j) r.c[4 * i + j] = decompress(t[j], 10);
  }
}

bool bytes_canonical_portable(const std::uint8_t in[kPolyVecBytes]) noexcept {
  std::uint32_t bad = 0;
  for (std::size_t i = 0; i < kPolyVecBytes / 3; ++i) {
    const std::uint32_t b0 = in[3 * i], b1 = in[3 * i + 1], b2 = in[3 * i + 2];
    const std::uint32_t t0 = b0 | ((b1 & 0x0F) << 8);
    const std::uint32_t t1 = (b1 >> 4) | (b2 << 4);
    bad |= ((kQ - 1) - t0) | ((kQ - 1) - t1);  // the top bit is set by any value >= q
  }
  return (bad >> 31) == 0;
}

#if defined(__x86_64__) || defined(__i386__)

// The byte codecs sixteen coefficients at a time. Loads and stores take only
// the bytes of their own group, so the last group reads and writes nothing
// past the buffer.

[[gnu::target("avx2")]] inline __m256i canonical_x16(__m256i a) noexcept {
  return _mm256_add_epi16(a, _mm256_and_si256(_mm256_srai_epi16(a, 15), _mm256_set1_epi16(kQ)));
}

// 24 bytes into the low 24 bytes of a vector.
[[gnu::target("avx2")]] inline __m256i load24(const std::uint8_t* p) noexcept {
  const __m128i head = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i tail = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 16));
  return _mm256_inserti128_si256(_mm256_castsi128_si256(head), tail, 1);
}

// The sixteen 12-bit values packed in the low 24 bytes of v.
[[gnu::target("avx2")]] inline __m256i spread12(__m256i v) noexcept {
  // Each 3-byte group as the words (b0, b1) and (b1, b2); the upper half
  // starts at byte 8, so its groups (bytes 12..23) sit at offsets 4..15.
  const __m256i spread = _mm256_setr_epi8(0, 1, 1, 2, 3, 4, 4, 5, 6, 7, 7, 8, 9, 10, 10, 11, 4, 5, 5, 6, 7, 8, 8, 9,
                                          10, 11, 11, 12, 13, 14, 14, 15);
  v = _mm256_shuffle_epi8(_mm256_permute4x64_epi64(v, 0x94), spread);
  return _mm256_and_si256(_mm256_blend_epi16(v, _mm256_srli_epi16(v, 4), 0xAA), _mm256_set1_epi16(0x0FFF));
}

// Sixteen values below 2^12 into 24 bytes.
[[gnu::target("avx2")]] inline void pack12(std::uint8_t* out, __m256i x) noexcept {
  // Each pair as one 24-bit word c0 + c1 2^12, three bytes kept of each
  // 32-bit lane, and the two halves' twelve bytes joined.
  const __m256i words = _mm256_madd_epi16(x, _mm256_set1_epi32(0x10000001));
  const __m256i bytes = _mm256_shuffle_epi8(
      words, _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1, 0, 1, 2, 4, 5, 6, 8, 9, 10, 12,
                              13, 14, -1, -1, -1, -1));
  const __m256i joined = _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(joined));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 16), _mm256_extracti128_si256(joined, 1));
}

[[gnu::target("avx2")]] void tobytes_avx2(std::uint8_t out[kPolyBytes], const Poly& a) noexcept {
  for (int i = 0; i < kN / 16; ++i) pack12(out + 24 * i, canonical_x16(load16(a.c.data() + 16 * i)));
}

[[gnu::target("avx2")]] void frombytes_avx2(Poly& r, const std::uint8_t in[kPolyBytes]) noexcept {
  const __m256i q = _mm256_set1_epi16(kQ);
  for (int i = 0; i < kN / 16; ++i) {
    const __m256i v = _mm256_sub_epi16(spread12(load24(in + 24 * i)), q);
    store16(r.c.data() + 16 * i, _mm256_add_epi16(v, _mm256_and_si256(_mm256_srai_epi16(v, 15), q)));
  }
}

[[gnu::target("avx2")]] bool bytes_canonical_avx2(const std::uint8_t in[kPolyVecBytes]) noexcept {
  const __m256i top = _mm256_set1_epi16(kQ - 1);
  __m256i bad = _mm256_setzero_si256();
  for (std::size_t at = 0; at < kPolyVecBytes; at += 24) {
    bad = _mm256_or_si256(bad, _mm256_cmpgt_epi16(spread12(load24(in + at)), top));
  }
  return _mm256_testz_si256(bad, bad) != 0;
}

// compress(x, 10) for sixteen canonical x: mulhi by 20149 / 2^16, just under
// 2^10 / q, gives the quotient of (2^10 x + (q - 1) / 2) by q or one less
// (checked for every x below q by the tests); the remainder, which fits 16
// bits, says which.
[[gnu::target("avx2")]] inline __m256i compress10_x16(__m256i x) noexcept {
  const __m256i q = _mm256_set1_epi16(kQ);
  __m256i e = _mm256_mulhi_epu16(x, _mm256_set1_epi16(20149));
  const __m256i n = _mm256_add_epi16(_mm256_slli_epi16(x, 10), _mm256_set1_epi16((kQ - 1) / 2));
  const __m256i rem = _mm256_sub_epi16(n, _mm256_mullo_epi16(e, q));
  e = _mm256_sub_epi16(e, _mm256_cmpgt_epi16(rem, _mm256_set1_epi16(kQ - 1)));
  return _mm256_and_si256(e, _mm256_set1_epi16(0x3FF));
}

[[gnu::target("avx2")]] void compress_u_avx2(std::uint8_t out[kPolyCompressedU], const Poly& a) noexcept {
  for (int i = 0; i < kN / 16; ++i) {
    const __m256i t = compress10_x16(canonical_x16(load16(a.c.data() + 16 * i)));
    // Pairs into 20-bit words, pairs of those into the low 40 bits of each
    // 64-bit lane (the even word raised 12 bits, the lane lowered 12), then
    // five bytes of each lane kept: ten per half, joined into twenty.
    const __m256i words = _mm256_madd_epi16(t, _mm256_set1_epi32(0x04000001));
    const __m256i quads = _mm256_srli_epi64(_mm256_sllv_epi32(words, _mm256_set1_epi64x(12)), 12);
    const __m256i bytes = _mm256_shuffle_epi8(
        quads, _mm256_setr_epi8(0, 1, 2, 3, 4, 8, 9, 10, 11, 12, -1, -1, -1, -1, -1, -1, 0, 1, 2, 3, 4, 8, 9, 10, 11, 12,
                                -1, -1, -1, -1, -1, -1));
    const __m128i low = _mm256_castsi256_si128(bytes), high = _mm256_extracti128_si256(bytes, 1);
    std::uint8_t* o = out + 20 * i;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_or_si128(low, _mm_slli_si128(high, 10)));
    const auto last = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(high, 6)));
    std::memcpy(o + 16, &last, 4);
  }
}

[[gnu::target("avx2")]] void decompress_u_avx2(Poly& r, const std::uint8_t in[kPolyCompressedU]) noexcept {
  // The lower half takes bytes 0..9 of the group, the upper half bytes 10..19
  // from a load four bytes on; each word holds its value at bit 0, 2, 4 or 6,
  // raised to bit 6 by a multiply and masked.
  const __m256i spread = _mm256_setr_epi8(0, 1, 1, 2, 2, 3, 3, 4, 5, 6, 6, 7, 7, 8, 8, 9, 6, 7, 7, 8, 8, 9, 9, 10, 11,
                                          12, 12, 13, 13, 14, 14, 15);
  const __m256i raise = _mm256_setr_epi16(64, 16, 4, 1, 64, 16, 4, 1, 64, 16, 4, 1, 64, 16, 4, 1);
  for (int i = 0; i < kN / 16; ++i) {
    const std::uint8_t* b = in + 20 * i;
    const __m256i v = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 4)), 1);
    const __m256i words = _mm256_shuffle_epi8(v, spread);
    const __m256i y = _mm256_and_si256(_mm256_mullo_epi16(words, raise), _mm256_set1_epi16(static_cast<short>(0xFFC0)));
    // (32 y q + 2^14) >> 15 = (y q + 2^9) >> 10, the rounding of decompress.
    store16(r.c.data() + 16 * i, _mm256_mulhrs_epi16(_mm256_srli_epi16(y, 1), _mm256_set1_epi16(kQ)));
  }
}

#endif

}  // namespace

void poly_tobytes(std::uint8_t out[kPolyBytes], const Poly& a) noexcept {
  CORVANE_BY_PATH(tobytes_avx2(out, a), tobytes_portable(out, a));
}

void poly_frombytes(Poly& r, const std::uint8_t in[kPolyBytes]) noexcept {
  CORVANE_BY_PATH(frombytes_avx2(r, in), frombytes_portable(r, in));
}

void polyvec_tobytes(std::uint8_t out[kPolyVecBytes], const PolyVec& v) noexcept {
  for (int i = 0; i < kK; ++i) poly_tobytes(out + i * kPolyBytes, v.p[i]);
}

void polyvec_frombytes(PolyVec& v, const std::uint8_t in[kPolyVecBytes]) noexcept {
  for (int i = 0; i < kK; ++i) poly_frombytes(v.p[i], in + i * kPolyBytes);
}

void poly_compress_u(std::uint8_t out[kPolyCompressedU], const Poly& a) noexcept {
  CORVANE_BY_PATH(compress_u_avx2(out, a), compress_u_portable(out, a));
}

void poly_decompress_u(Poly& r, const std::uint8_t in[kPolyCompressedU]) noexcept {
  CORVANE_BY_PATH(decompress_u_avx2(r, in), decompress_u_portable(r, in));
}

namespace {

void compress_v_portable(std::uint8_t out[kPolyCompressedV], const Poly& a) noexcept {
  for (int i = 0; i < kN / 2; ++i) {
    const std::uint16_t t0 = compress(canonical(a.c[2 * i]), 4);
    const std::uint16_t t1 = compress(canonical(a.c[2 * i + 1]), 4);
    out[i] = static_cast<std::uint8_t>(t0 | (t1 << 4));
  }
}

void decompress_v_portable(Poly& r, const std::uint8_t in[kPolyCompressedV]) noexcept {
  for (int i = 0; i < kN / 2; ++i) {
    r.c[2 * i] = decompress(in[i] & 0x0F, 4);
    r.c[2 * i + 1] = decompress(in[i] >> 4, 4);
  }
}

void frommsg_portable(Poly& r, const std::uint8_t msg[32]) noexcept {
  constexpr std::uint32_t kHalfQ = (kQ + 1) / 2;
  for (int i = 0; i < 32; ++i) {
    for (int j = 0; j < 8; ++j) {
      const std::uint32_t mask = value_barrier(0u - ((msg[i] >> j) & 1u));
      r.c[8 * i + j] = static_cast<std::int16_t>(mask & kHalfQ);
    }
  }
}

void tomsg_portable(std::uint8_t msg[32], const Poly& a) noexcept {
  for (int i = 0; i < 32; ++i) {
    std::uint32_t byte = 0;
    for (int j = 0; j < 8; ++j) byte |= static_cast<std::uint32_t>(compress(canonical(a.c[8 * i + j]), 1)) << j;
    msg[i] = static_cast<std::uint8_t>(byte);
  }
}

#if defined(__x86_64__) || defined(__i386__)

// compress(x, 4) for canonical x is (mulhi(x, 630) + 1) >> 1, checked for
// every x below q by the tests. Sixty-four values make 32 bytes: packed to
// bytes, nibble pairs joined by a multiply-add, packed again, and the
// 4-byte groups put back in order.
[[gnu::target("avx2")]] void compress_v_avx2(std::uint8_t out[kPolyCompressedV], const Poly& a) noexcept {
  const __m256i m = _mm256_set1_epi16(630), one = _mm256_set1_epi16(1), low4 = _mm256_set1_epi16(15);
  const __m256i join = _mm256_set1_epi16(0x1001);
  for (int i = 0; i < kN / 64; ++i) {
    __m256i t[4];
    for (int j = 0; j < 4; ++j) {
      const __m256i x = canonical_x16(load16(a.c.data() + 64 * i + 16 * j));
      t[j] = _mm256_and_si256(_mm256_srli_epi16(_mm256_add_epi16(_mm256_mulhi_epu16(x, m), one), 1), low4);
    }
    const __m256i b01 = _mm256_maddubs_epi16(_mm256_packus_epi16(t[0], t[1]), join);
    const __m256i b23 = _mm256_maddubs_epi16(_mm256_packus_epi16(t[2], t[3]), join);
    const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(b01, b23),
                                                      _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * i), bytes);
  }
}

// decompress(y, 4) = (y q + 8) >> 4 = mulhrs(y 2^11, q).
[[gnu::target("avx2")]] void decompress_v_avx2(Poly& r, const std::uint8_t in[kPolyCompressedV]) noexcept {
  const __m128i twice = _mm_setr_epi8(0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7);
  const __m256i lower = _mm256_setr_epi16(16, 1, 16, 1, 16, 1, 16, 1, 16, 1, 16, 1, 16, 1, 16, 1);
  for (int i = 0; i < kN / 16; ++i) {
    const __m128i b = _mm_shuffle_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + 8 * i)), twice);
    const __m256i w = _mm256_mullo_epi16(_mm256_cvtepu8_epi16(b), lower);
    const __m256i y = _mm256_and_si256(_mm256_srli_epi16(w, 4), _mm256_set1_epi16(15));
    store16(r.c.data() + 16 * i, _mm256_mulhrs_epi16(_mm256_slli_epi16(y, 11), _mm256_set1_epi16(kQ)));
  }
}

[[gnu::target("avx2")]] void frommsg_avx2(Poly& r, const std::uint8_t msg[32]) noexcept {
  const __m256i bit = _mm256_setr_epi16(1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 4096, 8192, 16384,
                                        static_cast<short>(0x8000));
  const __m256i half_q = _mm256_set1_epi16((kQ + 1) / 2);
  for (int i = 0; i < kN / 16; ++i) {
    std::uint16_t word;
    std::memcpy(&word, msg + 2 * i, 2);
    const __m256i set = _mm256_cmpeq_epi16(_mm256_and_si256(_mm256_set1_epi16(static_cast<short>(word)), bit), bit);
    store16(r.c.data() + 16 * i, _mm256_and_si256(set, half_q));
  }
}

// compress(x, 1) is 1 exactly for canonical x in [833, 2496].
[[gnu::target("avx2")]] void tomsg_avx2(std::uint8_t msg[32], const Poly& a) noexcept {
  const __m256i below = _mm256_set1_epi16(833 - 1), above = _mm256_set1_epi16(2496 + 1);
  __m256i bits[2];
  for (int i = 0; i < kN / 32; ++i) {
    for (int j = 0; j < 2; ++j) {
      const __m256i x = canonical_x16(load16(a.c.data() + 32 * i + 16 * j));
      bits[j] = _mm256_and_si256(_mm256_cmpgt_epi16(x, below), _mm256_cmpgt_epi16(above, x));
    }
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packs_epi16(bits[0], bits[1]), 0xD8);
    const auto word = static_cast<std::uint32_t>(_mm256_movemask_epi8(packed));
    std::memcpy(msg + 4 * i, &word, 4);
  }
}

#endif

}  // namespace

void poly_compress_v(std::uint8_t out[kPolyCompressedV], const Poly& a) noexcept {
  CORVANE_BY_PATH(compress_v_avx2(out, a), compress_v_portable(out, a));
}

void poly_decompress_v(Poly& r, const std::uint8_t in[kPolyCompressedV]) noexcept {
  CORVANE_BY_PATH(decompress_v_avx2(r, in), decompress_v_portable(r, in));
}

void poly_frommsg(Poly& r, const std::uint8_t msg[32]) noexcept {
  CORVANE_BY_PATH(frommsg_avx2(r, msg), frommsg_portable(r, msg));
}

void poly_tomsg(std::uint8_t msg[32], const Poly& a) noexcept {
  CORVANE_BY_PATH(tomsg_avx2(msg, a), tomsg_portable(msg, a));
}

namespace {

// SamplePolyCBD_2 of one PRF output: each coefficient is (a0 + a1) - (b0 + b1)
// over four consecutive bits.
void cbd2_portable(Poly& r, const std::uint8_t buf[kCbdBytes]) noexcept {
  for (int i = 0; i < kN / 8; ++i) {
    std::uint32_t t;
    std::memcpy(&t, buf + 4 * i, 4);  // little-endian host, checked by the sponge
    const std::uint32_t d = (t & 0x55555555u) + ((t >> 1) & 0x55555555u);
    for (int j = 0; j < 8; ++j) {
      const auto a = static_cast<std::int16_t>((d >> (4 * j)) & 3u);
      const auto b = static_cast<std::int16_t>((d >> (4 * j + 2)) & 3u);
      r.c[8 * i + j] = static_cast<std::int16_t>(a - b);
    }
  }
}

#if defined(__x86_64__) || defined(__i386__)

// Thirty-two coefficients from 16 bytes: the bit pairs summed in place, each
// nibble's two sums subtracted with 3 added (so no field borrows from the
// next), then the nibbles spread to words in order and the 3 taken off.
[[gnu::target("avx2")]] void cbd2_avx2(Poly& r, const std::uint8_t buf[kCbdBytes]) noexcept {
  const __m128i pairs = _mm_set1_epi8(0x55), sums = _mm_set1_epi8(0x33), nibble = _mm_set1_epi8(0x0F);
  const __m256i three = _mm256_set1_epi16(3);
  for (int i = 0; i < kN / 32; ++i) {
    const __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 16 * i));
    const __m128i d = _mm_add_epi8(_mm_and_si128(t, pairs), _mm_and_si128(_mm_srli_epi16(t, 1), pairs));
    const __m128i a = _mm_and_si128(d, sums), b = _mm_and_si128(_mm_srli_epi16(d, 2), sums);
    const __m128i x = _mm_sub_epi8(_mm_add_epi8(a, sums), b);
    const __m128i low = _mm_and_si128(x, nibble), high = _mm_and_si128(_mm_srli_epi16(x, 4), nibble);
    store16(r.c.data() + 32 * i, _mm256_sub_epi16(_mm256_cvtepu8_epi16(_mm_unpacklo_epi8(low, high)), three));
    store16(r.c.data() + 32 * i + 16, _mm256_sub_epi16(_mm256_cvtepu8_epi16(_mm_unpackhi_epi8(low, high)), three));
  }
}

#endif

void cbd2(Poly& r, const std::uint8_t buf[kCbdBytes]) noexcept {
  CORVANE_BY_PATH(cbd2_avx2(r, buf), cbd2_portable(r, buf));
}

// Takes the candidates of `len` bytes of XOF output (whole 3-byte groups) into
// the kN coefficients at r from coefficient n on; returns the new count.
int take_uniform(std::int16_t* r, int n, const std::uint8_t* buf, std::size_t len) noexcept {
  std::size_t p = 0;
  // While two more fit, both candidates are written and only those below q
  // counted, so the next write covers a refused one: about one candidate in
  // five is refused, too often for a branch to guess. The bytes are public.
  for (; p + 3 <= len && n <= kN - 2; p += 3) {
    const std::uint16_t d1 = static_cast<std::uint16_t>(buf[p] | ((buf[p + 1] & 0x0F) << 8));
    const std::uint16_t d2 = static_cast<std::uint16_t>((buf[p + 1] >> 4) | (buf[p + 2] << 4));
    r[n] = static_cast<std::int16_t>(d1);
    n += d1 < kQ;
    r[n] = static_cast<std::int16_t>(d2);
    n += d2 < kQ;
  }
  for (; p + 3 <= len && n < kN; p += 3) {
    const std::uint16_t d1 = static_cast<std::uint16_t>(buf[p] | ((buf[p + 1] & 0x0F) << 8));
    const std::uint16_t d2 = static_cast<std::uint16_t>((buf[p + 1] >> 4) | (buf[p + 2] << 4));
    if (d1 < kQ) r[n++] = static_cast<std::int16_t>(d1);
    if (d2 < kQ && n < kN) r[n++] = static_cast<std::int16_t>(d2);
  }
  return n;
}

// Room for a sampled polynomial and for the vector sampler's last stores,
// which write eight candidates whether or not they are needed.
constexpr int kSampleRoom = kN + 16;

#if defined(__x86_64__) || defined(__i386__)

// Moves the accepted ones of eight 16-bit candidates to the front.
constexpr auto kCompactShuffles = compact_shuffle::make_table<2>();

// take_uniform sixteen candidates at a time: 24 bytes are spread into 16-bit
// words, compared with q, and each half's accepted ones packed to the front by
// a shuffle looked up by its mask. The matrix is public, so the lookup by
// which candidates were refused gives nothing away. r has kSampleRoom
// coefficients, so the stores past kN need no check; only the first kN count.
[[gnu::target("avx2,popcnt")]] int take_uniform_avx2(std::int16_t* r, int n, const std::uint8_t* buf,
                                                      std::size_t len) noexcept {
  const __m256i q = _mm256_set1_epi16(kQ);
  std::size_t p = 0;
  for (; p + 24 <= len && n < kN; p += 24) {
    const __m256i v = spread12(p + 32 <= len ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(buf + p))
                                             : load24(buf + p));
    const __m256i good = _mm256_cmpgt_epi16(q, v);
    const auto marks = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_packs_epi16(good, _mm256_setzero_si256())));
    const std::uint32_t m0 = marks & 0xFF, m1 = (marks >> 16) & 0xFF;
    const __m128i s0 = _mm_load_si128(reinterpret_cast<const __m128i*>(kCompactShuffles.by_mask[m0]));
    const __m128i s1 = _mm_load_si128(reinterpret_cast<const __m128i*>(kCompactShuffles.by_mask[m1]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(r + n), _mm_shuffle_epi8(_mm256_castsi256_si128(v), s0));
    n += _mm_popcnt_u32(m0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(r + n), _mm_shuffle_epi8(_mm256_extracti128_si256(v, 1), s1));
    n += _mm_popcnt_u32(m1);
  }
  return take_uniform(r, std::min(n, kN), buf + p, len - p);
}

#endif

// r has kSampleRoom coefficients.
int take_uniform_fast(std::int16_t* r, int n, const std::uint8_t* buf, std::size_t len) noexcept {
  CORVANE_BY_PATH(take_uniform_avx2(r, n, buf, len), take_uniform(r, n, buf, len));
}

}  // namespace

void poly_getnoise(Poly& r, const std::uint8_t seed[32], std::uint8_t nonce) noexcept {
  std::uint8_t buf[kCbdBytes];
  shake256(buf, {ByteView(seed, 32), ByteView(&nonce, 1)});
  cbd2(r, buf);
  secure_wipe(buf, sizeof buf);
}

namespace {

// Up to N polynomials at once; spare sponges take copies of the first
// message and their output is thrown away.
template <std::size_t N>
void getnoise_wide(std::span<Poly* const> r, const std::uint8_t seed[32], std::uint8_t first_nonce) noexcept {
  keccak_detail::KeccakWide<N> xof(Shake256::kRate, 0x1F);
  std::uint8_t in[N][33];
  std::uint8_t out[N][Shake256::kRate];
  std::array<const std::uint8_t*, N> msg;
  std::array<std::uint8_t*, N> to;
  for (std::size_t k = 0; k < N; ++k) {
    std::memcpy(in[k], seed, 32);
    in[k][32] = static_cast<std::uint8_t>(first_nonce + (k < r.size() ? k : 0));
    msg[k] = in[k];
    to[k] = out[k];
  }
  xof.absorb_once(msg, sizeof in[0]);
  xof.squeeze_blocks(to, 1);
  for (std::size_t k = 0; k < r.size(); ++k) cbd2(*r[k], out[k]);
  secure_wipe(in, sizeof in);
  secure_wipe(out, sizeof out);
}

}  // namespace

void polys_getnoise(std::span<Poly* const> r, const std::uint8_t seed[32], std::uint8_t first_nonce) noexcept {
  std::size_t done = 0;
  if (vector_paths::avx2()) {
    // Five at a time; of what is left, three or four cost the four-way
    // permutation no more than as many single ones, and one or two go alone.
    for (; r.size() - done >= 5; done += 5) {
      getnoise_wide<5>(r.subspan(done, 5), seed, static_cast<std::uint8_t>(first_nonce + done));
    }
    if (r.size() - done >= 3) {
      getnoise_wide<4>(r.subspan(done), seed, static_cast<std::uint8_t>(first_nonce + done));
      return;
    }
  }
  for (; done < r.size(); ++done) poly_getnoise(*r[done], seed, static_cast<std::uint8_t>(first_nonce + done));
}

void sample_ntt(Poly& r, const std::uint8_t rho[32], std::uint8_t j, std::uint8_t i) noexcept {
  Shake128 xof;
  const std::uint8_t idx[2] = {j, i};
  xof.absorb(ByteView(rho, 32));
  xof.absorb(ByteView(idx, 2));
  std::uint8_t block[Shake128::kRate];
  int n = 0;
  while (n < kN) {
    xof.squeeze_blocks(block, 1);
    n = take_uniform(r.c.data(), n, block, sizeof block);
  }
}

namespace {

// N matrix entries at once (N = 4 or 5), each given with its (j, i) index bytes.
template <std::size_t N>
void sample_ntt_wide(const std::array<Poly*, N>& r, const std::uint8_t rho[32],
                     const std::array<std::array<std::uint8_t, 2>, N>& index,
                     keccak_detail::KeccakRider* rider = nullptr) noexcept {
  // Three blocks give 336 candidates per entry, enough for 256 almost always.
  constexpr std::size_t kFirstBlocks = 3;
  keccak_detail::KeccakWide<N> xof(Shake128::kRate, 0x1F, keccak_detail::KeccakWide<N>::Input::public_only);
  if constexpr (N == 4) {
    if (rider != nullptr) xof.carry(*rider);
  }
  std::uint8_t in[N][34];
  std::array<const std::uint8_t*, N> msg;
  for (std::size_t k = 0; k < N; ++k) {
    std::memcpy(in[k], rho, 32);
    in[k][32] = index[k][0];
    in[k][33] = index[k][1];
    msg[k] = in[k];
  }
  xof.absorb_once(msg, sizeof in[0]);
  std::uint8_t buf[N][kFirstBlocks * Shake128::kRate];
  std::array<std::uint8_t*, N> out;
  for (std::size_t k = 0; k < N; ++k) out[k] = buf[k];
  xof.squeeze_blocks(out, kFirstBlocks);
  alignas(32) std::int16_t taken[N][kSampleRoom];
  int n[N];
  bool more = false;
  for (std::size_t k = 0; k < N; ++k) more |= (n[k] = take_uniform_fast(taken[k], 0, buf[k], sizeof buf[k])) < kN;
  while (more) {
    xof.squeeze_blocks(out, 1);
    more = false;
    for (std::size_t k = 0; k < N; ++k) more |= (n[k] = take_uniform_fast(taken[k], n[k], buf[k], Shake128::kRate)) < kN;
  }
  for (std::size_t k = 0; k < N; ++k) std::memcpy(r[k]->c.data(), taken[k], sizeof r[k]->c);
}

}  // namespace

void generate_matrix(std::array<PolyVec, kK>& a, const std::uint8_t rho[32], bool transposed,
                     keccak_detail::KeccakRider* rider) noexcept {
  auto index_of = [transposed](int i, int j) -> std::array<std::uint8_t, 2> {
    const auto ii = static_cast<std::uint8_t>(i), jj = static_cast<std::uint8_t>(j);
    return transposed ? std::array<std::uint8_t, 2>{ii, jj} : std::array<std::uint8_t, 2>{jj, ii};
  };
  if (vector_paths::avx2()) {
    // Entries in row-major order: the first five, then the other four.
    auto group = [&]<std::size_t N>(std::integral_constant<std::size_t, N>, int first) {
      std::array<Poly*, N> r;
      std::array<std::array<std::uint8_t, 2>, N> index;
      for (std::size_t k = 0; k < N; ++k) {
        const int e = first + static_cast<int>(k);
        r[k] = &a[e / kK].p[e % kK];
        index[k] = index_of(e / kK, e % kK);
      }
      sample_ntt_wide<N>(r, rho, index, rider);
    };
    static_assert(kK * kK == 5 + 4);
    group(std::integral_constant<std::size_t, 5>{}, 0);
    group(std::integral_constant<std::size_t, 4>{}, 5);
    return;
  }
  for (int e = 0; e < kK * kK; ++e) {
    const auto idx = index_of(e / kK, e % kK);
    sample_ntt(a[e / kK].p[e % kK], rho, idx[0], idx[1]);
  }
}

std::uint8_t ct_differ_mask(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) noexcept {
  std::uint32_t acc = 0;
  for (std::size_t i = 0; i < n; ++i) acc |= static_cast<std::uint32_t>(a[i] ^ b[i]);
  return static_cast<std::uint8_t>(0u - value_barrier((0u - acc) >> 31));
}

void ct_select(std::uint8_t* r, const std::uint8_t* x, std::size_t n, std::uint8_t mask) noexcept {
  const auto m = static_cast<std::uint8_t>(value_barrier(mask));
  for (std::size_t i = 0; i < n; ++i) r[i] = static_cast<std::uint8_t>(r[i] ^ (m & (r[i] ^ x[i])));
}

bool polyvec_bytes_canonical(const std::uint8_t in[kPolyVecBytes]) noexcept {
  CORVANE_BY_PATH(bytes_canonical_avx2(in), bytes_canonical_portable(in));
}

}  // namespace corvane::mlkem_detail

#undef CORVANE_BY_PATH
