// The one door through which the store's own parts are reached: its row core
// (connection, key, folder, part digests) and its State. Only the store's
// sources and its tests come in here; everything else sees the const views
// of store.hpp, so the State and the digests can change only where the save
// path and opening keep them in step with the database.
//
// Concurrency: as store.hpp, with the engine's store mutex held.
#pragma once

#include <memory>
#include <utility>

#include "store/core.hpp"
#include "qen/engine/store/store.hpp"

namespace qen::engine {

class StoreAccess {
 public:
  static Store make(StoreCore core, State state) {
    return Store(std::make_unique<StoreCore>(std::move(core)), std::move(state));
  }
  static StoreCore& core(Store& store) noexcept { return *store.core_; }
  static State& state(Store& store) noexcept { return store.state_; }
};

}  // namespace qen::engine
