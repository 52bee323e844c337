// The engines' half of the meeting join benchmark (meeting_join.mjs): nine
// whole engines over the server double in process, the host (0) in a video
// call with members 1..7 and the ninth (8) told of it. The script's windows
// play the pages of these engines; this program does their signalling when
// told and prints, one JSON line each, the call events a page is handed:
//   {"ready": true, "to": [[payload, ...] for each of 0..7]}   once, at start
//   {"to": i, "payload": {...}}       an event for window i, as soon as it is out
//   {"done": "join"} / {"done": "leave"}, or {"failed": "<why>"}
// Standard input takes "join" and "leave" lines, one round at a time. A join
// is the ninth's join_meeting up to its "meeting_joined": the join frame,
// the host's ticket and key hand-over (after its rotation, since the wall
// clock is moved on past the settling of the last one), and the key frame.
//   bench_meeting_signal
#include <iostream>
#include <string>

#include "group_call.hpp"
#include "corvane/log.hpp"

namespace {

using namespace qen::engine;
using group_call::kMembers;
using group_call::spin_until;

constexpr std::size_t kNinth = kMembers;

void say(const nlohmann::json& line) {
  std::cout << line.dump() << '\n' << std::flush;
}

// The events a page takes its meeting keys from.
bool keyed(const nlohmann::json& payload) {
  const std::string kind = payload.value("kind", "");
  return kind == "meeting_joined" || kind == "meeting_rotate";
}

// Hands on what `log` has of interest past `seen` events.
void forward(std::size_t to, testing::EventLog& log, std::size_t& seen) {
  auto calls = log.of_kind<CallEvent>();
  for (; seen < calls.size(); ++seen)
    if (keyed(calls[seen].payload)) say({{"to", to}, {"payload", calls[seen].payload}});
}

int fail(const std::string& why) {
  say({{"failed", why}});
  return 1;
}

}  // namespace

int main() {
  corvane::log::set_filter(corvane::log::Filter::parse("error"));
  testing::StillWall wall;
  corvane::ScopedClockOverride still{wall};
  testing::EngineGroup group(kMembers + 1);
  std::vector<std::unique_ptr<testing::EventLog>> logs;
  for (std::size_t i = 0; i <= kMembers; ++i) logs.push_back(std::make_unique<testing::EventLog>(group.engine(i)));
  std::vector<std::size_t> seen(kMembers + 1, 0);

  auto started = group_call::call_with_members(group, kNinth - 1);
  if (!started) return fail(started.error());
  const std::string token = (*started)["token"];
  // Every rotation of the joins so far reaches every member.
  group.pass(0);
  for (std::size_t i = 1; i < kNinth; ++i) group.poll(i);

  nlohmann::json ready = nlohmann::json::array();
  ready.push_back(nlohmann::json::array({*started}));
  for (std::size_t i = 1; i < kNinth; ++i) {
    nlohmann::json events = nlohmann::json::array();
    for (const auto& c : logs[i]->of_kind<CallEvent>())
      if (keyed(c.payload)) events.push_back(c.payload);
    ready.push_back(std::move(events));
  }
  // The host's own rotations so far are in its window's first payloads.
  for (const auto& c : logs[0]->of_kind<CallEvent>())
    if (c.payload.value("kind", "") == "meeting_rotate") ready[0].push_back(c.payload);
  for (std::size_t i = 0; i <= kMembers; ++i) seen[i] = logs[i]->of_kind<CallEvent>().size();
  say({{"ready", true}, {"to", ready}});

  const auto count = [&](std::size_t i, std::string_view kind) { return logs[i]->calls_of(kind).size(); };
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "join") {
      wall.advance_ms(60'000);
      const std::size_t admitted = count(0, "meeting_participant");
      const std::size_t taken = count(kNinth, "meeting_joined");
      if (!group.run(meetings::join_meeting(group.shared(kNinth), token))) return fail("the join was not sent");
      group.pass(kNinth);
      group.poll(0);
      if (!spin_until([&] { return count(0, "meeting_participant") > admitted; }))
        return fail("the host handed out no key");
      forward(0, *logs[0], seen[0]);
      group.pass(0);
      group.poll(kNinth);
      if (!spin_until([&] { return count(kNinth, "meeting_joined") > taken; })) return fail("the ninth took no key");
      forward(kNinth, *logs[kNinth], seen[kNinth]);
      for (std::size_t i = 1; i < kNinth; ++i) {
        group.poll(i);
        forward(i, *logs[i], seen[i]);
      }
      say({{"done", "join"}});
    } else if (line == "leave") {
      const std::size_t rotations = count(0, "meeting_rotate");
      wall.advance_ms(2'000);
      if (!group.run(meetings::leave_meeting(group.shared(kNinth), token))) return fail("the leave was not sent");
      group.pass(kNinth);
      group.poll(0);
      if (!spin_until([&] { return count(0, "meeting_rotate") > rotations; }))
        return fail("the host did not rotate past the leaver");
      forward(0, *logs[0], seen[0]);
      group.pass(0);
      for (std::size_t i = 1; i <= kMembers; ++i) {
        group.poll(i);
        forward(i, *logs[i], seen[i]);
      }
      say({{"done", "leave"}});
    }
  }
  return 0;
}
