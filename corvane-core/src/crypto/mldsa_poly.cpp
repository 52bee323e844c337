// Portable backend of the ML-DSA ring layer.
#include "crypto/mldsa_poly.hpp"

#include <algorithm>
#include <cstring>
#include <numeric>

#include "corvane/secret.hpp"
#include "crypto/ct_public.hpp"
#include "crypto/compact_shuffle.hpp"
#include "crypto/vector_paths.hpp"
#include "crypto/vector_split.hpp"

namespace corvane::mldsa {
namespace {

constexpr std::int64_t pow_mod(std::int64_t base, std::uint64_t e) {
  std::int64_t r = 1;
  base %= kQ;
  while (e != 0) {
    if (e & 1) r = r * base % kQ;
    base = base * base % kQ;
    e >>= 1;
  }
  return r;
}

constexpr unsigned bitrev8(unsigned m) {
  unsigned r = 0;
  for (int i = 0; i < 8; ++i) r |= ((m >> i) & 1u) << (7 - i);
  return r;
}

constexpr std::int32_t centered(std::int64_t a) {
  a %= kQ;
  if (a < 0) a += kQ;
  return static_cast<std::int32_t>(a > kQ / 2 ? a - kQ : a);
}

// The transforms multiply by constants only, so each constant carries its
// quotient floor(zeta * 2^32 / q): a * zeta - floor(a * quotient / 2^32) * q
// is a * zeta mod q up to one q, computed in the low 32 bits but for the one
// high product. That is two products of 32-bit halves instead of Montgomery's
// three, and the one by q is shifts (q = 2^23 - 2^13 + 1).
struct Twiddle {
  std::int32_t zeta;
  std::int32_t quotient;
};

constexpr Twiddle twiddle(std::int64_t zeta) {
  const std::int32_t z = centered(zeta);
  const std::int64_t scaled = static_cast<std::int64_t>(z) * (std::int64_t{1} << 32);
  std::int64_t quotient = scaled / kQ;
  if (scaled % kQ < 0) --quotient;  // floor, not truncation
  return {z, static_cast<std::int32_t>(quotient)};
}

// a * zeta mod q, for |a| < 2^31, as a value in [v q, (v + 1) q) with
// v = a * eps / 2^32 for the quotient's rounding eps in [0, 1): within
// (-q/2, 3q/2) always, and within (-q/16, 17q/16) for |a| < 2^27.
constexpr std::int32_t times_twiddle(std::int32_t a, Twiddle w) {
  const auto high = static_cast<std::uint32_t>((static_cast<std::int64_t>(a) * w.quotient) >> 32);
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) * static_cast<std::uint32_t>(w.zeta) -
                                   high * static_cast<std::uint32_t>(kQ));
}

// Indexed as the transforms walk them: entry m is zeta^bitrev8(m) for the
// 512th root of unity 1753, and for the inverse its negation.
template <int kSign>
constexpr std::array<Twiddle, kN> make_twiddles() {
  std::array<Twiddle, kN> t{};
  for (unsigned m = 0; m < kN; ++m) t[m] = twiddle(kSign * pow_mod(1753, bitrev8(m)));
  return t;
}

constexpr std::array<Twiddle, kN> kForward = make_twiddles<1>();
constexpr std::array<Twiddle, kN> kInverse = make_twiddles<-1>();
// 2^32 / 256: the inverse's 1/n and the 2^32 that undoes the pointwise
// products' 2^-32, applied in its last layer together with that layer's zeta.
constexpr std::int64_t kInverseScale = std::int64_t{1} << 24;
constexpr Twiddle kLastSum = twiddle(kInverseScale);
constexpr Twiddle kLastDifference = twiddle(kInverseScale * kInverse[1].zeta);
static_assert(pow_mod(1753, 256) == kQ - 1, "1753 is a primitive 512th root of unity");
static_assert(static_cast<std::uint32_t>(kQ) * 58728449u == 1u, "q^-1 mod 2^32");

// Little-endian bit stream of n values of `Bits` bits each; value(i) gives the
// i-th. Works in registers so no copy of secret coefficients is left behind.
// Where a whole group of values fills at most eight bytes (2 of 20 bits, 4 of
// 10, 2 of 4), a group goes as one word, with no loop on the bits held; where
// it fills at most sixteen (8 of 13), as two words, the value that straddles
// them split in both.
template <int Bits>
constexpr int kGroupValues = 8 / std::gcd(Bits, 8);
template <int Bits>
constexpr int kGroupBytes = Bits * kGroupValues<Bits> / 8;

