// The whole-file check of a staged update at its largest: SHA-256 over a
// 64 MiB installer, read in 1 MiB pieces through the guarded open, then both
// signatures (Ed25519 here, SLH-DSA-SHA2-128s by running the verifier program).
// `BM_Sha256sumTool` runs the system's `sha256sum` on the same file as the
// reference the check should stay within 1.2 times of. The installer is made
// afresh in a scratch folder and is in the page cache for both.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "platform/process.hpp"
#include "qen/engine/updater/folder.hpp"
#include "qen/engine/updater/message.hpp"
#include "qen/engine/updater/plan.hpp"
#include "qen/engine/updater/signatures.hpp"
#include "qen/test_support/signed_update.hpp"
#include "qen/test_support/temp_folder.hpp"

namespace {

using namespace qen::engine::updater;
namespace fs = std::filesystem;

constexpr const char* kSha256sumTool = "/usr/bin/sha256sum";

struct Fixture {
  qen::test_support::TempFolder dir{"qen-bench-update"};
  qen::test_support::VerifierFolder bin;
  fs::path installer;
  corvane::Digest32 digest{};
  corvane::Bytes message;
  corvane::Signature64 ed_signature{};
  corvane::Bytes slh_signature;

  Fixture() {
    installer = dir.path() / installer_file_name("1.2.4");
    corvane::Bytes bytes(kMaxInstallerBytes);
    std::uint32_t x = 0x9E3779B9;
    for (auto& b : bytes) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      b = static_cast<std::uint8_t>(x);
    }
    qen::test_support::write_file(installer, bytes);
    digest = corvane::sha256_digest(bytes);
    message = *build_update_message(digest, 1'002'004, "1.2.4", kUpdatePlatform, 1'700'000'000);
    const auto& signers = qen::test_support::TestSigners::get();
    ed_signature = signers.sign_ed(message);
    slh_signature = signers.sign_slh(message);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_WholeFileCheck64MiB(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto file = open_guarded_file(f.installer);
    if (!file) {
      state.SkipWithError("cannot open the installer");
      break;
    }
    const auto digest = sha256_of_file(file->get());
    if (!digest || *digest != f.digest) {
      state.SkipWithError("the installer's digest differs");
      break;
    }
    const auto message = build_update_message(*digest, 1'002'004, "1.2.4", kUpdatePlatform, 1'700'000'000);
    if (!verify_update_signatures(f.bin.keys(), *message, f.ed_signature, f.slh_signature)) {
      state.SkipWithError("the signatures did not verify");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMaxInstallerBytes));
}
BENCHMARK(BM_WholeFileCheck64MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Sha256sumTool64MiB(benchmark::State& state) {
  auto& f = fixture();
  if (!fs::exists(kSha256sumTool)) {
    state.SkipWithError("sha256sum is not installed");
    return;
  }
  for (auto _ : state) {
    qen::platform::SpawnOptions options{.program = kSha256sumTool, .args = {f.installer.string()}};
    options.stdin_mode = qen::platform::StdioMode::Null;
    options.stderr_mode = qen::platform::StdioMode::Null;
    auto child = qen::platform::Child::spawn(options);
    if (!child) {
      state.SkipWithError("sha256sum did not start");
      break;
    }
    auto out = qen::platform::read_to_end(child->stdout_pipe().get(), 4096);
    auto status = child->wait();
    if (!out || !status || !status->success()) {
      state.SkipWithError("sha256sum failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMaxInstallerBytes));
}
BENCHMARK(BM_Sha256sumTool64MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
