// Runs ML-KEM key generation, encapsulation and decapsulation under memcheck
// with every secret input marked undefined. Memcheck then reports each branch
// and each memory index whose outcome depends on a secret, which is exactly a
// timing leak. Results that are published anyway (the encapsulation key, the
// ciphertext) and the shared secrets about to be compared are marked defined
// first, so the program's own checks are not reported.
//
// Exit status 0 when the round trips agree; memcheck's --error-exitcode turns
// any report into a failure.
#include <valgrind/memcheck.h>

#include <cstdio>
#include <cstring>

#include "corvane/mlkem.hpp"
#include "crypto/ct_public.hpp"

namespace {

using namespace corvane;

template <std::size_t N>
SecretArray<N> secret_pattern(std::uint8_t start) {
  SecretArray<N> s;
  for (std::size_t i = 0; i < N; ++i) s[i] = static_cast<std::uint8_t>(start + 29 * i);
  VALGRIND_MAKE_MEM_UNDEFINED(s.data(), N);
  return s;
}

template <class T>
void publish(const T& bytes) {
  VALGRIND_MAKE_MEM_DEFINED(bytes.data(), bytes.size());
}

bool same(const MlkemSharedSecret& a, const MlkemSharedSecret& b) {
  publish(a);
  publish(b);
  return std::memcmp(a.data(), b.data(), a.size()) == 0;
}

int check_one(std::uint8_t start) {
  MlkemKeyPair pair = mlkem_keypair_from_seed(secret_pattern<64>(start));
  publish(pair.encapsulation_key);
  // The embedded key and its digest are public; decapsulation checks them
  // openly. The secret vector and z stay undefined.
  VALGRIND_MAKE_MEM_DEFINED(pair.decapsulation_key.data() + 1152, 1184 + 32);

  auto sent = mlkem_encapsulate_seeded(pair.encapsulation_key, secret_pattern<32>(static_cast<std::uint8_t>(start + 1)));
  if (!sent) return 1;
  publish(sent->ciphertext);

  auto got = mlkem_decapsulate(sent->ciphertext, pair.decapsulation_key.clone());
  if (!got || !same(*got, sent->shared_secret)) return 2;

  auto from_seed = mlkem_decapsulate_seed(secret_pattern<64>(start), sent->ciphertext);
  if (!from_seed || !same(*from_seed, sent->shared_secret)) return 3;

  // The rejection path runs the same code; a forged ciphertext must not be told
  // apart by timing either.
  MlkemCiphertext forged = sent->ciphertext;
  forged[500] ^= 0x10;
  auto rejected = mlkem_decapsulate(forged, pair.decapsulation_key.clone());
  if (!rejected || same(*rejected, sent->shared_secret)) return 4;

  // A key expanded once and kept: its secret vector stays undefined too.
  const auto kept = MlkemDecapsulationKey::from_seed(secret_pattern<64>(start));
  publish(kept.encapsulation_key());
  auto opened = kept.decapsulate(sent->ciphertext);
  if (!opened || !same(*opened, sent->shared_secret)) return 5;
  auto refused = kept.decapsulate(forged);
  if (!refused || !same(*refused, *rejected)) return 6;
  return 0;
}

}  // namespace

void reveal(const void* data, std::size_t n) { VALGRIND_MAKE_MEM_DEFINED(data, n); }

int main() {
  corvane::ct::set_public_hook(reveal);
  for (std::uint8_t start : {std::uint8_t{0x11}, std::uint8_t{0xA7}}) {
    if (int rc = check_one(start); rc != 0) {
      std::fprintf(stderr, "mlkem_ct: round trip %d failed for seed pattern %u\n", rc, start);
      return rc;
    }
  }
  std::puts("mlkem_ct: no secret-dependent branch or index seen");
  return 0;
}