template <int Bits, class Value>
void pack_bits(std::uint8_t* out, Value value) noexcept {
  if constexpr (kGroupBytes<Bits> <= 8) {
    for (int i = 0; i < kN; i += kGroupValues<Bits>) {
      std::uint64_t word = 0;
      for (int g = 0; g < kGroupValues<Bits>; ++g) {
        word |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(value(i + g))) << (Bits * g);
      }
      for (int b = 0; b < kGroupBytes<Bits>; ++b) out[b] = static_cast<std::uint8_t>(word >> (8 * b));
      out += kGroupBytes<Bits>;
    }
  } else if constexpr (kGroupBytes<Bits> <= 16) {
    for (int i = 0; i < kN; i += kGroupValues<Bits>) {
      std::uint64_t low = 0, high = 0;
#pragma GCC unroll 16
      for (int g = 0; g < kGroupValues<Bits>; ++g) {
        const auto v = static_cast<std::uint64_t>(static_cast<std::uint32_t>(value(i + g)));
        const int at = Bits * g;
        if (at >= 64) {
          high |= v << (at - 64);
        } else {
          low |= v << at;
          if (at + Bits > 64) high |= v >> (64 - at);
        }
      }
      for (int b = 0; b < 8; ++b) out[b] = static_cast<std::uint8_t>(low >> (8 * b));
      for (int b = 8; b < kGroupBytes<Bits>; ++b) out[b] = static_cast<std::uint8_t>(high >> (8 * (b - 8)));
      out += kGroupBytes<Bits>;
    }
  } else {
    std::uint64_t acc = 0;
    int held = 0;
    for (int i = 0; i < kN; ++i) {
      acc |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(value(i))) << held;
      held += Bits;
      while (held >= 8) {
        *out++ = static_cast<std::uint8_t>(acc);
        acc >>= 8;
        held -= 8;
      }
    }
  }
}

template <int Bits, class Store>
void unpack_bits(const std::uint8_t* in, Store store) noexcept {
  constexpr std::uint64_t kMask = (std::uint64_t{1} << Bits) - 1;
  if constexpr (kGroupBytes<Bits> <= 8) {
    for (int i = 0; i < kN; i += kGroupValues<Bits>) {
      // Assembled in a register: a copy through memory of a few bytes and then a
      // load of the whole word stalls on the stores it waits for.
      std::uint64_t word = 0;
      for (int b = 0; b < kGroupBytes<Bits>; ++b) word |= std::uint64_t{in[b]} << (8 * b);
      in += kGroupBytes<Bits>;
      for (int g = 0; g < kGroupValues<Bits>; ++g) {
        store(i + g, static_cast<std::int32_t>((word >> (Bits * g)) & kMask));
      }
    }
  } else if constexpr (kGroupBytes<Bits> <= 16) {
    for (int i = 0; i < kN; i += kGroupValues<Bits>) {
      std::uint64_t low = 0, high = 0;
      for (int b = 0; b < 8; ++b) low |= std::uint64_t{in[b]} << (8 * b);
      for (int b = 8; b < kGroupBytes<Bits>; ++b) high |= std::uint64_t{in[b]} << (8 * (b - 8));
      in += kGroupBytes<Bits>;
#pragma GCC unroll 16
      for (int g = 0; g < kGroupValues<Bits>; ++g) {
        const int at = Bits * g;
        std::uint64_t v;
        if (at >= 64) {
          v = high >> (at - 64);
        } else {
          v = low >> at;
          if (at + Bits > 64) v |= high << (64 - at);
        }
        store(i + g, static_cast<std::int32_t>(v & kMask));
      }
    }
  } else {
    std::uint64_t acc = 0;
    int held = 0;
    for (int i = 0; i < kN; ++i) {
      while (held < Bits) {
        acc |= static_cast<std::uint64_t>(*in++) << held;
        held += 8;
      }
      store(i, static_cast<std::int32_t>(acc & kMask));
      acc >>= Bits;
      held -= Bits;
    }
  }
}

// The standard's BitPack with upper bound `offset`: stores offset - c.
template <int Bits>
void pack_offset(std::uint8_t* out, const Poly& p, std::int32_t offset) noexcept {
  pack_bits<Bits>(out, [&](int i) { return offset - p.c[i]; });
}

template <int Bits>
void unpack_offset(Poly& p, const std::uint8_t* in, std::int32_t offset) noexcept {
  unpack_bits<Bits>(in, [&](int i, std::int32_t v) { p.c[i] = offset - v; });
}

}  // namespace

