#include "corvane/keccak.hpp"

#include <bit>
#include <cstring>

#include "crypto/keccak_x4.hpp"
#include "crypto/vector_paths.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace corvane {
namespace {

constexpr std::array<std::uint64_t, 24> kRoundConstants = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};

static_assert(std::endian::native == std::endian::little, "the sponge maps lanes as little-endian words");

inline std::uint8_t* lane_bytes(std::array<std::uint64_t, 25>& s) noexcept {
  return reinterpret_cast<std::uint8_t*>(s.data());
}

inline std::uint64_t rot(std::uint64_t x, int n) noexcept { return std::rotl(x, n); }

}  // namespace

// Fully unrolled theta/rho/pi/chi/iota over 25 named lanes, two rounds per
// iteration so no lane has to be copied back between rounds.
template <class L>
[[gnu::always_inline]] inline void permute(L* st) noexcept {
  L Aba = st[0], Abe = st[1], Abi = st[2], Abo = st[3], Abu = st[4];
  L Aga = st[5], Age = st[6], Agi = st[7], Ago = st[8], Agu = st[9];
  L Aka = st[10], Ake = st[11], Aki = st[12], Ako = st[13], Aku = st[14];
  L Ama = st[15], Ame = st[16], Ami = st[17], Amo = st[18], Amu = st[19];
  L Asa = st[20], Ase = st[21], Asi = st[22], Aso = st[23], Asu = st[24];
  L BCa, BCe, BCi, BCo, BCu, Da, De, Di, Do, Du;
  L Eba, Ebe, Ebi, Ebo, Ebu, Ega, Ege, Egi, Ego, Egu, Eka, Eke, Eki, Eko, Eku;
  L Ema, Eme, Emi, Emo, Emu, Esa, Ese, Esi, Eso, Esu;

  for (int round = 0; round < 24; round += 2) {
    BCa = Aba ^ Aga ^ Aka ^ Ama ^ Asa;
    BCe = Abe ^ Age ^ Ake ^ Ame ^ Ase;
    BCi = Abi ^ Agi ^ Aki ^ Ami ^ Asi;
    BCo = Abo ^ Ago ^ Ako ^ Amo ^ Aso;
    BCu = Abu ^ Agu ^ Aku ^ Amu ^ Asu;
    Da = BCu ^ rot(BCe, 1);
    De = BCa ^ rot(BCi, 1);
    Di = BCe ^ rot(BCo, 1);
    Do = BCi ^ rot(BCu, 1);
    Du = BCo ^ rot(BCa, 1);

    Aba ^= Da; BCa = Aba;
    Age ^= De; BCe = rot(Age, 44);
    Aki ^= Di; BCi = rot(Aki, 43);
    Amo ^= Do; BCo = rot(Amo, 21);
    Asu ^= Du; BCu = rot(Asu, 14);
    Eba = BCa ^ ((~BCe) & BCi) ^ kRoundConstants[round];
    Ebe = BCe ^ ((~BCi) & BCo);
    Ebi = BCi ^ ((~BCo) & BCu);
    Ebo = BCo ^ ((~BCu) & BCa);
    Ebu = BCu ^ ((~BCa) & BCe);

    Abo ^= Do; BCa = rot(Abo, 28);
    Agu ^= Du; BCe = rot(Agu, 20);
    Aka ^= Da; BCi = rot(Aka, 3);
    Ame ^= De; BCo = rot(Ame, 45);
    Asi ^= Di; BCu = rot(Asi, 61);
    Ega = BCa ^ ((~BCe) & BCi);
    Ege = BCe ^ ((~BCi) & BCo);
    Egi = BCi ^ ((~BCo) & BCu);
    Ego = BCo ^ ((~BCu) & BCa);
    Egu = BCu ^ ((~BCa) & BCe);

    Abe ^= De; BCa = rot(Abe, 1);
    Agi ^= Di; BCe = rot(Agi, 6);
    Ako ^= Do; BCi = rot(Ako, 25);
    Amu ^= Du; BCo = rot(Amu, 8);
    Asa ^= Da; BCu = rot(Asa, 18);
    Eka = BCa ^ ((~BCe) & BCi);
    Eke = BCe ^ ((~BCi) & BCo);
    Eki = BCi ^ ((~BCo) & BCu);
    Eko = BCo ^ ((~BCu) & BCa);
    Eku = BCu ^ ((~BCa) & BCe);

    Abu ^= Du; BCa = rot(Abu, 27);
    Aga ^= Da; BCe = rot(Aga, 36);
    Ake ^= De; BCi = rot(Ake, 10);
    Ami ^= Di; BCo = rot(Ami, 15);
    Aso ^= Do; BCu = rot(Aso, 56);
    Ema = BCa ^ ((~BCe) & BCi);
    Eme = BCe ^ ((~BCi) & BCo);
    Emi = BCi ^ ((~BCo) & BCu);
    Emo = BCo ^ ((~BCu) & BCa);
    Emu = BCu ^ ((~BCa) & BCe);

    Abi ^= Di; BCa = rot(Abi, 62);
    Ago ^= Do; BCe = rot(Ago, 55);
    Aku ^= Du; BCi = rot(Aku, 39);
    Ama ^= Da; BCo = rot(Ama, 41);
    Ase ^= De; BCu = rot(Ase, 2);
    Esa = BCa ^ ((~BCe) & BCi);
    Ese = BCe ^ ((~BCi) & BCo);
    Esi = BCi ^ ((~BCo) & BCu);
    Eso = BCo ^ ((~BCu) & BCa);
    Esu = BCu ^ ((~BCa) & BCe);

    BCa = Eba ^ Ega ^ Eka ^ Ema ^ Esa;
    BCe = Ebe ^ Ege ^ Eke ^ Eme ^ Ese;
    BCi = Ebi ^ Egi ^ Eki ^ Emi ^ Esi;
    BCo = Ebo ^ Ego ^ Eko ^ Emo ^ Eso;
    BCu = Ebu ^ Egu ^ Eku ^ Emu ^ Esu;
    Da = BCu ^ rot(BCe, 1);
    De = BCa ^ rot(BCi, 1);
    Di = BCe ^ rot(BCo, 1);
    Do = BCi ^ rot(BCu, 1);
    Du = BCo ^ rot(BCa, 1);

    Eba ^= Da; BCa = Eba;
    Ege ^= De; BCe = rot(Ege, 44);
    Eki ^= Di; BCi = rot(Eki, 43);
    Emo ^= Do; BCo = rot(Emo, 21);
    Esu ^= Du; BCu = rot(Esu, 14);
    Aba = BCa ^ ((~BCe) & BCi) ^ kRoundConstants[round + 1];
    Abe = BCe ^ ((~BCi) & BCo);
    Abi = BCi ^ ((~BCo) & BCu);
    Abo = BCo ^ ((~BCu) & BCa);
    Abu = BCu ^ ((~BCa) & BCe);

    Ebo ^= Do; BCa = rot(Ebo, 28);
    Egu ^= Du; BCe = rot(Egu, 20);
    Eka ^= Da; BCi = rot(Eka, 3);
    Eme ^= De; BCo = rot(Eme, 45);
    Esi ^= Di; BCu = rot(Esi, 61);
    Aga = BCa ^ ((~BCe) & BCi);
    Age = BCe ^ ((~BCi) & BCo);
    Agi = BCi ^ ((~BCo) & BCu);
    Ago = BCo ^ ((~BCu) & BCa);
    Agu = BCu ^ ((~BCa) & BCe);

    Ebe ^= De; BCa = rot(Ebe, 1);
    Egi ^= Di; BCe = rot(Egi, 6);
    Eko ^= Do; BCi = rot(Eko, 25);
    Emu ^= Du; BCo = rot(Emu, 8);
    Esa ^= Da; BCu = rot(Esa, 18);
    Aka = BCa ^ ((~BCe) & BCi);
    Ake = BCe ^ ((~BCi) & BCo);
    Aki = BCi ^ ((~BCo) & BCu);
    Ako = BCo ^ ((~BCu) & BCa);
    Aku = BCu ^ ((~BCa) & BCe);

    Ebu ^= Du; BCa = rot(Ebu, 27);
    Ega ^= Da; BCe = rot(Ega, 36);
    Eke ^= De; BCi = rot(Eke, 10);
    Emi ^= Di; BCo = rot(Emi, 15);
    Eso ^= Do; BCu = rot(Eso, 56);
    Ama = BCa ^ ((~BCe) & BCi);
    Ame = BCe ^ ((~BCi) & BCo);
    Ami = BCi ^ ((~BCo) & BCu);
    Amo = BCo ^ ((~BCu) & BCa);
    Amu = BCu ^ ((~BCa) & BCe);

    Ebi ^= Di; BCa = rot(Ebi, 62);
    Ego ^= Do; BCe = rot(Ego, 55);
    Eku ^= Du; BCi = rot(Eku, 39);
    Ema ^= Da; BCo = rot(Ema, 41);
    Ese ^= De; BCu = rot(Ese, 2);
    Asa = BCa ^ ((~BCe) & BCi);
    Ase = BCe ^ ((~BCi) & BCo);
    Asi = BCi ^ ((~BCo) & BCu);
    Aso = BCo ^ ((~BCu) & BCa);
    Asu = BCu ^ ((~BCa) & BCe);
  }

  st[0] = Aba; st[1] = Abe; st[2] = Abi; st[3] = Abo; st[4] = Abu;
  st[5] = Aga; st[6] = Age; st[7] = Agi; st[8] = Ago; st[9] = Agu;
  st[10] = Aka; st[11] = Ake; st[12] = Aki; st[13] = Ako; st[14] = Aku;
  st[15] = Ama; st[16] = Ame; st[17] = Ami; st[18] = Amo; st[19] = Amu;
  st[20] = Asa; st[21] = Ase; st[22] = Asi; st[23] = Aso; st[24] = Asu;
}

