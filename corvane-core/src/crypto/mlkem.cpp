#include "corvane/mlkem.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <tuple>

#include "corvane/keccak.hpp"
#include "corvane/random.hpp"
#include "crypto/ct_public.hpp"
#include "crypto/mlkem_poly.hpp"


namespace corvane {
namespace {

using namespace mlkem_detail;

constexpr std::size_t kEkOffset = kPolyVecBytes;                      // 1152
constexpr std::size_t kHashOffset = kEkOffset + kMlkemPublicKeySize;  // 2336
constexpr std::size_t kZOffset = kHashOffset + 32;                    // 2368
// H is SHA3-256: its rate in bytes and its padding's first byte.
constexpr std::size_t kSha3_256Rate = 136;
constexpr std::uint8_t kSha3Domain = 0x06;
static_assert(kZOffset + 32 == kMlkemSecretKeySize);
static_assert(kPolyVecBytes + 32 == kMlkemPublicKeySize);
static_assert(kK == 3, "the noise lists below name each polynomial");
static_assert(kK * kPolyCompressedU + kPolyCompressedV == kMlkemCiphertextSize);

const char* const kInvalidInput = "ml_kem: invalid input";

// Overwrites the named locals when the scope ends, whichever way it ends.
template <class... T>
class WipeAtExit {
 public:
  explicit WipeAtExit(T&... objects) noexcept : objects_(objects...) {}
  WipeAtExit(const WipeAtExit&) = delete;
  WipeAtExit& operator=(const WipeAtExit&) = delete;
  ~WipeAtExit() {
    std::apply([](auto&... o) { (secure_wipe(&o, sizeof o), ...); }, objects_);
  }

