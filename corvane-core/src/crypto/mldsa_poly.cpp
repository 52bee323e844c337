// Portable backend of the ML-DSA ring layer.
#include "crypto/mldsa_poly.hpp"

#include <numeric>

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

// zeta^bitrev8(m) for the 512th root of unity 1753, kept in Montgomery form
// (times 2^32) so each butterfly needs one reduction.
constexpr std::array<std::int32_t, kN> make_zetas() {
  std::array<std::int32_t, kN> z{};
  const std::int64_t mont = pow_mod(2, 32);
  for (unsigned m = 0; m < kN; ++m) z[m] = centered(pow_mod(1753, bitrev8(m)) * mont);
  return z;
}

constexpr std::array<std::int32_t, kN> kZetas = make_zetas();
// 2^64 / 256 mod q: scales by 1/n and turns a 2^-32 factor back into 1.
constexpr std::int32_t kInvNttScale = centered(pow_mod(2, 56));
static_assert(pow_mod(1753, 256) == kQ - 1, "1753 is a primitive 512th root of unity");
static_assert(static_cast<std::uint32_t>(kQ) * 58728449u == 1u, "q^-1 mod 2^32");

// Little-endian bit stream of n values of `Bits` bits each; value(i) gives the
// i-th. Works in registers so no copy of secret coefficients is left behind.
// Where a whole group of values fills at most eight bytes (2 of 20 bits, 4 of
// 10, 2 of 4), a group goes as one word, with no loop on the bits held.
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

void ntt_portable(Poly& p) noexcept {
  auto& a = p.c;
  unsigned k = 0;
  for (int len = 128; len > 0; len >>= 1) {
    for (int start = 0; start < kN; start += 2 * len) {
      const std::int64_t zeta = kZetas[++k];
      for (int j = start; j < start + len; ++j) {
        const std::int32_t t = montgomery_reduce(zeta * a[j + len]);
        a[j + len] = a[j] - t;
        a[j] = a[j] + t;
      }
    }
  }
  reduce(p);
}

