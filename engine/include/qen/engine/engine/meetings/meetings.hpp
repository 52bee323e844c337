// Meetings and group calls over the engine: starting one (the call at the
// meeting service, its claim material and slots, the "started" frames and the
// host's signal poll), joining, leaving and ending, the host's long poll of
// guest presence, key rotation with its hand-over to members and guests, the
// receiving end of every meeting frame, and the small commands around them
// (tickets, guest links, declining an invitation).
//
// Meeting frames leave as control rows of "ctl:meet", queued in one store
// transaction and sent by the outbound pass; guest keys go through the
// meeting service. Nothing of a meeting is stored: the registry lives in the
// engine's memory.
//
// Concurrency: every operation runs on the task scheduler, many at once. The
// "meetings lock" is taken only for the registry's own short steps and the
// store's mutex only for lookups and the control rows' save; neither is held
// across a request, a sleep or a send. `handle_meeting_frame` runs on the
// signal dispatch task, one frame at a time; the poll task, the relay
// warm-up and the guest re-key task run detached and hold the engine.
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/secret.hpp"
#include "qen/engine/common/error.hpp"
#include "qen/engine/engine/event_routing.hpp"
#include "qen/engine/meetings/guests.hpp"
#include "qen/engine/meetings/registry.hpp"

namespace qen::engine {
struct Engine;
}

