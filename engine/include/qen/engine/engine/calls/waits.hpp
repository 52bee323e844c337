// The two waits of a call: the ringing timeout of an incoming call, which
// ends a call nobody answered, and the deadline on fetching a relay pass
// while a call is set up. Both follow the steady clock, so tests step them.
//
// Concurrency: both run on the task scheduler; the ringing timeout takes the
// calls lock itself, only for its decision at the end.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include "corvane/async/timeout.hpp"
#include "qen/engine/calls/registry.hpp"
#include "qen/engine/common/error.hpp"

namespace qen::engine::calls {

// Sleeps 60 s, then ends the call if it still rings unanswered and tells the
// web view ("call_ended" with reason "timeout") and the user (a missed call).
// `now_ms` reads the wall clock for the ended-call note.
asio::awaitable<void> call_timeout_task(CallsLock& calls, std::string call_id, std::string contact_id,
                                        std::string name, EventSink publish, std::function<std::uint64_t()> now_ms);

// A relay-pass request bounded by 20 s from now: its own result, or TimedOut.
using RelayPassOutcome = std::expected<std::expected<void, EngineError>, corvane::TimedOut>;
asio::awaitable<RelayPassOutcome> relay_pass_deadline(asio::awaitable<std::expected<void, EngineError>> request);

}  // namespace qen::engine::calls
