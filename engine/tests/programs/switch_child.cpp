// A start-up that stops dead at one point of finishing an identity switch:
// `switch_child <profile> <point>` finishes the pending switch of the
// profile and kills itself with SIGKILL when it reaches the point numbered
// <point> (see SwitchPoint); any other number lets it run to the end.
#include <csignal>
#include <cstdlib>
#include <string>

#include "qen/engine/engine/lifecycle/pending_switch.hpp"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const int stop_at = std::atoi(argv[2]);
  qen::engine::SwitchClock clock;
  clock.reached = [stop_at](qen::engine::SwitchPoint point) {
    if (static_cast<int>(point) == stop_at) std::raise(SIGKILL);
  };
  const auto outcome = qen::engine::finish_pending_switch(argv[1], clock);
  return outcome.kind == qen::engine::SwitchOutcome::Kind::Failed ? 1 : 0;
}
