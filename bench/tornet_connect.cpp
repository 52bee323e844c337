// Connecting in the private Tor network (testing/tornet) through the connect
// step machine: from a client's start to the server double's first answer over
// a linked onion stream, directly and through the obfs4 bridge; and from a
// change of the connection setting (direct to the bridge) on a folder that a
// direct client had used until the new client's first answer. The network
// itself comes up once, before the first benchmark, and is not timed.
//
// One iteration is one client, timed by hand in wall-clock time; each
// benchmark repeats three times.
#include "tornet/private_network.hpp"
#include "tornet/tornet_client.hpp"

#include "corvane/network/pt_process.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qen::testing::TornetRoute;

constexpr auto kStreamLimit = 90s;

corvane::Bytes ping() {
  constexpr std::string_view text = R"({"type":"PING"})";
  return corvane::Bytes(text.begin(), text.end());
}

struct Network {
  fs::path root;
  std::unique_ptr<qen::testing::PrivateNetwork> net;
  std::string error;
  int clients = 0;

  Network() {
    root = qen::testing::make_temp_folder("qen-tornet-bench");
    auto started = qen::testing::PrivateNetwork::start({root / "network", QEN_SERVER_DOUBLE_PROGRAM});
    if (started) net = std::move(*started);
    else error = started.error();
  }
  ~Network() {
    corvane::network::stop_bridge_program();
    net.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path next_folder() { return root / ("client-" + std::to_string(++clients)); }
};

Network& network() {
  static Network n;
  return n;
}

// One client start to the double's answer, in seconds; negative on failure.
double connect_and_ask(corvane::Runtime& rt, Network& n, TornetRoute route, const fs::path& folder,
                       std::string& error) {
  const auto start = std::chrono::steady_clock::now();
  auto client = rt.block_on(qen::testing::connect_client(*n.net, route, folder));
  if (!client) {
    error = client.error();
    return -1;
  }
  const corvane::Bytes request = ping();
  auto answer = rt.block_on(qen::testing::ask_double(*client, *n.net, request, kStreamLimit));
  if (!answer) {
    error = answer.error();
    return -1;
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void first_stream(benchmark::State& state, TornetRoute route) {
  Network& n = network();
  if (!n.net) {
    state.SkipWithError(n.error.c_str());
    return;
  }
  corvane::Runtime rt(2, 2);
  std::string error;
  for (auto _ : state) {
    const double seconds = connect_and_ask(rt, n, route, n.next_folder(), error);
    if (seconds < 0) {
      state.SkipWithError(error.c_str());
      return;
    }
    state.SetIterationTime(seconds);
  }
  state.counters["network_ready_s"] = std::chrono::duration<double>(n.net->ready_after()).count();
}

void BM_TornetDirectFirstStream(benchmark::State& state) { first_stream(state, TornetRoute::Direct); }
void BM_TornetBridgeFirstStream(benchmark::State& state) { first_stream(state, TornetRoute::Obfs4Bridge); }

// The setting changes while a direct client of the folder is connected: the
// client is let go and an attempt on the new setting connects through the
// bridge, starting from the directory the direct client left behind.
void BM_TornetReconnectAfterSettingChange(benchmark::State& state) {
  Network& n = network();
  if (!n.net) {
    state.SkipWithError(n.error.c_str());
    return;
  }
  corvane::Runtime rt(2, 2);
  std::string error;
  for (auto _ : state) {
    const fs::path folder = n.next_folder();
    {
      auto direct = rt.block_on(qen::testing::connect_client(*n.net, TornetRoute::Direct, folder));
      if (!direct) {
        state.SkipWithError(direct.error().c_str());
        return;
      }
      const corvane::Bytes request = ping();
      auto answer = rt.block_on(qen::testing::ask_double(*direct, *n.net, request, kStreamLimit));
      if (!answer) {
        state.SkipWithError(answer.error().c_str());
        return;
      }
      const auto start = std::chrono::steady_clock::now();
      { qen::testing::TornetClient gone = std::move(*direct); }
      const double letting_go = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      const double rest = connect_and_ask(rt, n, TornetRoute::Obfs4Bridge, folder, error);
      if (rest < 0) {
        state.SkipWithError(error.c_str());
        return;
      }
      state.SetIterationTime(letting_go + rest);
    }
  }
}

BENCHMARK(BM_TornetDirectFirstStream)->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TornetBridgeFirstStream)->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TornetReconnectAfterSettingChange)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
