/*
 * Moves a hosted meeting to its next epoch with a new random key and plans who receives it and
 * when. advance_meeting_epoch changes the meeting through the registry and returns a plan with
 * recipients, delays and a copy of the updated meeting. meeting_rotate_payload then turns that
 * plan into JSON without going back to the registry.
 */
#include "qen/engine/meetings/rotation.hpp"

#include <algorithm>

#include "corvane/crypto.hpp"
#include "corvane/json/record.hpp"
#include "corvane/numbers.hpp"
#include "corvane/random.hpp"

namespace qen::engine {

namespace {

struct RotatePayloadText {
  std::string kind = "meeting_rotate";
  std::string token;
  std::uint16_t epoch = 0;
  corvane::SecretBytes emk;
  std::uint64_t switch_in_ms = 0;
  std::optional<std::uint32_t> fv;
};
constexpr auto json_record(std::type_identity<RotatePayloadText>) {
  using namespace corvane::json;
  using P = RotatePayloadText;
  return record(field("kind", &P::kind), field("token", &P::token), field("epoch", &P::epoch), field("emk", &P::emk),
                field("switch_in_ms", &P::switch_in_ms), field("fv", &P::fv, omit_at_default));
}

// Stops at 0 instead of wrapping: 100 less a lead of 300 gives 0.
std::uint64_t less_lead(std::uint64_t value, std::uint64_t lead) { return value > lead ? value - lead : 0; }

}  // namespace

std::expected<RotationPlan, RotationSkip> advance_meeting_epoch(MeetingRegistry& registry, std::string_view token,
                                                                std::optional<std::uint64_t> expected_rotations,
                                                                std::optional<std::string_view> left_out,
                                                                std::uint64_t now_ms) {
  return registry.with_hosted(token, [&](HostedMeeting* meeting) -> std::expected<RotationPlan, RotationSkip> {
    if (meeting == nullptr) return std::unexpected(RotationSkip::NotHosted);
    // Two callers may react to the same event; the second finds the count changed and does not
    // rotate again. The check is skipped without an expected count or an admission part.
    if (meeting->admission && expected_rotations && *expected_rotations != meeting->admission->rotations)
      return std::unexpected(RotationSkip::CountChanged);
    if (meeting->epoch == kLastEpoch) return std::unexpected(RotationSkip::EpochsUsedUp);
    // The key is drawn before anything is changed, so every skip leaves the meeting as it was.
    auto key = corvane::random_bytes32(corvane::os_random());
    if (!key) return std::unexpected(RotationSkip::NoRandom);

    meeting->epoch = static_cast<std::uint16_t>(meeting->epoch + 1);
    meeting->emk = std::move(*key);

    RotationPlan plan;
    for (auto& s : meeting->members) {
      if (!s.present) continue;
      // Waiting slots are listed but neither sent this key nor marked as delivered.
      if (s.waiting) {
        plan.waiting.push_back(s.slot);
        continue;
      }
      // A member who is left out falls through to the last branch and so gets no key and does not
      // appear among the active slots.
      if (s.occupant.kind == SlotOccupant::Kind::Member && !(left_out && s.occupant.key == *left_out)) {
        plan.mail.push_back(MailRecipient{s.occupant.key, s.slot});
      } else if (s.occupant.kind == SlotOccupant::Kind::Guest) {
        plan.guests.push_back(s.clone());
      } else {
        continue;
      }
      s.delivered = true;
      s.delivered_epoch = meeting->epoch;
    }
    // The copies were taken before they were marked.
    for (auto& g : plan.guests) {
      g.delivered = true;
      g.delivered_epoch = meeting->epoch;
    }

    // The longer mail delay applies when a member is reached by mail, and also when someone is
    // left out, even with no mail to send.
    plan.switch_in_ms = !plan.mail.empty() || left_out ? kSwitchByMailMs : kSwitchQuickMs;
    plan.switch_at_ms = corvane::saturating_add(now_ms, plan.switch_in_ms);
    plan.guest_delay_ms = less_lead(plan.switch_in_ms, kGuestLeadMs);
    if (meeting->admission) {
      AdmissionPart& a = *meeting->admission;
      a.rotations += 1;
      a.last_rotation_ms = now_ms;
      // The earliest applicable moment wins. If the switch were at 10,000 ms with leads of 2,000
      // for guests and 3,000 for members, guests alone would give 8,000 and members as well 7,000.
      std::uint64_t settle = plan.guests.empty() ? plan.switch_in_ms : less_lead(plan.switch_in_ms, kGuestLeadMs);
      if (!plan.mail.empty()) settle = std::min(settle, less_lead(plan.switch_in_ms, kMemberSettleLeadMs));
      a.settled_ms = corvane::saturating_add(now_ms, settle);
    }
    for (const auto& m : plan.mail) plan.active.push_back(m.slot);
    for (const auto& g : plan.guests) plan.active.push_back(g.slot);
    plan.active.insert(plan.active.end(), plan.waiting.begin(), plan.waiting.end());
    // Slot 0 is added every time, so the active list is never empty.
    plan.active.push_back(0);
    // Cloning last gives the plan the new epoch, key, counts and delivery marks.
    plan.meeting = meeting->clone();
    return plan;
  });
}

std::expected<corvane::SecretBytes, EngineError> meeting_rotate_payload(const RotationPlan& plan) {
  RotatePayloadText text;
  text.token = plan.meeting.token;
  text.epoch = plan.meeting.epoch;
  text.emk = corvane::SecretBytes(corvane::ByteView(plan.meeting.emk.view()));
  text.switch_in_ms = plan.switch_in_ms;
  const auto& a = plan.meeting.admission;
  if (a && a->frame_format == FrameFormat::V2) text.fv = 2;
  auto written = corvane::json::write(text);
  if (!written) return std::unexpected(EngineError::other("json"));
  return std::move(*written);
}

}  // namespace qen::engine
