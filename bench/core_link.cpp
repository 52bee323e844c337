// The post-quantum link: handshake time (the byte work alone, and a whole
// handshake over loopback TCP), and bulk throughput of linked records over
// loopback beside a plain TCP copy of the same bytes.
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <cstring>
#include <ctime>

#include "corvane/async/runtime.hpp"
#include "corvane/network/link_stream.hpp"

namespace {

using namespace corvane;
using namespace corvane::network;

LinkServerKey bench_server_key() {
  MlkemSeed seed;
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i * 11 + 2);
  return LinkServerKey::from_seed(std::move(seed));
}

// The two ends may live on schedulers of their own, as two programs would.
std::pair<std::unique_ptr<ByteStream>, std::unique_ptr<ByteStream>> loopback(Runtime& client_rt, Runtime& server_rt) {
  asio::ip::tcp::acceptor acceptor(server_rt.context(), {asio::ip::address_v4::loopback(), 0});
  asio::ip::tcp::socket client(client_rt.context());
  client.connect(acceptor.local_endpoint());
  asio::ip::tcp::socket server = acceptor.accept();
  client.set_option(asio::ip::tcp::no_delay(true));
  server.set_option(asio::ip::tcp::no_delay(true));
  return {std::make_unique<TcpByteStream>(std::move(client)), std::make_unique<TcpByteStream>(std::move(server))};
}

void BM_LinkHandshakeBytes(benchmark::State& state) {
  std::vector<LinkServerKey> keys;
  keys.push_back(bench_server_key());
  const LinkPin pin = keys[0].pin();
  for (auto _ : state) {
    auto init = LinkInitiator::start(pin, 9152, thread_random());
    auto response = link_respond(keys, 9152, init->message1(), thread_random());
    auto done = init->finish(response->message2);
    benchmark::DoNotOptimize(done->handshake_hash);
  }
}
BENCHMARK(BM_LinkHandshakeBytes)->Unit(benchmark::kMicrosecond);

asio::awaitable<void> accept_one(std::unique_ptr<ByteStream> s, const std::vector<LinkServerKey>& keys) {
  auto linked = co_await link_accept(std::move(s), keys, 9152);
  if (!linked) std::abort();
}

// Both ends on one machine, so this is twice the byte work plus the
// connection and the round trip.
void BM_LinkHandshakeLoopback(benchmark::State& state) {
  Runtime rt(2, 1);
  std::vector<LinkServerKey> keys;
  keys.push_back(bench_server_key());
  LinkPins pins({keys[0].pin()});
  for (auto _ : state) {
    auto [client, server] = loopback(rt, rt);
    auto served = asio::co_spawn(rt.executor(), accept_one(std::move(server), keys), asio::use_future);
    auto linked = rt.block_on(pq_link_handshake(std::move(client), pins, 9152, 1));
    if (!linked) state.SkipWithError(linked.error().text().c_str());
    served.get();
  }
}
// Each iteration's connection waits a minute to close once it is dropped (asio
// clears a zero linger when it destroys a socket), and with thousands waiting
// the kernel's connection lookups become what is timed: a few hundred
// iterations time the handshake.
BENCHMARK(BM_LinkHandshakeLoopback)->Unit(benchmark::kMicrosecond)->Iterations(300);

constexpr std::size_t kChunk = 65536;

// CPU time of the calling thread in milliseconds. Each end of the bulk copy
// runs wholly on its scheduler's one thread, so this is that end's own work.
double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Both answer the CPU time the end spent.
asio::awaitable<double> send_bytes(ByteStream& s, std::size_t total) {
  const double start = thread_cpu_ms();
  Bytes chunk(kChunk, 0x5A);
  for (std::size_t sent = 0; sent < total; sent += kChunk) {
    if (!co_await write_all(s, chunk)) std::abort();
  }
  if (!co_await s.flush()) std::abort();
  co_return thread_cpu_ms() - start;
}

asio::awaitable<double> receive_bytes(ByteStream& s, std::size_t total) {
  const double start = thread_cpu_ms();
  Bytes buf(kChunk);
  for (std::size_t got = 0; got < total;) {
    IoResult<std::size_t> n = co_await s.read_some(buf);
    if (!n || *n == 0) std::abort();
    got += *n;
  }
  co_return thread_cpu_ms() - start;
}

// range(0): 0 plain TCP, 1 linked records; each iteration moves 32 MiB from
// a sender on one scheduler to a receiver on another (on one scheduler asio
// tends to run both ends on one thread, which hides the cost of neither).
void BM_LoopbackBulk(benchmark::State& state) {
  constexpr std::size_t kTotal = std::size_t{32} << 20;
  Runtime send_rt(1, 1);
  Runtime rt(1, 1);
  auto [a, b] = loopback(send_rt, rt);
  std::unique_ptr<ByteStream> sender = std::move(a);
  std::unique_ptr<ByteStream> receiver = std::move(b);
  if (state.range(0) == 1) {
    std::vector<LinkServerKey> keys;
    keys.push_back(bench_server_key());
    auto init = LinkInitiator::start(keys[0].pin(), 9152, thread_random());
    auto response = link_respond(keys, 9152, init->message1(), thread_random());
    auto client_keys = init->finish(response->message2);
    sender = std::make_unique<ServerStream>(ServerStream::linked(std::move(sender), std::move(*client_keys)));
    receiver = std::make_unique<ServerStream>(ServerStream::linked(std::move(receiver), std::move(response->keys)));
  }
  double send_cpu = 0;
  double receive_cpu = 0;
  for (auto _ : state) {
    auto sent = asio::co_spawn(send_rt.executor(), send_bytes(*sender, kTotal), asio::use_future);
    receive_cpu += rt.block_on(receive_bytes(*receiver, kTotal));
    send_cpu += sent.get();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
  // On cores that other work shares, the wall time follows the share of the
  // cores the two ends get; each end's CPU time is its work alone.
  state.counters["send_cpu_ms"] = benchmark::Counter(send_cpu, benchmark::Counter::kAvgIterations);
  state.counters["receive_cpu_ms"] = benchmark::Counter(receive_cpu, benchmark::Counter::kAvgIterations);
  state.SetLabel(state.range(0) == 1 ? "linked records" : "plain TCP");
}
BENCHMARK(BM_LoopbackBulk)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

namespace {

// The record work alone: sealing, and opening what was sealed.
void BM_RecordSealOpen(benchmark::State& state) {
  SecretArray<32> key;
  key[0] = 1;
  RecordSealer sealer(key);
  RecordOpener opener(key);
  const Bytes plain(kRecordMaxPlaintext, 0x33);
  Bytes record;
  std::array<std::uint8_t, kRecordMaxPlaintext> out;
  for (auto _ : state) {
    if (!sealer.seal(plain, record)) std::abort();
    if (state.range(0) == 1) {
      auto space = opener.space();
      std::copy(record.begin(), record.end(), space.begin());
      if (!opener.received(record.size()) || !opener.next().value_or(false)) std::abort();
      opener.take(out);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRecordMaxPlaintext));
  state.SetLabel(state.range(0) == 1 ? "seal and open" : "seal");
}
BENCHMARK(BM_RecordSealOpen)->Arg(0)->Arg(1);

}  // namespace
