// Team traffic: the frames members send each other inside the ordinary
// one-to-one envelopes (one queued copy per recipient, no fan-out by the
// server), their handling on arrival, frames kept until the roster they
// depend on arrives, the issuing of an owner's pending changes, and the
// intake of channel posts.
//
// Every change a team sees is a roster version signed by an owner; these
// routines adopt, store and pass on such versions and never alter a roster
// by any other road.
//
// Concurrency: everything here runs with the engine's store lock held, on
// the `StoreBatch` of the caller, which saves it in one transaction. Replies
// are only queued; nothing waits on the network.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/identity.hpp"
#include "corvane/secret.hpp"
#include "qen/engine/engine/events.hpp"
#include "qen/engine/engine/session_services.hpp"
#include "qen/engine/frames.hpp"
#include "qen/engine/mailbox/bundle_gate.hpp"
#include "qen/engine/store/store.hpp"
#include "qen/engine/teams/history.hpp"
#include "qen/engine/teams/roster.hpp"
#include "qen/engine/teams/roster_exchange.hpp"

namespace qen::engine {

inline constexpr std::string_view kTeamCopyLabel = "ctl:team";
inline constexpr std::string_view kPresenceCopyLabel = "ctl:presence";
inline constexpr std::string_view kMeetCopyLabel = "ctl:meet";
inline constexpr std::string_view kDeclinedTeamsBlob = "teams:declined";

// A frame naming a roster further ahead than this is not worth keeping.
inline constexpr std::uint64_t kHeldRosterLead = 64;
inline constexpr std::uint64_t kDeclineMemoryMs = 1'209'600'000;
inline constexpr std::size_t kMaxMeetBodyBytes = 4'096;
inline constexpr std::size_t kInvitationsPerSender = 4;
inline constexpr std::size_t kInvitationsFromAccepted = 24;
inline constexpr std::size_t kInvitationsFromOthers = 8;

// What every team routine works with: the batch, this identity and the
// session code through which copies are sealed or held.
struct TeamContext {
  StoreBatch& batch;
  const corvane::Identity& me;
  SessionServices& sessions;
  OwnStanding own;
  std::string me_hex;

  TeamContext(StoreBatch& b, const corvane::Identity& identity, SessionServices& services);
};

struct TeamOutcome {
  std::vector<IntakeEvent> events;
  bool wake = false;