namespace {

// The transforms leave their results unreduced where the next step tolerates it.
//
// Forward: an input with |c| < q gains less than 17q/16 per layer, so the
// result has |c| < 10q < 2^27 (which keeps each layer's product within that
// bound). A product of two such values is below 100 q^2, and a sum of l = 5
// products of a matrix entry (in [0, q)) with one is below 50 q^2, both far
// inside montgomery_reduce's 2^31 q.
//
// Inverse: the sums double per layer from |c| < q while each product stays
// below 3q/2, so after the eighth layer the sums are below 256 q = 2145386752
// < 2^31; the scaling is folded into that last layer (the sum times the scale,
// the difference times zeta and the scale at once), which saves a whole pass
// of products. The result lies in (-q/2, 3q/2).

void ntt_portable(Poly& p) noexcept {
  auto& a = p.c;
  unsigned k = 0;
  for (int len = 128; len > 0; len >>= 1) {
    for (int start = 0; start < kN; start += 2 * len) {
      const Twiddle w = kForward[++k];
      for (int j = start; j < start + len; ++j) {
        const std::int32_t t = times_twiddle(a[j + len], w);
        a[j + len] = a[j] - t;
        a[j] = a[j] + t;
      }
    }
  }
}

void invntt_tomont_portable(Poly& p) noexcept {
  auto& a = p.c;
  unsigned k = kN;
  for (int len = 1; len < kN / 2; len <<= 1) {
    for (int start = 0; start < kN; start += 2 * len) {
      const Twiddle w = kInverse[--k];
      for (int j = start; j < start + len; ++j) {
        const std::int32_t t = a[j];
        a[j] = t + a[j + len];
        a[j + len] = times_twiddle(t - a[j + len], w);
      }
    }
  }
  for (int j = 0; j < kN / 2; ++j) {
    const std::int32_t t = a[j], u = a[j + kN / 2];
    a[j] = times_twiddle(t + u, kLastSum);
    a[j + kN / 2] = times_twiddle(t - u, kLastDifference);
  }
}

void pointwise_portable(Poly& out, const Poly& a, const Poly& b) noexcept {
  for (int i = 0; i < kN; ++i) out.c[i] = montgomery_reduce(static_cast<std::int64_t>(a.c[i]) * b.c[i]);
}

void pointwise_acc_portable(Poly& out, const PolyVecL& a, const PolyVecL& b) noexcept {
  for (int i = 0; i < kN; ++i) {
    std::int64_t acc = 0;
    for (int j = 0; j < kL; ++j) acc += static_cast<std::int64_t>(a[j].c[i]) * b[j].c[i];
    out.c[i] = montgomery_reduce(acc);
  }
}

#if defined(__x86_64__) || defined(__i386__)

// The same butterflies and products, eight at a time. The high products
// work on the 64-bit products of the even and the odd lanes apart and give
// the scalar's exact result, so both paths give the same coefficients.
//
// Each transform makes two passes over the polynomial with the coefficients
// in registers between layers: a ymm store costs two cycles on a CPU that
// splits 256-bit work in halves, and a pass per layer spent as much on the
// stores as on the products. The forward one first takes the layers
// len = 128, 64, 32 on eight vectors 32 coefficients apart, then the layers
// len = 16 .. 1 on each run of 32 coefficients; the inverse one the reverse.
// The layers len = 4, 2, 1 split and merge vectors as the ML-KEM transform does.

using vector_split::load;
using vector_split::merge;
using vector_split::split;
using vector_split::store;

// Lanes 1, 3, 5, 7 copied into 0, 2, 4, 6, where the 64-bit products read them.
// A shuffle measured faster than a shift here: the transforms' products by q
// are shifts already.
[[gnu::target("avx2")]] inline __m256i odd_lanes_down(__m256i a) noexcept { return _mm256_shuffle_epi32(a, 0xF5); }

// The high halves of the 64-bit lanes (a - t * q), t = a * q^-1 mod 2^32:
// (a - t * q) / 2^32 exactly, left in the odd 32-bit lanes.
[[gnu::target("avx2")]] inline __m256i montgomery_high(__m256i a) noexcept {
  const __m256i t = _mm256_mul_epu32(a, _mm256_set1_epi32(58728449));  // q^-1 mod 2^32
  return _mm256_sub_epi64(a, _mm256_mul_epi32(t, _mm256_set1_epi32(kQ)));
}

// Lane by lane montgomery_reduce of the 64-bit sums given for the even lanes
// (in `even`) and the odd lanes (in `odd`).
[[gnu::target("avx2")]] inline __m256i montgomery_join(__m256i even, __m256i odd) noexcept {
  return _mm256_blend_epi32(odd_lanes_down(montgomery_high(even)), montgomery_high(odd), 0xAA);
}

// montgomery_reduce(a * b) lane by lane.
[[gnu::target("avx2")]] inline __m256i fqmul_x8(__m256i a, __m256i b) noexcept {
  return montgomery_join(_mm256_mul_epi32(a, b), _mm256_mul_epi32(odd_lanes_down(a), odd_lanes_down(b)));
}

// A twiddle factor per lane with its quotient, and the quotient again in the
// even lanes for the odd lanes' high products.
struct TwiddleX8 {
  __m256i zeta, quotient, quotient_odd;
};

[[gnu::target("avx2"), gnu::always_inline]] inline TwiddleX8 broadcast(Twiddle w) noexcept {
  const __m256i quotient = _mm256_set1_epi32(w.quotient);
  return {_mm256_set1_epi32(w.zeta), quotient, quotient};
}

[[gnu::target("avx2"), gnu::always_inline]] inline TwiddleX8 lanes(const std::int32_t* zeta,
                                                                  const std::int32_t* quotient) noexcept {
  const __m256i q = load(quotient);
  return {load(zeta), q, odd_lanes_down(q)};
}

// times_twiddle lane by lane: the high products of the even and the odd
// lanes apart, the low ones eight at a time.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i times_twiddle(__m256i a, const TwiddleX8& w) noexcept {
  const __m256i even = _mm256_mul_epi32(a, w.quotient);
  const __m256i odd = _mm256_mul_epi32(odd_lanes_down(a), w.quotient_odd);
  const __m256i high = _mm256_blend_epi32(odd_lanes_down(even), odd, 0xAA);
  const __m256i high_q =
      _mm256_sub_epi32(_mm256_add_epi32(high, _mm256_slli_epi32(high, 23)), _mm256_slli_epi32(high, 13));
  return _mm256_sub_epi32(_mm256_mullo_epi32(a, w.zeta), high_q);
}

