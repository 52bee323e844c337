// What the web view shows of one team (`TeamView`): its name, this user's
// standing and role, one entry per member (name, display id, role, presence,
// missing posts, and flags about the member's keys and name), one per channel
// (unread count and the conversation that holds its posts), and the members
// who must update their program. Also the `team` event that carries it, and
// the view's JSON form.
//
// Built afresh from a team record, its current roster and the State's
// contacts, presence and profile on every answer and event; nothing is cached
// and nothing is changed.
//
// Pure over the State given, apart from reading the wall clock for presence
// expiry and the age of a gap; call with the store lock held when that is the
// engine's own State.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/json/record.hpp"
#include "qen/engine/common/engine_event.hpp"
#include "qen/engine/contacts/key_blocks.hpp"
#include "qen/engine/records/state.hpp"
#include "qen/engine/records/team.hpp"

namespace qen::engine {

// A gap in a member's posts older than this no longer counts as missing posts.
inline constexpr std::uint64_t kMissingPostsWindowMs = 604'800'000;
// A member whose contact lacks either capability bit runs a program too old for teams.
inline constexpr std::uint32_t kTeamCapBits[] = {0x80, 0x100};

struct TeamMemberView {
  std::string key;
  std::string name;
  std::string display_id;
  Role role = Role::Member;
  bool is_me = false;
  std::string status;
  std::uint64_t status_since_ms = 0;
  std::uint64_t missing = 0;
  std::string contact_id;
  bool keys_unverified = false;
  bool keys_conflict = false;
  bool name_clash = false;
  bool needs_update = false;

  bool operator==(const TeamMemberView&) const = default;
};

constexpr auto json_record(std::type_identity<TeamMemberView>) {
  using namespace corvane::json;
  using V = TeamMemberView;
  return record(field("key", &V::key), field("name", &V::name), field("display_id", &V::display_id),
                field("role", &V::role), field("is_me", &V::is_me), field("status", &V::status),
                field("status_since_ms", &V::status_since_ms), field("missing", &V::missing),
                field("contact_id", &V::contact_id), field("keys_unverified", &V::keys_unverified),
                field("keys_conflict", &V::keys_conflict), field("name_clash", &V::name_clash),
                field("needs_update", &V::needs_update));
}

struct TeamChannelView {
  std::string id;
  std::string name;
  bool archived = false;
  std::uint32_t unread = 0;
  std::string conversation_id;

  bool operator==(const TeamChannelView&) const = default;
};

constexpr auto json_record(std::type_identity<TeamChannelView>) {
  using namespace corvane::json;
  using V = TeamChannelView;
  return record(field("id", &V::id), field("name", &V::name), field("archived", &V::archived),
                field("unread", &V::unread), field("conversation_id", &V::conversation_id));
}

struct TeamView {
  std::string id;
  std::string name;
  TeamState state = TeamState::Invited;
  std::optional<Role> my_role;
  std::uint64_t version = 0;
  std::string invited_by;
  bool accepted = false;
  std::vector<TeamMemberView> members;
  std::vector<TeamChannelView> channels;
  std::vector<std::string> needs_update;

  bool operator==(const TeamView&) const = default;
};

constexpr auto json_record(std::type_identity<TeamView>) {
  using namespace corvane::json;
  using V = TeamView;
  return record(field("id", &V::id), field("name", &V::name), field("state", &V::state),
                field("my_role", &V::my_role), field("version", &V::version), field("invited_by", &V::invited_by),
                field("accepted", &V::accepted), field("members", &V::members), field("channels", &V::channels),
                field("needs_update", &V::needs_update));
}

// Never fails: a current body that does not read gives a view without name,
// role, members or channels, and version 0.
[[nodiscard]] TeamView build_team_view(const State& state, const Team& team);
// The `team` event of the team with that id, or `NoEvent` when the State holds none.
[[nodiscard]] EngineEvent team_changed_event(const State& state, std::string_view team_id);

// One compact object, keys in the view's field order; fails only when the writer does.
bool write_team_view(const TeamView& view, corvane::json::Writer& out);

// The first contact whose signing key, as lowercase hex, is the text.
[[nodiscard]] const StoredContact* find_contact_by_key_hex(const State& state, std::string_view key_hex);
// "meeting" during a meeting, else the chosen status, else "available".
[[nodiscard]] std::string own_presence_status(const State& state);

}  // namespace qen::engine