  void take(TeamOutcome other);
};

[[nodiscard]] IntakeEvent team_event(std::string team_id);

// ---- kept roster versions
//
// Every verified version of a team's roster is kept as its own blob under its
// body digest, with the team's history (what is kept, and how the versions
// chain) in one blob beside them. Profiles that kept one copy per version
// number have those copies moved over the first time the history is read.

// The copy of one version, and the team's history.
[[nodiscard]] std::string kept_roster_key(std::string_view team_id, std::string_view digest);
[[nodiscard]] std::string roster_history_key(std::string_view team_id);
// The copy a profile of the older form kept for one version number.
[[nodiscard]] std::string numbered_roster_key(std::string_view team_id, std::uint64_t ver);

[[nodiscard]] RosterHistory load_roster_history(StoreBatch& batch, const Team& team);
// The history of a team just made or joined: its one version.
void start_roster_history(StoreBatch& batch, const Team& team);
[[nodiscard]] std::optional<SignedRoster> kept_roster(StoreBatch& batch, std::string_view team_id,
                                                      std::string_view digest);
[[nodiscard]] KeptBody kept_body_reader(StoreBatch& batch, std::string_view team_id);
// Keeps a verified version beside the team's others and drops what falls
// behind the horizon of the team's state, never its current or previous one.
void keep_roster(StoreBatch& batch, const Team& team, RosterHistory& history, const SignedRoster& roster);
// Every kept version of the team and its history, in either form.
void forget_kept_rosters(StoreBatch& batch, const Team& team);

// ---- sending

// One copy of a frame for one member of `members`; true when it was queued.
bool send_team_frame(TeamContext& ctx, std::span<const Member> members, std::string_view recipient_hex,
                     Header header, corvane::ByteView body, std::string_view copy_label, std::uint64_t now_ms);
// Tells everyone a just-issued roster concerns, including members it drops.
void build_team_frame(TeamContext& ctx, const std::string& team_id, std::span<const Member> previous_members,
                      const SignedRoster& roster, std::uint64_t now_ms);
// Versions `first` (at most 64 back) to the current one; true when any copy was queued.
bool send_roster(TeamContext& ctx, const std::string& team_id, const std::string& member_hex, std::uint64_t first,
                 std::uint64_t now_ms);
// At most one request per member and roster version.
bool send_roster_request(TeamContext& ctx, const std::string& team_id, const std::string& member_hex,
                         std::uint64_t now_ms);
// A request for the member's versions from `have` + 1 on, for a line that
// parted from ours further back; at most one per member and roster version.
bool send_deep_roster_request(TeamContext& ctx, const std::string& team_id, const std::string& member_hex,
                              std::uint64_t have, std::uint64_t now_ms);
// Copies of the team's channel posts still waiting for their recipient, with the recipient's key hex.
[[nodiscard]] std::vector<std::pair<std::string, StoredMessage>> make_recipient_copies(StoreBatch& batch,
                                                                                      std::string_view team_id);

// Whether the team's current roster lists the key as an owner or a member.
[[nodiscard]] bool team_lists_member(const Team& team, std::string_view key_hex);
// Deletes the team's waiting post copies except those `keep_for` keeps by
// recipient key (none kept when it is empty), and recomputes each post once.
void delete_team_copies(StoreBatch& batch, const std::string& team_id,
                        const std::function<bool(const std::string&)>& keep_for);

// Accepts a contact that an active team lists as owner or member; true when it changed.
bool accept_if_team_member(State& state, const std::string& contact_id);

// ---- held frames and pending changes

void hold_team_frame(StoreBatch& batch, const std::string& team_id, const std::string& from_hex, bool named,
                     Header header, corvane::ByteView body, std::uint64_t now_ms);
void retarget_team_posts(TeamContext& ctx, const std::string& team_id, const SignedRoster& roster, bool replace);
// Pending changes are not issued here but by the engine loop's next cycle,
// which the wake flag brings on: the versions of a line often arrive one after
// another in one fetch, and changes issued on each in turn would each part
// from the line at once, to be taken back and issued again on the next.
TeamOutcome replay_held_team_frames(TeamContext& ctx, const std::string& team_id, std::uint64_t now_ms);
// Moves the team onto the line that won where it parted from the held one
// (`choice` of kind Theirs), at the newest version of it that is kept: what
// this identity issued on the line it leaves goes back into its pending
// changes, to be issued again on top of the winner; then the held frames are
// run again as after any adoption.
TeamOutcome take_winning_line(TeamContext& ctx, const std::string& team_id, RosterHistory& history,
                              const LineChoice& choice, std::uint64_t now_ms);
bool issue_pending_team_ops(TeamContext& ctx, const std::string& team_id, std::uint64_t now_ms);

// ---- arriving frames

TeamOutcome handle_inbound_team_frame(TeamContext& ctx, const std::string& contact_id, const Header& header,
                                      corvane::ByteView body, std::uint64_t now_ms);
[[nodiscard]] std::expected<Roster, RosterRejection> check_invitation(const SignedRoster& roster,
                                                                      std::string_view me_hex,
                                                                      std::string_view sender_hex);
// Team id -> refusal time, without refusals older than 14 days.
[[nodiscard]] std::map<std::string, std::uint64_t> load_declined_teams(StoreBatch& batch, std::uint64_t now_ms);
[[nodiscard]] bool may_take_invitation(const State& state, const std::string& sender_contact_id);

// The message event of a new channel post; none when the post is refused.
std::optional<IntakeEvent> take_channel_post(TeamContext& ctx, const std::string& team_id,
                                             const std::string& sender_hex, const Header& header,
                                             corvane::ByteView body, std::uint64_t now_ms);

}  // namespace qen::engine