[[gnu::target("avx2"), gnu::always_inline]] inline void forward_butterfly(__m256i& a, __m256i& b,
                                                                         const TwiddleX8& w) noexcept {
  const __m256i t = times_twiddle(b, w);
  b = _mm256_sub_epi32(a, t);
  a = _mm256_add_epi32(a, t);
}

[[gnu::target("avx2"), gnu::always_inline]] inline void inverse_butterfly(__m256i& a, __m256i& b,
                                                                         const TwiddleX8& w) noexcept {
  const __m256i t = a;
  a = _mm256_add_epi32(t, b);
  b = times_twiddle(_mm256_sub_epi32(t, b), w);
}

// The int32 pair len apart lies 4 * len bytes apart.
constexpr int apart(int len) { return 4 * len; }

// Each lane's twiddle at the layers len = 4, 2, 1, split as the coefficients
// are: [layer][16-coefficient chunk][lane]. Block b of a layer takes entry
// 128 / len + b of kForward, or entry 256 / len - 1 - b of kInverse.
struct SplitTwiddles {
  alignas(32) std::int32_t zeta[3][16][8];
  alignas(32) std::int32_t quotient[3][16][8];
};
struct SplitZetas {
  SplitTwiddles forward, inverse;
};

template <int kLen>
[[gnu::target("avx2")]] void split_twiddles(SplitTwiddles& t, int layer, const std::array<Twiddle, kN>& table,
                                            int first, int step) noexcept {
  alignas(32) std::int32_t zeta[kN], quotient[kN];
  for (int c = 0; c < kN; ++c) {
    const Twiddle w = table[first + step * (c / (2 * kLen))];
    zeta[c] = w.zeta;
    quotient[c] = w.quotient;
  }
  for (int chunk = 0; chunk < 16; ++chunk) {
    __m256i a, b;
    split<apart(kLen)>(load(zeta + 16 * chunk), load(zeta + 16 * chunk + 8), a, b);
    store(t.zeta[layer][chunk], a);
    split<apart(kLen)>(load(quotient + 16 * chunk), load(quotient + 16 * chunk + 8), a, b);
    store(t.quotient[layer][chunk], a);
  }
}

template <int kLen>
[[gnu::target("avx2")]] void split_layer(SplitZetas& t, int layer) noexcept {
  split_twiddles<kLen>(t.forward, layer, kForward, 128 / kLen, 1);
  split_twiddles<kLen>(t.inverse, layer, kInverse, 256 / kLen - 1, -1);
}

