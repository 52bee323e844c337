// ML-DSA-65 key generation, signing (as the identity key signs: the key pair
// regenerated from the seed first) and verification.
//
// Where the build found npm's pqclean, key generation, signing with the
// expanded key and verification have their anchor twins (BM_Pqclean...), the
// portable C built for this CPU, on the same seed, messages and signing
// randomness; run both interleaved: --benchmark_enable_random_interleaving=true.
#include <benchmark/benchmark.h>

#include <array>
#include <cstring>
#include <vector>

#include "corvane/mldsa.hpp"

#ifdef QEN_BENCH_PQCLEAN
extern "C" {
#include "api.h"
}
#include "pqclean_anchor.hpp"
#endif

namespace {

std::array<std::uint8_t, 32> bench_seed() {
  std::array<std::uint8_t, 32> s;
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(i * 29 + 1);
  return s;
}

const corvane::Bytes kMessage(100, 0x42);
const corvane::Bytes kContext = {'q', 'e', 'n'};

void BM_MlDsa65KeyPair(benchmark::State& state) {
  const auto seed = bench_seed();
  for (auto _ : state) benchmark::DoNotOptimize(corvane::mldsa65_keypair_from_seed(seed));
}
BENCHMARK(BM_MlDsa65KeyPair);

// Varies the message so the rejection loop's spread shows up in the average.
void BM_MlDsa65SignFromSeed(benchmark::State& state) {
  const corvane::MlDsaIdentityKey key = corvane::make_mldsa_identity_key(bench_seed());
  corvane::Bytes msg = kMessage;
  std::uint32_t n = 0;
  for (auto _ : state) {
    msg[0] = static_cast<std::uint8_t>(n);
    msg[1] = static_cast<std::uint8_t>(n++ >> 8);
    benchmark::DoNotOptimize(corvane::mldsa65_sign(key, corvane::os_random(), msg, kContext, true));
  }
}
BENCHMARK(BM_MlDsa65SignFromSeed);

// M' of the standard's pure signing: 0, the context's length, the context, the
// message. Its first two message bytes count through the 256 messages of
// kSignCycle, so ours and the anchor's average over the same rejection loops.
constexpr std::uint32_t kSignCycle = 256;
corvane::Bytes message_prime(std::uint32_t n) {
  corvane::Bytes m = {0, static_cast<std::uint8_t>(kContext.size())};
  m.insert(m.end(), kContext.begin(), kContext.end());
  m.insert(m.end(), kMessage.begin(), kMessage.end());
  m[2 + kContext.size()] = static_cast<std::uint8_t>(n % kSignCycle);
  return m;
}

void BM_MlDsa65SignExpandedKey(benchmark::State& state) {
  const auto pair = corvane::mldsa65_keypair_from_seed(bench_seed());
  const std::array<std::uint8_t, 32> rnd{};
  std::vector<corvane::Bytes> messages;
  for (std::uint32_t n = 0; n < kSignCycle; ++n) messages.push_back(message_prime(n));
  std::uint32_t n = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(corvane::mldsa65_sign_internal(pair.secret_key.view(), messages[n++ % kSignCycle], rnd));
  }
}
BENCHMARK(BM_MlDsa65SignExpandedKey);

void BM_MlDsa65Verify(benchmark::State& state) {
  const corvane::MlDsaIdentityKey key = corvane::make_mldsa_identity_key(bench_seed());
  const auto sig = corvane::mldsa65_sign(key, corvane::os_random(), kMessage, kContext, true);
  for (auto _ : state) benchmark::DoNotOptimize(corvane::mldsa65_verify(key.public_key, kMessage, kContext, *sig));
}
BENCHMARK(BM_MlDsa65Verify);

#ifdef QEN_BENCH_PQCLEAN

