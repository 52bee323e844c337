/*
 * Forwards one gate cycle step to the engine's mailbox, adding no logic of its own.
 */
#include "qen/engine/engine/probes.hpp"

#include "qen/engine/mailbox/bundle_gate.hpp"
#include "qen/engine/mailbox/prekeys.hpp"

namespace qen::engine {

asio::awaitable<void> run_v4_step(Engine& engine, const corvane::Identity& me) {
  co_await gate_cycle_step(engine.mailbox, me);
}

}  // namespace qen::engine
