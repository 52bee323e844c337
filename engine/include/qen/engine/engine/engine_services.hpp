// The engine's side of the mailbox client: the store under the engine's store
// mutex, the opening and intake of fetched envelopes through the session
// code, what a contact's bundle releases, and the event channel; and the
// turning of what the session code collected into the events the user
// interface gets.
//
// Concurrency: the services may be called from any engine task once
// `attach_engine_services` has run (before any task starts). They hold the
// engine weakly: once it is gone they do nothing. `engine_events_of` runs
// with the store lock held, over the State just committed.
#pragma once

#include <memory>
#include <vector>

#include "qen/engine/common/engine_event.hpp"
#include "qen/engine/engine/engine.hpp"
#include "qen/engine/engine/events.hpp"

namespace qen::engine {

// Puts the engine's own services into its mailbox client.
void attach_engine_services(const std::shared_ptr<Engine>& engine);

// The events in order; a contact event without a contact view to show and
// a call event whose payload is not JSON are left out.
[[nodiscard]] std::vector<EngineEvent> engine_events_of(const State& state, std::vector<IntakeEvent> events,
                                                        const EngineNeighbours& neighbours);

}  // namespace qen::engine
