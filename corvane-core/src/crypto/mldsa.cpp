// ML-DSA-65 key generation, signing and verification over the ring layer.
//
// Secret values never steer a branch or an index. The three places where
// rejection sampling must decide on secret-derived bytes hand only the yes/no
// decision to ct::made_public, and each is safe to reveal:
// - the small-coefficient sampler: which half-bytes are thrown away says
//   nothing about the ones that are kept;
// - the challenge sampler: whether a byte exceeds the current bound says
//   nothing about the accepted index, which is then used only through masks;
// - the signing loop's restart: the algorithm's own analysis allows a restart
//   to be observable, and an accepted signature is published anyway.
#include "corvane/mldsa.hpp"

#include "corvane/crypto.hpp"


#include <algorithm>
#include <cstring>

#include "corvane/keccak.hpp"
#include "crypto/ct_public.hpp"
#include "crypto/keccak_x4.hpp"
#include "crypto/mldsa_poly.hpp"
#include "crypto/mlkem_poly.hpp"
#include "crypto/vector_paths.hpp"

namespace corvane {
namespace {

using namespace mldsa;

constexpr std::size_t kRhoBytes = 32;
constexpr std::size_t kRhoPrimeBytes = 64;
constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kTrBytes = 64;
constexpr std::size_t kMuBytes = 64;
constexpr std::size_t kW1Bytes = kK * kW1PolyBytes;

constexpr std::size_t kPkBytes = kRhoBytes + kK * kT1PolyBytes;
constexpr std::size_t kSkBytes =
    kRhoBytes + kKeyBytes + kTrBytes + (kL + kK) * kEtaPolyBytes + kK * kT0PolyBytes;
constexpr std::size_t kSigZOffset = kCTildeBytes;
constexpr std::size_t kSigHintOffset = kSigZOffset + kL * kZPolyBytes;
constexpr std::size_t kSigBytes = kSigHintOffset + kOmega + kK;
static_assert(kPkBytes == kMlDsa65PublicKeyBytes);
static_assert(kSkBytes == kMlDsa65SecretKeyBytes);
static_assert(kSigBytes == kMlDsa65SignatureBytes);

// The loop accepts about one attempt in five; 814 rejections in a row happen
// with probability below 2^-256, so reaching the bound means a broken key.
constexpr int kMaxSignAttempts = 814;

// Everything a signature is made from; wiped when it goes out of scope.
struct KeyParts {
  std::array<std::uint8_t, kRhoBytes> rho;
  std::array<std::uint8_t, kKeyBytes> key;
  std::array<std::uint8_t, kTrBytes> tr;
  PolyVecL s1;
  PolyVecK s2;
  PolyVecK t0;

