/*
 * Decides what to do with incoming call frames and shapes the JSON events that report them. The
 * rules are functions of their arguments alone: times, capability bits, call ids and records come
 * from the caller, which also carries out the verdict. SDP text passes through
 * strip_private_sdp_lines before it enters an event.
 */
#include "qen/engine/calls/inbound_rules.hpp"

#include <algorithm>
#include <cstring>

namespace qen::engine::calls {

bool offer_outside_window(std::uint64_t stamp_ms, std::uint64_t now_ms) noexcept {
  // Each subtraction runs only after its order is tested, since unsigned values would wrap. A
  // stamp exactly at either limit is still inside the window.
  const bool too_old = now_ms > stamp_ms && now_ms - stamp_ms > kOfferMaxAgeMs;
  const bool too_new = stamp_ms > now_ms && stamp_ms - now_ms > kOfferMaxAheadMs;
  return too_old || too_new;
}

bool offer_too_old_to_ring(std::uint64_t stamp_ms, std::uint64_t now_ms) noexcept {
  // An offer exactly at the limit already counts as too old.
  return age_ms(now_ms, stamp_ms) >= kOfferRingAgeMs;
}

// The older format is refused only when both sides list format 2, so an unmarked offer from a
// contact without that capability still goes through.
bool offer_format_refused(bool offer_fv2, std::uint32_t own_caps, std::uint32_t contact_caps) noexcept {
  return !offer_fv2 && (own_caps & kCapCallFormat2) && (contact_caps & kCapCallFormat2);
}

std::uint8_t call_frame_format(bool offer_fv2, std::uint32_t own_caps) noexcept {
  return offer_fv2 && (own_caps & kCapCallFormat2) ? 2 : 1;
}

// Both ends must settle on the same call without talking. With own id "a1" and offered "b2" this
// side ends its own call; the peer sees them swapped and drops the offer, so "b2" survives. If one
// id is a prefix of the other, the shorter counts as smaller.
Glare settle_glare(std::string_view own_call_id, std::string_view offered_call_id) noexcept {
  const std::size_t n = std::min(own_call_id.size(), offered_call_id.size());
  const int order = n == 0 ? 0 : std::memcmp(own_call_id.data(), offered_call_id.data(), n);
  const bool own_smaller_or_equal = order < 0 || (order == 0 && own_call_id.size() <= offered_call_id.size());
  return own_smaller_or_equal ? Glare::EndOwnCall : Glare::DropOffer;
}

AnswerVerdict judge_answer(const CallRecord& record, const ReceivedCallFrame& answer) noexcept {
  // Binding is judged first, so an answer lacking both marks ends the call for binding. Marks the
  // record does not ask for are ignored.
  if (record.bound != 0 && !answer.call_bind) return AnswerVerdict::EndForBinding;
  if (record.frame_format == 2 && !answer.fv2) return AnswerVerdict::EndForFrameFormat;
  return AnswerVerdict::Accept;
}

bool restart_older_than_call(std::uint64_t stamp_ms, std::uint64_t created_ms) noexcept {
  // The first test keeps the subtraction from wrapping when created_ms is small.
  return created_ms > kRestartBeforeCallMs && stamp_ms < created_ms - kRestartBeforeCallMs;
}

std::string_view restart_word(CallFrameKind kind) noexcept {
  switch (kind) {
    case CallFrameKind::IceRestartOffer: return "offer";
    case CallFrameKind::IceRestartAnswer: return "answer";
    case CallFrameKind::IceRestartRequest: return "request";
    default: return {};
  }
}

bool ending_is_missed_call(const CallRecord& record) noexcept { return !record.is_caller && !record.answered; }

nlohmann::json call_ended_event(std::string_view call_id, std::string_view reason) {
  return {{"kind", "call_ended"}, {"call_id", call_id}, {"reason", reason}};
}

nlohmann::json call_answer_event(std::string_view call_id, std::string_view sdp) {
  return {{"kind", "call_answer"}, {"call_id", call_id}, {"sdp", strip_private_sdp_lines(sdp)}};
}

nlohmann::json call_ice_event(std::string_view call_id, const ReceivedCallFrame& frame) {
  // The three candidate values are passed on as received, with JSON null for any that were absent.
  return {{"kind", "call_ice"},
          {"call_id", call_id},
          {"candidate", frame.candidate},
          {"sdpMid", frame.sdp_mid},
          {"sdpMLineIndex", frame.sdp_mline_index}};
}

nlohmann::json call_restart_event(std::string_view call_id, const ReceivedCallFrame& frame) {
  // A missing restart id or SDP becomes an empty string here, not null.
  return {{"kind", "call_restart"},
          {"call_id", call_id},
          {"restart", restart_word(frame.kind)},
          {"restart_id", frame.ice_restart_id.value_or(std::string())},
          {"sdp", strip_private_sdp_lines(frame.sdp.value_or(std::string()))}};
}

}  // namespace qen::engine::calls
