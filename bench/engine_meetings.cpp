// A host's key rotation until every member of a full group call holds the new
// epoch: the registry step, the "rotate" frame queued and sealed for each of
// the eight members, the outbound pass into the server double's mailbox, each
// member's poll, the opening of its copy and its meeting code taking the key.
// The double answers in process, so the figure is the engines' own cost
// without a network. Reported per rotation.
#include <benchmark/benchmark.h>

#include "corvane/log.hpp"
#include "qen/engine/engine/meetings/meetings.hpp"
#include "qen/test_support/engine_group.hpp"

namespace {

using namespace qen::engine;

constexpr std::size_t kMembers = 8;

void BM_RotationReachesEveryMember(benchmark::State& state) {
  corvane::log::set_filter(corvane::log::Filter::parse("error"));
  testing::EngineGroup group(kMembers + 1);
  std::vector<std::string> members;
  for (std::size_t i = 1; i <= kMembers; ++i) members.push_back(group.contacts[0][i].contact_id);
  auto started = group.run(meetings::start_group_call(group.shared(0), members, true));
  if (!started) {
    state.SkipWithError("the call was not started");
    return;
  }
  const std::string token = (*started)["token"];
  testing::EventLog host_log(group.engine(0));
  std::vector<std::unique_ptr<testing::EventLog>> logs;
  for (std::size_t i = 1; i <= kMembers; ++i) logs.push_back(std::make_unique<testing::EventLog>(group.engine(i)));
  group.pass(0);
  for (std::size_t i = 1; i <= kMembers; ++i) {
    group.poll(i);
    if (!logs[i - 1]->wait_call("group_call_invite") ||
        !group.run(meetings::join_meeting(group.shared(i), token))) {
      state.SkipWithError("a member did not join");
      return;
    }
    group.pass(i);
    group.poll(0);
    // The host answers each join in order; the n-th answer is the n-th participant.
    if (!testing::wait_until([&] { return host_log.calls_of("meeting_participant").size() == i; })) {
      state.SkipWithError("the host did not answer a join");
      return;
    }
    group.pass(0);
    group.poll(i);
    if (!logs[i - 1]->wait_call("meeting_joined")) {
      state.SkipWithError("a member got no key");
      return;
    }
  }

  std::uint64_t epoch = group.engine(0).meetings.hosted_meeting_copy(token)->epoch;
  for (auto _ : state) {
    if (!group.run(meetings::rotate_meeting_key(group.shared(0), token, std::nullopt, std::nullopt))) {
      state.SkipWithError("no rotation");
      break;
    }
    ++epoch;
    group.pass(0);
    for (std::size_t i = 1; i <= kMembers; ++i) group.poll(i);
    const bool all = testing::wait_until([&] {
      for (auto& log : logs) {
        auto seen = log->calls_of("meeting_rotate");
        if (seen.empty() || seen.back()["epoch"] != epoch) return false;
      }
      return true;
    });
    if (!all) {
      state.SkipWithError("a member missed the rotation");
      break;
    }
  }
  state.counters["members"] = kMembers;
}
BENCHMARK(BM_RotationReachesEveryMember)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