  KeyParts() = default;
  KeyParts(const KeyParts&) = delete;
  KeyParts& operator=(const KeyParts&) = delete;
  ~KeyParts() { secure_wipe(this, sizeof *this); }
};

// ---- samplers ----

constexpr std::size_t kUniformFirstBlocks = 5;  // 280 candidates, almost always enough

// Uniform polynomial in the transform domain from (rho, column, row). Public.
void rej_ntt_poly(Poly& a, const std::array<std::uint8_t, kRhoBytes>& rho, std::uint8_t column, std::uint8_t row) {
  Shake128 xof;
  xof.absorb(rho);
  const std::uint8_t index[2] = {column, row};
  xof.absorb(index);
  std::uint8_t buf[kUniformFirstBlocks * Shake128::kRate];
  xof.squeeze_blocks(buf, kUniformFirstBlocks);
  int ctr = take_uniform(a, 0, buf, sizeof buf);
  while (ctr < kN) {
    xof.squeeze_blocks(buf, 1);
    ctr = take_uniform(a, ctr, buf, Shake128::kRate);
  }
}

// Coefficients in [-eta, eta] from the secret seed rho'.
void rej_bounded_poly(Poly& a, const std::uint8_t* rho_prime, std::uint16_t index) {
  Shake256 xof;
  xof.absorb(ByteView(rho_prime, kRhoPrimeBytes));
  const std::uint8_t idx[2] = {static_cast<std::uint8_t>(index), static_cast<std::uint8_t>(index >> 8)};
  xof.absorb(idx);
  std::uint8_t buf[Shake256::kRate];
  int ctr = 0;
  while (ctr < kN) {
    xof.squeeze_blocks(buf, 1);
    ctr = take_bounded(a, ctr, buf, sizeof buf);
  }
  secure_wipe(buf, sizeof buf);
}

// Samples up to N polynomials at once (N = 4 or 5), each from seed || two
// index bytes (little-endian); fewer than N leave the spare sponges on a copy
// of the first message. `take` is take_uniform (a public seed: nothing to
// wipe) or take_bounded.
template <std::size_t N, std::size_t kSeedBytes>
void rej_polys_wide(std::span<Poly* const> r, const std::uint8_t* seed, std::span<const std::uint16_t> index,
                    std::size_t rate, std::size_t first_blocks,
                    int (*take)(Poly&, int, const std::uint8_t*, std::size_t) noexcept) {
  using Xof = keccak_detail::KeccakWide<N>;
  const bool public_seed = take == take_uniform;
  Xof xof(rate, 0x1F, public_seed ? Xof::Input::public_only : Xof::Input::secret);
  std::uint8_t in[N][kSeedBytes + 2];
  std::array<const std::uint8_t*, N> msg;
  for (std::size_t k = 0; k < N; ++k) {
    const std::uint16_t n = index[std::min(k, index.size() - 1)];
    std::memcpy(in[k], seed, kSeedBytes);
    in[k][kSeedBytes] = static_cast<std::uint8_t>(n);
    in[k][kSeedBytes + 1] = static_cast<std::uint8_t>(n >> 8);
    msg[k] = in[k];
  }
  xof.absorb_once(msg, sizeof in[0]);
  std::uint8_t buf[N][kUniformFirstBlocks * Shake128::kRate];
  std::array<std::uint8_t*, N> out;
  for (std::size_t k = 0; k < N; ++k) out[k] = buf[k];
  xof.squeeze_blocks(out, first_blocks);
  int ctr[N];
  bool more = false;
  for (std::size_t k = 0; k < N; ++k) ctr[k] = kN;
  for (std::size_t k = 0; k < r.size(); ++k) more |= (ctr[k] = take(*r[k], 0, buf[k], first_blocks * rate)) < kN;
  while (more) {
    xof.squeeze_blocks(out, 1);
    more = false;
    for (std::size_t k = 0; k < r.size(); ++k) more |= (ctr[k] = take(*r[k], ctr[k], buf[k], rate)) < kN;
  }
  if (public_seed) return;
  secure_wipe(in, sizeof in);
  secure_wipe(buf, sizeof buf);
}

void expand_matrix(Matrix& a, const std::array<std::uint8_t, kRhoBytes>& rho) {
  constexpr int kEntries = kK * kL;
  if (vector_paths::avx2()) {
    static_assert(kEntries % 5 == 0);
    for (int e = 0; e < kEntries; e += 5) {
      std::array<Poly*, 5> r{};
      std::array<std::uint16_t, 5> index{};
      for (std::size_t k = 0; k < 5; ++k) {
        const int row = (e + static_cast<int>(k)) / kL, column = (e + static_cast<int>(k)) % kL;
        r[k] = &a[row][column];
        index[k] = static_cast<std::uint16_t>(column | (row << 8));
      }
      rej_polys_wide<5, kRhoBytes>(r, rho.data(), index, Shake128::kRate, kUniformFirstBlocks, take_uniform);
    }
    return;
  }
  for (int e = 0; e < kEntries; ++e) {
    const int row = e / kL, column = e % kL;
    rej_ntt_poly(a[row][column], rho, static_cast<std::uint8_t>(column), static_cast<std::uint8_t>(row));
  }
}

// s1 from the indices 0 .. l-1, s2 from l .. l+k-1.
void expand_secrets(PolyVecL& s1, PolyVecK& s2, const std::uint8_t* rho_prime) {
  std::array<Poly*, kL + kK> r;
  for (int i = 0; i < kL; ++i) r[i] = &s1[i];
  for (int i = 0; i < kK; ++i) r[kL + i] = &s2[i];
  std::size_t done = 0;
  if (vector_paths::avx2()) {
    // Five at a time; the one left over goes alone.
    for (; r.size() - done >= 5; done += 5) {
      std::array<std::uint16_t, 5> index{};
      for (std::size_t k = 0; k < 5; ++k) index[k] = static_cast<std::uint16_t>(done + k);
      rej_polys_wide<5, kRhoPrimeBytes>(std::span(r).subspan(done, 5), rho_prime, index, Shake256::kRate, 1,
                                        take_bounded);
    }
  }
  for (; done < r.size(); ++done) rej_bounded_poly(*r[done], rho_prime, static_cast<std::uint16_t>(done));
}

void expand_mask(PolyVecL& y, const std::uint8_t* rho_pp, int kappa) {
  // Each polynomial is the first 640 bytes of five SHAKE256 blocks.
  constexpr std::size_t kMaskBlocks = (kZPolyBytes + Shake256::kRate - 1) / Shake256::kRate;
  if (vector_paths::avx2()) {
    static_assert(kL == 5, "one five-way sponge gives the whole mask");
    keccak_detail::KeccakX5 xof(Shake256::kRate, 0x1F);
    std::uint8_t in[kL][kMuBytes + 2];
    std::uint8_t buf[kL][kMaskBlocks * Shake256::kRate];
    for (int k = 0; k < kL; ++k) {
      const int n = kappa + k;
      std::memcpy(in[k], rho_pp, kMuBytes);
      in[k][kMuBytes] = static_cast<std::uint8_t>(n);
      in[k][kMuBytes + 1] = static_cast<std::uint8_t>(n >> 8);
    }
    xof.absorb_once({in[0], in[1], in[2], in[3], in[4]}, sizeof in[0]);
    xof.squeeze_blocks({buf[0], buf[1], buf[2], buf[3], buf[4]}, kMaskBlocks);
    for (int k = 0; k < kL; ++k) unpack_z(y[k], buf[k]);
    secure_wipe(in, sizeof in);
    secure_wipe(buf, sizeof buf);
    return;
  }
  std::uint8_t buf[kZPolyBytes];
  for (int r = 0; r < kL; ++r) {
    const int n = kappa + r;
    const std::uint8_t idx[2] = {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8)};
    Shake256 xof;
    xof.absorb(ByteView(rho_pp, kMuBytes));
    xof.absorb(idx);
    xof.squeeze(buf);
    unpack_z(y[r], buf);
  }
  secure_wipe(buf, sizeof buf);
}

// The challenge: tau coefficients +-1, the rest 0. The accepted indices stay
// secret while signing, so they are applied through masks over all positions.
void sample_in_ball(Poly& c, const std::uint8_t* c_tilde) {
  Shake256 xof;
  xof.absorb(ByteView(c_tilde, kCTildeBytes));
  std::uint8_t buf[Shake256::kRate];
  xof.squeeze_blocks(buf, 1);
  std::uint64_t signs = 0;
  for (int i = 0; i < 8; ++i) signs |= std::uint64_t{buf[i]} << (8 * i);
  std::size_t pos = 8;
  // Placed in bytes and widened at the end: each mask pass then covers four
  // times as many coefficients per vector instruction.
  std::int8_t w[kN] = {};
  for (int i = kN - kTau; i < kN; ++i) {
    std::uint32_t j = 0;
    for (;;) {
      if (pos == sizeof buf) {
        xof.squeeze_blocks(buf, 1);
        pos = 0;
      }
      j = buf[pos++];
      std::uint32_t reject = static_cast<std::uint32_t>(i - static_cast<std::int32_t>(j)) >> 31;
      ct::made_public(reject);
      if (reject == 0) break;
    }
    const auto sign = static_cast<std::int8_t>(1 - 2 * static_cast<std::int32_t>(signs & 1));
    signs >>= 1;
    // Full-length passes: positions above i are still zero and j <= i, so
    // they change nothing, and the fixed trip count lets the loops vectorise
    // (a byte compare gives the mask, with no branch).
    const auto jj = static_cast<std::uint8_t>(j);
    std::uint8_t at_j[kN];
    for (int k = 0; k < kN; ++k) at_j[k] = static_cast<std::uint8_t>(-static_cast<int>(static_cast<std::uint8_t>(k) == jj));
    std::uint8_t cj = 0;
    for (int k = 0; k < kN; ++k) cj |= static_cast<std::uint8_t>(w[k]) & at_j[k];
    w[i] = static_cast<std::int8_t>(cj);
    for (int k = 0; k < kN; ++k) {
      w[k] = static_cast<std::int8_t>((static_cast<std::uint8_t>(w[k]) & ~at_j[k]) |
                                      (static_cast<std::uint8_t>(sign) & at_j[k]));
    }
  }
  for (int k = 0; k < kN; ++k) c.c[k] = w[k];
  secure_wipe(w, sizeof w);
  secure_wipe(buf, sizeof buf);
  secure_wipe(&signs, sizeof signs);
}

void hash_public_key(std::array<std::uint8_t, kTrBytes>& tr, const std::uint8_t* pk) {
  shake256(tr, {ByteView(pk, kPkBytes)});
}

// ---- key generation ----

// KeyGen_internal. Writes the public key to `pk` and fills `parts` and the matrix.
void generate(std::span<const std::uint8_t, kMlDsa65SeedBytes> seed, KeyParts& parts, Matrix& a, std::uint8_t* pk) {
  std::uint8_t expanded[kRhoBytes + kRhoPrimeBytes + kKeyBytes];
  const std::uint8_t dims[2] = {kK, kL};
  shake256(expanded, {ByteView(seed), ByteView(dims)});
  std::memcpy(parts.rho.data(), expanded, kRhoBytes);
  const std::uint8_t* rho_prime = expanded + kRhoBytes;
  std::memcpy(parts.key.data(), expanded + kRhoBytes + kRhoPrimeBytes, kKeyBytes);
  ct::made_public(parts.rho);  // it opens the public key

  expand_matrix(a, parts.rho);
  expand_secrets(parts.s1, parts.s2, rho_prime);
  secure_wipe(expanded, sizeof expanded);

  PolyVecL s1_hat = parts.s1;
  for (auto& p : s1_hat) ntt(p);
  std::memcpy(pk, parts.rho.data(), kRhoBytes);
  for (int i = 0; i < kK; ++i) {
    Poly t;
    pointwise_acc(t, a[i], s1_hat);
    invntt_tomont(t);
    Poly t1;
    for (int n = 0; n < kN; ++n) power2round(freeze(t.c[n] + parts.s2[i].c[n]), t1.c[n], parts.t0[i].c[n]);
    ct::made_public(t1);
    pack_t1(pk + kRhoBytes + i * kT1PolyBytes, t1);
    secure_wipe(&t, sizeof t);
  }
  secure_wipe(&s1_hat, sizeof s1_hat);
  hash_public_key(parts.tr, pk);
}

void encode_secret_key(std::uint8_t* sk, const KeyParts& parts) {
  std::uint8_t* p = sk;
  std::memcpy(p, parts.rho.data(), kRhoBytes);
  p += kRhoBytes;
  std::memcpy(p, parts.key.data(), kKeyBytes);
  p += kKeyBytes;
  std::memcpy(p, parts.tr.data(), kTrBytes);
  p += kTrBytes;
  for (const auto& s : parts.s1) pack_eta(p, s), p += kEtaPolyBytes;
  for (const auto& s : parts.s2) pack_eta(p, s), p += kEtaPolyBytes;
  for (const auto& t : parts.t0) pack_t0(p, t), p += kT0PolyBytes;
}

void decode_secret_key(KeyParts& parts, const std::uint8_t* sk) {
  const std::uint8_t* p = sk;
  std::memcpy(parts.rho.data(), p, kRhoBytes);
  p += kRhoBytes;
  std::memcpy(parts.key.data(), p, kKeyBytes);
  p += kKeyBytes;
  std::memcpy(parts.tr.data(), p, kTrBytes);
  p += kTrBytes;
  for (auto& s : parts.s1) unpack_eta(s, p), p += kEtaPolyBytes;
  for (auto& s : parts.s2) unpack_eta(s, p), p += kEtaPolyBytes;
  for (auto& t : parts.t0) unpack_t0(t, p), p += kT0PolyBytes;
}

// ---- signing ----

// The products c s1 and c s2 have coefficients of at most tau * eta = 196 in
// absolute value, so they come out exactly from the 16-bit ring of the key
// encapsulation (q = 3329 > 2 * 196), whose transforms and products cost
// about half of these: each rejected attempt pays for eleven of them.
namespace small = mlkem_detail;
static_assert(kTau * kEta < small::kQ / 2, "c s1 and c s2 are exact in the small ring");

// p (|c| < 3329) in the small ring's transform domain, reduced as its products take it.
void to_small_ntt(small::Poly& out, const Poly& p) {
  for (int n = 0; n < kN; ++n) out.c[n] = static_cast<std::int16_t>(p.c[n]);
  small::ntt(out);
  small::poly_reduce(out);
}

// The product of two such transforms back in the small ring, each coefficient
// within q of the exact c s; exact_small gives the exact value.
void small_product(small::Poly& out, const small::Poly& a, const small::Poly& b) {
  small::poly_basemul_montgomery(out, a, b);
  small::invntt_tomont(out);
}

// The integer of absolute value below q/2 congruent to v, for |v| < q.
constexpr std::int32_t exact_small(std::int16_t v) {
  const std::int32_t x = v;
  return x - (((small::kQ / 2 - x) >> 31) & small::kQ) + (((x + small::kQ / 2) >> 31) & small::kQ);
}

// Working state of one signature; wiped as a whole.
struct SignWork {
  std::array<small::Poly, kL> s1_small;
  std::array<small::Poly, kK> s2_small;
  small::Poly c_small, product;
  PolyVecL y, z;
  PolyVecK t0_hat, w, w0, r, h;
  Poly c, c_hat, tmp;
  std::uint8_t rho_pp[kMuBytes];
  std::uint8_t mu[kMuBytes];
  std::uint8_t w1[kW1Bytes];
  std::uint8_t c_tilde[kCTildeBytes];