namespace {

// The same code compiled for the bit instructions: and-not makes chi one
// instruction a lane shorter, and rotations into another register save the
// copies, about an eighth of the time.
#if defined(__x86_64__) || defined(__i386__)
[[gnu::target("bmi,bmi2")]] void permute_bit_ops(std::uint64_t* st) noexcept { permute(st); }
#endif

}  // namespace

void keccak_f1600(std::array<std::uint64_t, 25>& st) noexcept {
#if defined(__x86_64__) || defined(__i386__)
  if (vector_paths::bit_ops()) return permute_bit_ops(st.data());
#endif
  permute(st.data());
}

namespace keccak_detail {
namespace {

#if defined(__x86_64__) || defined(__i386__)

// The four-way permutation is written for the 16 vector registers: the
// state stays in memory, and each round builds one output plane at a time
// from the five lanes it needs, so only the five column parities, the five
// lanes of the plane and a temporary are ever live. Rotations by whole bytes
// are one byte shuffle, and by one bit an addition and a shift: CPUs that
// shift on fewer ports than they add are held up by the shifts.
//
// The same steps, written once over a lane type, also run a fifth state in
// 64-bit words; interleaved plane by plane with the vector steps, its work
// fills the integer units while the vector units are busy.
template <int N>
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i rol64(__m256i x) noexcept {
  if constexpr (N == 1) {
    return _mm256_or_si256(_mm256_add_epi64(x, x), _mm256_srli_epi64(x, 63));
  } else if constexpr (N == 8) {
    return _mm256_shuffle_epi8(x, _mm256_setr_epi8(7, 0, 1, 2, 3, 4, 5, 6, 15, 8, 9, 10, 11, 12, 13, 14, 7, 0, 1, 2,
                                                   3, 4, 5, 6, 15, 8, 9, 10, 11, 12, 13, 14));
  } else if constexpr (N == 56) {
    return _mm256_shuffle_epi8(x, _mm256_setr_epi8(1, 2, 3, 4, 5, 6, 7, 0, 9, 10, 11, 12, 13, 14, 15, 8, 1, 2, 3, 4,
                                                   5, 6, 7, 0, 9, 10, 11, 12, 13, 14, 15, 8));
  } else {
    return _mm256_or_si256(_mm256_slli_epi64(x, N), _mm256_srli_epi64(x, 64 - N));
  }
}
template <int N>
[[gnu::always_inline]] inline std::uint64_t rol64(std::uint64_t x) noexcept {
  return std::rotl(x, N);
}

[[gnu::target("avx2"), gnu::always_inline]] inline __m256i x(__m256i a, __m256i b) noexcept {
  return _mm256_xor_si256(a, b);
}
[[gnu::always_inline]] inline std::uint64_t x(std::uint64_t a, std::uint64_t b) noexcept { return a ^ b; }
// ~a & b
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i andn(__m256i a, __m256i b) noexcept {
  return _mm256_andnot_si256(a, b);
}
[[gnu::always_inline]] inline std::uint64_t andn(std::uint64_t a, std::uint64_t b) noexcept { return ~a & b; }
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i broadcast(std::uint64_t rc, __m256i) noexcept {
  return _mm256_set1_epi64x(static_cast<long long>(rc));
}
[[gnu::always_inline]] inline std::uint64_t broadcast(std::uint64_t rc, std::uint64_t) noexcept { return rc; }

// The column parities folded into the five words each column is XORed with.
template <class L>
[[gnu::target("avx2"), gnu::always_inline]] inline void theta(const L* a, L* d) noexcept {
  L c[5];
  for (int i = 0; i < 5; ++i) c[i] = x(x(x(a[i], a[i + 5]), x(a[i + 10], a[i + 15])), a[i + 20]);
  d[0] = x(c[4], rol64<1>(c[1]));
  d[1] = x(c[0], rol64<1>(c[2]));
  d[2] = x(c[1], rol64<1>(c[3]));
  d[3] = x(c[2], rol64<1>(c[4]));
  d[4] = x(c[3], rol64<1>(c[0]));
}

// One output plane: lanes b0..b4 (already theta'd and rotated) through chi.
template <class L>
[[gnu::target("avx2"), gnu::always_inline]] inline void chi_plane(L* e, L b0, L b1, L b2, L b3, L b4) noexcept {
  e[0] = x(b0, andn(b1, b2));
  e[1] = x(b1, andn(b2, b3));
  e[2] = x(b2, andn(b3, b4));
  e[3] = x(b3, andn(b4, b0));
  e[4] = x(b4, andn(b0, b1));
}

// Output plane P of the round from a to e; the lane order is the standard x + 5y.
template <int P, class L>
[[gnu::target("avx2"), gnu::always_inline]] inline void plane(const L* a, const L* d, L* e, std::uint64_t rc) noexcept {
  if constexpr (P == 0) {
    chi_plane(e, x(a[0], d[0]), rol64<44>(x(a[6], d[1])), rol64<43>(x(a[12], d[2])), rol64<21>(x(a[18], d[3])),
              rol64<14>(x(a[24], d[4])));
    e[0] = x(e[0], broadcast(rc, e[0]));
  } else if constexpr (P == 1) {
    chi_plane(e + 5, rol64<28>(x(a[3], d[3])), rol64<20>(x(a[9], d[4])), rol64<3>(x(a[10], d[0])),
              rol64<45>(x(a[16], d[1])), rol64<61>(x(a[22], d[2])));
  } else if constexpr (P == 2) {
    chi_plane(e + 10, rol64<1>(x(a[1], d[1])), rol64<6>(x(a[7], d[2])), rol64<25>(x(a[13], d[3])),
              rol64<8>(x(a[19], d[4])), rol64<18>(x(a[20], d[0])));
  } else if constexpr (P == 3) {
    chi_plane(e + 15, rol64<27>(x(a[4], d[4])), rol64<36>(x(a[5], d[0])), rol64<10>(x(a[11], d[1])),
              rol64<15>(x(a[17], d[2])), rol64<56>(x(a[23], d[3])));
  } else {
    chi_plane(e + 20, rol64<62>(x(a[2], d[2])), rol64<55>(x(a[8], d[3])), rol64<39>(x(a[14], d[4])),
              rol64<41>(x(a[15], d[0])), rol64<2>(x(a[21], d[1])));
  }
}

// Plane P of the four states, then of the fifth when there is one.
template <int P, bool kFifth>
[[gnu::target("avx2"), gnu::always_inline]] inline void planes(const __m256i* a, const __m256i* d, __m256i* e,
                                                                const std::uint64_t* sa, const std::uint64_t* sd,
                                                                std::uint64_t* se, std::uint64_t rc) noexcept {
  plane<P>(a, d, e, rc);
  if constexpr (kFifth) plane<P>(sa, sd, se, rc);
}

// One round from a to e, and from sa to se when kFifth.
template <bool kFifth>
[[gnu::target("avx2"), gnu::always_inline]] inline void round_x4(const __m256i* a, __m256i* e,
                                                                  const std::uint64_t* sa, std::uint64_t* se,
                                                                  std::uint64_t rc) noexcept {
  __m256i d[5];
  std::uint64_t sd[5] = {};
  theta(a, d);
  if constexpr (kFifth) theta(sa, sd);
  planes<0, kFifth>(a, d, e, sa, sd, se, rc);
  planes<1, kFifth>(a, d, e, sa, sd, se, rc);
  planes<2, kFifth>(a, d, e, sa, sd, se, rc);
  planes<3, kFifth>(a, d, e, sa, sd, se, rc);
  planes<4, kFifth>(a, d, e, sa, sd, se, rc);
}

// Works in place on `lanes` and `fifth`, with scratch space of the caller's,
// so a sponge that keeps both wipes them once, when it goes.
template <bool kFifth>
[[gnu::target("avx2")]] void keccak_f1600_x4_avx2(StatesX4& __restrict lanes, StatesX4& __restrict scratch,
                                                   std::uint64_t* __restrict fifth,
                                                   std::uint64_t* __restrict fifth_scratch) noexcept {
  __m256i* a = reinterpret_cast<__m256i*>(lanes);
  __m256i* e = reinterpret_cast<__m256i*>(scratch);
  for (int round = 0; round < 24; round += 2) {
    round_x4<kFifth>(a, e, fifth, fifth_scratch, kRoundConstants[round]);
    round_x4<kFifth>(e, a, fifth_scratch, fifth, kRoundConstants[round + 1]);
  }
}

// The first `count` lanes of each of the four states to out[k] + offset:
// four lanes at a time through a 4x4 transpose of 64-bit words.
[[gnu::target("avx2")]] std::size_t copy_out_avx2(const StatesX4& lanes, std::size_t count,
                                                  const std::array<std::uint8_t*, 4>& out,
                                                  std::size_t offset) noexcept {
  std::size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    const __m256i r0 = _mm256_load_si256(reinterpret_cast<const __m256i*>(lanes[i]));
    const __m256i r1 = _mm256_load_si256(reinterpret_cast<const __m256i*>(lanes[i + 1]));
    const __m256i r2 = _mm256_load_si256(reinterpret_cast<const __m256i*>(lanes[i + 2]));
    const __m256i r3 = _mm256_load_si256(reinterpret_cast<const __m256i*>(lanes[i + 3]));
    const __m256i t0 = _mm256_unpacklo_epi64(r0, r1), t1 = _mm256_unpackhi_epi64(r0, r1);
    const __m256i t2 = _mm256_unpacklo_epi64(r2, r3), t3 = _mm256_unpackhi_epi64(r2, r3);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[0] + offset + 8 * i), _mm256_permute2x128_si256(t0, t2, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[1] + offset + 8 * i), _mm256_permute2x128_si256(t1, t3, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[2] + offset + 8 * i), _mm256_permute2x128_si256(t0, t2, 0x31));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[3] + offset + 8 * i), _mm256_permute2x128_si256(t1, t3, 0x31));
  }
  return i;
}

