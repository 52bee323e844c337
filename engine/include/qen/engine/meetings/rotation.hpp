// The registry step of a meeting key rotation: a fresh key under the next
// epoch, who gets it by mailbox and who as a guest, the switch delay and the
// settle time, and the "meeting_rotate" payload for the local interface.
//
// The epoch is 16 bits wide and never wraps: a meeting that has used its last
// epoch refuses to rotate (`EpochsUsedUp`) and its host ends it, since a
// wrapped epoch would name two different keys and members would keep the
// wrong one.
//
// Concurrency: `advance_meeting_epoch` holds the registry's lock for its table
// steps only and never waits; the payload builder is pure.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/secret.hpp"
#include "qen/engine/common/error.hpp"
#include "qen/engine/meetings/registry.hpp"

namespace qen::engine {

// The switch waits longer when a member gets the key by mailbox.
inline constexpr std::uint64_t kSwitchByMailMs = 12'000;
inline constexpr std::uint64_t kSwitchQuickMs = 1'500;
inline constexpr std::uint64_t kGuestLeadMs = 2'000;
inline constexpr std::uint64_t kMemberSettleLeadMs = 1'000;
inline constexpr std::uint16_t kLastEpoch = 0xFFFF;

struct MailRecipient {
  std::string key;
  std::uint8_t slot = 0;
};

struct RotationPlan {
  HostedMeeting meeting;  // as rotated: the new key and epoch
  std::vector<MailRecipient> mail;
  std::vector<MemberSlot> guests;
  std::vector<std::uint8_t> waiting;
  std::uint64_t switch_in_ms = 0;
  std::uint64_t switch_at_ms = 0;
  // mail slots, guest slots, waiting slots, then 0
  std::vector<std::uint8_t> active;
  // How long the guest hand-over sleeps before it sends.
  std::uint64_t guest_delay_ms = 0;
};

enum class RotationSkip : std::uint8_t {
  NotHosted,     // nothing to rotate
  CountChanged,  // somebody else rotated since the count was noted
  EpochsUsedUp,  // the last epoch is in use: end the meeting instead
  NoRandom,      // the system's random source failed
};

// Rotates the hosted meeting's key. `expected_rotations` only binds a meeting
// with an admission part; `left_out` (a member key) gets no key by this
// rotation.
[[nodiscard]] std::expected<RotationPlan, RotationSkip> advance_meeting_epoch(
    MeetingRegistry& registry, std::string_view token, std::optional<std::uint64_t> expected_rotations,
    std::optional<std::string_view> left_out, std::uint64_t now_ms);

// {"kind":"meeting_rotate","token","epoch","emk","switch_in_ms"[,"fv":2]}.
[[nodiscard]] std::expected<corvane::SecretBytes, EngineError> meeting_rotate_payload(const RotationPlan& plan);

}  // namespace qen::engine