void invntt_tomont_portable(Poly& p) noexcept {
  auto& a = p.c;
  unsigned k = kN;
  for (int len = 1; len < kN; len <<= 1) {
    for (int start = 0; start < kN; start += 2 * len) {
      const std::int64_t zeta = -kZetas[--k];
      for (int j = start; j < start + len; ++j) {
        const std::int32_t t = a[j];
        a[j] = t + a[j + len];
        a[j + len] = montgomery_reduce(zeta * (t - a[j + len]));
      }
    }
  }
  for (auto& x : a) x = montgomery_reduce(static_cast<std::int64_t>(kInvNttScale) * x);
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

// The same butterflies, eight at a time. The Montgomery reduction works on
// the 64-bit products of the even and the odd lanes apart and gives the
// scalar's exact result, so both transforms give the same coefficients. The
// last three layers split and merge vectors as the ML-KEM transform does.

using vector_split::load;
using vector_split::merge;
using vector_split::split;
using vector_split::store;

// The high halves of the 64-bit lanes (a - t * q), t = a * q^-1 mod 2^32:
// (a - t * q) / 2^32 exactly, left in the odd 32-bit lanes.
[[gnu::target("avx2")]] inline __m256i montgomery_high(__m256i a) noexcept {
  const __m256i t = _mm256_mul_epu32(a, _mm256_set1_epi32(58728449));  // q^-1 mod 2^32
  return _mm256_sub_epi64(a, _mm256_mul_epi32(t, _mm256_set1_epi32(kQ)));
}

// Lane by lane montgomery_reduce of the 64-bit sums given for the even lanes
// (in `even`) and the odd lanes (in `odd`).
[[gnu::target("avx2")]] inline __m256i montgomery_join(__m256i even, __m256i odd) noexcept {
  return _mm256_blend_epi32(_mm256_srli_epi64(montgomery_high(even), 32), montgomery_high(odd), 0xAA);
}

[[gnu::target("avx2")]] inline __m256i odd_lanes_down(__m256i a) noexcept { return _mm256_srli_epi64(a, 32); }

// montgomery_reduce(a * b) lane by lane.
[[gnu::target("avx2")]] inline __m256i fqmul_x8(__m256i a, __m256i b) noexcept {
  return montgomery_join(_mm256_mul_epi32(a, b), _mm256_mul_epi32(odd_lanes_down(a), odd_lanes_down(b)));
}

[[gnu::target("avx2")]] inline __m256i reduce32_x8(__m256i a) noexcept {
  const __m256i t = _mm256_srai_epi32(_mm256_add_epi32(a, _mm256_set1_epi32(1 << 22)), 23);
  return _mm256_sub_epi32(a, _mm256_mullo_epi32(t, _mm256_set1_epi32(kQ)));
}

// The int32 pair len apart lies 4 * len bytes apart.
constexpr int apart(int len) { return 4 * len; }

// Each lane's zeta at the layers len = 4, 2, 1, split as the coefficients
// are: [layer][16-coefficient chunk][lane]. The forward transform takes block
// b's zeta from kZetas[128 / len + b], the inverse the negated kZetas[256 / len - 1 - b].
struct SplitZetas {
  alignas(32) std::int32_t forward[3][16][8];
  alignas(32) std::int32_t inverse[3][16][8];
};

template <int kLen>
[[gnu::target("avx2")]] void split_zetas(std::int32_t (&fwd)[16][8], std::int32_t (&inv)[16][8]) noexcept {
  alignas(32) std::int32_t f[kN], i[kN];
  for (int c = 0; c < kN; ++c) {
    const int block = c / (2 * kLen);
    f[c] = kZetas[128 / kLen + block];
    i[c] = -kZetas[256 / kLen - 1 - block];
  }
  for (int chunk = 0; chunk < 16; ++chunk) {
    __m256i a, b;
    split<apart(kLen)>(load(f + 16 * chunk), load(f + 16 * chunk + 8), a, b);
    store(fwd[chunk], a);
    split<apart(kLen)>(load(i + 16 * chunk), load(i + 16 * chunk + 8), a, b);
    store(inv[chunk], a);
  }
}

[[gnu::target("avx2")]] const SplitZetas& split_zeta_table() noexcept {
  static const SplitZetas table = [] {
    SplitZetas t;
    split_zetas<4>(t.forward[0], t.inverse[0]);
    split_zetas<2>(t.forward[1], t.inverse[1]);
    split_zetas<1>(t.forward[2], t.inverse[2]);
    return t;
  }();
  return table;
}

template <int kLen>
[[gnu::target("avx2"), gnu::always_inline]] inline void ntt_near_layer(Poly& p, const std::int32_t (&z)[16][8]) noexcept {
  for (int chunk = 0; chunk < 16; ++chunk) {
    std::int32_t* c = p.c.data() + 16 * chunk;
    __m256i a, b;
    split<apart(kLen)>(load(c), load(c + 8), a, b);
    const __m256i t = fqmul_x8(load(z[chunk]), b);
    b = _mm256_sub_epi32(a, t);
    a = _mm256_add_epi32(a, t);
    __m256i x, y;
    merge<apart(kLen)>(a, b, x, y);
    store(c, x);
    store(c + 8, y);
  }
}

template <int kLen>
[[gnu::target("avx2"), gnu::always_inline]] inline void invntt_near_layer(Poly& p,
                                                                         const std::int32_t (&z)[16][8]) noexcept {
  for (int chunk = 0; chunk < 16; ++chunk) {
    std::int32_t* c = p.c.data() + 16 * chunk;
    __m256i a, b;
    split<apart(kLen)>(load(c), load(c + 8), a, b);
    const __m256i t = a;
    a = _mm256_add_epi32(t, b);
    b = fqmul_x8(load(z[chunk]), _mm256_sub_epi32(t, b));
    __m256i x, y;
    merge<apart(kLen)>(a, b, x, y);
    store(c, x);
    store(c + 8, y);
  }
}

[[gnu::target("avx2")]] void ntt_avx2(Poly& p) noexcept {
  std::int32_t* c = p.c.data();
  unsigned k = 0;
  for (int len = 128; len >= 8; len >>= 1) {
    for (int start = 0; start < kN; start += 2 * len) {
      const __m256i zeta = _mm256_set1_epi32(kZetas[++k]);
      for (int j = start; j < start + len; j += 8) {
        const __m256i a = load(c + j), t = fqmul_x8(zeta, load(c + j + len));
        store(c + j + len, _mm256_sub_epi32(a, t));
        store(c + j, _mm256_add_epi32(a, t));
      }
    }
  }
  const SplitZetas& z = split_zeta_table();
  ntt_near_layer<4>(p, z.forward[0]);
  ntt_near_layer<2>(p, z.forward[1]);
  ntt_near_layer<1>(p, z.forward[2]);
  for (int j = 0; j < kN; j += 8) store(c + j, reduce32_x8(load(c + j)));
}

[[gnu::target("avx2")]] void invntt_tomont_avx2(Poly& p) noexcept {
  std::int32_t* c = p.c.data();
  const SplitZetas& z = split_zeta_table();
  invntt_near_layer<1>(p, z.inverse[2]);
  invntt_near_layer<2>(p, z.inverse[1]);
  invntt_near_layer<4>(p, z.inverse[0]);
  unsigned k = kN - 128 - 64 - 32;
  for (int len = 8; len < kN; len <<= 1) {
    for (int start = 0; start < kN; start += 2 * len) {
      const __m256i zeta = _mm256_set1_epi32(-kZetas[--k]);
      for (int j = start; j < start + len; j += 8) {
        const __m256i a = load(c + j), b = load(c + j + len);
        store(c + j, _mm256_add_epi32(a, b));
        store(c + j + len, fqmul_x8(zeta, _mm256_sub_epi32(a, b)));
      }
    }
  }
  const __m256i scale = _mm256_set1_epi32(kInvNttScale);
  for (int j = 0; j < kN; j += 8) store(c + j, fqmul_x8(scale, load(c + j)));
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