#endif

}  // namespace

void keccak_f1600_x4_portable(StatesX4& lanes) noexcept {
  for (std::size_t k = 0; k < 4; ++k) {
    std::array<std::uint64_t, 25> one;
    for (std::size_t i = 0; i < 25; ++i) one[i] = lanes[i][k];
    keccak_f1600(one);
    for (std::size_t i = 0; i < 25; ++i) lanes[i][k] = one[i];
    secure_wipe(one.data(), sizeof one);
  }
}

namespace {

void permute_x4(StatesX4& lanes, StatesX4& scratch) noexcept {
#if defined(__x86_64__) || defined(__i386__)
  if (vector_paths::avx2()) return keccak_f1600_x4_avx2<false>(lanes, scratch, nullptr, nullptr);
#endif
  keccak_f1600_x4_portable(lanes);
}

void permute_x5(StatesX4& lanes, StatesX4& scratch, State& fifth, State& fifth_scratch) noexcept {
#if defined(__x86_64__) || defined(__i386__)
  if (vector_paths::avx2()) return keccak_f1600_x4_avx2<true>(lanes, scratch, fifth.data(), fifth_scratch.data());
#endif
  keccak_f1600_x4_portable(lanes);
  keccak_f1600(fifth);
}

}  // namespace

void keccak_f1600_x4(StatesX4& lanes) noexcept {
  alignas(32) StatesX4 scratch;
  permute_x4(lanes, scratch);
  secure_wipe(scratch, sizeof scratch);
}

