// Route warm-up: building a Tor circuit takes seconds, so the engine sends
// one PING over a route's circuit as soon as the user is about to use it
// (a conversation opened or typed in, a call starting). The activity map
// remembers recent use of a route, the warm-route map which routes need no
// new warm-up; both count engine uptime and are never stored.
//
// Concurrency: both maps live under the "warmth lock", which is held only for
// the map work, never while the transport is asked or a task is started, and
// never together with another lock of the engine; callers may hold the store
// lock. The warm-up task runs on its own; nothing waits for it.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string_view>

#include "qen/engine/records/state.hpp"

namespace qen::engine {

struct Engine;

using RouteKey = std::array<std::uint8_t, 32>;

inline constexpr std::uint64_t kWarmRouteSeconds = 240;
inline constexpr std::uint64_t kActivityMinMs = 180'000;
inline constexpr std::uint64_t kActivityMaxMs = 600'000;

// Noted at `at_ms` (engine uptime), counting for `span_ms`.
struct Lease {
  std::uint64_t at_ms = 0;
  std::uint64_t span_ms = 0;

  // A clock behind the note counts as no time passed.
  bool run_out(std::uint64_t now_ms) const noexcept { return (now_ms > at_ms ? now_ms - at_ms : 0) >= span_ms; }
};

using LeaseMap = std::map<RouteKey, Lease>;
void remove_run_out(LeaseMap& map, std::uint64_t now_ms);

// What the "warmth lock" guards.
struct Warmth {
  LeaseMap activity;
  LeaseMap warm;
};

// A one-to-one conversation's route is its contact's drop key, a team
// channel's that team's drop-pool key. None for a retired or keyless
// identity, an unknown conversation or team, a team that is not active, and
// a contact that is blocked or retired.
[[nodiscard]] std::optional<RouteKey> find_conversation_warm_key(const State& state, std::string_view conversation_id);

// Marks the route warm and starts its warm-up, unless it is warm already.
// Without a Tor client the route stays marked warm for its lifetime with no
// warm-up, so it is not retried sooner.
void warm_route(const std::shared_ptr<Engine>& engine, const RouteKey& key, std::uint64_t now_ms);

// For operations that send over the route themselves: notes the activity and
// marks the route warm, starting nothing.
void note_activity(Engine& engine, const RouteKey& key);

}  // namespace qen::engine
