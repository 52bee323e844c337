// The ring layer under ML-DSA-65: arithmetic modulo q, the number-theoretic
// transform, rounding, rejection sampling, and the bit packings of keys and
// signatures.
//
// mldsa.cpp is written only against the functions declared here (and the key
// encapsulation's 16-bit ring, for its products with small coefficients), so
// a vectorised backend can replace mldsa_poly.cpp without touching the signing
// logic. Every function but take_uniform, which reads public bytes, is free of
// data-dependent branches and table indices: callers feed it secret
// coefficients. Pure; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace corvane::mldsa {

inline constexpr int kN = 256;
inline constexpr std::int32_t kQ = 8380417;
inline constexpr int kD = 13;
inline constexpr int kK = 6;
inline constexpr int kL = 5;
inline constexpr int kEta = 4;
inline constexpr int kTau = 49;
inline constexpr int kBeta = kTau * kEta;
inline constexpr std::int32_t kGamma1 = 1 << 19;
inline constexpr std::int32_t kGamma2 = (kQ - 1) / 32;
inline constexpr int kOmega = 55;
inline constexpr std::size_t kCTildeBytes = 48;

inline constexpr std::size_t kT1PolyBytes = 320;   // 10 bits per coefficient
inline constexpr std::size_t kT0PolyBytes = 416;   // 13 bits
inline constexpr std::size_t kEtaPolyBytes = 128;  // 4 bits
inline constexpr std::size_t kZPolyBytes = 640;    // 20 bits
inline constexpr std::size_t kW1PolyBytes = 128;   // 4 bits

struct alignas(32) Poly {
  std::array<std::int32_t, kN> c;
};
using PolyVecL = std::array<Poly, kL>;
using PolyVecK = std::array<Poly, kK>;
using Matrix = std::array<PolyVecL, kK>;  // row-major: A[row][column]

// ---- scalars ----

// a * 2^-32 mod q, in (-q, q), for |a| < 2^31 * q.
constexpr std::int32_t montgomery_reduce(std::int64_t a) noexcept {
  constexpr std::uint32_t kQInv = 58728449;  // q^-1 mod 2^32
  const auto t = static_cast<std::int32_t>(static_cast<std::uint32_t>(a) * kQInv);
  return static_cast<std::int32_t>((a - static_cast<std::int64_t>(t) * kQ) >> 32);
}

// A representative of a mod q in [-6283008, 6283008]; values within 2^21 of a
// multiple of q come out as their exact small residue.
constexpr std::int32_t reduce32(std::int32_t a) noexcept {
  const std::int32_t t = (a + (1 << 22)) >> 23;
  return a - t * kQ;
}

constexpr std::int32_t caddq(std::int32_t a) noexcept { return a + ((a >> 31) & kQ); }

// The residue of any a in [0, q).
constexpr std::int32_t freeze(std::int32_t a) noexcept { return caddq(reduce32(a)); }

// |a| for |a| < 2^30.
constexpr std::int32_t abs_ct(std::int32_t a) noexcept { return a - ((a >> 31) & (2 * a)); }

// 1 when a >= b, else 0, for |a|, |b| < 2^30.
constexpr std::uint32_t ge_ct(std::int32_t a, std::int32_t b) noexcept {
  return static_cast<std::uint32_t>(b - 1 - a) >> 31;
}

// a in [0, q) split as a1 * 2^13 + a0 with a0 in (-2^12, 2^12].
constexpr void power2round(std::int32_t a, std::int32_t& a1, std::int32_t& a0) noexcept {
  a1 = (a + (1 << (kD - 1)) - 1) >> kD;
  a0 = a - (a1 << kD);
}

// a in [0, q) split into high bits a1 in [0, 15] and low bits a0 in (-gamma2, gamma2],
// with the wrap at q - 1 folded into a1 = 0, a0 - 1.
constexpr std::int32_t decompose(std::int32_t a, std::int32_t& a0) noexcept {
  std::int32_t a1 = (a + 127) >> 7;
  a1 = (a1 * 1025 + (1 << 21)) >> 22;
  a1 &= 15;
  a0 = a - a1 * 2 * kGamma2;
  a0 -= (((kQ - 1) / 2 - a0) >> 31) & kQ;
  return a1;
}

// Verification only (public data).
constexpr std::int32_t use_hint(std::int32_t a, std::uint32_t hint) noexcept {
  std::int32_t a0 = 0;
  const std::int32_t a1 = decompose(a, a0);
  if (hint == 0) return a1;
  return a0 > 0 ? (a1 + 1) & 15 : (a1 - 1) & 15;
}

// ---- polynomials ----

// Forward transform of |c| < q; the result is left unreduced, |c| < 9q.
void ntt(Poly& p) noexcept;
// Inverse transform times 2^32, undoing the 2^-32 of the pointwise products,
// of |c| < q; result in (-q, q).
void invntt_tomont(Poly& p) noexcept;
// out = a o b * 2^-32, in (-q, q), for |a * b| < 2^31 q lane by lane: two
// transform outputs qualify.
void pointwise(Poly& out, const Poly& a, const Poly& b) noexcept;
// out = sum_i a[i] o b[i] * 2^-32, in (-q, q), for a sum below 2^31 q: a
// matrix row (in [0, q)) with transform outputs qualifies.
void pointwise_acc(Poly& out, const PolyVecL& a, const PolyVecL& b) noexcept;
void reduce(Poly& p) noexcept;
void freeze(Poly& p) noexcept;

// ---- rejection sampling ----

// Each takes the candidates in `len` bytes of XOF output into a from
// coefficient ctr on, in order, until n are there; returns the new count.
// take_uniform: 3-byte groups (23 bits) below q, for the public matrix; it
// may branch on the bytes. take_bounded: half-bytes below 9, as kEta minus
// the half-byte, for the secret vectors; only which candidates were refused
// goes public.
int take_uniform(Poly& a, int ctr, const std::uint8_t* buf, std::size_t len) noexcept;
int take_bounded(Poly& a, int ctr, const std::uint8_t* buf, std::size_t len) noexcept;

// ---- packings (n coefficients each, little-endian bit order) ----

void pack_t1(std::uint8_t* out, const Poly& t1) noexcept;
void unpack_t1(Poly& t1, const std::uint8_t* in) noexcept;
void pack_t0(std::uint8_t* out, const Poly& t0) noexcept;
void unpack_t0(Poly& t0, const std::uint8_t* in) noexcept;
void pack_eta(std::uint8_t* out, const Poly& s) noexcept;
void unpack_eta(Poly& s, const std::uint8_t* in) noexcept;
void pack_z(std::uint8_t* out, const Poly& z) noexcept;
void unpack_z(Poly& z, const std::uint8_t* in) noexcept;
void pack_w1(std::uint8_t* out, const Poly& w1) noexcept;

}  // namespace corvane::mldsa
