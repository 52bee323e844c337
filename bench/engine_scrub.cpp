// Scrubbing a 20 MB phone photo, beside a plain copy of a file of the same
// size on the same disk: the rebuild should keep within twice the copy's time.
// The photo carries the usual metadata in front of one long scan whose data
// holds stuffed bytes and restart markers at a camera's rate.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "qen/engine/attachments/scrub.hpp"
#include "qen/test_support/pictures.hpp"
#include "qen/test_support/temp_folder.hpp"

namespace {

using namespace qen::test_support::pictures;

constexpr std::size_t kPhotoBytes = 20 * 1024 * 1024;
constexpr std::size_t kRestartInterval = 4096;

const Bytes& large_photo() {
  static const Bytes photo = [] {
    Bytes out = join({soi(), jfif_with_thumbnail(), exif_segment(camera_exif(false, 6)), xmp_segment(), icc_segment(),
                      comment_segment(), adobe_segment(), jpeg_tables(), jpeg_scan_header()});
    out.reserve(kPhotoBytes + 64);
    std::mt19937 rng(20);
    std::uint8_t restart = 0;
    while (out.size() < kPhotoBytes) {
      const auto b = static_cast<std::uint8_t>(rng());
      out.push_back(b);
      if (b == 0xFF) out.push_back(0x00);
      if (out.size() % kRestartInterval == 0) {
        out.push_back(0xFF);
        out.push_back(static_cast<std::uint8_t>(0xD0 + (restart++ & 7)));
      }
    }
    out.insert(out.end(), {0xFF, 0xD9});
    return out;
  }();
  return photo;
}

void ScrubJpeg20MB(benchmark::State& state) {
  const Bytes& photo = large_photo();
  for (auto _ : state) {
    state.PauseTiming();
    Bytes input = photo;  // the command hands its bytes over; the copy is not the scrub's
    state.ResumeTiming();
    auto out = qen::engine::scrub_picture("IMG_0001.JPG", "image/jpeg", std::move(input), 1'700'000'000'000);
    benchmark::DoNotOptimize(out);
    if (!out) state.SkipWithError("the photo was refused");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * photo.size()));
}
BENCHMARK(ScrubJpeg20MB)->Unit(benchmark::kMillisecond)->UseRealTime();

void FileCopy20MB(benchmark::State& state) {
  const Bytes& photo = large_photo();
  const qen::test_support::TempFolder folder("qen-bench-scrub");
  const auto from = folder.path() / "photo.jpg";
  const auto to = folder.path() / "copy.jpg";
  std::ofstream(from, std::ios::binary).write(reinterpret_cast<const char*>(photo.data()), photo.size());
  for (auto _ : state) {
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * photo.size()));
}
BENCHMARK(FileCopy20MB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
