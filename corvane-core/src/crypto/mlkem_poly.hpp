// Polynomial arithmetic of ML-KEM over Z_q[X]/(X^256 + 1), q = 3329.
//
// This is the only layer that touches coefficients, so a vectorised version can
// replace mlkem_poly.cpp behind the same declarations. Coefficients are int16:
// after `reduce` they are centred representatives in (-q/2, q/2]; the NTT and
// the products keep the Montgomery factors documented per function.
//
// Nothing here branches on or indexes by coefficient values, except
// `sample_ntt`, which rejects on public seed bytes only. Pure; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "corvane/secret.hpp"
#include "crypto/keccak_x4.hpp"

namespace corvane::mlkem_detail {

inline constexpr int kN = 256;
inline constexpr int kQ = 3329;
inline constexpr int kK = 3;  // module rank of the 768 parameter set
inline constexpr std::size_t kPolyBytes = 384;
inline constexpr std::size_t kPolyVecBytes = kK * kPolyBytes;  // 1152
inline constexpr std::size_t kPolyCompressedU = 320;            // d_u = 10
inline constexpr std::size_t kPolyCompressedV = 128;            // d_v = 4
inline constexpr std::size_t kCbdBytes = 128;                   // 64 * eta, eta = 2

struct alignas(32) Poly {
  std::array<std::int16_t, kN> c;
};

struct PolyVec {
  std::array<Poly, kK> p;
};

// a * R^-1 mod q for |a| < q * 2^15, result in (-q, q); R = 2^16.
inline std::int16_t montgomery_reduce(std::int32_t a) noexcept {
  constexpr std::int16_t kQInv = -3327;  // q^-1 mod 2^16, as a signed value
  const auto t = static_cast<std::int16_t>(static_cast<std::int16_t>(a) * kQInv);
  return static_cast<std::int16_t>((a - static_cast<std::int32_t>(t) * kQ) >> 16);
}

// The centred representative of a mod q.
inline std::int16_t barrett_reduce(std::int16_t a) noexcept {
  constexpr std::int32_t v = ((1 << 26) + kQ / 2) / kQ;
  const std::int32_t t = (v * a + (1 << 25)) >> 26;
  return static_cast<std::int16_t>(a - t * kQ);
}
// round(2^d * x / q) mod 2^d for x in [0, q), by multiply-and-shift.
std::uint16_t compress(std::uint16_t x, int d) noexcept;
// round(q * y / 2^d).
std::int16_t decompress(std::uint16_t y, int d) noexcept;

void poly_reduce(Poly& a) noexcept;
void poly_add(Poly& r, const Poly& a, const Poly& b) noexcept;
void poly_sub(Poly& r, const Poly& a, const Poly& b) noexcept;
// Multiplies every coefficient by R (turns a Montgomery product back to plain).
void poly_tomont(Poly& a) noexcept;

// Forward NTT, result in bit-reversed order; input |c| < q, output |c| < 8q
// (not reduced: the products take it as it is).
void ntt(Poly& a) noexcept;
// Inverse NTT of an input below q in absolute value, result multiplied by R
// (so a Montgomery product comes out plain) and bounded by q in absolute value.
void invntt_tomont(Poly& a) noexcept;
// r = a * b * R^-1, reduced, with a and b bounded as for the sums below.
void poly_basemul_montgomery(Poly& r, const Poly& a, const Poly& b) noexcept;
// r = sum a[i] * b[i] * R^-1, reduced. Every coefficient of a is below q in
// absolute value, as the samplers and the decoders leave them, and of b below
// 8q, as the NTT leaves them.
void polyvec_basemul_acc_montgomery(Poly& r, const PolyVec& a, const PolyVec& b) noexcept;
// The same for each row: r[i] = sum rows[i][j] * b[j] * R^-1, reduced; with
// `plain`, then multiplied by R (as poly_tomont does), so it is in (-q, q).
// Sharing b across the rows lets its preparation be done once.
void polyvec_basemul_acc_rows(std::span<Poly* const> r, std::span<const PolyVec* const> rows, const PolyVec& b,
                              bool plain = false) noexcept;

void polyvec_ntt(PolyVec& v) noexcept;
void polyvec_invntt_tomont(PolyVec& v) noexcept;
void polyvec_reduce(PolyVec& v) noexcept;
void polyvec_add(PolyVec& r, const PolyVec& a, const PolyVec& b) noexcept;

// ByteEncode_12 of the canonical representatives; ByteDecode_12 reduced mod q
// (so a key with out-of-range coefficients still yields values below q).
void poly_tobytes(std::uint8_t out[kPolyBytes], const Poly& a) noexcept;
void poly_frombytes(Poly& r, const std::uint8_t in[kPolyBytes]) noexcept;
void polyvec_tobytes(std::uint8_t out[kPolyVecBytes], const PolyVec& v) noexcept;
void polyvec_frombytes(PolyVec& v, const std::uint8_t in[kPolyVecBytes]) noexcept;

// Compress_du / Compress_dv with ByteEncode, and the reverse.
void poly_compress_u(std::uint8_t out[kPolyCompressedU], const Poly& a) noexcept;
void poly_decompress_u(Poly& r, const std::uint8_t in[kPolyCompressedU]) noexcept;
void poly_compress_v(std::uint8_t out[kPolyCompressedV], const Poly& a) noexcept;
void poly_decompress_v(Poly& r, const std::uint8_t in[kPolyCompressedV]) noexcept;

// Decompress_1(ByteDecode_1(m)) and ByteEncode_1(Compress_1(a)).
void poly_frommsg(Poly& r, const std::uint8_t msg[32]) noexcept;
void poly_tomsg(std::uint8_t msg[32], const Poly& a) noexcept;

// SamplePolyCBD_2 over PRF_2(seed, nonce) = SHAKE256(seed || nonce).
void poly_getnoise(Poly& r, const std::uint8_t seed[32], std::uint8_t nonce) noexcept;
// The same for r[0], r[1], ... with the nonces first_nonce, first_nonce + 1, ...
void polys_getnoise(std::span<Poly* const> r, const std::uint8_t seed[32], std::uint8_t first_nonce) noexcept;
// SampleNTT(rho || j || i): the matrix entry A[i][j], already in the NTT domain.
void sample_ntt(Poly& r, const std::uint8_t rho[32], std::uint8_t j, std::uint8_t i) noexcept;
// The matrix A, or its transpose, expanded from rho. With a rider, the
// four-way sampling carries the rider's permutations (a hash of the key the
// matrix comes from, run beside it).
void generate_matrix(std::array<PolyVec, kK>& a, const std::uint8_t rho[32], bool transposed,
                     keccak_detail::KeccakRider* rider = nullptr) noexcept;

// 0xFF when the n bytes of a and b differ anywhere, else 0; reads them all.
std::uint8_t ct_differ_mask(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) noexcept;
// r = x where mask is 0xFF, r unchanged where it is 0, without a branch.
void ct_select(std::uint8_t* r, const std::uint8_t* x, std::size_t n, std::uint8_t mask) noexcept;

// True when every 12-bit value packed in `in` is below q; looks at all of them.
bool polyvec_bytes_canonical(const std::uint8_t in[kPolyVecBytes]) noexcept;

}  // namespace corvane::mlkem_detail
