// The decisions the receiving end of call signalling makes on a frame before
// it touches the registry or tells the web view: the replay window of offers,
// when an offer only becomes a missed call, the frame format a call uses and
// when an offer's format is refused, who wins when both sides call at once,
// whether an answer keeps what the call was set up with, how old a restart
// may be, and the call events the web view gets.
//
// Pure; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "qen/engine/calls/frame.hpp"
#include "qen/engine/calls/registry.hpp"

namespace qen::engine::calls {

inline constexpr std::uint64_t kOfferMaxAgeMs = 120'000;
// Clocks of two PCs differ a little; an offer from further ahead is not believed.
inline constexpr std::uint64_t kOfferMaxAheadMs = 5'000;
// An offer this old would ring after the caller has likely given up.
inline constexpr std::uint64_t kOfferRingAgeMs = 45'001;
inline constexpr std::uint64_t kRestartBeforeCallMs = 300'000;
inline constexpr std::uint32_t kCapCallFormat2 = 0x200;
inline constexpr std::uint32_t kCapBindsCalls = 0x20;

// The offer's stamp lies more than 120,000 ms back or more than 5,000 ms ahead.
bool offer_outside_window(std::uint64_t stamp_ms, std::uint64_t now_ms) noexcept;
// 45,001 ms old or older: it no longer rings.
bool offer_too_old_to_ring(std::uint64_t stamp_ms, std::uint64_t now_ms) noexcept;
// Both sides announce format 2, yet the offer is in format 1.
bool offer_format_refused(bool offer_fv2, std::uint32_t own_caps, std::uint32_t contact_caps) noexcept;
// 2 when the offer carries `fv` 2 and this side announces format 2; else 1.
std::uint8_t call_frame_format(bool offer_fv2, std::uint32_t own_caps) noexcept;

enum class Glare : std::uint8_t { EndOwnCall, DropOffer };
// Both sides called each other: the side holding the smaller call id (bytes
// compared over the shorter length, then the shorter id first) ends its own
// call and takes the other's offer.
Glare settle_glare(std::string_view own_call_id, std::string_view offered_call_id) noexcept;

enum class AnswerVerdict : std::uint8_t { Accept, EndForBinding, EndForFrameFormat };
// An answer must keep a bound call bound and a format-2 call in format 2.
AnswerVerdict judge_answer(const CallRecord& record, const ReceivedCallFrame& answer) noexcept;

// A restart stamped more than 300,000 ms before the call was made.
bool restart_older_than_call(std::uint64_t stamp_ms, std::uint64_t created_ms) noexcept;
// "offer", "answer" or "request"; empty for other kinds.
std::string_view restart_word(CallFrameKind kind) noexcept;

// A HANGUP or DECLINE ends an incoming call that was never answered: a missed call.
bool ending_is_missed_call(const CallRecord& record) noexcept;

// The call events, with every description stripped of the engines' lines.
nlohmann::json call_ended_event(std::string_view call_id, std::string_view reason);
nlohmann::json call_answer_event(std::string_view call_id, std::string_view sdp);
nlohmann::json call_ice_event(std::string_view call_id, const ReceivedCallFrame& frame);
nlohmann::json call_restart_event(std::string_view call_id, const ReceivedCallFrame& frame);

}  // namespace qen::engine::calls
