/*
 * Bounds two waits of a call: one coroutine ends a call left unanswered after the ring timeout,
 * the other puts a deadline on the relay pass request.
 */
#include "qen/engine/engine/calls/waits.hpp"

#include <utility>

#include "corvane/clock.hpp"

namespace qen::engine::calls {

asio::awaitable<void> call_timeout_task(CallsLock& calls, std::string call_id, std::string contact_id,
                                        std::string name, EventSink publish, std::function<std::uint64_t()> now_ms) {
  co_await corvane::sleep_for(kRingTimeout);
  bool ended = false;
  {
    auto s = calls.lock();
    ended = end_unanswered_call(*s, call_id, now_ms());
  }
  // False means there was no unanswered call left to end, so no event goes out.
  if (!ended) co_return;
  publish(CallEvent{nlohmann::json{{"kind", "call_ended"}, {"call_id", call_id}, {"reason", "timeout"}}});
  publish(MissedCallEvent{std::move(contact_id), std::move(name)});
}

asio::awaitable<RelayPassOutcome> relay_pass_deadline(asio::awaitable<std::expected<void, EngineError>> request) {
  const auto now = corvane::SteadyClock::now();
  // Past the clock's end there is no deadline at all.
  if (now > corvane::SteadyClock::time_point::max() - kRelayPassDeadline) co_return co_await std::move(request);
  // The check above subtracts from the maximum, so this sum cannot overflow.
  co_return co_await corvane::with_deadline(std::move(request), now + kRelayPassDeadline);
}

}  // namespace qen::engine::calls