[[gnu::target("avx2")]] const SplitZetas& split_zeta_table() noexcept {
  static const SplitZetas table = [] {
    SplitZetas t;
    split_layer<4>(t, 0);
    split_layer<2>(t, 1);
    split_layer<1>(t, 2);
    return t;
  }();
  return table;
}

using Butterfly = void (*)(__m256i&, __m256i&, const TwiddleX8&) noexcept;

// Layer len (4, 2 or 1) of the 16 coefficients in x, y, the chunk-th of the
// polynomial, with the forward or the inverse butterfly and twiddles.
template <int kLen, Butterfly kButterfly>
[[gnu::target("avx2"), gnu::always_inline]] inline void near_layer(__m256i& x, __m256i& y, const SplitTwiddles& t,
                                                                  int layer, int chunk) noexcept {
  __m256i a, b;
  split<apart(kLen)>(x, y, a, b);
  kButterfly(a, b, lanes(t.zeta[layer][chunk], t.quotient[layer][chunk]));
  merge<apart(kLen)>(a, b, x, y);
}

[[gnu::target("avx2")]] void ntt_avx2(Poly& p) noexcept {
  std::int32_t* c = p.c.data();
  for (int j = 0; j < 32; j += 8) {
    __m256i v[8];
    for (int i = 0; i < 8; ++i) v[i] = load(c + j + 32 * i);
    const TwiddleX8 w1 = broadcast(kForward[1]);
    for (int i = 0; i < 4; ++i) forward_butterfly(v[i], v[i + 4], w1);
    for (int half = 0; half < 2; ++half) {
      const TwiddleX8 w2 = broadcast(kForward[2 + half]);
      forward_butterfly(v[4 * half], v[4 * half + 2], w2);
      forward_butterfly(v[4 * half + 1], v[4 * half + 3], w2);
    }
    for (int i = 0; i < 4; ++i) forward_butterfly(v[2 * i], v[2 * i + 1], broadcast(kForward[4 + i]));
    for (int i = 0; i < 8; ++i) store(c + j + 32 * i, v[i]);
  }
  const SplitZetas& z = split_zeta_table();
  for (int run = 0; run < kN / 32; ++run) {
    std::int32_t* r = c + 32 * run;
    __m256i u0 = load(r), u1 = load(r + 8), u2 = load(r + 16), u3 = load(r + 24);
    const TwiddleX8 w16 = broadcast(kForward[8 + run]);
    forward_butterfly(u0, u2, w16);
    forward_butterfly(u1, u3, w16);
    forward_butterfly(u0, u1, broadcast(kForward[16 + 2 * run]));
    forward_butterfly(u2, u3, broadcast(kForward[17 + 2 * run]));
    near_layer<4, forward_butterfly>(u0, u1, z.forward, 0, 2 * run);
    near_layer<4, forward_butterfly>(u2, u3, z.forward, 0, 2 * run + 1);
    near_layer<2, forward_butterfly>(u0, u1, z.forward, 1, 2 * run);
    near_layer<2, forward_butterfly>(u2, u3, z.forward, 1, 2 * run + 1);
    near_layer<1, forward_butterfly>(u0, u1, z.forward, 2, 2 * run);
    near_layer<1, forward_butterfly>(u2, u3, z.forward, 2, 2 * run + 1);
    store(r, u0);
    store(r + 8, u1);
    store(r + 16, u2);
    store(r + 24, u3);
  }
}