  SignWork() = default;
  SignWork(const SignWork&) = delete;
  SignWork& operator=(const SignWork&) = delete;
  ~SignWork() { secure_wipe(this, sizeof *this); }
};

std::uint32_t over_bound(const Poly& p, std::int32_t bound) {
  std::uint32_t over = 0;
  for (std::int32_t x : p.c) over |= ge_ct(abs_ct(x), bound);
  return over;
}

void encode_hints(std::uint8_t* out, const PolyVecK& h) {
  std::memset(out, 0, kOmega + kK);
  std::size_t count = 0;
  for (int i = 0; i < kK; ++i) {
    for (int n = 0; n < kN; ++n)
      if (h[i].c[n] != 0) out[count++] = static_cast<std::uint8_t>(n);
    out[kOmega + i] = static_cast<std::uint8_t>(count);
  }
}

// Sign_internal over M' given in pieces (so the message is never copied).
bool sign_with(const KeyParts& parts, const Matrix& a, std::initializer_list<ByteView> message_prime,
               std::span<const std::uint8_t, kMlDsa65RandomBytes> rnd, std::uint8_t* sig) {
  SignWork s;
  {
    Shake256 h;
    h.absorb(parts.tr);
    for (ByteView piece : message_prime) h.absorb(piece);
    h.squeeze(s.mu);
  }
  shake256(s.rho_pp, {ByteView(parts.key), ByteView(rnd), ByteView(s.mu)});
  for (int j = 0; j < kL; ++j) to_small_ntt(s.s1_small[j], parts.s1[j]);
  for (int i = 0; i < kK; ++i) to_small_ntt(s.s2_small[i], parts.s2[i]);
  for (int i = 0; i < kK; ++i) ntt(s.t0_hat[i] = parts.t0[i]);

  for (int attempt = 0; attempt < kMaxSignAttempts; ++attempt) {
    expand_mask(s.y, s.rho_pp, attempt * kL);
    s.z = s.y;
    for (auto& p : s.z) ntt(p);
    for (int i = 0; i < kK; ++i) {
      pointwise_acc(s.w[i], a[i], s.z);
      invntt_tomont(s.w[i]);
      for (int n = 0; n < kN; ++n) {
        s.w[i].c[n] = freeze(s.w[i].c[n]);
        s.tmp.c[n] = decompose(s.w[i].c[n], s.w0[i].c[n]);
      }
      pack_w1(s.w1 + i * kW1PolyBytes, s.tmp);
    }
    shake256(s.c_tilde, {ByteView(s.mu), ByteView(s.w1)});
    sample_in_ball(s.c, s.c_tilde);
    to_small_ntt(s.c_small, s.c);

    std::uint32_t reject = 0;
    for (int j = 0; j < kL; ++j) {
      small_product(s.product, s.c_small, s.s1_small[j]);
      for (int n = 0; n < kN; ++n) s.z[j].c[n] = s.y[j].c[n] + exact_small(s.product.c[n]);
      reject |= over_bound(s.z[j], kGamma1 - kBeta);
    }
    // The low bits of r = w - c s2 need no second decomposition: with
    // t = w0 - c s2 (|c s2| <= beta), they are t itself whenever
    // |t| < gamma2 - beta, wrap at q - 1 included, since w = w1 2 gamma2 + w0
    // mod q in either form of w's decomposition; and when |t| >= gamma2 - beta
    // (so |t| <= gamma2 + beta + 1), they are t -+ 2 gamma2, or t after the
    // wrap, all at least gamma2 - beta in size. So both tests refuse alike.
    for (int i = 0; i < kK; ++i) {
      small_product(s.product, s.c_small, s.s2_small[i]);
      for (int n = 0; n < kN; ++n) {
        const std::int32_t cs2 = exact_small(s.product.c[n]);
        s.r[i].c[n] = freeze(s.w[i].c[n] - cs2);
        reject |= ge_ct(abs_ct(s.w0[i].c[n] - cs2), kGamma2 - kBeta);
      }
    }
    ct::made_public(reject);
    if (reject != 0) continue;

    // c t0 is not small; only an attempt that got this far needs it.
    s.c_hat = s.c;
    ntt(s.c_hat);
    std::int32_t hints = 0;
    for (int i = 0; i < kK; ++i) {
      pointwise(s.tmp, s.c_hat, s.t0_hat[i]);
      invntt_tomont(s.tmp);
      reduce(s.tmp);
      reject |= over_bound(s.tmp, kGamma2);
      for (int n = 0; n < kN; ++n) {
        std::int32_t low;
        const std::int32_t high_r = decompose(s.r[i].c[n], low);
        const std::int32_t high_rct0 = decompose(freeze(s.r[i].c[n] + s.tmp.c[n]), low);
        const std::int32_t differ = static_cast<std::int32_t>(static_cast<std::uint32_t>(-(high_r ^ high_rct0)) >> 31);
        s.h[i].c[n] = differ;
        hints += differ;
      }
    }
    reject |= ge_ct(hints, kOmega + 1);
    ct::made_public(reject);
    if (reject != 0) continue;

    ct::made_public(s.c_tilde);
    ct::made_public(s.z);
    ct::made_public(s.h);
    std::memcpy(sig, s.c_tilde, kCTildeBytes);
    for (int j = 0; j < kL; ++j) pack_z(sig + kSigZOffset + j * kZPolyBytes, s.z[j]);
    encode_hints(sig + kSigHintOffset, s.h);
    return true;
  }
  return false;
}

// ---- verification ----

// HintBitUnpack with every check of the standard: counts that never decrease
// and stay within omega, strictly increasing positions per row, zero padding.
bool decode_hints(PolyVecK& h, const std::uint8_t* in) {
  for (auto& p : h) p.c.fill(0);
  std::size_t index = 0;
  for (int i = 0; i < kK; ++i) {
    const std::size_t end = in[kOmega + i];
    if (end < index || end > static_cast<std::size_t>(kOmega)) return false;
    const std::size_t first = index;
    for (; index < end; ++index) {
      if (index > first && in[index - 1] >= in[index]) return false;
      h[i].c[in[index]] = 1;
    }
  }
  for (; index < static_cast<std::size_t>(kOmega); ++index)
    if (in[index] != 0) return false;
  return true;
}

bool verify_with(ByteView pk, std::initializer_list<ByteView> message_prime, ByteView sig) noexcept {
  if (pk.size() != kPkBytes || sig.size() != kSigBytes) return false;
  const std::uint8_t* c_tilde = sig.data();

  PolyVecL z;
  for (int j = 0; j < kL; ++j) {
    unpack_z(z[j], sig.data() + kSigZOffset + j * kZPolyBytes);
    if (over_bound(z[j], kGamma1 - kBeta) != 0) return false;
  }
  PolyVecK h;
  if (!decode_hints(h, sig.data() + kSigHintOffset)) return false;

  std::array<std::uint8_t, kRhoBytes> rho;
  std::memcpy(rho.data(), pk.data(), kRhoBytes);
  Matrix a;
  expand_matrix(a, rho);

  std::array<std::uint8_t, kTrBytes> tr;
  hash_public_key(tr, pk.data());
  std::uint8_t mu[kMuBytes];
  {
    Shake256 xof;
    xof.absorb(tr);
    for (ByteView piece : message_prime) xof.absorb(piece);
    xof.squeeze(mu);
  }

  Poly c_hat;
  sample_in_ball(c_hat, c_tilde);
  ntt(c_hat);
  for (auto& p : z) ntt(p);

  std::uint8_t w1[kW1Bytes];
  for (int i = 0; i < kK; ++i) {
    Poly t1, w;
    unpack_t1(t1, pk.data() + kRhoBytes + i * kT1PolyBytes);
    for (auto& x : t1.c) x <<= kD;
    ntt(t1);
    pointwise(t1, c_hat, t1);
    pointwise_acc(w, a[i], z);
    for (int n = 0; n < kN; ++n) w.c[n] = reduce32(w.c[n] - t1.c[n]);
    invntt_tomont(w);
    freeze(w);
    for (int n = 0; n < kN; ++n) w.c[n] = use_hint(w.c[n], static_cast<std::uint32_t>(h[i].c[n]));
    pack_w1(w1 + i * kW1PolyBytes, w);
  }
  std::uint8_t c_check[kCTildeBytes];
  shake256(c_check, {ByteView(mu, kMuBytes), ByteView(w1, kW1Bytes)});
  std::uint8_t diff = 0;
  for (std::size_t i = 0; i < kCTildeBytes; ++i) diff |= static_cast<std::uint8_t>(c_check[i] ^ c_tilde[i]);
  return diff == 0;
}

}  // namespace

