// The caller's OFFER, built from the call record `start_call` made: its
// description gains the commitment line over the record's encapsulation, and
// the frame carries that encapsulation, the anti-replay members and the
// record's binding and frame format.
//
// Only the caller's own record can be offered: a callee's record holds no
// encapsulation, and an offer made from it would commit to the hash of
// nothing and carry no key.
//
// Pure, except that `new_anti_replay_nonce` draws from the random source; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/secret.hpp"
#include "qen/engine/calls/frame.hpp"
#include "qen/engine/calls/registry.hpp"
#include "qen/engine/common/error.hpp"

namespace qen::engine::calls {

namespace offer_text {
inline constexpr std::string_view kNotCaller = "Only the side that started a call sends its offer.";
inline constexpr std::string_view kNoKey = "This call holds no key to offer. Start the call again.";
}  // namespace offer_text

// "call not found" without a record; a refusal for a record this side did not
// start, or whose encapsulation is not the 1088 bytes an offer carries.
[[nodiscard]] std::expected<void, EngineError> check_offer_record(const std::optional<CallRecord>& record);

// 16 fresh random bytes as 32 lowercase hex digits; the random source's
// failure as its text.
[[nodiscard]] std::expected<std::string, std::string> new_anti_replay_nonce();

// The OFFER for a checked record.
[[nodiscard]] std::expected<CallFrame, EngineError> build_call_offer(std::string call_id, std::string sdp,
                                                                     const std::optional<CallRecord>& record,
                                                                     std::string anti_replay_nonce,
                                                                     std::uint64_t now_ms,
                                                                     corvane::ByteView own_signing_public);

}  // namespace qen::engine::calls
