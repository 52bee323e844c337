// Attachment transfers: AES-256-GCM over a 100 MB file both ways (to set
// beside `openssl speed -evp aes-256-gcm`), a download from the pinning
// double over loopback HTTPS streamed to disk, and the memory one 100 MB
// upload adds at its peak (encryption and the multipart upload), measured in
// a child process whose high-water mark starts at the received file; the
// same for one 100 MB download, from the transfer to the file kept.
#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>

#include "corvane/async.hpp"
#include "corvane/clock.hpp"
#include "corvane/log.hpp"
#include "qen/engine/engine/attachments/download.hpp"
#include "qen/engine/engine/attachments/file_host.hpp"
#include "qen/engine/engine/attachments/upload.hpp"
#include "qen/test_support/engine_profiles.hpp"
#include "qen/test_support/fake_transport.hpp"
#include "qen/test_support/temp_folder.hpp"
#include "server/pinning.hpp"

namespace {

using corvane::Bytes;

constexpr std::size_t kFileBytes = 100 * 1024 * 1024;
constexpr std::size_t kDownloadBytes = 32 * 1024 * 1024;

const Bytes& large_file() {
  static const Bytes file = [] {
    Bytes out(kFileBytes);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
    return out;
  }();
  return file;
}

void SealAesGcm100MB(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Bytes copy;
    copy.reserve(kFileBytes + 16);
    copy.assign(large_file().begin(), large_file().end());
    state.ResumeTiming();
    auto sealed = qen::engine::encrypt_attachment(std::move(copy));
    benchmark::DoNotOptimize(sealed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(SealAesGcm100MB)->Unit(benchmark::kMillisecond)->UseRealTime();

void OpenAesGcm100MB(benchmark::State& state) {
  Bytes copy(large_file());
  auto sealed = qen::engine::encrypt_attachment(std::move(copy));
  for (auto _ : state) {
    auto plain = qen::engine::open_fetched_file(sealed->sealed, sealed->key.view(), sealed->nonce);
    benchmark::DoNotOptimize(plain);
    if (!plain) state.SkipWithError("the file did not open");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(OpenAesGcm100MB)->Unit(benchmark::kMillisecond)->UseRealTime();

struct Stage {
  qen::test_support::TempFolder folder{"qen-bench-files"};
  std::unique_ptr<qen::testing::PinningDouble> pinning = qen::testing::PinningDouble::start(folder.path());
  corvane::Runtime rt{2, 2};
  qen::engine::PinningService service{
      qen::engine::PinningSettings{pinning->api_base(), pinning->gateway_base(), pinning->ca_bundle().string(), {}},
      std::make_shared<qen::engine::HttpClient>()};
};

void DownloadFromLoopbackDouble32MB(benchmark::State& state) {
  Stage stage;
  const std::string cid = stage.pinning->pin(corvane::ByteView(large_file()).first(kDownloadBytes));
  const auto to = stage.folder.path() / "fetched.part";
  for (auto _ : state) {
    auto written = stage.rt.block_on(stage.service.start_gateway_download(cid, kDownloadBytes + 16, to));
    if (!written) state.SkipWithError(written.error().text().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDownloadBytes));
}
BENCHMARK(DownloadFromLoopbackDouble32MB)->Unit(benchmark::kMillisecond)->UseRealTime();

std::uint64_t status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field)) return std::stoull(line.substr(std::strlen(field)));
  }
  return 0;
}

// Runs `measure` in a child process, which it gives a function that resets
// the peak and one that reads how far it grew since, in bytes; its answer,
// or -1 when the child could not be run.
std::int64_t in_child(const std::function<std::int64_t(const std::function<void()>& reset,
                                                        const std::function<std::int64_t()>& grown)>& measure) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    std::uint64_t base = 0;
    const std::int64_t growth = measure(
        [&] {
          std::ofstream("/proc/self/clear_refs") << "5";
          base = status_kb("VmRSS:");
        },
        [&] { return static_cast<std::int64_t>((status_kb("VmHWM:") - base) * 1024); });
    (void)!::write(pipe_fds[1], &growth, sizeof growth);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::int64_t growth = -1;
  (void)!::read(pipe_fds[0], &growth, sizeof growth);
  ::close(pipe_fds[0]);
  ::waitpid(child, nullptr, 0);
  return growth;
}

