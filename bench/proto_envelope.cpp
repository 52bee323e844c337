// Format-3 envelopes: sealing an inner message to a contact's bundle (which
// includes verifying the bundle's two signatures) and opening it with the
// stored prekey secret, for the smallest envelope (4 KiB) and the largest
// (1 MiB). The argument is the envelope size. Opening reads the prekey record
// for the call (one ML-KEM key generation, then the decapsulation), or takes
// its keys from those a receiver keeps (the decapsulation alone), as the
// engine does.
#include <benchmark/benchmark.h>

#include <array>
#include <vector>

#include "corvane/identity.hpp"
#include "qen/proto/envelope.hpp"
#include "qen/proto/identity.hpp"
#include "qen/proto/inner.hpp"
#include "qen/proto/prekey.hpp"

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

struct Recipient {
  corvane::Identity identity = identity_of(0x52);
  Bytes key_block = key_block_of(identity);
  NewPrekey prekey = build_prekey_bundle(identity, kNow).value();
  Bytes dsa_hash = corvane::my_dsa_hash_vec(identity).value();
};

const Recipient& recipient() {
  static const Recipient r;
  return r;
}

// A chat message whose envelope is exactly `envelope_size` bytes.
InnerMessage message_for(std::size_t envelope_size) {
  InnerMessage m;
  m.sender_tag.assign(16, 0x5E);
  m.ts_ms = kNow;
  m.caps = 0x18F;
  m.kind = "chat";
  m.message_id = "6f1c2b9e-8d3a-4c1e-9b7a-2f4d5e6a7b8c";
  m.nonce.assign(24, 0x24);
  m.tag.assign(16, 0x16);
  const std::size_t base = encode_inner_message(m).value().size();
  // 1174: the envelope's fixed overhead and the length in front of the message.
  m.ciphertext.assign(envelope_size - 1174 - base, 0xC7);
  return m;
}

void BM_EnvelopeV3Seal(benchmark::State& state) {
  const Recipient& r = recipient();
  const InnerMessage m = message_for(static_cast<std::size_t>(state.range(0)));
  const PeerBundleKeys keys{r.prekey.bundle, r.dsa_hash, {}};
  for (auto _ : state) {
    auto env = seal_envelope_v3(m, r.key_block, keys, kNow);
    benchmark::DoNotOptimize(env->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_EnvelopeV3Seal)->Arg(4096)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

void open_envelopes(benchmark::State& state, KeptPrekeys* kept) {
  const Recipient& r = recipient();
  const Bytes env = seal_envelope_v3(message_for(static_cast<std::size_t>(state.range(0))), r.key_block,
                                     {r.prekey.bundle, r.dsa_hash, {}}, kNow)
                        .value();
  const std::vector<ByteView> prekeys = {r.prekey.secret.view()};
  for (auto _ : state) {
    auto opened =
        open_envelope_v3(r.identity.exchange_private.view(), r.identity.exchange_public.view(), prekeys, env, kept);
    benchmark::DoNotOptimize(opened->message.ciphertext.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_EnvelopeV3Open(benchmark::State& state) { open_envelopes(state, nullptr); }
BENCHMARK(BM_EnvelopeV3Open)->Arg(4096)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

void BM_EnvelopeV3OpenKeptPrekey(benchmark::State& state) {
  KeptPrekeys kept;
  open_envelopes(state, &kept);
}
BENCHMARK(BM_EnvelopeV3OpenKeptPrekey)->Arg(4096)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

}  // namespace
