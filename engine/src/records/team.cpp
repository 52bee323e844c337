#include "qen/engine/records/team.hpp"

#include <algorithm>

namespace qen::engine {

namespace json = corvane::json;

namespace {

template <class E>
std::string_view word_of(E value) noexcept {
  for (const auto& [v, word] : json::word_table<E>.entries) {
    if (v == value) return word;
  }
  return {};
}

}  // namespace

std::expected<Team, json::JsonError> read_team(corvane::ByteView bytes) { return json::read<Team>(bytes); }

std::expected<corvane::SecretBytes, json::JsonError> serialize_team(const Team& team) { return json::write(team); }

bool write_signed_roster(const SignedRoster& roster, json::Writer& out) { return json::write_value(out, roster); }

std::uint64_t held_frame_size(const HeldFrame& frame) noexcept {
  return std::max<std::uint64_t>(frame.size, frame.body.size());
}

bool held_frame_fits(const std::vector<HeldFrame>& held, std::uint64_t body_size, bool unnamed) noexcept {
  if (held.size() >= kMaxHeldFrames || body_size > kMaxHeldFrameBytes) return false;
  std::uint64_t all = body_size;
  std::uint64_t strangers = body_size;
  std::size_t stranger_frames = 0;
  for (const HeldFrame& f : held) {
    // Each size is checked before it is added, so a damaged record cannot wrap the sums round.
    const std::uint64_t size = std::min(held_frame_size(f), kMaxHeldBytes + 1);
    all += size;
    if (f.unnamed) {
      strangers += size;
      ++stranger_frames;
    }
  }
  if (all > kMaxHeldBytes) return false;
  return !unnamed || (stranger_frames < kMaxUnnamedHeldFrames && strangers <= kMaxUnnamedHeldBytes);
}

std::string_view serialize_team_state(TeamState state) noexcept { return word_of(state); }
std::string_view serialize_role(Role role) noexcept { return word_of(role); }

std::expected<corvane::SecretBytes, json::JsonError> serialize_team_op(const std::vector<Op>& ops) {
  return json::write(ops);
}

}  // namespace qen::engine
