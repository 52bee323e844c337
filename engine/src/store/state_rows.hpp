// The State as meta rows: the split into one row per contact, conversation and
// team, "presence" and "core", the split a save needs over the stored state,
// and the load of the rows back into a State.
//
// Pure over the State they are given, apart from load_state_parts, which reads
// through the core with the engine's store mutex held.
#pragma once

#include <expected>
#include <vector>

#include "corvane/secret.hpp"
#include "qen/engine/records/state.hpp"
#include "qen/engine/store/error.hpp"
#include "store/core.hpp"

namespace qen::engine {

// The State as its meta rows: one per contact, conversation and team (named
// by id, a repeated id numbered "#2", "#3", ...), then "presence", then
// "core". The row names are left in the state's `parts`; nothing else of the
// state changes, on failure neither. A record that cannot be written is
// Damaged with the writer's text.
std::expected<std::vector<StatePart>, StoreError> serialize_state(State& state);

// The same split for a save over `stored`, the state whose rows `digests`
// describes. When every contact, conversation and team keeps its row name
// (the common change: records edited in place), only the parts that may
// differ come back, not whole: a record still shared with `stored` is skipped
// unlooked-at, one handed out for change is compared and comes only when it
// differs, and the core row only when one of its own fields differs.
// Otherwise the whole split, where a record equal to the stored one of the
// same row comes as its known digest, unwritten and unhashed. Either way the
// save writes the same rows; it only skips the work for unchanged ones.
std::expected<ChangedParts, StoreError> serialize_changed_state(const State& stored, State& state,
                                                                const PartDigests& digests);

// Fills contacts, conversations, teams and presence from the rows the state's
// `parts` names, and takes `parts` out. A named row that is absent is Damaged
// "a part of the stored state is missing"; an absent presence row is an empty
// map. The first failure stops the load and leaves the collections as they were.
std::expected<void, StoreError> load_state_parts(StoreCore& core, State& state);

// One State JSON value, as the core row and the legacy file hold it; Damaged
// with the reader's text.
std::expected<State, StoreError> read_state(corvane::ByteView bytes);

}  // namespace qen::engine
