// The whole-file check of a staged update at its largest: SHA-256 over a
// 64 MiB installer, read in 1 MiB pieces through the guarded open, then both
// signatures (Ed25519 here, SLH-DSA-SHA2-128s by running the verifier program).
// `BM_Sha256sumTool` runs the system's `sha256sum` on the same file as the
// reference the check should stay within 1.2 times of. The installer is made
// afresh in a scratch folder and is in the page cache for both.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "platform/process.hpp"
#include "qen/engine/updater/folder.hpp"
#include "qen/engine/updater/message.hpp"
#include "qen/engine/updater/plan.hpp"
#include "qen/engine/updater/signatures.hpp"
#include "qen/test_support/temp_folder.hpp"
#include "signer.hpp"

namespace {

using namespace qen::engine::updater;
namespace fs = std::filesystem;

constexpr const char* kSha256sumTool = "/usr/bin/sha256sum";

struct Fixture {
  qen::test_support::TempFolder dir{"qen-bench-update"};
  fs::path installer;
  UpdateKeys keys;
  corvane::Bytes message;
  corvane::Signature64 ed_signature{};
  corvane::Bytes slh_signature;
  corvane::Digest32 digest{};

  Fixture() {
    installer = dir.path() / "qen-desktop-1.2.4-setup.exe";
    corvane::Bytes bytes(kMaxInstallerBytes);
    std::uint32_t x = 0x9E3779B9;
    for (auto& b : bytes) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      b = static_cast<std::uint8_t>(x);
    }
    std::ofstream(installer, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    digest = corvane::sha256_digest(bytes);

    const fs::path verifier = dir.path() / kVerifierFileName;
    fs::copy_file(QEN_UPDATE_VERIFY_PROGRAM, verifier);
    std::ifstream v(verifier, std::ios::binary);
    const corvane::Bytes program{std::istreambuf_iterator<char>(v), {}};

    const corvane::Bytes seed(32, 0x5e);
    qen::update_verify::testing::Node a{}, b{}, c{}, rnd{};
    a.fill(1);
    b.fill(2);
    c.fill(3);
    rnd.fill(9);
    const auto slh = qen::update_verify::testing::keygen(a, b, c);
    keys = UpdateKeys{verifier, corvane::sha256_digest(program), *corvane::ed25519_public_of(seed), slh.public_key()};
    message = *build_update_message(digest, 1'002'004, "1.2.4", kUpdatePlatform, 1'700'000'000);
    ed_signature = *corvane::ed25519_sign(message, corvane::SecretBytes(seed));
    corvane::Bytes m(2 + message.size(), 0);
    std::copy(message.begin(), message.end(), m.begin() + 2);
    const auto sig = qen::update_verify::testing::sign_internal(m, slh, rnd);
    slh_signature.assign(sig.begin(), sig.end());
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
    if (!verify_update_signatures(f.keys, *message, f.ed_signature, f.slh_signature)) {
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
