// The team record: the signed rosters a profile holds for one team, its
// standing in it, changes not yet issued, post sequence and clock
// bookkeeping, frames waiting for a newer roster, and unread counts.
//
// Plain values. Written compact with every key every time (`previous` and
// `last_issued` as null when absent); maps keep the last of two equal keys.
// A change is one object tagged by "op", written first and read from anywhere
// in the object. The roster body is kept byte for byte and never parsed here.
// Pure; any thread. Teams live in the State and change under the store lock.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "corvane/json/record.hpp"
#include "corvane/secret.hpp"
#include "qen/engine/records/frame_header.hpp"

namespace qen::engine {

enum class TeamState : std::uint8_t { Invited, Active, Declined, Removed, Left };

constexpr auto json_words(std::type_identity<TeamState>) {
  return corvane::json::words<TeamState>({{TeamState::Invited, "invited"},
                                          {TeamState::Active, "active"},
                                          {TeamState::Declined, "declined"},
                                          {TeamState::Removed, "removed"},
                                          {TeamState::Left, "left"}});
}

// A role below Invited is an owner or a member.
enum class Role : std::uint8_t { Owner, Member, Invited };

constexpr auto json_words(std::type_identity<Role>) {
  return corvane::json::words<Role>({{Role::Owner, "owner"}, {Role::Member, "member"}, {Role::Invited, "invited"}});
}

// The roster text exactly as it was signed, and the owner's signature in hex.
struct SignedRoster {
  std::string body;
  std::string sig;

  bool operator==(const SignedRoster&) const = default;
};

constexpr auto json_record(std::type_identity<SignedRoster>) {
  using namespace corvane::json;
  return record(field("body", &SignedRoster::body, required), field("sig", &SignedRoster::sig, required));
}

namespace team_op {
struct Invite {
  std::string id;  // the invitee's key block as base64 text
  bool operator==(const Invite&) const = default;
};
struct Admit {
  std::string key;
  bool operator==(const Admit&) const = default;
};
struct Remove {
  std::string key;
  bool operator==(const Remove&) const = default;
};
struct SetRole {
  std::string key;
  Role role = Role::Member;
  bool operator==(const SetRole&) const = default;
};
struct RenameTeam {
  std::string name;
  bool operator==(const RenameTeam&) const = default;
};
struct AddChannel {
  std::string id;
  std::string name;
  bool operator==(const AddChannel&) const = default;
};
struct RenameChannel {
  std::string id;
  std::string name;
  bool operator==(const RenameChannel&) const = default;
};
struct ArchiveChannel {
  std::string id;
  bool archived = false;
  bool operator==(const ArchiveChannel&) const = default;
};

constexpr auto json_record(std::type_identity<Invite>) {
  using namespace corvane::json;
  return record(field("id", &Invite::id, required));
}
constexpr auto json_record(std::type_identity<Admit>) {
  using namespace corvane::json;
  return record(field("key", &Admit::key, required));
}
constexpr auto json_record(std::type_identity<Remove>) {
  using namespace corvane::json;
  return record(field("key", &Remove::key, required));
}
constexpr auto json_record(std::type_identity<SetRole>) {
  using namespace corvane::json;
  return record(field("key", &SetRole::key, required), field("role", &SetRole::role, required));
}
constexpr auto json_record(std::type_identity<RenameTeam>) {
  using namespace corvane::json;
  return record(field("name", &RenameTeam::name, required));
}
constexpr auto json_record(std::type_identity<AddChannel>) {
  using namespace corvane::json;
  return record(field("id", &AddChannel::id, required), field("name", &AddChannel::name, required));
}
constexpr auto json_record(std::type_identity<RenameChannel>) {
  using namespace corvane::json;
  return record(field("id", &RenameChannel::id, required), field("name", &RenameChannel::name, required));
}
constexpr auto json_record(std::type_identity<ArchiveChannel>) {
  using namespace corvane::json;
  return record(field("id", &ArchiveChannel::id, required), field("archived", &ArchiveChannel::archived, required));
}
}  // namespace team_op

// One change to a team, in the order of its kinds.
using Op = std::variant<team_op::Invite, team_op::Admit, team_op::Remove, team_op::SetRole, team_op::RenameTeam,
                        team_op::AddChannel, team_op::RenameChannel, team_op::ArchiveChannel>;

}  // namespace qen::engine

// Op is a std::variant, whose associated namespaces are those of its
// alternatives: its union table is found beside them.
namespace qen::engine::team_op {
constexpr auto json_union(std::type_identity<Op>) {
  return corvane::json::tagged_union<Op>("op", "invite", "admit", "remove", "set_role", "rename_team", "add_channel",
                                         "rename_channel", "archive_channel");
}
}  // namespace qen::engine::team_op

namespace qen::engine {

// The roster version this identity last issued and the changes it carried;
// stored as the two-element array [version, [changes]].
struct LastIssued {
  std::uint64_t version = 0;
  std::vector<Op> ops;