void keccak_f1600_x5(StatesX4& lanes, State& fifth) noexcept {
  alignas(32) StatesX4 scratch;
  State fifth_scratch;
  permute_x5(lanes, scratch, fifth, fifth_scratch);
  secure_wipe(scratch, sizeof scratch);
  secure_wipe(fifth_scratch.data(), sizeof fifth_scratch);
}

template <std::size_t N>
KeccakWide<N>::~KeccakWide() {
  if (!wipe_) return;
  secure_wipe(lanes_, sizeof lanes_);
  secure_wipe(scratch_, sizeof scratch_);
  secure_wipe(fifth_.data(), sizeof fifth_);
  secure_wipe(fifth_scratch_.data(), sizeof fifth_scratch_);
}

namespace {

// Little-endian words of the message into the lanes, lane(i) giving lane i.
template <class Lane>
void xor_words(Lane lane, const std::uint8_t* in, std::size_t words) noexcept {
  for (std::size_t i = 0; i < words; ++i) {
    std::uint64_t word;
    std::memcpy(&word, in + 8 * i, 8);
    lane(i) ^= word;
  }
}

// The last, partial block of `tail` < rate bytes: its whole words, then the
// bytes left and the padding, gathered into the lane they fall in.
template <class Lane>
void xor_last_block(Lane lane, const std::uint8_t* in, std::size_t tail, std::size_t rate,
                    std::uint8_t domain) noexcept {
  const std::size_t words = tail / 8;
  xor_words(lane, in, words);
  std::uint64_t last = std::uint64_t{domain} << (8 * (tail % 8));
  for (std::size_t j = 8 * words; j < tail; ++j) last |= std::uint64_t{in[j]} << (8 * (j % 8));
  lane(words) ^= last;
  lane(rate / 8 - 1) ^= std::uint64_t{0x80} << 56;
}

}  // namespace

