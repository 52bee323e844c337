// The meeting registry: the engine's whole memory of meetings, kept only in
// memory. Four tables keyed by the meeting token (compared byte for byte):
// the meetings this device hosts, the meetings other hosts announced to it,
// the host each joined meeting's key came from, and the joins still waiting
// for a key. Also the two key-carrying frames a host sends ("key", "rotate").
//
// Concurrency: one `MeetingRegistry` per engine, shared by every task. Each
// operation takes the registry's own mutex (the "meetings lock"), works on the
// tables for a few steps, and releases it before it returns; nothing waits
// while holding it. Results are copies, never references into the tables.
// `with_hosted` runs a caller's short step under the lock; that step must not
// wait or call back into the registry. The frame builders are pure.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "corvane/secret.hpp"
#include "qen/engine/common/error.hpp"
#include "qen/engine/meetings/service.hpp"

namespace qen::engine {

inline constexpr std::size_t kMemberSlots = 8;
inline constexpr std::uint64_t kAnnouncementMaxAgeMs = 43'200'000;  // 12 hours
inline constexpr std::size_t kAnnouncementsPerHost = 8;
inline constexpr std::size_t kAnnouncementsInAll = 256;

struct TeamMeetingScope {
  std::string team;
  std::string channel;
  bool operator==(const TeamMeetingScope&) const = default;
};
struct GroupCallScope {
  std::string group;
  std::vector<std::string> invited;  // key texts; empty in an announcement
  bool operator==(const GroupCallScope&) const = default;
};
using MeetingScope = std::variant<TeamMeetingScope, GroupCallScope>;

// The frame source that matches the scope: "team" or "contacts".
[[nodiscard]] std::string_view scope_source(const MeetingScope& scope) noexcept;
[[nodiscard]] bool scope_matches(const MeetingScope& scope, std::string_view source, std::string_view team,
                                 std::string_view group);

struct SlotOccupant {
  enum class Kind : std::uint8_t { Free, Member, Guest };
  Kind kind = Kind::Free;
  std::string key;  // the member's key text; empty otherwise

  static SlotOccupant free() { return {}; }
  static SlotOccupant member(std::string key) { return {Kind::Member, std::move(key)}; }
  static SlotOccupant guest() { return {Kind::Guest, {}}; }
  bool is_free() const noexcept { return kind == Kind::Free; }
  bool is_member(std::string_view k) const noexcept { return kind == Kind::Member && key == k; }
  bool operator==(const SlotOccupant&) const = default;
};

struct MemberSlot {
  corvane::SecretArray<32> guest_key;
  std::string guest_link;
  std::optional<std::string> onion_link;
  std::optional<std::string> ticket_holder;
  SlotOccupant occupant;
  std::uint64_t ticket_expiry_s = 0;
  bool delivered = false;
  std::uint16_t delivered_epoch = 0;
  bool present = false;
  bool waiting = false;
  std::uint8_t slot = 0;

  MemberSlot clone() const;
};

enum class FrameFormat : std::uint8_t { V1 = 1, V2 = 2 };

struct AdmissionPart {
  corvane::SecretArray<32> group_secret;
  std::array<std::uint8_t, 32> group_public{};
  std::optional<std::string> own_ticket;
  std::uint64_t rotations = 0;
  std::uint64_t last_rotation_ms = 0;
  std::uint64_t settled_ms = 0;
  SfuAdmission admission_asked = SfuAdmission::Ticket;
  SfuAdmission admission_open = SfuAdmission::Ticket;  // what the service granted
  FrameFormat frame_format = FrameFormat::V1;

  AdmissionPart clone() const;
};

struct HostedMeeting {
  MeetingScope scope;
  std::optional<std::uint64_t> signal_ack;
  std::string token;
  std::string title;
  corvane::SecretArray<32> emk;
  std::vector<MemberSlot> members;  // slots 1 to 8; the host is slot 0 and has none
  std::string sfu_url;
  std::optional<AdmissionPart> admission;
  std::uint16_t epoch = 0;
  bool video = false;

