// Connecting in the private Tor network (testing/tornet): from a client's
// start to the server double's first answer over a linked onion stream,
// directly and through the obfs4 bridge, and a restart of a client on the
// folders it left (what a change of the connection setting costs). The network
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
  const std::string_view ping = R"({"type":"PING"})";
  const corvane::Bytes request(ping.begin(), ping.end());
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

// The client is let go and a new one starts on the same folders, as after a
// change of the connection setting; its cached directory makes it quicker.
void restart(benchmark::State& state, TornetRoute route) {
  Network& n = network();
  if (!n.net) {
    state.SkipWithError(n.error.c_str());
    return;
  }
  corvane::Runtime rt(2, 2);
  const fs::path folder = n.next_folder();
  std::string error;
  if (connect_and_ask(rt, n, route, folder, error) < 0) {
    state.SkipWithError(error.c_str());
    return;
  }
  for (auto _ : state) {
    const double seconds = connect_and_ask(rt, n, route, folder, error);
    if (seconds < 0) {
      state.SkipWithError(error.c_str());
      return;
    }
    state.SetIterationTime(seconds);
  }
}

void BM_TornetDirectRestart(benchmark::State& state) { restart(state, TornetRoute::Direct); }
void BM_TornetBridgeRestart(benchmark::State& state) { restart(state, TornetRoute::Obfs4Bridge); }

BENCHMARK(BM_TornetDirectFirstStream)->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TornetBridgeFirstStream)->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TornetDirectRestart)->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TornetBridgeRestart)->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