KeccakRider::~KeccakRider() {
  secure_wipe(state_.data(), sizeof state_);
  secure_wipe(scratch_.data(), sizeof scratch_);
}

void KeccakRider::load_block() noexcept {
  auto lane = [this](std::size_t i) -> std::uint64_t& { return state_[i]; };
  if (len_ - at_ >= rate_) {
    xor_words(lane, message_ + at_, rate_ / 8);
    at_ += rate_;
  } else {
    xor_last_block(lane, message_ + at_, len_ - at_, rate_, domain_);
    last_loaded_ = true;
  }
}

void KeccakRider::output(std::uint8_t* out, std::size_t n) noexcept {
  while (!absorbed_) {
    load_block();
    keccak_f1600(state_);
    permuted();
  }
  for (std::size_t j = 0; j < n; ++j) out[j] = static_cast<std::uint8_t>(state_[j / 8] >> (8 * (j % 8)));
}

template <std::size_t N>
void KeccakWide<N>::permute() noexcept {
  if constexpr (N == 5) {
    permute_x5(lanes_, scratch_, fifth_, fifth_scratch_);
  } else {
    if (rider_ != nullptr && !rider_->absorbed()) {
      rider_->load_block();
      permute_x5(lanes_, scratch_, rider_->state_, rider_->scratch_);
      rider_->permuted();
      return;
    }
    permute_x4(lanes_, scratch_);
  }
}

