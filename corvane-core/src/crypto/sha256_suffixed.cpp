// The proof of work's hash: many last blocks after one midstate. OpenSSL's
// block function costs a third more per single block than in bulk (it sets up
// its state for every call), and one SHA-256 alone keeps the CPU's SHA
// instructions waiting on their own results; two lanes interleaved here fill
// those waits. Without the instructions OpenSSL's block function serves.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>

#include "corvane/crypto.hpp"

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#define CORVANE_SHA_LANES 1
#endif

namespace corvane {
namespace {

using State = std::array<std::uint32_t, 8>;

Digest32 digest_of(const State& h) noexcept {
  Digest32 out;
  for (std::size_t i = 0; i < 8; ++i) {
    out[4 * i] = static_cast<std::uint8_t>(h[i] >> 24);
    out[4 * i + 1] = static_cast<std::uint8_t>(h[i] >> 16);
    out[4 * i + 2] = static_cast<std::uint8_t>(h[i] >> 8);
    out[4 * i + 3] = static_cast<std::uint8_t>(h[i]);
  }
  return out;
}

State openssl_blocks(const State& from, const std::uint8_t* blocks, std::size_t count) noexcept {
  SHA256_CTX ctx;
  std::memcpy(ctx.h, from.data(), sizeof ctx.h);
  for (std::size_t i = 0; i < count; ++i) SHA256_Transform(&ctx, blocks + 64 * i);
  State out;
  std::memcpy(out.data(), ctx.h, sizeof ctx.h);
  return out;
}

#ifdef CORVANE_SHA_LANES

alignas(16) constexpr std::uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

bool cpu_has_sha_instructions() noexcept {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  const bool ssse3 = (c & (1u << 9)) != 0;
  const bool sse41 = (c & (1u << 19)) != 0;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  return ssse3 && sse41 && (b & (1u << 29)) != 0;
}

// The instructions keep the state as two halves, ABEF and CDGH, and take the
// message and round constants four words at a time, two rounds per step.
struct Lane {
  __m128i abef, cdgh;
};

__attribute__((target("sha,sse4.1"))) inline Lane lane_of(const State& s) noexcept {
  const __m128i cdab = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data())), 0xB1);
  const __m128i efgh = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + 4)), 0x1B);
  return {_mm_alignr_epi8(cdab, efgh, 8), _mm_blend_epi16(efgh, cdab, 0xF0)};
}

