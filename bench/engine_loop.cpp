// The engine loop: one whole cycle over a profile of 1,000 contacts with
// nothing to do (the bar is 5 ms), and the working copy of the State that
// every changing operation takes, for 500 contacts holding prekey bundles:
// the copy the engine takes (contacts, conversations and teams shared until
// one is reached for change) beside a deep copy of every record.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "corvane/async.hpp"
#include "corvane/identity.hpp"
#include "corvane/json/record.hpp"
#include "corvane/log.hpp"
#include "qen/test_support/plain_protector.hpp"
#include "qen/test_support/temp_folder.hpp"
#include "qen/engine/engine/engine.hpp"
#include "qen/engine/engine/loop.hpp"
#include "qen/engine/engine/session_code.hpp"
#include "qen/proto/session_state.hpp"
#include "qen/test_support/engine_profiles.hpp"
#include "qen/test_support/fake_transport.hpp"
#include "stored_contact.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qen::engine;

using qen::test_support::PlainProtector;
using qen::test_support::TempFolder;

[[noreturn]] void give_up(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

// A confirmed session that owes nothing: no step is due for it.
corvane::SecretBytes settled_session(std::uint64_t now) {
  qen::proto::SessionState s;
  s.role = 1;
  s.epoch = 7;
  s.initiator = true;
  s.confirmed = true;
  s.epoch_started_ms = now - 1000;
  auto blob = qen::proto::encode_session_state(s);
  if (!blob) give_up("session state");
  return std::move(*blob);
}

StoredContact contact(std::size_t i) {
  StoredContact c = stored_contact(i);
  c.caps = 1023;
  // A prekey bundle as fetched, and the pinned ML-DSA-65 key.
  c.proto.v4.bundle = corvane::Bytes(4'600, 0x44);
  c.proto.v4.dsa_pk = corvane::Bytes(1'952, 0x55);
  c.proto.v4.dsa_hash = corvane::Bytes(32, 0x66);
  return c;
}

StoredConversation conversation(std::size_t i, const corvane::SecretBytes& session) {
  StoredConversation conv;
  conv.id = "conv-" + std::to_string(i);
  conv.contact_id = "contact-" + std::to_string(i);
  conv.epoch = 7;
  conv.v3.sent_any = true;
  conv.v3.state = session.clone();
  return conv;
}

Store profile_of(const fs::path& folder, std::size_t contacts) {
  PlainProtector key;
  auto store = open_store(folder, key);
  if (!store) give_up(store.error().text());
  const std::uint64_t now = corvane::now_ms();
  const corvane::SecretBytes session = settled_session(now);
  auto batch = store->batch();
  std::array<std::uint8_t, corvane::kMasterSeedBytes> seed{};
  seed.fill(9);
  batch.state.identity = identity_record_of(corvane::derive_identity_keys(seed));
  batch.state.v4.published = true;
  for (std::size_t i = 0; i < contacts; ++i) {
    batch.state.contacts.push_back(contact(i));
    batch.state.conversations.push_back(conversation(i, session));
  }
  if (auto saved = save_state(*store, std::move(batch)); !saved) give_up(saved.error().text());
  return std::move(*store);
}

// The session code; nothing here reaches the team, attachment or clash parts.
using Sessions = testing::SessionsWithoutNeighbours;

void BM_EngineCycleWithNothingToDo(benchmark::State& state) {
  const auto contacts = static_cast<std::size_t>(state.range(0));
  corvane::log::set_filter(corvane::log::Filter::parse("error"));
  TempFolder folder("qen-bench");
  corvane::Runtime runtime{2, 1};
  auto transport = std::make_shared<testing::FakeTransport>();
  EngineNeighbours neighbours;
  neighbours.sessions = std::make_shared<Sessions>();
  auto engine = open_engine(profile_of(folder.path(), contacts), transport, true, runtime.executor(), neighbours);
  const LoopParts parts;
  runtime.block_on(run_engine_cycle(engine, parts));  // the shared circuits are prepared once
  for (auto _ : state) runtime.block_on(run_engine_cycle(engine, parts));
  state.counters["contacts"] = static_cast<double>(contacts);
}
BENCHMARK(BM_EngineCycleWithNothingToDo)->ArgName("contacts")->Arg(1'000)->Unit(benchmark::kMillisecond);

// Every record copied, secrets into fresh wiping storage: what a working
// copy would cost without sharing.
State deep_copy(const State& s) {
  State out = copy_state(s);
  std::vector<StoredContact> contacts;
  for (const StoredContact& c : s.contacts) contacts.push_back(corvane::json::clone(c));
  out.contacts = RecordList<StoredContact>(std::move(contacts));
  std::vector<StoredConversation> conversations;
  for (const StoredConversation& c : s.conversations) conversations.push_back(corvane::json::clone(c));
  out.conversations = RecordList<StoredConversation>(std::move(conversations));
  std::vector<Team> teams;
  for (const Team& t : s.teams) teams.push_back(corvane::json::clone(t));
  out.teams = RecordList<Team>(std::move(teams));
  return out;
}

// range(1): 0 the copy every operation takes (shared records), 1 a deep copy.
void BM_StateCopyPerOperation(benchmark::State& state) {
  const auto contacts = static_cast<std::size_t>(state.range(0));
  const bool deep = state.range(1) == 1;
  TempFolder folder("qen-bench");
  Store store = profile_of(folder.path(), contacts);
  for (auto _ : state) {
    State copy = deep ? deep_copy(store.state()) : copy_state(store.state());
    benchmark::DoNotOptimize(copy.contacts.size());
  }
  state.counters["contacts"] = static_cast<double>(contacts);
}
BENCHMARK(BM_StateCopyPerOperation)
    ->ArgNames({"contacts", "deep"})
    ->ArgsProduct({{500}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