[[gnu::target("avx2")]] void invntt_tomont_avx2(Poly& p) noexcept {
  std::int32_t* c = p.c.data();
  const SplitZetas& z = split_zeta_table();
  for (int run = 0; run < kN / 32; ++run) {
    std::int32_t* r = c + 32 * run;
    __m256i u0 = load(r), u1 = load(r + 8), u2 = load(r + 16), u3 = load(r + 24);
    near_layer<1, inverse_butterfly>(u0, u1, z.inverse, 2, 2 * run);
    near_layer<1, inverse_butterfly>(u2, u3, z.inverse, 2, 2 * run + 1);
    near_layer<2, inverse_butterfly>(u0, u1, z.inverse, 1, 2 * run);
    near_layer<2, inverse_butterfly>(u2, u3, z.inverse, 1, 2 * run + 1);
    near_layer<4, inverse_butterfly>(u0, u1, z.inverse, 0, 2 * run);
    near_layer<4, inverse_butterfly>(u2, u3, z.inverse, 0, 2 * run + 1);
    inverse_butterfly(u0, u1, broadcast(kInverse[31 - 2 * run]));
    inverse_butterfly(u2, u3, broadcast(kInverse[30 - 2 * run]));
    const TwiddleX8 w16 = broadcast(kInverse[15 - run]);
    inverse_butterfly(u0, u2, w16);
    inverse_butterfly(u1, u3, w16);
    store(r, u0);
    store(r + 8, u1);
    store(r + 16, u2);
    store(r + 24, u3);
  }
  for (int j = 0; j < 32; j += 8) {
    __m256i v[8];
    for (int i = 0; i < 8; ++i) v[i] = load(c + j + 32 * i);
    for (int i = 0; i < 4; ++i) inverse_butterfly(v[2 * i], v[2 * i + 1], broadcast(kInverse[7 - i]));
    for (int half = 0; half < 2; ++half) {
      const TwiddleX8 w64 = broadcast(kInverse[3 - half]);
      inverse_butterfly(v[4 * half], v[4 * half + 2], w64);
      inverse_butterfly(v[4 * half + 1], v[4 * half + 3], w64);
    }
    const TwiddleX8 sum = broadcast(kLastSum), difference = broadcast(kLastDifference);
    for (int i = 0; i < 4; ++i) {
      const __m256i t = v[i];
      v[i] = times_twiddle(_mm256_add_epi32(t, v[i + 4]), sum);
      v[i + 4] = times_twiddle(_mm256_sub_epi32(t, v[i + 4]), difference);
    }
    for (int i = 0; i < 8; ++i) store(c + j + 32 * i, v[i]);
  }
}

[[gnu::target("avx2")]] void pointwise_avx2(Poly& out, const Poly& a, const Poly& b) noexcept {
  for (int i = 0; i < kN; i += 8) store(out.c.data() + i, fqmul_x8(load(a.c.data() + i), load(b.c.data() + i)));
}

[[gnu::target("avx2")]] void pointwise_acc_avx2(Poly& out, const PolyVecL& a, const PolyVecL& b) noexcept {
  for (int i = 0; i < kN; i += 8) {
    __m256i even = _mm256_setzero_si256(), odd = _mm256_setzero_si256();
    for (int j = 0; j < kL; ++j) {
      const __m256i x = load(a[j].c.data() + i), y = load(b[j].c.data() + i);
      even = _mm256_add_epi64(even, _mm256_mul_epi32(x, y));
      odd = _mm256_add_epi64(odd, _mm256_mul_epi32(odd_lanes_down(x), odd_lanes_down(y)));
    }
    store(out.c.data() + i, montgomery_join(even, odd));
  }
}

#endif

}  // namespace

void ntt(Poly& p) noexcept {
#if defined(__x86_64__) || defined(__i386__)
  if (vector_paths::avx2()) return ntt_avx2(p);
#endif
  ntt_portable(p);
}

void invntt_tomont(Poly& p) noexcept {
#if defined(__x86_64__) || defined(__i386__)
  if (vector_paths::avx2()) return invntt_tomont_avx2(p);
#endif
  invntt_tomont_portable(p);
}

void pointwise(Poly& out, const Poly& a, const Poly& b) noexcept {
#if defined(__x86_64__) || defined(__i386__)
  if (vector_paths::avx2()) return pointwise_avx2(out, a, b);
#endif
  pointwise_portable(out, a, b);
}

void pointwise_acc(Poly& out, const PolyVecL& a, const PolyVecL& b) noexcept {
#if defined(__x86_64__) || defined(__i386__)
  if (vector_paths::avx2()) return pointwise_acc_avx2(out, a, b);
#endif
  pointwise_acc_portable(out, a, b);
}

void reduce(Poly& p) noexcept {
  for (auto& x : p.c) x = reduce32(x);
}

void freeze(Poly& p) noexcept {
  for (auto& x : p.c) x = freeze(x);
}

