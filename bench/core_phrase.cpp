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
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "corvane/identity.hpp"
#include "corvane/phrase.hpp"

namespace {

constexpr const char* kArgon2Tool = "/usr/bin/argon2";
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

double mib_of(long kib) { return static_cast<double>(kib) / 1024.0; }

long peak_kib_so_far() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// One restore in a forked child: how far its peak resident memory rose above
// what it inherited, that is the memory the restore itself needs. -1 when
// the restore failed.
double seed_from_phrase_added_mib(const corvane::RecoveryWords& words) {
  int result[2];
  if (pipe(result) != 0) return -1;
  const pid_t child = fork();
  if (child == 0) {
    close(result[0]);
    const long before = peak_kib_so_far();
    auto id = corvane::seed_from_phrase(words.clone(), {});
    const long added = id ? peak_kib_so_far() - before : -1;
    const bool sent = write(result[1], &added, sizeof added) == static_cast<ssize_t>(sizeof added);
    _exit(sent ? 0 : 1);
  }
  close(result[1]);
  long added = -1;
  if (child < 0 || read(result[0], &added, sizeof added) != static_cast<ssize_t>(sizeof added)) added = -1;
  close(result[0]);
  if (child > 0) waitpid(child, nullptr, 0);
  return added < 0 ? -1 : mib_of(added);
}

// Runs the tool once with the password on its standard input; false when it
// could not be run or failed. A plain fork, so that the child's peak starts
// from this process's present size rather than its past peak.
bool run_argon2_tool(corvane::ByteView password, rusage& usage) {
  int input[2];
  if (pipe(input) != 0) return false;
  const pid_t child = fork();
  if (child == 0) {
    const int null_out = open("/dev/null", O_WRONLY);
    if (dup2(input[0], STDIN_FILENO) < 0 || null_out < 0 || dup2(null_out, STDOUT_FILENO) < 0) _exit(127);
    close(input[0]);
    close(input[1]);
    const char* argv[] = {kArgon2Tool, "mnemonic", "-id", "-t", "3", "-m", "16", "-p", "4", "-l", "64", "-r", nullptr};
    execv(kArgon2Tool, const_cast<char**>(argv));
    _exit(127);
  }
  close(input[0]);
  const bool written =
      child > 0 && write(input[1], password.data(), password.size()) == static_cast<ssize_t>(password.size());
  close(input[1]);
  if (child < 0) return false;
  int status = 0;
  if (wait4(child, &status, 0, &usage) != child) return false;
  return written && WIFEXITED(status) && WEXITSTATUS(status) == 0;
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
    if (!run_argon2_tool(password.view(), usage)) state.SkipWithError("the argon2 command failed");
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