__attribute__((target("sha,sse4.1"))) inline State state_of(const Lane& l) noexcept {
  const __m128i feba = _mm_shuffle_epi32(l.abef, 0x1B);
  const __m128i dchg = _mm_shuffle_epi32(l.cdgh, 0xB1);
  State s;
  _mm_storeu_si128(reinterpret_cast<__m128i*>(s.data()), _mm_blend_epi16(feba, dchg, 0xF0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(s.data() + 4), _mm_alignr_epi8(dchg, feba, 8));
  return s;
}

// One block into each lane, the two round chains interleaved.
__attribute__((target("sha,sse4.1"))) void two_lanes(Lane& x, Lane& y, const std::uint8_t* bx,
                                                     const std::uint8_t* by) noexcept {
  const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  const Lane x_in = x, y_in = y;
  // The last four message quads of each lane, by index modulo 4.
  __m128i wx[4], wy[4];
#pragma GCC unroll 16
  for (int quad = 0; quad < 16; ++quad) {
    __m128i mx, my;
    if (quad < 4) {
      mx = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bx + 16 * quad)), byte_swap);
      my = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(by + 16 * quad)), byte_swap);
    } else {
      mx = _mm_sha256msg2_epu32(_mm_add_epi32(_mm_sha256msg1_epu32(wx[quad & 3], wx[(quad + 1) & 3]),
                                              _mm_alignr_epi8(wx[(quad + 3) & 3], wx[(quad + 2) & 3], 4)),
                                wx[(quad + 3) & 3]);
      my = _mm_sha256msg2_epu32(_mm_add_epi32(_mm_sha256msg1_epu32(wy[quad & 3], wy[(quad + 1) & 3]),
                                              _mm_alignr_epi8(wy[(quad + 3) & 3], wy[(quad + 2) & 3], 4)),
                                wy[(quad + 3) & 3]);
    }
    wx[quad & 3] = mx;
    wy[quad & 3] = my;
    const __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(kRound + 4 * quad));
    __m128i kx = _mm_add_epi32(mx, k);
    __m128i ky = _mm_add_epi32(my, k);
    x.cdgh = _mm_sha256rnds2_epu32(x.cdgh, x.abef, kx);
    y.cdgh = _mm_sha256rnds2_epu32(y.cdgh, y.abef, ky);
    kx = _mm_shuffle_epi32(kx, 0x0E);
    ky = _mm_shuffle_epi32(ky, 0x0E);
    x.abef = _mm_sha256rnds2_epu32(x.abef, x.cdgh, kx);
    y.abef = _mm_sha256rnds2_epu32(y.abef, y.cdgh, ky);
  }
  x.abef = _mm_add_epi32(x.abef, x_in.abef);
  x.cdgh = _mm_add_epi32(x.cdgh, x_in.cdgh);
  y.abef = _mm_add_epi32(y.abef, y_in.abef);
  y.cdgh = _mm_add_epi32(y.cdgh, y_in.cdgh);
}

__attribute__((target("sha,sse4.1"))) std::array<Digest32, 2> lanes_digests(
    const State& from, const std::array<std::array<std::uint8_t, 128>, 2>& blocks, std::size_t count) noexcept {
  Lane x = lane_of(from), y = x;
  for (std::size_t i = 0; i < count; ++i) two_lanes(x, y, blocks[0].data() + 64 * i, blocks[1].data() + 64 * i);
  return {digest_of(state_of(x)), digest_of(state_of(y))};
}

bool use_lanes() noexcept {
  static const bool present = cpu_has_sha_instructions();
  return present;
}

#endif

}  // namespace

Sha256Suffixed::Sha256Suffixed(ByteView prefix, std::size_t suffix_bytes) noexcept
    : suffix_bytes_(std::min(suffix_bytes, kMaxSuffix)) {
  const std::size_t whole = prefix.size() / 64 * 64;
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  State start;
  std::memcpy(start.data(), ctx.h, sizeof ctx.h);
  midstate_ = openssl_blocks(start, prefix.data(), whole / 64);

  std::array<std::uint8_t, 128>& first = blocks_[0];
  const std::size_t tail = prefix.size() - whole;
  if (tail > 0) std::memcpy(first.data(), prefix.data() + whole, tail);
  suffix_at_ = tail;
  const std::size_t end = tail + suffix_bytes_;
  first[end] = 0x80;
  block_count_ = end + 1 + 8 > 64 ? 2 : 1;
  const std::uint64_t bits = (static_cast<std::uint64_t>(prefix.size()) + suffix_bytes_) * 8;
  for (std::size_t i = 0; i < 8; ++i) first[block_count_ * 64 - 1 - i] = static_cast<std::uint8_t>(bits >> (8 * i));
  blocks_[1] = first;
}

Digest32 Sha256Suffixed::digest() const noexcept {
  return digest_of(openssl_blocks(midstate_, blocks_[0].data(), block_count_));
}

std::array<Digest32, 2> Sha256Suffixed::digests() const noexcept {
#ifdef CORVANE_SHA_LANES
  if (use_lanes()) return lanes_digests(midstate_, blocks_, block_count_);
#endif
  return {digest_of(openssl_blocks(midstate_, blocks_[0].data(), block_count_)),
          digest_of(openssl_blocks(midstate_, blocks_[1].data(), block_count_))};
}

}  // namespace corvane