namespace qen::engine::meetings {

// A joiner's request for the key waits this long for it.
inline constexpr std::uint64_t kPendingJoinMs = 90'000;
inline constexpr std::size_t kGroupCallInvitedMost = 8;
// Admission tickets for a joiner: tries, and the pause before each retry.
inline constexpr int kTicketTries = 3;
inline constexpr std::uint64_t kTicketRetryMs = 700;
// A member's slot keeps a ticket's expiry at most this far ahead, or this
// long for a ticket that names none.
inline constexpr std::uint64_t kSlotTicketMostS = 3'600;
inline constexpr std::uint64_t kSlotTicketDefaultS = 600;
// The UI switches keys within these bounds of a member's rotation frame.
inline constexpr std::uint64_t kSwitchShownLeastMs = 800;
inline constexpr std::uint64_t kSwitchShownMostMs = 15'000;
// Pause after a failed poll or one that neither carried signals nor waited.
inline constexpr std::uint64_t kPollPauseMs = 1'000;
inline constexpr std::uint32_t kPollFailureLogEvery = 30;

inline constexpr std::string_view kGroupCallTitle = "Group call";
inline constexpr std::string_view kGuestName = "Guest";

namespace meeting_text {
inline constexpr std::string_view kNoContacts = "choose at least one contact";
inline constexpr std::string_view kRoomFor = "a group call has room for 9 people, you included";
inline constexpr std::string_view kNotTeamMember = "you are not a member of this team";
inline constexpr std::string_view kNoV2 = "The server can't set up this call in the current form right now. Try again later.";
inline constexpr std::string_view kTicketsNotAsked =
    "the meeting service turned on admission tickets that were not asked for";
inline constexpr std::string_view kTicketsNoneForUs =
    "the meeting service announced admission tickets but sent none for this device";
inline constexpr std::string_view kOlderCallForm =
    "This call uses an older form, which this version of Qen no longer joins. The host needs to update Qen.";
inline constexpr std::string_view kCallFormat = "This call uses a format this version of Qen cannot take part in.";
}  // namespace meeting_text

// What `create_group_call` starts: for a group call the scope's invited keys
// and `members` are the same keys.
struct MeetingPlan {
  MeetingScope scope;
  std::string title;
  std::vector<std::string> members;  // key texts, this identity left out
  bool video = false;
};

// ---- sending and telling ------------------------------------------------------

// Queues one copy of the meeting frame per recipient key as a control row of
// "ctl:meet" and saves them in one transaction, then wakes the outbound pass.
// A recipient that is no contact (group call) or no owner or member of the
// team (team meeting), or whose copy is refused, is left out of the count.
[[nodiscard]] asio::awaitable<std::expected<std::size_t, EngineError>> send_meeting_control(
    Engine& engine, const MeetingScope& scope, std::vector<std::string> recipients, corvane::SecretBytes frame);

// {"kind":"meeting_notice","token","text"} to the local interface.
void publish_meeting_notice(Engine& engine, std::string_view token, std::string_view text);

// Puts `ice`, the relay servers of the cached relay pass, into the object.
void add_ice_servers(Engine& engine, nlohmann::json& object);

// Fetches a relay pass in a task of its own, so the ICE servers of the
// meeting's events can come from the cache; a failure only logs.
void warm_meeting_relay(const std::shared_ptr<Engine>& engine);

// A fresh key under the next epoch for a hosted meeting, the "rotate" frame to
// its present members, the guests' hand-over and the local "meeting_rotate".
// False when it did not rotate: not hosted, or the count moved since
// `expected_rotations`. A meeting whose epochs are used up is ended instead,
// since a wrapped epoch would name an old key again.
[[nodiscard]] asio::awaitable<bool> rotate_meeting_key(std::shared_ptr<Engine> engine, std::string token,
                                                       std::optional<std::uint64_t> expected_rotations,
                                                       std::optional<std::string> left_out);

// ---- starting, joining, leaving ------------------------------------------

// The meeting service's answer to a creation, checked against the admission
// asked for. With ticket admission and no ticket for this device in the
// answer, `own_ticket` is empty and the caller asks the service for one.
struct CreationAnswer {
  std::string token;
  SfuAdmission granted = SfuAdmission::Open;
  std::optional<std::string> own_ticket;
  std::optional<std::string> onion_base;
  bool fv2 = false;
};
[[nodiscard]] std::expected<CreationAnswer, EngineError> read_creation_answer(const nlohmann::json& answer,
                                                                            SfuAdmission asked);

// Creates the call at the meeting service, hosts it, tells the invited and
// starts the poll task; answers the host's "meeting_joined" object.
[[nodiscard]] asio::awaitable<std::expected<nlohmann::json, EngineError>> create_group_call(
    std::shared_ptr<Engine> engine, MeetingPlan plan);
[[nodiscard]] asio::awaitable<std::expected<nlohmann::json, EngineError>> start_group_call(
    std::shared_ptr<Engine> engine, std::vector<std::string> contact_ids, bool video);
[[nodiscard]] asio::awaitable<std::expected<nlohmann::json, EngineError>> start_meeting(
    std::shared_ptr<Engine> engine, std::string team_id, std::string channel_id, bool video);
[[nodiscard]] asio::awaitable<std::expected<void, EngineError>> decline_group_call(Engine& engine, std::string token);

// Asks the announcing host for the key; the key arrives later as a frame.
[[nodiscard]] asio::awaitable<std::expected<void, EngineError>> join_meeting(std::shared_ptr<Engine> engine,
                                                                           std::string token);
// Ends a hosted meeting for everybody; otherwise tells the host and forgets it.
[[nodiscard]] asio::awaitable<std::expected<void, EngineError>> leave_meeting(std::shared_ptr<Engine> engine,
                                                                            std::string token);
// Removes the hosted meeting, hangs up at the meeting service, sends "end"
// to its members and publishes "meeting_ended". NotFound "meeting" when it
// is not hosted.
[[nodiscard]] asio::awaitable<std::expected<void, EngineError>> end_hosted_meeting(Engine& engine, std::string token);

// The host's long poll of one hosted meeting's guest signals; ends with the
// meeting, when the service ends its session, or when it cannot sign.
asio::awaitable<void> meeting_signal_poll_task(std::shared_ptr<Engine> engine, std::string token);

// ---- the small commands ---------------------------------------------------

// The host's fresh admission ticket, kept as its own; "" under open admission.
[[nodiscard]] asio::awaitable<std::expected<std::string, EngineError>> meeting_sfu_ticket(Engine& engine,
                                                                                        std::string token);
// Hands out the next free slot's guest link for good.
[[nodiscard]] std::expected<GuestAccess, EngineError> meeting_guest_access(Engine& engine, std::string_view token);

// ---- receiving --------------------------------------------------------------

// The receiving end of one meeting frame (a call signal whose `source` is
// "team" or "contacts"). Never fails: what cannot be taken is dropped, some of
// it with a log line.
asio::awaitable<void> handle_meeting_frame(std::shared_ptr<Engine> engine, nlohmann::json signal);

// The meeting half of the engine's signal handlers.
[[nodiscard]] std::shared_ptr<SignalHandlers> meeting_signal_handlers(std::weak_ptr<Engine> engine);

}  // namespace qen::engine::meetings
