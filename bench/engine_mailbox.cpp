// One poll pass that fetches 100 waiting envelopes, against a fake transport
// and fake engine services: the FETCH, answer parsing, opening, ordering, the
// intake hand-over and the acknowledgement. Binary: a protocol-2 server, the
// 0xB1 frame, acknowledgements riding the next FETCH. Json: a protocol-1
// server, base64 envelopes and a separate ACK. Info logging is off.
//
// The bundle gate's pick of contacts to fetch, over 1,000 contacts that each
// have a conversation and a fresh verified bundle: nobody is due, so every
// contact is looked at, as on most runs every few seconds.
#include <benchmark/benchmark.h>

#include <atomic>
#include <string>
#include <vector>

#include "qen/test_support/mailbox_services.hpp"
#include "corvane/base64.hpp"
#include "corvane/log.hpp"
#include "qen/engine/mailbox/bundle_gate.hpp"
#include "qen/engine/mailbox/poll.hpp"
#include "qen/proto/prekey.hpp"

namespace {

using namespace qen::engine;

constexpr std::size_t kEnvelopes = 100;
constexpr std::size_t kEnvelopeBytes = 1500;
// More distinct answers than the handled-id memory spans, so no id is ever taken as seen.
constexpr std::size_t kAnswers = 32;

std::string envelope(std::size_t n) {
  std::string e = testing::fake_envelope("chat", "t" + std::to_string(n % 7), "6f1c2a7e-0b3d-4c5e-8f9a-1b2c3d4e5f60",
                                         1, static_cast<std::uint32_t>(n));
  e += "|";
  e.resize(kEnvelopeBytes, 'x');
  return e;
}

corvane::Bytes binary_answer(std::size_t round) {
  std::string json = R"({"ok":true,"v":2,"more":true,"acked":100,"ka_ms":30000,"messages":[)";
  std::string payload;
  for (std::size_t i = 0; i < kEnvelopes; ++i) {
    const std::string e = envelope(i);
    if (i) json += ",";
    json += R"({"id":"r)" + std::to_string(round) + "-" + std::to_string(i) + R"(","len":)" + std::to_string(e.size()) + "}";
    payload += e;
  }
  json += "]}";
  corvane::Bytes frame{kBinaryFrameMagic};
  const auto n = static_cast<std::uint32_t>(json.size());
  for (int s = 24; s >= 0; s -= 8) frame.push_back(static_cast<std::uint8_t>(n >> s));
  frame.insert(frame.end(), json.begin(), json.end());
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

corvane::Bytes json_answer(std::size_t round) {
  std::string json = R"({"ok":true,"more":true,"messages":[)";
  for (std::size_t i = 0; i < kEnvelopes; ++i) {
    if (i) json += ",";
    json += R"({"id":"r)" + std::to_string(round) + "-" + std::to_string(i) + R"(","ciphertext":")" +
            corvane::encode_base64(testing::bytes_of(envelope(i))) + "\"}";
  }
  json += "]}";
  return testing::bytes_of(json);
}

void poll_pass(benchmark::State& state, bool binary) {
  corvane::log::get("qen_teams_engine::mailbox").set_level(corvane::log::Level::warn);
  testing::EngineFixture f;
  f.transport->version = binary ? 2 : 1;
  f.services->state.v4.published = true;
  std::vector<corvane::Bytes> answers;
  for (std::size_t r = 0; r < kAnswers; ++r) answers.push_back(binary ? binary_answer(r) : json_answer(r));
  std::atomic<std::size_t> next{0};
  const corvane::Bytes acked = testing::bytes_of(R"({"ok":true,"deleted":100})");
  f.transport->fallback([&](const corvane::Bytes& request) {
    if (request.size() > 8 && request[9] == 'A') return TransportResult(acked);  // {"type":"ACK"
    return TransportResult(answers[next++ % kAnswers]);
  });
  for (auto _ : state) {
    const bool wait = f.run(mailbox_poll_pass(f.ctx));
    benchmark::DoNotOptimize(wait);
  }
  state.counters["envelopes"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kEnvelopes), benchmark::Counter::kIsRate);
}

constexpr std::size_t kGateContacts = 1000;

void BM_BundleGatePick1000(benchmark::State& state) {
  corvane::log::get("qen_teams_engine::mailbox").set_level(corvane::log::Level::warn);
  const std::uint64_t now = testing::EngineFixture::kNow;
  const corvane::Identity peer = testing::full_identity(9);
  auto made = qen::proto::build_prekey_bundle(peer, now - 3'600'000);
  if (!made) {
    state.SkipWithError("no bundle");
    return;
  }
  const auto check = qen::proto::check_fetched_bundle(made->bundle, qen::proto::key_block_of(peer), {}, now);
  State s;
  for (std::size_t i = 0; i < kGateContacts; ++i) {
    StoredContact c;
    c.id = "c" + std::to_string(i);
    c.caps = 0x18E;
    c.accepted = true;
    c.identity.signing_public.assign(peer.signing_public.begin(), peer.signing_public.end());
    c.identity.exchange_public.assign(peer.exchange_public.begin(), peer.exchange_public.end());
    c.identity.pq_public.assign(peer.pq_public.begin(), peer.pq_public.end());
    c.proto.v4.bundle = made->bundle;
    c.proto.v4.fetched_ms = now - 3'600'000;
    c.proto.v4.dsa_hash = check.dsa_hash;
    s.contacts.push_back(std::move(c));
    StoredConversation conv;
    conv.id = "v" + std::to_string(i);
    conv.contact_id = "c" + std::to_string(i);
    conv.v3.ever_opened = true;
    s.conversations.push_back(std::move(conv));
  }
  s.v4.published = true;
  s.proofs = build_identity_proofs(nullptr, 0x18F, true);
  const OwnStanding own = own_standing(s);
  BundleVerdicts verdicts;
  for (auto _ : state) {
    auto picked = collect_bundle_candidates(s, own, {}, now, verdicts);
    benchmark::DoNotOptimize(picked);
    if (!picked.empty()) state.SkipWithError("a fresh bundle was picked");
  }
}

void BM_PollPass100Binary(benchmark::State& state) { poll_pass(state, true); }
void BM_PollPass100Json(benchmark::State& state) { poll_pass(state, false); }

}  // namespace

BENCHMARK(BM_PollPass100Binary)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PollPass100Json)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_BundleGatePick1000)->Unit(benchmark::kMillisecond)->UseRealTime();