template <std::size_t N>
void KeccakWide<N>::absorb_once(const std::array<const std::uint8_t*, N>& in, std::size_t len) noexcept {
  std::memset(lanes_, 0, sizeof lanes_);
  fifth_.fill(0);
  std::size_t at = 0;
  for (; len - at >= rate_; at += rate_) {
    for (std::size_t k = 0; k < N; ++k) {
      xor_words([this, k](std::size_t i) -> std::uint64_t& { return lane(i, k); }, in[k] + at, rate_ / 8);
    }
    permute();
  }
  for (std::size_t k = 0; k < N; ++k) {
    xor_last_block([this, k](std::size_t i) -> std::uint64_t& { return lane(i, k); }, in[k] + at, len - at, rate_,
                   domain_);
  }
  permute();
  block_ready_ = true;
}

template <std::size_t N>
void KeccakWide<N>::squeeze_blocks(const std::array<std::uint8_t*, N>& out, std::size_t blocks) noexcept {
  for (std::size_t b = 0; b < blocks; ++b) {
    if (!block_ready_) permute();
    std::size_t first = 0;  // lanes of the four vector states already given out
#if defined(__x86_64__) || defined(__i386__)
    if (vector_paths::avx2()) first = copy_out_avx2(lanes_, rate_ / 8, {out[0], out[1], out[2], out[3]}, b * rate_);
#endif
    for (std::size_t k = 0; k < N; ++k) {
      for (std::size_t i = k < 4 ? first : 0; i < rate_ / 8; ++i) {
        std::memcpy(out[k] + b * rate_ + 8 * i, &lane(i, k), 8);
      }
    }
    block_ready_ = false;
  }
}

