// The full group call the meeting benchmarks run over the server double in
// process: the host (profile 0) and eight members, and a wait fine enough to
// be timed.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "qen/engine/engine/meetings/meetings.hpp"
#include "qen/test_support/engine_group.hpp"

namespace group_call {

inline constexpr std::size_t kMembers = 8;

// Waits with a finer step than the tests' helpers, since the wait is timed.
inline bool spin_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return true;
}

// A video call of the host with members 1..`joined` in it and every member up
// to `kMembers` told of it; the host's "meeting_joined" object (its token
// among it), or the reason it failed.
inline std::expected<nlohmann::json, std::string> call_with_members(qen::engine::testing::EngineGroup& group,
                                                                    std::size_t joined) {
  std::vector<std::string> members;
  for (std::size_t i = 1; i <= kMembers; ++i) members.push_back(group.contacts[0][i].contact_id);
  auto started = group.run(qen::engine::meetings::start_group_call(group.shared(0), members, true));
  if (!started) return std::unexpected("the call was not started: " + started.error().text());
  const std::string token = (*started)["token"];
  group.pass(0);
  for (std::size_t i = 1; i <= kMembers; ++i) {
    qen::engine::testing::EventLog log(group.engine(i));
    group.poll(i);
    if (!log.wait_call("group_call_invite")) return std::unexpected("a member was not told");
  }
  for (std::size_t i = 1; i <= joined; ++i)
    if (auto taken = group.join_through(i, 0, token); !taken) return std::unexpected(taken.error());
  return std::move(*started);
}

}  // namespace group_call
