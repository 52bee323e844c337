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
//
// `BM_PhraseStartToFirstPost` is the whole command as the window calls it,
// from `phrase_start` to the exchange's first message posted to the pairing
// relay: the phrase read, the own card built, the derivation on the blocking
// pool, the exchange started and its POST answered, one maker's run at a
// time (each cancelled once it has posted). The relay is the server
// double's, answering in process, so the figure is the client's own cost
// without a network. Each of its runs is paired with one run of the tool,
// and `median_ratio_to_tool` is the median of ours over theirs. Its memory
// figures are for one and for four runs started at once until each has
// posted, over an engine opened before.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "corvane/log.hpp"
#include "qen/engine/engine/pairing/phrase_runs.hpp"
#include "qen/phrase/derive.hpp"
#include "qen/phrase/driver.hpp"
#include "qen/test_support/argon2_tool.hpp"
#include "qen/test_support/engine_profiles.hpp"
#include "server/phrase_relay.hpp"

namespace {

using namespace qen::engine;
using qen::test_support::added_mib_after_prepare;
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

// The tool's password: a phrase's words, as long as the real input.
corvane::ByteView tool_password() {
  static constexpr std::string_view kWords = "zoo loud alley impose scout";
  return {reinterpret_cast<const std::uint8_t*>(kWords.data()), kWords.size()};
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

// The program's own runtime has one blocking thread a hardware thread, so
// four derivations can run side by side as they do here.
constexpr std::size_t kWorkers = 4;
constexpr std::size_t kBlocking = 4;

// Hands the relay's HTTP requests straight to the pairing relay of the
// double, and counts the POSTs it has answered.
class RelayTransport final : public Transport {
 public:
  explicit RelayTransport(std::shared_ptr<qen::testing::PhraseRelay> relay) : relay_(std::move(relay)) {}

  asio::awaitable<TransportResult> send_request(CircuitDomain, std::uint16_t, corvane::Bytes, std::uint32_t) override {
    co_return std::unexpected(TransportError::failed("only the pairing relay here"));
  }
  asio::awaitable<TransportResult> send_http_request(CircuitDomain, std::uint16_t, corvane::Bytes request,
                                                     std::uint32_t) override {
    const bool post = std::string_view(reinterpret_cast<const char*>(request.data()), request.size()).starts_with("POST");
    std::string answer = co_await relay_->answer(std::string(request.begin(), request.end()));
    if (post) {
      std::lock_guard lock(mutex_);
      ++posts_;
      posted_.notify_all();
    }
    co_return corvane::Bytes(answer.begin(), answer.end());
  }
  asio::awaitable<TransportResult> exchange_mailbox(CircuitDomain, std::uint16_t, corvane::Bytes,
                                                    MailboxExchangeOptions) override {
    co_return std::unexpected(TransportError::failed("only the pairing relay here"));
  }
  asio::awaitable<std::expected<std::vector<corvane::Bytes>, TransportError>> exchange_mailbox_batch(
      CircuitDomain, std::uint16_t, std::vector<corvane::Bytes>, std::chrono::milliseconds) override {
    co_return std::unexpected(TransportError::failed("only the pairing relay here"));
  }
  std::uint32_t server_version(std::uint16_t) const override { return 2; }
  std::string server_host() const override { return "double.onion"; }
  bool has_client() const override { return true; }

  std::size_t posts() const {
    std::lock_guard lock(mutex_);
    return posts_;
  }
  // False when the relay has not seen `count` POSTs in all within a bound that
  // only ends a broken run.
  bool wait_posts(std::size_t count) {
    std::unique_lock lock(mutex_);
    return posted_.wait_for(lock, std::chrono::seconds(60), [&] { return posts_ >= count; });
  }

 private:
  std::shared_ptr<qen::testing::PhraseRelay> relay_;
  mutable std::mutex mutex_;
  std::condition_variable posted_;
  std::size_t posts_ = 0;
};

// A maker's engine over a profile of its own, with the relay to post to.
struct Maker {
  corvane::Runtime rt{kWorkers, kBlocking};
  // Long polls end at once: a cancelled run notices its flag at its next step.
  std::shared_ptr<RelayTransport> transport =
      std::make_shared<RelayTransport>(qen::testing::PhraseRelay::create({.max_wait_ms = 50}));
  testing::EngineProfile profile{0x5a, corvane::now_ms()};

  Maker() { profile.open(transport, rt); }

  // Starts `runs` makers' runs at once and waits until each has posted; the
  // runs are cancelled after. False when one did not start or post.
  bool post_first_messages(std::size_t runs) {
    const std::size_t before = transport->posts();
    // Each start from a thread of its own, so that all derivations are on the
    // blocking pool together, as those of four windows would be.
    std::vector<std::future<std::expected<std::string, EngineError>>> starts;
    for (std::size_t i = 0; i < runs; ++i) {
      starts.push_back(std::async(std::launch::async, [this] {
        return rt.block_on(phrase_start(profile.engine, phrase_new().value_or(""), true));
      }));
    }
    bool started = true;
    std::vector<std::string> ids;
    for (auto& s : starts) {
      auto id = s.get();
      started = started && id.has_value();
      if (id) ids.push_back(*id);
    }
    const bool posted = started && transport->wait_posts(before + runs);
    for (const std::string& id : ids) phrase_cancel(id);
    return posted;
  }
};

void BM_PhraseStartToFirstPost(benchmark::State& state) {
  corvane::log::set_filter(corvane::log::Filter::parse("error"));
  // Each run is paired with one of the tool's, outside the timing, so that
  // the ratio holds while the machine's speed drifts.
  const bool tool = access(kArgon2Tool, X_OK) == 0;
  std::vector<double> ratios;
  {
    Maker maker;
    for (auto _ : state) {
      const auto began = std::chrono::steady_clock::now();
      if (!maker.post_first_messages(1)) {
        state.SkipWithError("the run did not post its first message");
        break;
      }
      const std::chrono::duration<double> ours = std::chrono::steady_clock::now() - began;
      if (!tool) continue;
      state.PauseTiming();
      const auto tool_began = std::chrono::steady_clock::now();
      rusage usage{};
      if (!qen::test_support::run_argon2_tool(kToolSalt, "1", tool_password(), usage)) {
        state.SkipWithError("the argon2 command failed");
      }
      const std::chrono::duration<double> theirs = std::chrono::steady_clock::now() - tool_began;
      ratios.push_back(ours.count() / theirs.count());
      state.ResumeTiming();
    }
  }
  if (!ratios.empty()) {
    std::sort(ratios.begin(), ratios.end());
    state.counters["median_ratio_to_tool"] = ratios[ratios.size() / 2];
  }
  const auto runs_at_once = [](std::size_t runs) {
    return added_mib_after_prepare([runs]() -> std::function<bool()> {
      auto maker = std::make_shared<Maker>();
      return [maker, runs] { return maker->post_first_messages(runs); };
    });
  };
  state.counters["one_run_added_MiB"] = runs_at_once(1);
  state.counters["four_runs_added_MiB"] = runs_at_once(4);
}
BENCHMARK(BM_PhraseStartToFirstPost)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Argon2ToolOneLane(benchmark::State& state) {
  if (access(kArgon2Tool, X_OK) != 0) {
    state.SkipWithError("the argon2 command is not installed");
    return;
  }
  rusage usage{};
  for (auto _ : state) {
    if (!qen::test_support::run_argon2_tool(kToolSalt, "1", tool_password(), usage)) {
      state.SkipWithError("the argon2 command failed");
    }
  }
  state.counters["peak_MiB"] = mib_of(usage.ru_maxrss);
}
BENCHMARK(BM_Argon2ToolOneLane)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
