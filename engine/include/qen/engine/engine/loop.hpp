// The engine loop: the periodic background task that keeps the profile up to
// date and moves queued work out. Each cycle does the upkeep of teams,
// presence and due session steps on a working copy of the State and saves
// it in one transaction; then, with a Tor client present, it runs the v4
// step, prepares circuits, drops run-out warm routes, runs the outbound pass
// and reports a retirement to the mailbox server. Between cycles it waits
// for `outbound_wakeup` or 15 s ± 25 %, whichever comes first; a wake-up
// raised during a cycle is kept, so the next wait ends at once.
//
// Concurrency: one loop per engine. A cycle holds `cycle_lock` throughout;
// the store mutex only for the store step, never across network traffic;
// the "v3 lock" and the "warmth lock" only for their map work, each with no
// other lock held. The outbound pass and the steps around it take the locks
// they need themselves.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/async/notify.hpp"
#include "corvane/identity.hpp"
#include "qen/engine/common/engine_event.hpp"
#include "qen/engine/engine/session_services.hpp"
#include "qen/engine/records/state.hpp"
#include "qen/engine/records/team.hpp"
#include "qen/engine/store/store.hpp"

namespace qen::engine {

struct Engine;

inline constexpr std::uint64_t kCycleSeconds = 15;
inline constexpr std::uint64_t kInvitationLifetimeMs = 1'209'600'000;  // 14 days
inline constexpr std::uint64_t kHeldPostLifetimeMs = 86'400'000;
inline constexpr std::uint64_t kMeetingPresenceRefreshMs = 10'800'000;
// A session step that no tie-break owes waits this long after the last one's
// stamp, which lies up to half the spread before or after the step.
inline constexpr std::uint64_t kQuietStepSpacingMs = 3'600'000;
inline constexpr std::uint64_t kQuietStepSpreadMs = 1'800'000;

struct RosterMember {
  std::string key;
  Role role = Role::Member;
};

// What the team code does for the loop's upkeep. Every member is called with
// the store mutex held, on the batch the loop saves afterwards.
class TeamUpkeep {
 public:
  virtual ~TeamUpkeep() = default;
  // The members of the team's current roster; none when it does not read.
  virtual std::optional<std::vector<RosterMember>> read_roster(const Team& team) = 0;
  // The first member whose key text holds this signing key (lowercase hex).
  virtual const RosterMember* find_member_by_key(const std::vector<RosterMember>& members,
                                                 std::string_view signing_hex) = 0;
  // Drops ops that no longer apply and, for an owner, issues the next roster; true when the team changed.
  virtual bool issue_pending_team_ops(StoreBatch& batch, const std::string& team_id, std::uint64_t now_ms) = 0;
  // The `team` event with the team's view; `NoEvent` when the team is unknown.
  virtual EngineEvent team_changed_event(const State& state, const std::string& team_id) = 0;
  // Queues this identity's presence to every other member of its active teams
  // and notes the time in `presence_sent_ms`, clearing `presence_dirty`.
  virtual void send_team_presence(StoreBatch& batch, const IdentityRecord& identity, std::uint64_t now_ms) = 0;
  // Removes a team that is no longer wanted, with its held posts and stored rosters.
  virtual void delete_held_team_posts(StoreBatch& batch, const std::string& team_id) = 0;
};

// A step of a cycle's network part, given this identity's keys.
using CycleStep = std::function<asio::awaitable<void>(std::shared_ptr<Engine>, const corvane::Identity&)>;

// The neighbours a cycle calls besides the engine's own (the session code
// and the contact view of `Engine::neighbours`, the outbound pass). A part
// left empty is skipped: without team code there is no team upkeep and no
// presence refresh; without session code no session step.
struct LoopParts {
  std::shared_ptr<TeamUpkeep> teams;
  CycleStep v4_step;
  // The unforced report of this identity's retirement to the mailbox server.
  CycleStep retirement_report;
};

// One cycle, to its end.
asio::awaitable<void> run_engine_cycle(std::shared_ptr<Engine> engine, const LoopParts& parts);

// The wait before the next cycle: 15 s times a factor from 75 % to 125 %.
[[nodiscard]] std::chrono::milliseconds cycle_wait();

// Ends when `wakeup` is raised (or holds a stored wake-up) or `limit` passed;
// true for the wake-up.
[[nodiscard]] asio::awaitable<bool> wait_for_next_cycle(corvane::Notify& wakeup, std::chrono::milliseconds limit);

// Runs cycles until the task is dropped; the first one at once.
asio::awaitable<void> run_engine_loop(std::shared_ptr<Engine> engine, LoopParts parts);

}  // namespace qen::engine