  HostedMeeting clone() const;
  // The first slot with that number, or none.
  MemberSlot* slot(std::uint8_t number);
  const MemberSlot* slot(std::uint8_t number) const;
};

struct MeetingAnnouncement {
  MeetingScope scope;
  std::string host;   // key text
  std::string title;  // at most 140 characters
  std::uint64_t seen_ms = 0;
  std::optional<bool> video_announced;  // unset counts as true
  std::optional<bool> video_joined;     // unset counts as true
};

struct PendingJoin {
  std::string host;
  std::uint64_t expires_ms = 0;
};

struct RotationState {
  bool has_admission = false;
  std::uint64_t rotations = 0;
  std::uint64_t last_rotation_ms = 0;
};

struct JoinedScope {
  MeetingScope scope;
  bool video = false;
};

enum class ReleaseMiss : std::uint8_t { NotFound, NoMeeting };

// What `mark_guest_present` found, with the admission part's rotation count.
enum class GuestPresence : std::uint8_t {
  ThroughHandover = 0,  // the slot waits; `key_handover_step` decides
  SendKeyNow = 1,       // no admission part, or a rejoin of a slot that had a key
  NoSlot = 2,
  NotHosted = 3,
};

class MeetingRegistry {
 public:
  // Hosted meetings.
  void insert_hosted(HostedMeeting meeting);
  [[nodiscard]] std::optional<HostedMeeting> hosted_meeting_copy(std::string_view token) const;
  std::optional<HostedMeeting> remove_hosted(std::string_view token);
  [[nodiscard]] std::optional<RotationState> rotation_state(std::string_view token) const;
  // Runs `step` on the hosted meeting (or nullptr) under the lock.
  template <class Fn>
  auto with_hosted(std::string_view token, Fn&& step) {
    std::lock_guard lock(mutex_);
    auto it = hosted_.find(token);
    return std::invoke(std::forward<Fn>(step), it == hosted_.end() ? nullptr : &it->second);
  }

  // Announcements.
  // False when another host already announced the token; old announcements
  // and, past the limits, the oldest ones without a key holder make room.
  bool record_announcement(const std::string& token, MeetingAnnouncement announcement);
  [[nodiscard]] std::optional<MeetingAnnouncement> find_announcement(std::string_view token) const;
  std::optional<MeetingAnnouncement> remove_announcement(std::string_view token);
  [[nodiscard]] bool announcement_from_host(std::string_view token, std::string_view host,
                                            std::string_view source) const;
  [[nodiscard]] std::size_t announcement_count() const;
  // None without an announcement; else the scope and the join's video flag
  // (announced, joined and the key frame's `video` being true),
  // which is also kept as the announcement's video_joined.
  std::optional<JoinedScope> joined_scope_of(std::string_view token, bool body_video_true);
  // Leaving: the announcement's video_joined back to unset; its scope, or none.
  std::optional<MeetingScope> forget_joined_video(std::string_view token);

  // Key holders and pending joins.
  void set_key_holder(const std::string& token, std::string host);
  [[nodiscard]] std::optional<std::string> find_key_holder(std::string_view token) const;
  std::optional<std::string> remove_key_holder(std::string_view token);
  void insert_pending_join(const std::string& token, PendingJoin join);
  [[nodiscard]] std::optional<PendingJoin> find_pending_join(std::string_view token) const;
  std::optional<PendingJoin> remove_pending_join(std::string_view token);

  // Member and guest presence of a hosted meeting.
  std::expected<std::uint8_t, ReleaseMiss> release_member_of_key(std::string_view token, std::string_view key);
  std::pair<GuestPresence, std::uint64_t> mark_guest_present(std::string_view token, std::uint8_t slot,
                                                             bool rejoined);
  void mark_guest_gone(std::string_view token, std::uint8_t slot);

 private:
  // Removes the oldest announcement other than `keep` without a key holder
  // (of `host` only, when given), with its pending join. False when none.
  bool evict_one(std::string_view keep, const std::string* host);

  mutable std::mutex mutex_;
  std::map<std::string, HostedMeeting, std::less<>> hosted_;
  std::map<std::string, MeetingAnnouncement, std::less<>> announcements_;
  std::map<std::string, std::string, std::less<>> key_holders_;
  std::map<std::string, PendingJoin, std::less<>> pending_joins_;
};

// The JSON object's `emk` when it is standard padded base64 of 32 bytes,
// decoded straight into wiped storage.
[[nodiscard]] std::optional<corvane::SecretBytes> read_meeting_key(std::string_view body);
[[nodiscard]] bool has_valid_emk(std::string_view body);

struct KeyForm {
  std::uint8_t slot = 0;
  std::optional<std::string> ticket;
};
struct RotateForm {
  std::uint64_t switch_at_ms = 0;
  std::vector<std::uint8_t> active;  // ending with 0
};

// The JSON text of a "key" or "rotate" frame, keys sorted. It carries the key,
// so it stays in wiping storage.
[[nodiscard]] std::expected<corvane::SecretBytes, EngineError> build_key_frame(
    const HostedMeeting& meeting, const corvane::SecretArray<32>& key, std::uint16_t epoch,
    const std::variant<KeyForm, RotateForm>& form);

}  // namespace qen::engine
