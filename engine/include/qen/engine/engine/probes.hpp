// The v4 step of an engine-loop cycle: this identity's own prekey bundle
// published when owed, then the bundle gate's stages (contacts' bundles
// fetched, the update-day recheck, and probes of contacts that do not show
// protocol v4 yet, at most 8 a run), so that what a probe learns reaches the
// contacts before the outbound pass of the same cycle.
//
// Concurrency: called by the engine loop with `cycle_lock` held and no other
// lock, only while the transport has a Tor client. No lock is held across a
// request. A gate run that the mailbox poll pass started keeps the fetch
// stage to itself; the recheck and the due probes still run every cycle.
#pragma once

#include <asio/awaitable.hpp>

#include "corvane/identity.hpp"
#include "qen/engine/engine/engine.hpp"

namespace qen::engine {

asio::awaitable<void> run_v4_step(Engine& engine, const corvane::Identity& me);

}  // namespace qen::engine
