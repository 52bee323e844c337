// The cost of turning a pairing phrase into its keys: one Argon2id run over
// 64 MiB with 3 passes and one lane, then two HKDF expansions. It dominates
// the time from starting a pairing to the first message posted.
//
// `BM_DerivePhraseKeys` is our derivation, `BM_DeriveAndStart` the derivation
// and the start of the exchange up to M1 ready to post; `BM_Argon2ToolOneLane` runs
// Debian's `argon2` command with the same parameters (Argon2id, 64 MiB, 3
// passes, 1 lane, 64 bytes out, a 22-byte salt) as the reference it must keep
// up with. The tool takes its salt as an argument, so it gets a printable one
// of the same length; the salt is hashed once before the memory passes and
// does not show in the time. Memory is measured in forked children that do
// only the derivations: `added_MiB` is how far the child's peak rose above
// what it inherited, for one derivation and for four at once (the most
// pairing runs one program keeps).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <functional>
#include <thread>
#include <vector>

#include "qen/phrase/derive.hpp"
#include "qen/phrase/driver.hpp"
#include "qen/test_support/argon2_tool.hpp"

namespace {

using qen::test_support::added_mib_in_child;
using qen::test_support::kArgon2Tool;
using qen::test_support::mib_of;
constexpr const char* kToolSalt = "qen-phrase-v2|12345678";  // 22 bytes, like the real salt
constexpr std::uint64_t kSlot = 2'945'000;

qen::phrase::Phrase sample_phrase() {
  qen::phrase::Phrase p;
  p.count = 5;
  p.words = {2047, 1024, 17, 900, 1500};
  p.slot_digit = 0;
  return p;
}

bool derive_at_once(int runs) {
  std::vector<std::thread> threads;
  std::vector<char> ok(static_cast<std::size_t>(runs), 0);
  for (int i = 0; i < runs; ++i) {
    threads.emplace_back([&ok, i] { ok[static_cast<std::size_t>(i)] = qen::phrase::derive_phrase_keys(sample_phrase(), kSlot).has_value(); });
  }
  for (auto& t : threads) t.join();
  for (char k : ok) {
    if (!k) return false;
  }
  return true;
}

void BM_DerivePhraseKeys(benchmark::State& state) {
  for (auto _ : state) {
    auto keys = qen::phrase::derive_phrase_keys(sample_phrase(), kSlot);
    if (!keys) state.SkipWithError("derivation failed");
    benchmark::DoNotOptimize(keys);
  }
  state.counters["added_MiB"] = added_mib_in_child([] { return derive_at_once(1); });
  state.counters["four_at_once_added_MiB"] = added_mib_in_child([] { return derive_at_once(4); });
}
BENCHMARK(BM_DerivePhraseKeys)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DeriveAndStart(benchmark::State& state) {
  const auto card = qen::phrase::make_phrase_card(corvane::Bytes(qen::phrase::kKeyBlockBytes, 1), {}, "Bench").value();
  for (auto _ : state) {
    auto keys = qen::phrase::derive_phrase_keys(sample_phrase(), kSlot);
    if (!keys) state.SkipWithError("derivation failed");
    auto driver = qen::phrase::start_phrase_exchange("relay.example", *keys, card, qen::phrase::kMakerWindowMs, 0);
    if (!driver) state.SkipWithError("start failed");
    benchmark::DoNotOptimize(driver);
  }
}
BENCHMARK(BM_DeriveAndStart)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Argon2ToolOneLane(benchmark::State& state) {
  if (access(kArgon2Tool, X_OK) != 0) {
    state.SkipWithError("the argon2 command is not installed");
    return;
  }
  const std::string password = "zoo loud alley impose scout";
  rusage usage{};
  for (auto _ : state) {
    const corvane::ByteView bytes(reinterpret_cast<const std::uint8_t*>(password.data()), password.size());
    if (!qen::test_support::run_argon2_tool(kToolSalt, "1", bytes, usage)) state.SkipWithError("the argon2 command failed");
  }
  state.counters["peak_MiB"] = mib_of(usage.ru_maxrss);
}
BENCHMARK(BM_Argon2ToolOneLane)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
