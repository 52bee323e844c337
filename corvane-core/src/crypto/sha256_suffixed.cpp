// The proof of work's hash: many last blocks after one midstate. OpenSSL's
// block function costs a third more per single block than in bulk (it sets up
// its state for every call), and one SHA-256 alone keeps the CPU's SHA
// instructions waiting on their own results; two lanes interleaved here fill
// those waits. Without the instructions OpenSSL's block function serves.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "corvane/crypto.hpp"
#include "crypto/vector_paths.hpp"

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

// The quads kFirst .. kEnd - 1 of a block into each lane, the two round
// chains interleaved; wx and wy hold the message quads 0 .. 3 (byte-swapped)
// on entry and the schedule's last four after.
template <int kFirst, int kEnd>
__attribute__((target("sha,sse4.1"), always_inline)) inline void quads(Lane& x, Lane& y, __m128i (&wx)[4],
                                                                       __m128i (&wy)[4]) noexcept {
#pragma GCC unroll 16
  for (int quad = kFirst; quad < kEnd; ++quad) {
    if (quad >= 4) {
      wx[quad & 3] = _mm_sha256msg2_epu32(_mm_add_epi32(_mm_sha256msg1_epu32(wx[quad & 3], wx[(quad + 1) & 3]),
                                                        _mm_alignr_epi8(wx[(quad + 3) & 3], wx[(quad + 2) & 3], 4)),
                                          wx[(quad + 3) & 3]);
      wy[quad & 3] = _mm_sha256msg2_epu32(_mm_add_epi32(_mm_sha256msg1_epu32(wy[quad & 3], wy[(quad + 1) & 3]),
                                                        _mm_alignr_epi8(wy[(quad + 3) & 3], wy[(quad + 2) & 3], 4)),
                                          wy[(quad + 3) & 3]);
    }
    const __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(kRound + 4 * quad));
    __m128i kx = _mm_add_epi32(wx[quad & 3], k);
    __m128i ky = _mm_add_epi32(wy[quad & 3], k);
    x.cdgh = _mm_sha256rnds2_epu32(x.cdgh, x.abef, kx);
    y.cdgh = _mm_sha256rnds2_epu32(y.cdgh, y.abef, ky);
    kx = _mm_shuffle_epi32(kx, 0x0E);
    ky = _mm_shuffle_epi32(ky, 0x0E);
    x.abef = _mm_sha256rnds2_epu32(x.abef, x.cdgh, kx);
    y.abef = _mm_sha256rnds2_epu32(y.abef, y.cdgh, ky);
  }
}

__attribute__((target("sha,sse4.1"), always_inline)) inline void load_quads(__m128i (&w)[4],
                                                                            const std::uint8_t* block) noexcept {
  const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  for (int i = 0; i < 4; ++i) {
    w[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * i)), byte_swap);
  }
}

__attribute__((target("sha,sse4.1"), always_inline)) inline void add_lane(Lane& x, const Lane& in) noexcept {
  x.abef = _mm_add_epi32(x.abef, in.abef);
  x.cdgh = _mm_add_epi32(x.cdgh, in.cdgh);
}

// One block into each lane.
__attribute__((target("sha,sse4.1"))) void two_lanes(Lane& x, Lane& y, const std::uint8_t* bx,
                                                     const std::uint8_t* by) noexcept {
  const Lane x_in = x, y_in = y;
  __m128i wx[4], wy[4];
  load_quads(wx, bx);
  load_quads(wy, by);
  quads<0, 16>(x, y, wx, wy);
  add_lane(x, x_in);
  add_lane(y, y_in);
}

// The first eight digest bytes, big-endian: A and B, the top half of ABEF.
__attribute__((target("sha,sse4.1"), always_inline)) inline std::uint64_t head_of(const Lane& l) noexcept {
  return static_cast<std::uint64_t>(_mm_extract_epi64(l.abef, 1));
}

