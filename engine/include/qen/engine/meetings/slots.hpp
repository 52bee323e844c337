// Member slots of a hosted meeting as joins use them: which free slot a
// joiner gets, the ticket issued for it, giving it back after a failed join,
// and whether a joiner may take the current key now (`key_handover_step`).
//
// Concurrency: `pick_free_member_slot` is pure and is called with the
// registry's lock held (inside `with_hosted`); the others take the lock
// themselves, look the meeting up by token each time, and release it before
// they return.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include "qen/engine/meetings/registry.hpp"

namespace qen::engine {

// A rotation may begin at the earliest this long after the last one began.
inline constexpr std::uint64_t kRotationSpacingMs = 2'000;

struct HandoverGoOn {};
struct HandoverRotateNow {
  std::uint64_t rotations = 0;  // rotate only while the count is still this
};
struct HandoverWait {
  std::uint64_t ms = 0;
};
struct HandoverNoAdmission {};
struct HandoverNoMeeting {};
using KeyHandoverStep =
    std::variant<HandoverGoOn, HandoverRotateNow, HandoverWait, HandoverNoAdmission, HandoverNoMeeting>;

// A free slot for `key` (its own unexpired ticket first), else the first free
// one whose ticket is used up or was never issued to another key. Changes nothing.
[[nodiscard]] std::optional<std::uint8_t> pick_free_member_slot(std::span<const MemberSlot> slots,
                                                                std::optional<std::string_view> key,
                                                                std::uint64_t now_s);

// The slot's ticket holder becomes `key`; its expiry never moves back.
void record_slot_ticket(MeetingRegistry& registry, std::string_view token, std::uint8_t slot, std::string_view key,
                        std::uint64_t expiry_s);

// Undoes a join that failed: waiting cleared, and the slot freed unless the
// occupant was present before. A slot that holds someone else is left alone.
void release_member_slot(MeetingRegistry& registry, std::string_view token, std::uint8_t slot,
                         const SlotOccupant& occupant, bool was_present);

// GoOn when a rotation began since `noted_count` or the last one is still
// being delivered, and the slot does not already hold this epoch's key;
// otherwise a fresh key first: at once, or after the spacing since the last
// rotation.
[[nodiscard]] KeyHandoverStep key_handover_step(MeetingRegistry& registry, std::string_view token, std::uint8_t slot,
                                                std::uint64_t now_ms, std::uint64_t noted_count);

}  // namespace qen::engine
