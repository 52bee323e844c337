// The cost of stretching a recovery phrase: one Argon2id run over 64 MiB per
// identity created or restored. It is slow by design, so few iterations suffice.
//
// `BM_SeedFromPhrase` is the whole restore (check, stretch, key derivation);
// `BM_Argon2Tool` runs Debian's `argon2` command with the same parameters
// (Argon2id, 64 MiB, 3 passes, 4 lanes, 64 bytes out, the same salt) as the
// reference our stretch must keep up with. The tool reads at most 127 bytes of
// password, so it gets the phrase cut to that length; the password is hashed
// once before the memory passes, so its length does not show in the time.
// Memory is measured in child processes that do exactly one derivation:
// `added_MiB` is how far our child's peak rose above what it inherited from
// this program, `peak_MiB` the tool's whole peak (its own start-up takes
// under a megabyte).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>

#include "corvane/identity.hpp"
#include "corvane/phrase.hpp"
#include "qen/test_support/argon2_tool.hpp"

namespace {

using qen::test_support::added_mib_in_child;
using qen::test_support::kArgon2Tool;
using qen::test_support::mib_of;
constexpr std::size_t kToolPasswordLimit = 127;

corvane::SecretBytes tool_password(const corvane::RecoveryWords& words) {
  corvane::SecretBytes out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out.append({reinterpret_cast<const std::uint8_t*>(words[i].data()), words[i].size()});
  }
  out.resize(std::min(out.size(), kToolPasswordLimit));
  return out;
}

// One restore in a forked child: the memory the restore itself needs.
double seed_from_phrase_added_mib(const corvane::RecoveryWords& words) {
  return added_mib_in_child([&] { return corvane::seed_from_phrase(words.clone(), {}).has_value(); });
}

void BM_Argon2idSeed(benchmark::State& state) {
  corvane::GeneratedPhrase phrase = corvane::generate_recovery_phrase();
  for (auto _ : state) {
    corvane::SecretBytes seed = corvane::argon2id_seed(phrase.words, {});
    if (seed.size() != corvane::kMasterSeedBytes) state.SkipWithError("Argon2id failed");
    benchmark::DoNotOptimize(seed.data());
  }
}
BENCHMARK(BM_Argon2idSeed)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SeedFromPhrase(benchmark::State& state) {
  corvane::GeneratedPhrase phrase = corvane::generate_recovery_phrase();
  for (auto _ : state) {
    auto id = corvane::seed_from_phrase(phrase.words.clone(), {});
    if (!id) state.SkipWithError("seed_from_phrase failed");
    benchmark::DoNotOptimize(id);
  }
  state.counters["added_MiB"] = seed_from_phrase_added_mib(phrase.words);
}
BENCHMARK(BM_SeedFromPhrase)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Argon2Tool(benchmark::State& state) {
  if (access(kArgon2Tool, X_OK) != 0) {
    state.SkipWithError("the argon2 command is not installed");
    return;
  }
  corvane::GeneratedPhrase phrase = corvane::generate_recovery_phrase();
  const corvane::SecretBytes password = tool_password(phrase.words);
  rusage usage{};
  for (auto _ : state) {
    if (!qen::test_support::run_argon2_tool("mnemonic", "4", password.view(), usage)) state.SkipWithError("the argon2 command failed");
  }
  state.counters["peak_MiB"] = mib_of(usage.ru_maxrss);
}
BENCHMARK(BM_Argon2Tool)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PhraseCheck(benchmark::State& state) {
  corvane::GeneratedPhrase phrase = corvane::generate_recovery_phrase();
  for (auto _ : state) benchmark::DoNotOptimize(corvane::is_valid_recovery_phrase(phrase.words.clone()));
}
BENCHMARK(BM_PhraseCheck);

}  // namespace
