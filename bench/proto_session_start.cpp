// A QNS4 session start built by one side and checked and taken by the other,
// beside the ML-KEM-768 and ML-DSA-65 operations that start needs, run alone:
// the builder derives its next ML-KEM key from a seed, encapsulates to the
// contact's prekey, derives its ML-DSA-65 key and signs; the receiver
// verifies that signature, derives its prekey's ML-KEM key from the seed,
// decapsulates, and derives its own ML-DSA-65 key for the key list. The bar:
// the whole start costs at most 1.3 times those operations.
#include <benchmark/benchmark.h>

#include <array>
#include <vector>

#include "corvane/identity.hpp"
#include "corvane/mldsa.hpp"
#include "corvane/mlkem.hpp"
#include "corvane/random.hpp"
#include "qen/proto/identity.hpp"
#include "qen/proto/prekey.hpp"
#include "qen/proto/session_start.hpp"

namespace {

using namespace qen::proto;
using corvane::Bytes;
using corvane::ByteView;

constexpr std::uint64_t kNow = 1'772'323'200'000;

corvane::Identity identity_of(std::uint8_t b) {
  std::array<std::uint8_t, corvane::kMasterSeedBytes> seed;
  seed.fill(b);
  return corvane::derive_identity_keys(seed);
}

struct Pair {
  corvane::Identity alice = identity_of(0x0a);
  corvane::Identity bob = identity_of(0x0b);
  Bytes alice_block = key_block_of(alice);
  Bytes bob_block = key_block_of(bob);
  Bytes alice_dsa = corvane::derive_mldsa_identity_key(alice).value().public_key;
  NewPrekey prekey = build_prekey_bundle(bob, kNow).value();
  VerifiedBundle bundle =
      verify_prekey_bundle(prekey.bundle, ByteView(bob_block).first(32), corvane::my_dsa_hash_vec(bob).value(), kNow)
          .value();
  std::vector<ParsedPrekeySecret> prekeys = [this] {
    std::vector<ParsedPrekeySecret> out;
    out.push_back(parse_prekey_secret(prekey.secret.view()).value());
    return out;
  }();
};

const Pair& pair() {
  static const Pair p;
  return p;
}

void BM_Qns4StartBuiltAndTaken(benchmark::State& state) {
  const Pair& p = pair();
  const V4Context v4{p.alice_dsa, p.prekeys, true};
  for (auto _ : state) {
    auto built = build_session_start(corvane::os_random(), p.alice, p.bob_block, nullptr, {},
                                     {kStartFresh, false, &p.bundle}, kNow);
    StartCheck taken =
        verify_session_start(p.bob, p.alice_block, nullptr, {}, built->start, built->signature, &v4, kNow + 1);
    if (taken.outcome != StartOutcome::Taken) state.SkipWithError("the start was not taken");
    benchmark::DoNotOptimize(taken);
  }
}
BENCHMARK(BM_Qns4StartBuiltAndTaken)->Unit(benchmark::kMicrosecond);

void BM_Qns4PostQuantumOperationsAlone(benchmark::State& state) {
  const Pair& p = pair();
  const Bytes message(2457, 0x42);
  const Bytes context = {'q', 'e', 'n', '-', 's', 'e', 's', 's', 'i', 'o', 'n', '-', 'v', '4'};
  for (auto _ : state) {
    // The builder's side.
    corvane::MlkemSeed next_seed;
    corvane::os_random().fill(next_seed.span()).value();
    benchmark::DoNotOptimize(corvane::mlkem_public_from_seed(std::move(next_seed)));
    corvane::MlkemRandomness m;
    corvane::os_random().fill(m.span()).value();
    auto encapsulated = corvane::mlkem_encapsulate_seeded(p.bundle.mlkem_public, std::move(m)).value();
    auto alice_dsa = corvane::derive_mldsa_identity_key(p.alice).value();
    const Bytes signature = corvane::mldsa65_sign(alice_dsa, corvane::os_random(), message, context, false).value();
    // The receiver's side.
    benchmark::DoNotOptimize(corvane::mldsa65_verify(p.alice_dsa, message, context, signature));
    benchmark::DoNotOptimize(
        corvane::mlkem_decapsulate_seed(p.prekeys[0].mlkem_seed.clone(), encapsulated.ciphertext).value());
    benchmark::DoNotOptimize(corvane::my_dsa_hash(p.bob).value());
  }
}
BENCHMARK(BM_Qns4PostQuantumOperationsAlone)->Unit(benchmark::kMicrosecond);

// The X25519 and Ed25519 work of the same start, alone, to show where the rest goes:
// each side tests its own keys and the contact's block, the builder makes its two
// fresh keys, both run three agreements, and the signature is made and checked.
void BM_Qns4ClassicalOperationsAlone(benchmark::State& state) {
  const Pair& p = pair();
  const Bytes body(2442, 0x42);
  corvane::SecretArray<32> secret;
  corvane::os_random().fill(secret.span()).value();
  const corvane::PublicKey32 peer = corvane::x25519_public_of(secret.view());
  for (auto _ : state) {
    for (const corvane::Identity* own : {&p.alice, &p.bob}) {
      benchmark::DoNotOptimize(corvane::unlock_identity_keys(*own).value());
      benchmark::DoNotOptimize(split_key_block(own == &p.alice ? p.bob_block : p.alice_block).value());
      for (int i = 0; i < 3; ++i) benchmark::DoNotOptimize(corvane::x25519_checked(secret.view(), peer).value());
    }
    for (int i = 0; i < 2; ++i) benchmark::DoNotOptimize(corvane::x25519_public_of(secret.view()));
    benchmark::DoNotOptimize(corvane::x25519_key_not_low_order(peer));
    const auto signature = corvane::ed25519_sign_labeled(p.alice.signing_private.view(), kStartLabelV4, body).value();
    benchmark::DoNotOptimize(corvane::ed25519_verify_labeled(ByteView(p.alice_block).first(32), kStartLabelV4, body,
                                                             signature));
  }
}
BENCHMARK(BM_Qns4ClassicalOperationsAlone)->Unit(benchmark::kMicrosecond);

}  // namespace