namespace {

int take_uniform_portable(Poly& a, int ctr, const std::uint8_t* buf, std::size_t len) noexcept {
  std::size_t pos = 0;
  // Two candidates from one 8-byte load while both fit; each is written and
  // only the accepted ones counted, so the next write covers a refused one.
  for (; pos + 8 <= len && ctr <= kN - 2; pos += 6) {
    std::uint64_t w;
    std::memcpy(&w, buf + pos, 8);
    const auto t0 = static_cast<std::uint32_t>(w & 0x7FFFFF), t1 = static_cast<std::uint32_t>((w >> 24) & 0x7FFFFF);
    a.c[ctr] = static_cast<std::int32_t>(t0);
    ctr += t0 < static_cast<std::uint32_t>(kQ);
    a.c[ctr] = static_cast<std::int32_t>(t1);
    ctr += t1 < static_cast<std::uint32_t>(kQ);
  }
  for (; pos + 3 <= len && ctr < kN; pos += 3) {
    const std::uint32_t t = buf[pos] | (std::uint32_t{buf[pos + 1]} << 8) | ((std::uint32_t{buf[pos + 2]} & 0x7Fu) << 16);
    if (t < static_cast<std::uint32_t>(kQ)) a.c[ctr++] = static_cast<std::int32_t>(t);
  }
  return ctr;
}

// The yes/no marks
// go public as one batch, then every candidate is written and only the
// accepted ones counted, so the next write covers a refused one: almost half
// are refused, and a branch on each would guess wrong that often.
int take_bounded_portable(Poly& a, int ctr, const std::uint8_t* buf, std::size_t len) noexcept {
  constexpr std::size_t kMaxBytes = 168;
  std::uint8_t accept[2 * kMaxBytes];
  std::int32_t value[2 * kMaxBytes];
  for (std::size_t done = 0; done < len && ctr < kN; done += kMaxBytes) {
    const std::size_t n = std::min(len - done, kMaxBytes);
    for (std::size_t pos = 0; pos < n; ++pos) {
      const std::uint32_t lo = buf[done + pos] & 15u, hi = buf[done + pos] >> 4;
      accept[2 * pos] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(static_cast<std::int32_t>(lo) - 9) >> 31);
      accept[2 * pos + 1] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(static_cast<std::int32_t>(hi) - 9) >> 31);
      value[2 * pos] = kEta - static_cast<std::int32_t>(lo);
      value[2 * pos + 1] = kEta - static_cast<std::int32_t>(hi);
    }
    ct::made_public(accept, 2 * n);
    for (std::size_t i = 0; i < 2 * n && ctr < kN; ++i) {
      a.c[ctr] = value[i];
      ctr += accept[i];
    }
  }
  secure_wipe(value, sizeof value);
  return ctr;
}


#if defined(__x86_64__) || defined(__i386__)

// Moves the accepted ones of four 32-bit candidates to the front.
constexpr auto kCompactBytes = compact_shuffle::make_table<4>();

// Stores the accepted lanes of v (mask: bit i for lane i) at a.c[ctr] on, in
// order, and returns the new count. Writes eight lanes: ctr <= n - 8. The
// mask must be public: it picks the table entries. Each half is packed on its
// own, for the reason given below.
[[gnu::target("avx2,popcnt")]] inline int store_accepted(Poly& a, int ctr, __m256i v, unsigned mask) noexcept {
  const unsigned low = mask & 15u, high = mask >> 4;
  const __m128i pick_low = _mm_load_si128(reinterpret_cast<const __m128i*>(kCompactBytes.by_mask[low]));
  const __m128i pick_high = _mm_load_si128(reinterpret_cast<const __m128i*>(kCompactBytes.by_mask[high]));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(a.c.data() + ctr), _mm_shuffle_epi8(_mm256_castsi256_si128(v), pick_low));
  ctr += _mm_popcnt_u32(low);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(a.c.data() + ctr),
                   _mm_shuffle_epi8(_mm256_extracti128_si256(v, 1), pick_high));
  return ctr + _mm_popcnt_u32(high);
}

// Four candidates from 12 bytes, in 128-bit vectors: on a CPU that splits
// 256-bit work in halves, the lane-crossing permutes of eight at a time cost
// more than they save. Spread into 32-bit lanes, masked to 23 bits, compared
// with q, and the accepted ones packed to the front by a shuffle looked up by
// the mask. The bytes are public, so the lookup gives nothing away.
[[gnu::target("avx2,popcnt")]] int take_uniform_avx2(Poly& a, int ctr, const std::uint8_t* buf,
                                                      std::size_t len) noexcept {
  const __m128i q = _mm_set1_epi32(kQ), low23 = _mm_set1_epi32(0x7FFFFF);
  const __m128i spread = _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
  std::size_t pos = 0;
  for (; pos + 16 <= len && ctr <= kN - 4; pos += 12) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + pos));
    v = _mm_and_si128(_mm_shuffle_epi8(v, spread), low23);
    const auto mask = static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpgt_epi32(q, v))));
    const __m128i pick = _mm_load_si128(reinterpret_cast<const __m128i*>(kCompactBytes.by_mask[mask]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(a.c.data() + ctr), _mm_shuffle_epi8(v, pick));
    ctr += _mm_popcnt_u32(mask);
  }
  return take_uniform_portable(a, ctr, buf + pos, len - pos);
}

