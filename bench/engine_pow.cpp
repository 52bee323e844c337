// Proof of work in hashes per second: a DROP's (10 bits) and a relay pass's
// (22 bits), the latter searched by 1, 4 and every hardware thread. Each
// solved nonce + 1 is the number of digests tried, reported as the "hashes"
// rate; a nonce costs one or two compression blocks, as the preimage's tail
// falls, and the "blocks" rate counts them. Compare one thread's blocks rate
// with the compression rate of `openssl speed -bytes 16384 sha256` (bytes per
// second / 64) on the same core (both under `taskset -c N`). The relay pass's
// median time should fall with the threads; every thread count solves the
// same preimages.
#include <benchmark/benchmark.h>

#include <asio/thread_pool.hpp>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "corvane/crypto.hpp"
#include "qen/engine/mailbox/drop.hpp"

namespace {

corvane::Bytes preimage_of(std::string_view label, std::size_t body, std::uint64_t salt) {
  corvane::Bytes p(label.begin(), label.end());
  for (std::size_t i = 0; i < body; ++i) p.push_back(static_cast<std::uint8_t>(i * 31 + salt));
  return p;
}

// The tail after the last whole block, the 8-byte nonce and SHA-256's 9 bytes of padding.
std::uint64_t blocks_per_nonce(std::size_t preimage) { return (preimage % 64 + 8 + 9 + 63) / 64; }

void solve(benchmark::State& state, std::string_view label, std::size_t body, std::uint32_t bits,
           std::size_t threads = 1) {
  std::uint64_t hashes = 0;
  // Each repetition takes the next preimage; each thread count the same series.
  static std::map<std::size_t, std::uint64_t> salts;
  std::uint64_t& salt = salts[threads];
  std::unique_ptr<asio::thread_pool> pool;
  if (threads > 1) pool = std::make_unique<asio::thread_pool>(threads - 1);
  const qen::engine::PowHelpers helpers{pool.get(), threads - 1};
  for (auto _ : state) {
    const corvane::Bytes preimage = preimage_of(label, body, ++salt);
    auto solved = qen::engine::solve_proof_of_work(preimage, bits, helpers);
    if (!solved) {
      state.SkipWithError("no nonce found");
      break;
    }
    hashes += solved->second + 1;
    benchmark::DoNotOptimize(solved->first);
  }
  state.counters["hashes"] = benchmark::Counter(static_cast<double>(hashes), benchmark::Counter::kIsRate);
  state.counters["blocks"] = benchmark::Counter(static_cast<double>(hashes * blocks_per_nonce(label.size() + body)),
                                                benchmark::Counter::kIsRate);
  // Digests per proof: over the CPU time of a one-thread search, the rate per
  // core on a loaded machine, where the rates above run on the wall clock.
  state.counters["tried"] = benchmark::Counter(static_cast<double>(hashes), benchmark::Counter::kAvgIterations);
}

// A DROP preimage: label, recipient hash and bar, then a typical sealed envelope.
void BM_DropPow10(benchmark::State& state) { solve(state, "corvane-mailbox-drop-v1|", 64 + 1 + 1500, 10); }
void BM_RelayPassPow22(benchmark::State& state) {
  solve(state, "corvane-turn-pass-pow-v1|", 64 + 1 + 13, 22, static_cast<std::size_t>(state.range(0)));
}

// The bare rate of one 64-byte SHA-256 digest, as `openssl speed` measures it.
void BM_Sha256Of64Bytes(benchmark::State& state) {
  corvane::Bytes block(64, 0x5A);
  for (auto _ : state) {
    benchmark::DoNotOptimize(corvane::sha256_digest(block));
    block[0]++;
  }
  state.counters["hashes"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["blocks"] =
      benchmark::Counter(static_cast<double>(state.iterations() * 2), benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_DropPow10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RelayPassPow22)
    ->Unit(benchmark::kMillisecond)
    ->Arg(1)
    ->Arg(4)
    ->Arg(std::max(1u, std::thread::hardware_concurrency()))
    ->Iterations(1)
    ->Repetitions(15)
    ->ReportAggregatesOnly(true)
    ->UseRealTime();
BENCHMARK(BM_Sha256Of64Bytes);