// The counter search two at a time. The block's quads before the one the
// counter starts in (kFirst of them) are the same for every counter, so their
// rounds are taken once; and a second block that holds only padding has the
// same message schedule every time, so it is expanded once.
template <int kFirst>
__attribute__((target("sha,sse4.1"))) std::optional<std::uint64_t> lanes_search(
    const State& from, const std::array<std::uint8_t, 128>& blocks, std::size_t count, std::size_t at,
    std::uint64_t first, std::uint64_t last, std::uint64_t head_limit) noexcept {
  alignas(16) std::uint8_t bx[128], by[128];
  std::memcpy(bx, blocks.data(), sizeof bx);
  std::memcpy(by, blocks.data(), sizeof by);
  const Lane start = lane_of(from);
  Lane ahead = start, spare = start;
  __m128i w[4], w_spare[4];
  load_quads(w, bx);
  load_quads(w_spare, bx);
  quads<0, kFirst>(ahead, spare, w, w_spare);
  // The second block's message plus round constants, when the counter ends in the first.
  const bool fixed_second = count == 2 && at + 8 <= 64;
  __m128i second[16];
  if (fixed_second) {
    __m128i s[4];
    load_quads(s, bx + 64);
    for (int quad = 0; quad < 16; ++quad) {
      if (quad >= 4) {
        s[quad & 3] = _mm_sha256msg2_epu32(_mm_add_epi32(_mm_sha256msg1_epu32(s[quad & 3], s[(quad + 1) & 3]),
                                                         _mm_alignr_epi8(s[(quad + 3) & 3], s[(quad + 2) & 3], 4)),
                                           s[(quad + 3) & 3]);
      }
      second[quad] =
          _mm_add_epi32(s[quad & 3], _mm_load_si128(reinterpret_cast<const __m128i*>(kRound + 4 * quad)));
    }
  }
  for (std::uint64_t n = first;; n += 2) {
    const std::uint64_t n1 = n < last ? n + 1 : n;
    std::memcpy(bx + at, &n, 8);  // little-endian host
    std::memcpy(by + at, &n1, 8);
    __m128i wx[4], wy[4];
    load_quads(wx, bx);
    load_quads(wy, by);
    Lane x = ahead, y = ahead;
    quads<kFirst, 16>(x, y, wx, wy);
    add_lane(x, start);
    add_lane(y, start);
    if (count == 2) {
      if (fixed_second) {
        const Lane x_in = x, y_in = y;
#pragma GCC unroll 16
        for (int quad = 0; quad < 16; ++quad) {
          x.cdgh = _mm_sha256rnds2_epu32(x.cdgh, x.abef, second[quad]);
          y.cdgh = _mm_sha256rnds2_epu32(y.cdgh, y.abef, second[quad]);
          const __m128i k = _mm_shuffle_epi32(second[quad], 0x0E);
          x.abef = _mm_sha256rnds2_epu32(x.abef, x.cdgh, k);
          y.abef = _mm_sha256rnds2_epu32(y.abef, y.cdgh, k);
        }
        add_lane(x, x_in);
        add_lane(y, y_in);
      } else {
        two_lanes(x, y, bx + 64, by + 64);
      }
    }
    if (head_of(x) <= head_limit) return n;
    if (n1 != n && head_of(y) <= head_limit) return n1;
    if (n1 >= last) return std::nullopt;
  }
}

__attribute__((target("sha,sse4.1"))) std::array<Digest32, 2> lanes_digests(
    const State& from, const std::array<std::array<std::uint8_t, 128>, 2>& blocks, std::size_t count) noexcept {
  Lane x = lane_of(from), y = x;
  for (std::size_t i = 0; i < count; ++i) two_lanes(x, y, blocks[0].data() + 64 * i, blocks[1].data() + 64 * i);
  return {digest_of(state_of(x)), digest_of(state_of(y))};
}

bool use_lanes() noexcept {
  static const bool present = cpu_has_sha_instructions();
  return present && vector_paths::enabled();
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

namespace corvane {

std::optional<std::uint64_t> Sha256Suffixed::find_zero_bits(std::uint64_t first, std::uint64_t last,
                                                            std::uint32_t zero_bits) const noexcept {
  if (suffix_bytes_ != 8 || zero_bits > 64 || first > last) return std::nullopt;
  if (zero_bits == 0) return first;
  // The digest starts with the bits zero when its first eight bytes are at most this.
  const std::uint64_t head_limit = ~std::uint64_t{0} >> zero_bits;
#ifdef CORVANE_SHA_LANES
  if (use_lanes()) {
    switch (suffix_at_ / 16) {
      case 0: return lanes_search<0>(midstate_, blocks_[0], block_count_, suffix_at_, first, last, head_limit);
      case 1: return lanes_search<1>(midstate_, blocks_[0], block_count_, suffix_at_, first, last, head_limit);
      case 2: return lanes_search<2>(midstate_, blocks_[0], block_count_, suffix_at_, first, last, head_limit);
      default: return lanes_search<3>(midstate_, blocks_[0], block_count_, suffix_at_, first, last, head_limit);
    }
  }
#endif
  std::array<std::uint8_t, 128> block = blocks_[0];
  for (std::uint64_t n = first;; ++n) {
    std::memcpy(block.data() + suffix_at_, &n, 8);  // little-endian host
    const State h = openssl_blocks(midstate_, block.data(), block_count_);
    if (((static_cast<std::uint64_t>(h[0]) << 32) | h[1]) <= head_limit) return n;
    if (n == last) return std::nullopt;
  }
}

}  // namespace corvane
