// Meeting frames: the small JSON control objects with which the members of a
// team meeting or group call announce, join, hand over keys, leave, decline
// and end it, carried end to end inside the members' sessions. This is the
// reader of a received body and the writers of the frames without a key (the
// key-carrying ones are built by the registry).
//
// A title is kept to 140 characters on both sides: a host may send a longer
// one, and whatever reads an announcement (events, the screen) gets the cut
// text, never the 4 KB a frame may carry.
//
// Pure; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace qen::engine {

inline constexpr std::size_t kMeetingFrameMaxBytes = 4'096;
inline constexpr std::size_t kMeetingTokenMaxBytes = 128;
inline constexpr std::size_t kMeetingTitleMaxChars = 140;
// A group call counts the host and at most eight invited contacts.
inline constexpr std::uint32_t kCallCountLeast = 2;
inline constexpr std::uint32_t kCallCountMost = 9;

// The message-frame header type a meeting frame came on: "team.meet" or "call.meet".
enum class MeetingCarrier : std::uint8_t { Team, Call };

enum class MeetingFrameKind : std::uint8_t { Started, Join, Key, Rotate, Leave, Decline, End, Full, Members };

// "started" of a team meeting.
struct TeamStarted {
  std::string title;    // at most 140 characters
  std::string channel;
};
// "started" of a group call.
struct CallStarted {
  std::optional<bool> video;        // none when absent or not a boolean
  std::uint32_t count = kCallCountLeast;  // clamped to 2..9
};

struct MeetingFrame {
  MeetingFrameKind kind = MeetingFrameKind::Join;
  std::string token;
  std::variant<std::monostate, TeamStarted, CallStarted> started;
  // The body's members as read, without any meeting key ("emk", at any
  // depth): the handlers read the other members from here.
  nlohmann::json fields;
};

// None for a frame the meeting code never sees: a body over 4,096 bytes or
// not a JSON object, a kind outside the nine (matched exactly), a token that
// is missing, not a string, empty or over 128 bytes, or a "decline" on the
// team carrier. A "started" is read by its carrier: title and channel on
// "team.meet", video and count on "call.meet". Key material in the body is
// dropped while reading and never held here; the key itself is read from the
// body by its handler, straight into wiped storage.
[[nodiscard]] std::optional<MeetingFrame> read_meeting_frame(MeetingCarrier carrier, std::string_view body);

// The first 140 code points of a UTF-8 text.
[[nodiscard]] std::string cut_meeting_title(std::string_view title);

// Frame bodies, keys sorted; the title cut to 140 characters. None only for a
// title that is not UTF-8.
[[nodiscard]] std::optional<std::string> write_team_started(std::string_view token, std::string_view title,
                                                            std::string_view channel);
[[nodiscard]] std::string write_call_started(std::string_view token, bool video, std::uint32_t count);
// {"kind", "token"} for "join", "leave", "decline", "end" and "full".
[[nodiscard]] std::string write_plain_meeting_frame(MeetingFrameKind kind, std::string_view token);

// One member in the host's list of who is in the meeting: the slot and the
// member's signing key as hex.
struct ListedMember {
  std::uint8_t slot = 0;
  std::string key;
};
// "members": the host tells those in the meeting who holds which slot, so
// that each can put a name on the others' tiles. Apps that do not know the
// kind drop the frame, and a meeting goes on without the names.
[[nodiscard]] std::string write_members_frame(std::string_view token, const std::vector<ListedMember>& members);

[[nodiscard]] std::string_view meeting_frame_word(MeetingFrameKind kind) noexcept;

}  // namespace qen::engine
