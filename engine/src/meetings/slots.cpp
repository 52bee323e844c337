#include "qen/engine/meetings/slots.hpp"

#include <limits>

#include "corvane/numbers.hpp"

namespace qen::engine {

std::optional<std::uint8_t> pick_free_member_slot(std::span<const MemberSlot> slots,
                                                  std::optional<std::string_view> key, std::uint64_t now_s) {
  auto holds_for_key = [&](const MemberSlot& s) { return key && s.ticket_holder && *s.ticket_holder == *key; };
  if (key) {
    for (const auto& s : slots)
      if (s.occupant.is_free() && holds_for_key(s)) return s.slot;
  }
  for (const auto& s : slots) {
    if (!s.occupant.is_free()) continue;
    if (now_s >= s.ticket_expiry_s || !s.ticket_holder || holds_for_key(s)) return s.slot;
  }
  return std::nullopt;
}

void record_slot_ticket(MeetingRegistry& registry, std::string_view token, std::uint8_t slot, std::string_view key,
                        std::uint64_t expiry_s) {
  registry.with_hosted(token, [&](HostedMeeting* meeting) {
    if (meeting == nullptr) return;
    if (MemberSlot* s = meeting->slot(slot)) {
      s->ticket_holder = std::string(key);
      s->ticket_expiry_s = std::max(s->ticket_expiry_s, expiry_s);
    }
  });
}

void release_member_slot(MeetingRegistry& registry, std::string_view token, std::uint8_t slot,
                         const SlotOccupant& occupant, bool was_present) {
  registry.with_hosted(token, [&](HostedMeeting* meeting) {
    if (meeting == nullptr) return;
    for (auto& s : meeting->members) {
      if (s.slot != slot || s.occupant != occupant) continue;
      s.waiting = false;
      if (!was_present) {
        s.occupant = SlotOccupant::free();
        s.present = false;
      }
      return;
    }
  });
}

KeyHandoverStep key_handover_step(MeetingRegistry& registry, std::string_view token, std::uint8_t slot,
                                  std::uint64_t now_ms, std::uint64_t noted_count) {
  return registry.with_hosted(token, [&](HostedMeeting* meeting) -> KeyHandoverStep {
    if (meeting == nullptr) return HandoverNoMeeting{};
    bool holds_current = false;
    for (const auto& s : meeting->members)
      if (s.slot == slot && s.delivered && s.delivered_epoch == meeting->epoch) holds_current = true;
    if (!meeting->admission) return HandoverNoAdmission{};
    const AdmissionPart& a = *meeting->admission;
    if (!holds_current && (a.rotations > noted_count || now_ms < a.settled_ms)) return HandoverGoOn{};
    const std::uint64_t gate = corvane::saturating_add(a.last_rotation_ms, kRotationSpacingMs);
    if (now_ms < gate) return HandoverWait{gate - now_ms};
    return HandoverRotateNow{a.rotations};
  });
}

}  // namespace qen::engine
