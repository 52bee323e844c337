// The engine side of every team command: creating a team, an owner's
// changes, answering an invitation, leaving, posting to a channel, reading
// channel pages and read marks, and this user's status told to its teams;
// also the team work of the engine loop and the team frames of the session
// code.
//
// Concurrency: the asynchronous operations take the store lock themselves
// and must not be called with it held; each changes a working copy, saves it
// in one transaction and only then wakes the outbound pass and publishes its
// event, with no lock held. `send_team_presence`, `team_upkeep` and
// `team_frame_result` run under the lock their caller holds.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qen/engine/common/error.hpp"
#include "qen/engine/engine/loop.hpp"
#include "qen/engine/engine/teams/team_frames.hpp"
#include "qen/engine/message_view.hpp"
#include "qen/engine/teams/team_view.hpp"

namespace qen::engine {

struct Engine;

inline constexpr std::uint64_t kMeetingPresenceLifetimeMs = 14'400'000;
inline constexpr std::size_t kDeclinedTeamsKept = 256;
inline constexpr std::uint64_t kDefaultChannelPage = 200;

namespace team_refusal {
inline constexpr std::string_view kNotOwner = "only an owner of the team can do that";
inline constexpr std::string_view kNoChannelName = "a channel needs a name";
inline constexpr std::string_view kNoTeamName = "a team needs a name";
inline constexpr std::string_view kNoInvitation = "there is no open invitation for this team";
inline constexpr std::string_view kWithdrawn = "this invitation was withdrawn";
inline constexpr std::string_view kNotMember = "you are not a member of this team";
inline constexpr std::string_view kOnlyOwner = "you are the only owner: make another member an owner first";
inline constexpr std::string_view kNothingToChange = "nothing to change";
inline constexpr std::string_view kArchived = "this channel is archived";
inline constexpr std::string_view kOtherThread = "answers go under a message of the same channel";
inline constexpr std::string_view kUnknownStatus = "unknown status";
}  // namespace team_refusal

// The handling of one arriving team frame, in the session code's terms.
TeamFrameResult team_frame_result(StoreBatch& batch, const corvane::Identity& me, SessionServices& sessions,
                                  const std::string& contact_id, const ParsedFrame& frame, std::uint64_t now_ms);

// The loop's team upkeep over the real team code.
[[nodiscard]] std::shared_ptr<TeamUpkeep> make_team_upkeep(std::shared_ptr<SessionServices> sessions);

// Queues this identity's presence to every other owner and member of its
// active teams, once per member, and notes the send.
void send_team_presence(TeamContext& ctx, std::uint64_t now_ms);

// ---- the operations an owner's commands end in
[[nodiscard]] Op invite_op(const StoredContact& contact);
// A channel id of 8 random bytes; the name is handed on unchanged.
[[nodiscard]] Op add_channel_op(std::string name);

[[nodiscard]] asio::awaitable<std::expected<TeamView, EngineError>> apply_team_change(Engine& engine,
                                                                                     std::string team_id,
                                                                                     std::vector<Op> ops);
// Looks the contact up, then applies its invitation.
[[nodiscard]] asio::awaitable<std::expected<TeamView, EngineError>> invite_to_team(Engine& engine,
                                                                                  std::string team_id,
                                                                                  std::string contact_id);
[[nodiscard]] asio::awaitable<std::expected<TeamView, EngineError>> create_team(Engine& engine, std::string name);
[[nodiscard]] asio::awaitable<std::expected<TeamView, EngineError>> respond_to_invitation(Engine& engine,
                                                                                         std::string team_id,
                                                                                         bool accept);
[[nodiscard]] asio::awaitable<std::expected<TeamView, EngineError>> leave_team(Engine& engine, std::string team_id);

// Every team, by name in lower case, equal names in stored order.
[[nodiscard]] asio::awaitable<std::vector<TeamView>> list_teams(Engine& engine);

// The roster under which a post may go into the channel (or thread); else
// why it may not. Lets a caller refuse before costly work such as an upload.
// Runs under the store lock, on the caller's batch.
[[nodiscard]] std::expected<Roster, EngineError> channel_post_roster(StoreBatch& batch, std::string_view team_id,
                                                                    std::string_view channel_id,
                                                                    const std::optional<std::string>& thread);
[[nodiscard]] asio::awaitable<std::expected<MessageView, EngineError>> send_channel_message(
    Engine& engine, std::string team_id, std::string channel_id, std::optional<std::string> thread,
    corvane::Bytes body, std::string text, std::optional<StoredAttachment> attachment, std::uint32_t kind);
[[nodiscard]] asio::awaitable<std::expected<MessageView, EngineError>> send_channel_text(
    Engine& engine, std::string team_id, std::string channel_id, std::string text,
    std::optional<std::string> thread);

[[nodiscard]] asio::awaitable<std::vector<MessageView>> channel_messages(Engine& engine, std::string team_id,
                                                                         std::string channel_id,
                                                                         std::optional<std::string> before,
                                                                         std::optional<std::uint32_t> limit);
// On a profile opened read-only the mark is kept in memory only: that
// profile's store is never written.
[[nodiscard]] asio::awaitable<std::expected<void, EngineError>> mark_channel_read(Engine& engine,
                                                                                  std::string team_id,
                                                                                  std::string channel_id,
                                                                                  bool read_only);

[[nodiscard]] asio::awaitable<std::expected<void, EngineError>> set_status(Engine& engine, std::string status);
[[nodiscard]] asio::awaitable<std::expected<void, EngineError>> set_in_call_presence(Engine& engine,
                                                                                    bool in_meeting);

}  // namespace qen::engine
