// Reads arbitrary bytes as a stored team record. A record that reads must
// survive being written and read again unchanged, and its view must build
// whatever its roster body holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "corvane/json/record.hpp"
#include "qen/engine/records/state.hpp"
#include "qen/engine/records/team.hpp"
#include "qen/engine/teams/team_view.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto team = qen::engine::read_team(corvane::ByteView(data, size));
  if (!team) {
    check(!team.error().text().empty());
    return 0;
  }
  auto out = qen::engine::serialize_team(*team);
  check(out.has_value());
  auto again = qen::engine::read_team(out->view());
  check(again.has_value() && *again == *team);

  qen::engine::State state;
  state.teams.push_back(*team);
  const qen::engine::TeamView view = qen::engine::build_team_view(state, *team);
  check(view.id == team->id);
  (void)qen::engine::team_changed_event(state, team->id);
  (void)qen::engine::held_frame_fits(team->held, size, true);
  return 0;
}