 private:
  std::tuple<T&...> objects_;
};

// K-PKE.KeyGen(d): writes the public key t || rho and the secret vector s;
// `keep_transposed`, when given, receives the transpose of the matrix, which
// is what encryption under this key multiplies by.
void kpke_keygen(std::uint8_t ek[kMlkemPublicKeySize], std::uint8_t dk_pke[kPolyVecBytes],
                 const std::uint8_t d[32], std::array<PolyVec, kK>* keep_transposed = nullptr) {
  std::uint8_t input[33];
  std::memcpy(input, d, 32);
  input[32] = kK;  // binds the seed to the parameter set
  std::array<std::uint8_t, 64> rho_sigma = sha3_512(ByteView(input, sizeof input));
  const std::uint8_t* rho = rho_sigma.data();
  const std::uint8_t* sigma = rho_sigma.data() + 32;
  // The matrix seed is published in the key; its rejection sampling is public work.
  ct::made_public(rho, 32);

  std::array<PolyVec, kK> a;
  PolyVec s, e, t;
  WipeAtExit guard(input, rho_sigma, s, e);
  generate_matrix(a, rho, false);
  const std::array<Poly*, 2 * kK> noise = {&s.p[0], &s.p[1], &s.p[2], &e.p[0], &e.p[1], &e.p[2]};
  polys_getnoise(noise, sigma, 0);
  polyvec_ntt(s);
  polyvec_ntt(e);
  const std::array<Poly*, kK> rows_out = {&t.p[0], &t.p[1], &t.p[2]};
  const std::array<const PolyVec*, kK> rows = {&a[0], &a[1], &a[2]};
  polyvec_basemul_acc_rows(rows_out, rows, s, true);
  polyvec_add(t, t, e);
  polyvec_reduce(t);

  polyvec_tobytes(ek, t);
  std::memcpy(ek + kPolyVecBytes, rho, 32);
  polyvec_reduce(s);
  polyvec_tobytes(dk_pke, s);
  if (keep_transposed) {
    for (int i = 0; i < kK; ++i) {
      for (int j = 0; j < kK; ++j) (*keep_transposed)[i].p[j] = a[j].p[i];
    }
  }
}

// K-PKE.Encrypt with the key already decoded: t and the transposed matrix.
void kpke_encrypt_with(std::uint8_t ct[kMlkemCiphertextSize], const PolyVec& t, const std::array<PolyVec, kK>& at,
                       const std::uint8_t m[32], const std::uint8_t r[32]) {
  PolyVec y, e1, u;
  Poly e2, mu, v;
  WipeAtExit guard(y, e1, u, e2, mu, v);
  const std::array<Poly*, 2 * kK + 1> noise = {&y.p[0], &y.p[1], &y.p[2], &e1.p[0], &e1.p[1], &e1.p[2], &e2};
  polys_getnoise(noise, r, 0);
  poly_frommsg(mu, m);

  polyvec_ntt(y);
  const std::array<Poly*, kK + 1> rows_out = {&u.p[0], &u.p[1], &u.p[2], &v};
  const std::array<const PolyVec*, kK + 1> rows = {&at[0], &at[1], &at[2], &t};
  polyvec_basemul_acc_rows(rows_out, rows, y);
  polyvec_invntt_tomont(u);
  invntt_tomont(v);
  polyvec_add(u, u, e1);
  poly_add(v, v, e2);
  poly_add(v, v, mu);
  polyvec_reduce(u);
  poly_reduce(v);

  for (int i = 0; i < kK; ++i) poly_compress_u(ct + i * kPolyCompressedU, u.p[i]);
  poly_compress_v(ct + kK * kPolyCompressedU, v);
}

// K-PKE.Decrypt(dk_pke, c) with the secret vector already decoded.
void kpke_decrypt(std::uint8_t m[32], const PolyVec& s, const std::uint8_t ct[kMlkemCiphertextSize]) {
  PolyVec u;
  Poly v, w;
  WipeAtExit guard(w);
  for (int i = 0; i < kK; ++i) poly_decompress_u(u.p[i], ct + i * kPolyCompressedU);
  poly_decompress_v(v, ct + kK * kPolyCompressedU);
  polyvec_ntt(u);
  polyvec_basemul_acc_montgomery(w, s, u);
  invntt_tomont(w);
  poly_sub(w, v, w);
  poly_reduce(w);
  poly_tomsg(m, w);
}

// ML-KEM.KeyGen_internal(d, z): dk = dk_pke || ek || H(ek) || z.
void keygen_internal(std::uint8_t dk[kMlkemSecretKeySize], std::uint8_t ek[kMlkemPublicKeySize],
                     const std::uint8_t seed[kMlkemSeedSize], std::array<PolyVec, kK>* keep_transposed = nullptr) {
  kpke_keygen(ek, dk, seed, keep_transposed);
  std::memcpy(dk + kEkOffset, ek, kMlkemPublicKeySize);
  const auto h = sha3_256(ByteView(ek, kMlkemPublicKeySize));
  std::memcpy(dk + kHashOffset, h.data(), h.size());
  std::memcpy(dk + kZOffset, seed + 32, 32);
}

// The transposed matrix of an encapsulation key's seed, and H(ek), whose
// nine permutations mostly run in the matrix sampling's spare lane.
void matrix_and_hash(std::array<PolyVec, kK>& at, std::uint8_t h[32], const std::uint8_t ek[kMlkemPublicKeySize]) {
  keccak_detail::KeccakRider hash(kSha3_256Rate, kSha3Domain, ek, kMlkemPublicKeySize);
  generate_matrix(at, ek + kPolyVecBytes, true, &hash);
  hash.output(h, 32);
}

// ML-KEM.Encaps_internal(ek, m): (K, r) = G(m || H(ek)), then K-PKE.Encrypt(ek, m, r).
void encaps_internal(std::uint8_t ct[kMlkemCiphertextSize], std::uint8_t ss[32],
                     const std::uint8_t ek[kMlkemPublicKeySize], const std::uint8_t m[32]) {
  std::array<PolyVec, kK> at;
  std::uint8_t h[32];
  matrix_and_hash(at, h, ek);
  std::array<std::uint8_t, 64> kr = sha3_512({ByteView(m, 32), ByteView(h, 32)});
  WipeAtExit guard(kr);
  PolyVec t;
  polyvec_frombytes(t, ek);
  kpke_encrypt_with(ct, t, at, m, kr.data() + 32);
  std::memcpy(ss, kr.data(), 32);
}

}  // namespace

// A decapsulation key in the form the arithmetic takes it: the 2400 bytes,
// the secret vector and the encapsulation key's vector decoded from them, and
// the transposed matrix of its seed. Made without zeroing (every member is
// written before use); only the secret members are wiped, the rest comes
// from the public key.
struct MlkemDecapsulationKey::Expanded {
  std::array<std::uint8_t, kMlkemSecretKeySize> dk;
  MlkemPublicKey ek;
  PolyVec s;
  PolyVec t;
  std::array<PolyVec, kK> at;