  bool operator==(const LastIssued&) const = default;
};

constexpr auto json_record(std::type_identity<LastIssued>) {
  using namespace corvane::json;
  return record(field("version", &LastIssued::version), field("ops", &LastIssued::ops)).as_array();
}

// A team frame kept until a newer roster arrives.
struct HeldFrame {
  std::string from;  // the sender's member key
  Header header;
  corvane::Bytes body;  // inline body; empty when it lies in `blob`
  std::uint64_t at_ms = 0;
  std::string blob;
  std::uint64_t size = 0;
  bool unnamed = false;

  bool operator==(const HeldFrame&) const = default;
};

constexpr auto json_record(std::type_identity<HeldFrame>) {
  using namespace corvane::json;
  return record(field("from", &HeldFrame::from, required),      //
                field("header", &HeldFrame::header, required),  //
                field("body", &HeldFrame::body),                //
                field("at_ms", &HeldFrame::at_ms, required),    //
                field("blob", &HeldFrame::blob),                //
                field("size", &HeldFrame::size),                //
                field("unnamed", &HeldFrame::unnamed));
}

// How far one member's post sequence numbers are accounted for.
struct SeqTrack {
  std::uint64_t base = 0;
  std::set<std::uint64_t> above;
  std::uint64_t gap_since_ms = 0;
  std::uint64_t lost = 0;

  bool operator==(const SeqTrack&) const = default;
};

constexpr auto json_record(std::type_identity<SeqTrack>) {
  using namespace corvane::json;
  return record(field("base", &SeqTrack::base, required), field("above", &SeqTrack::above, required),
                field("gap_since_ms", &SeqTrack::gap_since_ms), field("lost", &SeqTrack::lost));
}

struct Team {
  std::string id;
  SignedRoster current;
  std::optional<SignedRoster> previous;
  TeamState state = TeamState::Invited;
  std::vector<Op> pending_ops;
  std::uint64_t my_seq = 0;
  std::map<std::string, std::uint64_t> lamport;     // channel id
  std::map<std::string, SeqTrack> seq_seen;         // member key
  std::string invited_by;
  std::uint64_t invited_at_ms = 0;
  std::map<std::string, std::uint64_t> invites_sent_ms;  // member key
  std::uint64_t created_at_ms = 0;
  bool accepted = false;
  std::map<std::string, std::uint64_t> roster_sent;  // member key, or "req:" + member key
  std::vector<HeldFrame> held;
  std::optional<LastIssued> last_issued;
  std::map<std::string, std::uint32_t> unread;  // channel id

  bool operator==(const Team&) const = default;
};

constexpr auto json_record(std::type_identity<Team>) {
  using namespace corvane::json;
  return record(field("id", &Team::id, required),                  //
                field("current", &Team::current, required),        //
                field("previous", &Team::previous),                //
                field("state", &Team::state, required),            //
                field("pending_ops", &Team::pending_ops),          //
                field("my_seq", &Team::my_seq),                    //
                field("lamport", &Team::lamport),                  //
                field("seq_seen", &Team::seq_seen),                //
                field("invited_by", &Team::invited_by),            //
                field("invited_at_ms", &Team::invited_at_ms),      //
                field("invites_sent_ms", &Team::invites_sent_ms),  //
                field("created_at_ms", &Team::created_at_ms),      //
                field("accepted", &Team::accepted),                //
                field("roster_sent", &Team::roster_sent),          //
                field("held", &Team::held),                        //
                field("last_issued", &Team::last_issued),          //
                field("unread", &Team::unread));
}

// The budget of the frames one team keeps waiting for a newer roster. Frames
// whose sender neither roster lists get a smaller share, so that strangers
// cannot crowd out the frames of members.
inline constexpr std::size_t kMaxHeldFrames = 200;
inline constexpr std::uint64_t kMaxHeldFrameBytes = 606'208;
inline constexpr std::uint64_t kMaxHeldBytes = 4'194'304;
inline constexpr std::size_t kMaxUnnamedHeldFrames = 40;
inline constexpr std::uint64_t kMaxUnnamedHeldBytes = 1'048'576;

// A held frame counts as the larger of its inline body and its recorded size.
[[nodiscard]] std::uint64_t held_frame_size(const HeldFrame& frame) noexcept;
// Whether one more frame of `body_size` bytes may join `held` within the budget.
[[nodiscard]] bool held_frame_fits(const std::vector<HeldFrame>& held, std::uint64_t body_size, bool unnamed) noexcept;

// Exactly one team object; only white space may follow it.
std::expected<Team, corvane::json::JsonError> read_team(corvane::ByteView json);
std::expected<corvane::SecretBytes, corvane::json::JsonError> serialize_team(const Team& team);

bool write_signed_roster(const SignedRoster& roster, corvane::json::Writer& out);

std::string_view serialize_team_state(TeamState state) noexcept;
std::string_view serialize_role(Role role) noexcept;
// A list of changes, as `pending_ops` holds it.
std::expected<corvane::SecretBytes, corvane::json::JsonError> serialize_team_op(const std::vector<Op>& ops);

}  // namespace qen::engine