// The eight half-byte candidates of 4 bytes, lane i holding half-byte i.
[[gnu::target("avx2")]] inline __m256i half_bytes(const std::uint8_t* p) noexcept {
  std::uint32_t word;
  std::memcpy(&word, p, 4);
  const __m256i shifts = _mm256_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28);
  return _mm256_and_si256(_mm256_srlv_epi32(_mm256_set1_epi32(static_cast<int>(word)), shifts), _mm256_set1_epi32(15));
}

// Eight candidates from 4 bytes. All marks of a batch go public first (as in
// the portable code), then each group's accepted values are packed by its
// mark; the last few coefficients, where eight lanes no longer fit, go one at
// a time by the same marks.
[[gnu::target("avx2,popcnt")]] int take_bounded_avx2(Poly& a, int ctr, const std::uint8_t* buf,
                                                      std::size_t len) noexcept {
  constexpr std::size_t kBatchGroups = 42;  // 168 bytes, the portable code's batch
  const __m256i nine = _mm256_set1_epi32(9), eta = _mm256_set1_epi32(kEta);
  std::uint8_t marks[kBatchGroups];
  std::size_t pos = 0;
  while (pos + 4 <= len && ctr < kN) {
    const std::size_t groups = std::min((len - pos) / 4, kBatchGroups);
    for (std::size_t g = 0; g < groups; ++g) {
      const __m256i accept = _mm256_cmpgt_epi32(nine, half_bytes(buf + pos + 4 * g));
      marks[g] = static_cast<std::uint8_t>(_mm256_movemask_ps(_mm256_castsi256_ps(accept)));
    }
    ct::made_public(marks, groups);
    std::size_t g = 0;
    for (; g < groups && ctr < kN; ++g) {
      if (ctr <= kN - 8) {
        ctr = store_accepted(a, ctr, _mm256_sub_epi32(eta, half_bytes(buf + pos + 4 * g)), marks[g]);
        continue;
      }
      std::uint32_t word;
      std::memcpy(&word, buf + pos + 4 * g, 4);
      for (int i = 0; i < 8 && ctr < kN; ++i) {
        a.c[ctr] = kEta - static_cast<std::int32_t>((word >> (4 * i)) & 15u);
        ctr += (marks[g] >> i) & 1;
      }
    }
    pos += 4 * g;
  }
  if (ctr == kN || pos == len) return ctr;
  return take_bounded_portable(a, ctr, buf + pos, len - pos);
}

#endif

}  // namespace

int take_uniform(Poly& a, int ctr, const std::uint8_t* buf, std::size_t len) noexcept {
#if defined(__x86_64__) || defined(__i386__)
  if (vector_paths::avx2()) return take_uniform_avx2(a, ctr, buf, len);
#endif
  return take_uniform_portable(a, ctr, buf, len);
}

int take_bounded(Poly& a, int ctr, const std::uint8_t* buf, std::size_t len) noexcept {
#if defined(__x86_64__) || defined(__i386__)
  if (vector_paths::avx2()) return take_bounded_avx2(a, ctr, buf, len);
#endif
  return take_bounded_portable(a, ctr, buf, len);
}

void pack_t1(std::uint8_t* out, const Poly& t1) noexcept {
  pack_bits<10>(out, [&](int i) { return t1.c[i]; });
}

void unpack_t1(Poly& t1, const std::uint8_t* in) noexcept {
  unpack_bits<10>(in, [&](int i, std::int32_t v) { t1.c[i] = v; });
}

void pack_t0(std::uint8_t* out, const Poly& t0) noexcept { pack_offset<13>(out, t0, 1 << (kD - 1)); }
void unpack_t0(Poly& t0, const std::uint8_t* in) noexcept { unpack_offset<13>(t0, in, 1 << (kD - 1)); }
void pack_eta(std::uint8_t* out, const Poly& s) noexcept { pack_offset<4>(out, s, kEta); }
void unpack_eta(Poly& s, const std::uint8_t* in) noexcept { unpack_offset<4>(s, in, kEta); }
void pack_z(std::uint8_t* out, const Poly& z) noexcept { pack_offset<20>(out, z, kGamma1); }
void unpack_z(Poly& z, const std::uint8_t* in) noexcept { unpack_offset<20>(z, in, kGamma1); }

void pack_w1(std::uint8_t* out, const Poly& w1) noexcept {
  pack_bits<4>(out, [&](int i) { return w1.c[i]; });
}

}  // namespace corvane::mldsa