// The file as the command received it, the peak reset there, then
// encryption and upload; what the peak grew by.
std::int64_t upload_peak_growth(Stage& stage) {
  return in_child([&](const std::function<void()>& reset, const std::function<std::int64_t()>& grown) {
    Bytes received(large_file());
    reset();
    corvane::Runtime rt(2, 2);
    qen::engine::PinningService service(
        qen::engine::PinningSettings{stage.pinning->api_base(), stage.pinning->gateway_base(),
                                     stage.pinning->ca_bundle().string(), {}},
        std::make_shared<qen::engine::HttpClient>());
    std::int64_t growth = -1;
    {
      Bytes copy;
      copy.reserve(received.size() + 16);
      copy.assign(received.begin(), received.end());
      auto sealed = qen::engine::encrypt_attachment(std::move(copy));
      auto cid = rt.block_on(service.start_pin_upload("bench-token", std::move(sealed->sealed)));
      if (cid) growth = grown();
    }
    return growth;
  });
}

void UploadPeakMemory100MB(benchmark::State& state) {
  Stage stage;
  stage.pinning->accept_token("bench-token");
  (void)large_file();
  std::int64_t growth = 0;
  for (auto _ : state) {
    growth = upload_peak_growth(stage);
    if (growth < 0) state.SkipWithError("the upload failed");
  }
  state.counters["peak_growth_MB"] = static_cast<double>(growth) / (1024 * 1024);
  state.counters["peak_per_file_size"] = static_cast<double>(growth) / kFileBytes;
}
BENCHMARK(UploadPeakMemory100MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// A received 100 MB file fetched from the double, opened and kept as the
// message's sealed file; what the peak grew by from before the fetch. The
// file passes through memory as ciphertext, plaintext and the sealed value
// written.
std::int64_t download_peak_growth(Stage& stage, const qen::engine::SwarmRef& swarm) {
  return in_child([&](const std::function<void()>& reset, const std::function<std::int64_t()>& grown) {
    corvane::log::set_filter(corvane::log::Filter::parse("warn"));
    corvane::Runtime rt(2, 2);
    const std::uint64_t now = corvane::now_ms();
    qen::engine::testing::EngineProfile profile(0x3c, now);
    profile.file_host = std::make_shared<qen::engine::PinningService>(
        qen::engine::PinningSettings{stage.pinning->api_base(), stage.pinning->gateway_base(),
                                     stage.pinning->ca_bundle().string(), {}},
        std::make_shared<qen::engine::HttpClient>());
    profile.open(std::make_shared<qen::engine::testing::FakeTransport>(), rt);
    const auto sender = profile.add_contact_without_session(qen::engine::testing::PeerKeys(0x4d, now), now);
    profile.change([&](qen::engine::StoreBatch& b) {
      qen::engine::find_contact_for_change(b.state, sender.contact_id)->accepted = true;
      qen::engine::StoredMessage m;
      m.message_id = "bench-download";
      m.conversation_id = sender.conversation_id;
      m.timestamp_ms = now;
      m.status = qen::engine::MessageStatus::Received;
      m.msg_type = 2;
      m.attachment = qen::engine::StoredAttachment{"application/octet-stream", "big.bin", kFileBytes, {}, swarm, false};
      b.queue_message(std::move(m));
      return 0;
    });
    reset();
    auto fetched = rt.block_on(qen::engine::download_attachment(*profile.engine, "bench-download", true));
    return fetched ? grown() : std::int64_t{-1};
  });
}

void DownloadPeakMemory100MB(benchmark::State& state) {
  Stage stage;
  auto sealed = qen::engine::encrypt_attachment(Bytes(large_file()));
  if (!sealed) {
    state.SkipWithError("the file was not encrypted");
    return;
  }
  qen::engine::SwarmRef swarm{stage.pinning->pin(sealed->sealed), "",
                              Bytes(sealed->key.view().begin(), sealed->key.view().end()),
                              Bytes(sealed->nonce.begin(), sealed->nonce.end())};
  Bytes().swap(sealed->sealed);
  std::int64_t growth = 0;
  for (auto _ : state) {
    growth = download_peak_growth(stage, swarm);
    if (growth < 0) state.SkipWithError("the download failed");
  }
  state.counters["peak_growth_MB"] = static_cast<double>(growth) / (1024 * 1024);
  state.counters["peak_per_file_size"] = static_cast<double>(growth) / kFileBytes;
}
BENCHMARK(DownloadPeakMemory100MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