  Expanded() = default;
  Expanded(const Expanded&) = delete;
  Expanded& operator=(const Expanded&) = delete;
  ~Expanded() {
    secure_wipe(dk.data(), dk.size());
    secure_wipe(&s, sizeof s);
  }

  // Decoded as decapsulation from the bytes decodes them, so both give the
  // same coefficients.
  void decode() noexcept {
    polyvec_frombytes(s, dk.data());
    polyvec_frombytes(t, dk.data() + kEkOffset);
  }
};

namespace {

// ML-KEM.KeyGen_internal, expanded: the matrix of the key generation is kept.
void expand_from_seed(MlkemDecapsulationKey::Expanded& x, const std::uint8_t seed[kMlkemSeedSize]) {
  keygen_internal(x.dk.data(), x.ek.data(), seed, &x.at);
  x.decode();
}

// ML-KEM.Decaps_internal(dk, c). The re-encrypted ciphertext is compared and the
// rejection key selected without a branch, so timing does not tell a forged
// ciphertext from a good one.
void decaps_internal(std::uint8_t ss[32], const MlkemDecapsulationKey::Expanded& key,
                     const std::uint8_t ct[kMlkemCiphertextSize]) {
  const std::uint8_t* dk = key.dk.data();
  std::uint8_t m[32];
  std::array<std::uint8_t, 64> kr;
  std::array<std::uint8_t, 32> rejection;
  std::uint8_t again[kMlkemCiphertextSize];
  WipeAtExit guard(m, kr, rejection, again);
  kpke_decrypt(m, key.s, ct);
  kr = sha3_512({ByteView(m, 32), ByteView(dk + kHashOffset, 32)});
  kpke_encrypt_with(again, key.t, key.at, m, kr.data() + 32);
  shake256(rejection, {ByteView(dk + kZOffset, 32), ByteView(ct, kMlkemCiphertextSize)});
  std::memcpy(ss, kr.data(), 32);
  ct_select(ss, rejection.data(), 32, ct_differ_mask(ct, again, kMlkemCiphertextSize));
}

MlkemEncapsulation encapsulate_unchecked(ByteView key, const MlkemRandomness& m) {
  MlkemEncapsulation out{};
  encaps_internal(out.ciphertext.data(), out.shared_secret.data(), key.data(), m.data());
  return out;
}

}  // namespace

MlkemKeyPair mlkem_keypair_from_seed(MlkemSeed seed) {
  MlkemKeyPair pair{SecretBytes(kMlkemSecretKeySize), {}};
  keygen_internal(pair.decapsulation_key.data(), pair.encapsulation_key.data(), seed.data());
  return pair;
}

MlkemPublicKey mlkem_public_from_seed(MlkemSeed seed) {
  return mlkem_keypair_from_seed(std::move(seed)).encapsulation_key;
}

bool check_mlkem_public(ByteView key) noexcept {
  return key.size() == kMlkemPublicKeySize && polyvec_bytes_canonical(key.data());
}

bool mlkem_public_usable(ByteView key) noexcept {
  if (!check_mlkem_public(key)) return false;
  const ByteView vector = key.first(kPolyVecBytes);
  return !std::all_of(vector.begin(), vector.end(), [](std::uint8_t b) { return b == 0; });
}

std::optional<MlkemEncapsulation> mlkem_encapsulate_with(ByteView key, MlkemRandomness m) {
  if (key.size() != kMlkemPublicKeySize) return std::nullopt;
  return encapsulate_unchecked(key, m);
}

std::expected<MlkemEncapsulation, CryptoError> mlkem_encapsulate(ByteView key) {
  if (!check_mlkem_public(key)) return std::unexpected(CryptoError::crypto(kInvalidInput));
  MlkemRandomness m;
  if (auto drawn = thread_random().fill(m.span()); !drawn) {
    return std::unexpected(CryptoError::crypto("ml_kem: random source failed: " + drawn.error()));
  }
  return encapsulate_unchecked(key, m);
}

std::expected<MlkemSharedSecret, CryptoError> mlkem_decapsulate(ByteView ciphertext, SecretBytes decapsulation_key) {
  const ByteView dk = decapsulation_key.view();
  if (dk.size() != kMlkemSecretKeySize) return std::unexpected(CryptoError::crypto(kInvalidInput));
  const ByteView embedded = dk.subspan(kEkOffset, kMlkemPublicKeySize);
  if (!check_mlkem_public(embedded)) return std::unexpected(CryptoError::crypto(kInvalidInput));
  if (ciphertext.size() != kMlkemCiphertextSize) return std::unexpected(CryptoError::crypto(kInvalidInput));
  auto key = std::make_unique_for_overwrite<MlkemDecapsulationKey::Expanded>();
  std::uint8_t h[32];
  matrix_and_hash(key->at, h, embedded.data());
  if (ct_differ_mask(h, dk.data() + kHashOffset, sizeof h) != 0) {
    return std::unexpected(CryptoError::crypto(kInvalidInput));
  }
  std::memcpy(key->dk.data(), dk.data(), kMlkemSecretKeySize);
  std::memcpy(key->ek.data(), embedded.data(), kMlkemPublicKeySize);
  key->decode();
  MlkemSharedSecret ss;
  decaps_internal(ss.data(), *key, ciphertext.data());
  return ss;
}

std::expected<MlkemEncapsulation, ProtoError> mlkem_encapsulate_seeded(ByteView key, MlkemRandomness randomness) {
  if (key.size() != kMlkemPublicKeySize) return std::unexpected(ProtoError::WrongLength);
  if (!check_mlkem_public(key)) return std::unexpected(ProtoError::UnusableKey);
  return encapsulate_unchecked(key, randomness);
}

std::expected<MlkemSharedSecret, ProtoError> mlkem_decapsulate_seed(MlkemSeed seed, ByteView ciphertext) {
  if (ciphertext.size() != kMlkemCiphertextSize) return std::unexpected(ProtoError::WrongLength);
  return MlkemDecapsulationKey::from_seed(std::move(seed)).decapsulate(ciphertext);
}

MlkemDecapsulationKey::MlkemDecapsulationKey(std::unique_ptr<Expanded> expanded) noexcept
    : expanded_(std::move(expanded)) {}
MlkemDecapsulationKey::MlkemDecapsulationKey(MlkemDecapsulationKey&&) noexcept = default;
MlkemDecapsulationKey& MlkemDecapsulationKey::operator=(MlkemDecapsulationKey&&) noexcept = default;
MlkemDecapsulationKey::~MlkemDecapsulationKey() = default;

MlkemDecapsulationKey MlkemDecapsulationKey::from_seed(MlkemSeed seed) {
  auto expanded = std::make_unique_for_overwrite<Expanded>();
  expand_from_seed(*expanded, seed.data());
  return MlkemDecapsulationKey(std::move(expanded));
}

const MlkemPublicKey& MlkemDecapsulationKey::encapsulation_key() const noexcept { return expanded_->ek; }

ByteView MlkemDecapsulationKey::bytes() const noexcept { return ByteView(expanded_->dk); }

std::expected<MlkemSharedSecret, ProtoError> MlkemDecapsulationKey::decapsulate(ByteView ciphertext) const {
  if (ciphertext.size() != kMlkemCiphertextSize) return std::unexpected(ProtoError::WrongLength);
  MlkemSharedSecret ss;
  decaps_internal(ss.data(), *expanded_, ciphertext.data());
  return ss;
}

}  // namespace corvane
