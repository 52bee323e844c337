// ML-KEM-768 key generation, encapsulation and decapsulation. Besides the time,
// each benchmark reports "tsc", the time-stamp counter ticks per operation
// (reference cycles at the nominal clock, not core cycles under turbo).
//
// Where the build found npm's pqclean, each operation has its anchor twin
// (BM_Pqclean...), the portable C built for this CPU, on the same inputs;
// run both interleaved: --benchmark_enable_random_interleaving=true.
#include <benchmark/benchmark.h>
#include <x86intrin.h>

#include <cstring>

#include "corvane/mlkem.hpp"

#ifdef QEN_BENCH_PQCLEAN
extern "C" {
#include "api.h"
}
#include "pqclean_anchor.hpp"
extern "C" int PQCLEAN_MLKEM768_CLEAN_crypto_kem_keypair_derand(std::uint8_t* pk, std::uint8_t* sk,
                                                                 const std::uint8_t* coins);
extern "C" int PQCLEAN_MLKEM768_CLEAN_crypto_kem_enc_derand(std::uint8_t* ct, std::uint8_t* ss,
                                                             const std::uint8_t* pk, const std::uint8_t* coins);
#endif

namespace {

using namespace corvane;

MlkemSeed bench_seed() {
  MlkemSeed s;
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return s;
}

MlkemRandomness bench_randomness() {
  MlkemRandomness m;
  for (std::size_t i = 0; i < m.size(); ++i) m[i] = static_cast<std::uint8_t>(i * 13 + 5);
  return m;
}

template <class Op>
void run(benchmark::State& state, Op op) {
  std::uint64_t ticks = 0;
  for (auto _ : state) {
    const std::uint64_t t0 = __rdtsc();
    op();
    ticks += __rdtsc() - t0;
  }
  state.counters["tsc"] = benchmark::Counter(static_cast<double>(ticks), benchmark::Counter::kAvgIterations);
}

void BM_MlkemKeypairFromSeed(benchmark::State& state) {
  const MlkemSeed seed = bench_seed();
  run(state, [&] {
    MlkemKeyPair pair = mlkem_keypair_from_seed(seed.clone());
    benchmark::DoNotOptimize(pair.encapsulation_key.data());
  });
}
BENCHMARK(BM_MlkemKeypairFromSeed);

void BM_MlkemEncapsulate(benchmark::State& state) {
  const MlkemPublicKey ek = mlkem_public_from_seed(bench_seed());
  const MlkemRandomness m = bench_randomness();
  run(state, [&] {
    auto e = mlkem_encapsulate_seeded(ek, m.clone());
    benchmark::DoNotOptimize(e->ciphertext.data());
  });
}
BENCHMARK(BM_MlkemEncapsulate);

void BM_MlkemDecapsulate(benchmark::State& state) {
  MlkemKeyPair pair = mlkem_keypair_from_seed(bench_seed());
  const auto sent = mlkem_encapsulate_seeded(pair.encapsulation_key, bench_randomness());
  run(state, [&] {
    auto ss = mlkem_decapsulate(sent->ciphertext, pair.decapsulation_key.clone());
    benchmark::DoNotOptimize(ss->data());
  });
}
BENCHMARK(BM_MlkemDecapsulate);

// With the key expanded once and kept, as a receiver keeps its prekeys' keys.
void BM_MlkemDecapsulateKept(benchmark::State& state) {
  const MlkemDecapsulationKey key = MlkemDecapsulationKey::from_seed(bench_seed());
  const auto sent = mlkem_encapsulate_seeded(key.encapsulation_key(), bench_randomness());
  run(state, [&] {
    auto ss = key.decapsulate(sent->ciphertext);
    benchmark::DoNotOptimize(ss->data());
  });
}
BENCHMARK(BM_MlkemDecapsulateKept);

// The byte-format decapsulation also regenerates the key pair from the seed.
void BM_MlkemDecapsulateSeed(benchmark::State& state) {
  const MlkemSeed seed = bench_seed();
  const auto sent = mlkem_encapsulate_seeded(mlkem_public_from_seed(seed.clone()), bench_randomness());
  run(state, [&] {
    auto ss = mlkem_decapsulate_seed(seed.clone(), sent->ciphertext);
    benchmark::DoNotOptimize(ss->data());
  });
}
BENCHMARK(BM_MlkemDecapsulateSeed);

#ifdef QEN_BENCH_PQCLEAN

struct Anchor {
  std::uint8_t pk[kMlkemPublicKeySize];
  std::uint8_t sk[kMlkemSecretKeySize];
  std::uint8_t ct[kMlkemCiphertextSize];
  std::uint8_t ss[32];
};

// The anchor's key pair and ciphertext of the same seed and randomness, or an
// error when its bytes are not ours (then no figure would compare like work).
const char* anchor_of(Anchor& a) {
  const MlkemSeed seed = bench_seed();
  const MlkemRandomness m = bench_randomness();
  PQCLEAN_MLKEM768_CLEAN_crypto_kem_keypair_derand(a.pk, a.sk, seed.data());
  PQCLEAN_MLKEM768_CLEAN_crypto_kem_enc_derand(a.ct, a.ss, a.pk, m.data());
  const MlkemKeyPair ours = mlkem_keypair_from_seed(seed.clone());
  const auto sent = mlkem_encapsulate_seeded(ours.encapsulation_key, m.clone());
  if (std::memcmp(ours.encapsulation_key.data(), a.pk, sizeof a.pk) != 0 ||
      std::memcmp(ours.decapsulation_key.data(), a.sk, sizeof a.sk) != 0) {
    return "the anchor's key pair differs from ours";
  }
  if (std::memcmp(sent->ciphertext.data(), a.ct, sizeof a.ct) != 0 ||
      std::memcmp(sent->shared_secret.data(), a.ss, sizeof a.ss) != 0) {
    return "the anchor's encapsulation differs from ours";
  }
  return nullptr;
}

void BM_PqcleanMlkemKeypair(benchmark::State& state) {
  Anchor a;
  if (const char* e = anchor_of(a)) return state.SkipWithError(e);
  const MlkemSeed seed = bench_seed();
  run(state, [&] {
    PQCLEAN_MLKEM768_CLEAN_crypto_kem_keypair_derand(a.pk, a.sk, seed.data());
    benchmark::DoNotOptimize(a.pk);
  });
}
BENCHMARK(BM_PqcleanMlkemKeypair);

void BM_PqcleanMlkemEncapsulate(benchmark::State& state) {
  Anchor a;
  if (const char* e = anchor_of(a)) return state.SkipWithError(e);
  const MlkemRandomness m = bench_randomness();
  run(state, [&] {
    PQCLEAN_MLKEM768_CLEAN_crypto_kem_enc_derand(a.ct, a.ss, a.pk, m.data());
    benchmark::DoNotOptimize(a.ct);
  });
}
BENCHMARK(BM_PqcleanMlkemEncapsulate);

void BM_PqcleanMlkemDecapsulate(benchmark::State& state) {
  Anchor a;
  if (const char* e = anchor_of(a)) return state.SkipWithError(e);
  run(state, [&] {
    PQCLEAN_MLKEM768_CLEAN_crypto_kem_dec(a.ss, a.ct, a.sk);
    benchmark::DoNotOptimize(a.ss);
  });
}
BENCHMARK(BM_PqcleanMlkemDecapsulate);

#endif

}  // namespace
