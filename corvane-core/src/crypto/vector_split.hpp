// The shuffles of the number-theoretic transforms' last layers on AVX2, where
// the two coefficients of a butterfly lie closer together than a vector is
// wide. Two vectors x (the first half of a run) and y (the second) are split
// into a and b so that lane l of a and lane l of b are one butterfly's pair;
// merge puts them back. kApartBytes is how far apart the pair's coefficients
// are in memory: 16, 8 or 4 bytes. Only for functions built for AVX2.
#pragma once

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

namespace corvane::vector_split {

template <int kApartBytes>
[[gnu::target("avx2"), gnu::always_inline]] inline void split(__m256i x, __m256i y, __m256i& a, __m256i& b) noexcept {
  if constexpr (kApartBytes == 16) {
    a = _mm256_inserti128_si256(x, _mm256_castsi256_si128(y), 1);
    b = _mm256_inserti128_si256(y, _mm256_extracti128_si256(x, 1), 0);
  } else if constexpr (kApartBytes == 8) {
    a = _mm256_unpacklo_epi64(x, y);
    b = _mm256_unpackhi_epi64(x, y);
  } else {
    static_assert(kApartBytes == 4);
    const __m256i xs = _mm256_shuffle_epi32(x, 0xD8), ys = _mm256_shuffle_epi32(y, 0xD8);
    a = _mm256_unpacklo_epi64(xs, ys);
    b = _mm256_unpackhi_epi64(xs, ys);
  }
}

template <int kApartBytes>
[[gnu::target("avx2"), gnu::always_inline]] inline void merge(__m256i a, __m256i b, __m256i& x, __m256i& y) noexcept {
  if constexpr (kApartBytes == 16) {
    x = _mm256_inserti128_si256(a, _mm256_castsi256_si128(b), 1);
    y = _mm256_inserti128_si256(b, _mm256_extracti128_si256(a, 1), 0);
  } else if constexpr (kApartBytes == 8) {
    x = _mm256_unpacklo_epi64(a, b);
    y = _mm256_unpackhi_epi64(a, b);
  } else {
    x = _mm256_unpacklo_epi32(a, b);
    y = _mm256_unpackhi_epi32(a, b);
  }
}

[[gnu::target("avx2"), gnu::always_inline]] inline __m256i load(const void* p) noexcept {
  return _mm256_loadu_si256(static_cast<const __m256i*>(p));
}
[[gnu::target("avx2"), gnu::always_inline]] inline void store(void* p, __m256i v) noexcept {
  _mm256_storeu_si256(static_cast<__m256i*>(p), v);
}

}  // namespace corvane::vector_split

#endif