template class KeccakWide<4>;
template class KeccakWide<5>;

}  // namespace keccak_detail

KeccakSponge::KeccakSponge(std::size_t rate, std::uint8_t domain) noexcept : rate_(rate), domain_(domain) {}

KeccakSponge::~KeccakSponge() { secure_wipe(state_.data(), sizeof(state_)); }

void KeccakSponge::reset() noexcept {
  state_.fill(0);
  pos_ = 0;
  squeezing_ = false;
}

void KeccakSponge::absorb(ByteView data) noexcept {
  if (squeezing_) return;
  std::uint8_t* bytes = lane_bytes(state_);
  const std::uint8_t* in = data.data();
  std::size_t n = data.size();
  while (n > 0) {
    if (pos_ == 0 && n >= rate_) {
      // Whole blocks straight from the input, a lane at a time.
      for (std::size_t i = 0; i < rate_ / 8; ++i) {
        std::uint64_t lane;
        std::memcpy(&lane, in + 8 * i, 8);
        state_[i] ^= lane;
      }
      keccak_f1600(state_);
      in += rate_;
      n -= rate_;
      continue;
    }
    std::size_t take = std::min(n, rate_ - pos_);
    for (std::size_t i = 0; i < take; ++i) bytes[pos_ + i] ^= in[i];
    pos_ += take;
    in += take;
    n -= take;
    if (pos_ == rate_) {
      keccak_f1600(state_);
      pos_ = 0;
    }
  }
}

void KeccakSponge::finish() noexcept {
  std::uint8_t* bytes = lane_bytes(state_);
  bytes[pos_] ^= domain_;
  bytes[rate_ - 1] ^= 0x80;
  keccak_f1600(state_);
  pos_ = 0;
  squeezing_ = true;
}

void KeccakSponge::squeeze(std::span<std::uint8_t> out) noexcept {
  if (!squeezing_) finish();
  const std::uint8_t* bytes = lane_bytes(state_);
  std::size_t done = 0;
  while (done < out.size()) {
    if (pos_ == rate_) {
      keccak_f1600(state_);
      pos_ = 0;
    }
    std::size_t take = std::min(out.size() - done, rate_ - pos_);
    std::memcpy(out.data() + done, bytes + pos_, take);
    pos_ += take;
    done += take;
  }
}

void KeccakSponge::squeeze_blocks(std::uint8_t* out, std::size_t blocks) noexcept {
  squeeze(std::span<std::uint8_t>(out, blocks * rate_));
}

namespace {
template <std::size_t N>
std::array<std::uint8_t, N> sha3_of(std::initializer_list<ByteView> parts) noexcept {
  KeccakSponge sponge(200 - 2 * N, 0x06);
  for (ByteView p : parts) sponge.absorb(p);
  std::array<std::uint8_t, N> out;
  sponge.squeeze(out);
  return out;
}
}  // namespace

std::array<std::uint8_t, 32> sha3_256(ByteView data) noexcept { return sha3_of<32>({data}); }
std::array<std::uint8_t, 64> sha3_512(ByteView data) noexcept { return sha3_of<64>({data}); }
std::array<std::uint8_t, 32> sha3_256(std::initializer_list<ByteView> parts) noexcept { return sha3_of<32>(parts); }
std::array<std::uint8_t, 64> sha3_512(std::initializer_list<ByteView> parts) noexcept { return sha3_of<64>(parts); }

void shake256(std::span<std::uint8_t> out, std::initializer_list<ByteView> parts) noexcept {
  Shake256 x;
  for (ByteView p : parts) x.absorb(p);
  x.squeeze(out);
}

void shake128(std::span<std::uint8_t> out, std::initializer_list<ByteView> parts) noexcept {
  Shake128 x;
  for (ByteView p : parts) x.absorb(p);
  x.squeeze(out);
}

}  // namespace corvane