MlDsa65KeyPair mldsa65_keypair_from_seed(std::span<const std::uint8_t, kMlDsa65SeedBytes> seed) {
  KeyParts parts;
  Matrix a;
  MlDsa65KeyPair pair{Bytes(kPkBytes), SecretBytes(kSkBytes)};
  generate(seed, parts, a, pair.public_key.data());
  encode_secret_key(pair.secret_key.data(), parts);
  return pair;
}

MlDsaIdentityKey make_mldsa_identity_key(std::span<const std::uint8_t, kMlDsa65SeedBytes> seed) {
  KeyParts parts;
  Matrix a;
  MlDsaIdentityKey key{Bytes(kPkBytes), SecretArray<kMlDsa65SeedBytes>(seed), {}};
  generate(seed, parts, a, key.public_key.data());
  // OpenSSL's SHA-256 until the core's own digest helper takes over.
  key.dsa_hash = sha256_digest(key.public_key);
  return key;
}

void wipe_mldsa_key(MlDsaIdentityKey& key) noexcept {
  key.seed.wipe();
  Bytes().swap(key.public_key);
  key.dsa_hash.fill(0);
}

std::expected<Bytes, ProtoError> mldsa65_sign(const MlDsaIdentityKey& key, RandomSource& random, ByteView message,
                                              ByteView context, bool deterministic) {
  if (context.size() > kMlDsaMaxContextBytes) return std::unexpected(ProtoError::UnusableKey);
  SecretArray<kMlDsa65RandomBytes> rnd;
  if (!deterministic && !random.fill(rnd.span())) return std::unexpected(ProtoError::RandomFailed);

  KeyParts parts;
  Matrix a;
  std::array<std::uint8_t, kPkBytes> pk;
  generate(key.seed.view(), parts, a, pk.data());
  // A key whose public half does not belong to its seed would sign without
  // error and never verify; refuse it instead.
  if (key.public_key.size() != kPkBytes || std::memcmp(pk.data(), key.public_key.data(), kPkBytes) != 0)
    return std::unexpected(ProtoError::UnusableKey);

  const std::uint8_t prefix[2] = {0, static_cast<std::uint8_t>(context.size())};
  Bytes sig(kSigBytes);
  if (!sign_with(parts, a, {ByteView(prefix), context, message}, rnd.view(), sig.data()))
    return std::unexpected(ProtoError::UnusableKey);
  return sig;
}

bool mldsa65_verify(ByteView public_key, ByteView message, ByteView context, ByteView signature) noexcept {
  if (context.size() > kMlDsaMaxContextBytes) return false;
  const std::uint8_t prefix[2] = {0, static_cast<std::uint8_t>(context.size())};
  return verify_with(public_key, {ByteView(prefix), context, message}, signature);
}

std::expected<Bytes, ProtoError> mldsa65_sign_internal(ByteView secret_key, ByteView message_prime,
                                                       std::span<const std::uint8_t, kMlDsa65RandomBytes> rnd) {
  if (secret_key.size() != kSkBytes) return std::unexpected(ProtoError::WrongLength);
  KeyParts parts;
  decode_secret_key(parts, secret_key.data());
  Matrix a;
  expand_matrix(a, parts.rho);
  Bytes sig(kSigBytes);
  if (!sign_with(parts, a, {message_prime}, rnd, sig.data())) return std::unexpected(ProtoError::UnusableKey);
  return sig;
}

bool mldsa65_verify_internal(ByteView public_key, ByteView message_prime, ByteView signature) noexcept {
  return verify_with(public_key, {message_prime}, signature);
}

}  // namespace corvane
