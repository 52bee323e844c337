// The tasks of a race, cancelled when the race's scope ends: the racers that
// lost are dropped, whether they still run or have their answer. Private to
// the transport's sources.
#pragma once

#include <vector>

#include "corvane/async.hpp"

namespace qen::engine {

struct CancelOnExit {
  std::vector<corvane::TaskHandle> tasks;
  ~CancelOnExit() {
    for (const auto& t : tasks) t.cancel();
  }
};

}  // namespace qen::engine
