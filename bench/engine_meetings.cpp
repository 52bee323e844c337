// The engines' side of a full group call over the server double, which
// answers in process, so the figures are the engines' own cost without a
// network.
//
// Rotation: a host's key rotation until every member of a full call holds
// the new epoch: the registry step, the "rotate" frame queued and sealed for
// each of the eight members, the outbound pass into the double's mailbox,
// each member's poll, the opening of its copy and its meeting code taking the
// key. Reported per rotation.
//
// Join: the ninth participant joining a call of eight, by stage, each a
// counter in milliseconds per join:
//   request  - join_meeting and the joiner's outbound pass, until the "join"
//              frame is in the mailbox;
//   ticket   - the host's poll, its meeting code taking the join and a slot,
//              until the meeting service has answered the joiner's admission
//              ticket;
//   handover - from the ticket until the host has queued the key (with the
//              rotation that comes first when the meeting's key has settled);
//   delivery - the host's outbound pass and the joiner's poll, until the
//              joiner's meeting code has published "meeting_joined".
// The wall clock stands still, so the host's rotation spacing never sleeps;
// "settled" joins come long after the last rotation and make the host rotate
// first, "mid_rotation" ones come while a rotation is still being delivered
// and take its key.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>

#include "corvane/log.hpp"
#include "group_call.hpp"

namespace {

using namespace qen::engine;
using Clock = std::chrono::steady_clock;

using group_call::kMembers;
using group_call::spin_until;

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// The token of a call as group_call::call_with_members makes it.
std::expected<std::string, std::string> call_with_members(testing::EngineGroup& group, std::size_t joined) {
  auto started = group_call::call_with_members(group, joined);
  if (!started) return std::unexpected(started.error());
  return (*started)["token"].get<std::string>();
}

void BM_RotationReachesEveryMember(benchmark::State& state) {
  corvane::log::set_filter(corvane::log::Filter::parse("error"));
  testing::EngineGroup group(kMembers + 1);
  std::vector<std::unique_ptr<testing::EventLog>> logs;
  for (std::size_t i = 1; i <= kMembers; ++i) logs.push_back(std::make_unique<testing::EventLog>(group.engine(i)));
  auto token = call_with_members(group, kMembers);
  if (!token) {
    state.SkipWithError(token.error().c_str());
    return;
  }

  std::uint64_t epoch = group.engine(0).meetings.hosted_meeting_copy(*token)->epoch;
  for (auto _ : state) {
    if (!group.run(meetings::rotate_meeting_key(group.shared(0), *token, std::nullopt, std::nullopt))) {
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

void BM_NinthParticipantJoinsByStage(benchmark::State& state) {
  corvane::log::set_filter(corvane::log::Filter::parse("error"));
  const bool settled = state.range(0) == 1;
  state.SetLabel(settled ? "settled" : "mid_rotation");
  testing::StillWall wall;
  corvane::ScopedClockOverride still{wall};
  testing::EngineGroup group(kMembers + 1);
  constexpr std::size_t kNinth = kMembers;
  std::atomic<Clock::rep> ticketed{0};
  group.transport->on_meeting_answer = [&](std::string_view request) {
    if (request.find("/api/group/sfu-ticket") != std::string_view::npos)
      ticketed.store(Clock::now().time_since_epoch().count());
  };
  auto token = call_with_members(group, kMembers - 1);
  if (!token) {
    state.SkipWithError(token.error().c_str());
    return;
  }
  testing::EventLog host_log(group.engine(0));
  testing::EventLog ninth_log(group.engine(kNinth));
  const auto count = [](testing::EventLog& log, std::string_view kind) { return log.calls_of(kind).size(); };

  double request = 0, ticket = 0, handover = 0, delivery = 0;
  for (auto _ : state) {
    // Long past the spacing and the settling of the last rotation, or just
    // past the spacing with the leave's rotation still being delivered.
    wall.advance_ms(settled ? 60'000 : 2'000);
    const std::size_t admitted = count(host_log, "meeting_participant");
    const std::size_t taken = count(ninth_log, "meeting_joined");
    ticketed.store(0);

    const auto t0 = Clock::now();
    if (!group.run(meetings::join_meeting(group.shared(kNinth), *token))) {
      state.SkipWithError("the join was not sent");
      break;
    }
    group.pass(kNinth);
    const auto t1 = Clock::now();
    group.poll(0);
    if (!spin_until([&] { return ticketed.load() != 0; })) {
      state.SkipWithError("no ticket was asked for");
      break;
    }
    const auto t2 = Clock::time_point(Clock::duration(ticketed.load()));
    if (!spin_until([&] { return count(host_log, "meeting_participant") > admitted; })) {
      state.SkipWithError("the host handed out no key");
      break;
    }
    const auto t3 = Clock::now();
    group.pass(0);
    group.poll(kNinth);
    if (!spin_until([&] { return count(ninth_log, "meeting_joined") > taken; })) {
      state.SkipWithError("the ninth took no key");
      break;
    }
    const auto t4 = Clock::now();
    request += ms_between(t0, t1);
    ticket += ms_between(t1, t2);
    handover += ms_between(t2, t3);
    delivery += ms_between(t3, t4);
    state.SetIterationTime(std::chrono::duration<double>(t4 - t0).count());

    // Untimed: the ninth leaves and the host rotates past it, so the next
    // round joins a meeting of eight again; every member drains its mail.
    const std::size_t rotations = count(host_log, "meeting_rotate");
    wall.advance_ms(2'000);
    if (!group.run(meetings::leave_meeting(group.shared(kNinth), *token))) {
      state.SkipWithError("the leave was not sent");
      break;
    }
    group.pass(kNinth);
    group.poll(0);
    if (!spin_until([&] { return count(host_log, "meeting_rotate") > rotations; })) {
      state.SkipWithError("the host did not rotate past the leaver");
      break;
    }
    group.pass(0);
    for (std::size_t i = 1; i <= kMembers; ++i) group.poll(i);
  }
  const auto per_join = [&](double total) { return benchmark::Counter(total, benchmark::Counter::kAvgIterations); };
  state.counters["request_ms"] = per_join(request);
  state.counters["ticket_ms"] = per_join(ticket);
  state.counters["handover_ms"] = per_join(handover);
  state.counters["delivery_ms"] = per_join(delivery);
}
BENCHMARK(BM_NinthParticipantJoinsByStage)
    ->ArgName("settled")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(10);

}  // namespace