struct Anchor {
  std::uint8_t pk[PQCLEAN_MLDSA65_CLEAN_CRYPTO_PUBLICKEYBYTES];
  std::uint8_t sk[PQCLEAN_MLDSA65_CLEAN_CRYPTO_SECRETKEYBYTES];
  std::uint8_t sig[PQCLEAN_MLDSA65_CLEAN_CRYPTO_BYTES];
  std::vector<corvane::Bytes> messages;  // the message bytes of each M' of kSignCycle
};

// Keys, messages and a signature of the anchor on our seed and zero signing
// randomness, or an error when its bytes are not ours.
const char* anchor_of(Anchor& a) {
  const auto seed = bench_seed();
  pqclean_anchor::next_random().assign(seed.begin(), seed.end());
  PQCLEAN_MLDSA65_CLEAN_crypto_sign_keypair(a.pk, a.sk);
  pqclean_anchor::next_random().clear();
  const auto ours = corvane::mldsa65_keypair_from_seed(seed);
  if (std::memcmp(ours.public_key.data(), a.pk, sizeof a.pk) != 0 ||
      std::memcmp(ours.secret_key.data(), a.sk, sizeof a.sk) != 0) {
    return "the anchor's key pair differs from ours";
  }
  for (std::uint32_t n = 0; n < kSignCycle; ++n) {
    const corvane::Bytes m = message_prime(n);
    a.messages.emplace_back(m.begin() + 2 + static_cast<std::ptrdiff_t>(kContext.size()), m.end());
  }
  std::size_t len = 0;
  PQCLEAN_MLDSA65_CLEAN_crypto_sign_signature_ctx(a.sig, &len, a.messages[1].data(), a.messages[1].size(),
                                                  kContext.data(), kContext.size(), a.sk);
  const std::array<std::uint8_t, 32> rnd{};
  const auto sig = corvane::mldsa65_sign_internal(ours.secret_key.view(), message_prime(1), rnd);
  if (!sig || len != sig->size() || std::memcmp(sig->data(), a.sig, len) != 0) {
    return "the anchor's signature differs from ours";
  }
  return nullptr;
}

void BM_PqcleanMlDsa65KeyPair(benchmark::State& state) {
  Anchor a;
  if (const char* e = anchor_of(a)) return state.SkipWithError(e);
  const auto seed = bench_seed();
  pqclean_anchor::next_random().assign(seed.begin(), seed.end());
  for (auto _ : state) {
    PQCLEAN_MLDSA65_CLEAN_crypto_sign_keypair(a.pk, a.sk);
    benchmark::DoNotOptimize(a.pk);
  }
  pqclean_anchor::next_random().clear();
}
BENCHMARK(BM_PqcleanMlDsa65KeyPair);

void BM_PqcleanMlDsa65Sign(benchmark::State& state) {
  Anchor a;
  if (const char* e = anchor_of(a)) return state.SkipWithError(e);
  std::uint32_t n = 0;
  for (auto _ : state) {
    const corvane::Bytes& m = a.messages[n++ % kSignCycle];
    std::size_t len = 0;
    PQCLEAN_MLDSA65_CLEAN_crypto_sign_signature_ctx(a.sig, &len, m.data(), m.size(), kContext.data(),
                                                    kContext.size(), a.sk);
    benchmark::DoNotOptimize(a.sig);
  }
}
BENCHMARK(BM_PqcleanMlDsa65Sign);

void BM_PqcleanMlDsa65Verify(benchmark::State& state) {
  Anchor a;
  if (const char* e = anchor_of(a)) return state.SkipWithError(e);
  std::size_t len = 0;
  PQCLEAN_MLDSA65_CLEAN_crypto_sign_signature_ctx(a.sig, &len, kMessage.data(), kMessage.size(), kContext.data(),
                                                  kContext.size(), a.sk);
  for (auto _ : state) {
    benchmark::DoNotOptimize(PQCLEAN_MLDSA65_CLEAN_crypto_sign_verify_ctx(a.sig, len, kMessage.data(),
                                                                          kMessage.size(), kContext.data(),
                                                                          kContext.size(), a.pk));
  }
}
BENCHMARK(BM_PqcleanMlDsa65Verify);

#endif

}  // namespace
