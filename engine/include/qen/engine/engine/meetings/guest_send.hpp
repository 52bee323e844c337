// Giving guests the meeting key through the meeting service: one sealed guest
// key message to one slot (`send_guest_key`), and the short task that hands a
// rotated key to the guests who were present at the rotation
// (`send_rotated_guest_keys`).
//
// Concurrency: both run on the task scheduler and hold no lock while they
// wait; the task looks the meeting up again after its sleep. The registry,
// transport and request clock must outlive the task (they are the engine's).
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "corvane/identity.hpp"
#include "qen/engine/common/error.hpp"
#include "qen/engine/mailbox/context.hpp"
#include "qen/engine/meetings/guests.hpp"
#include "qen/engine/meetings/registry.hpp"
#include "qen/engine/transport/transport.hpp"

namespace qen::engine {

// Builds the guest key message, seals it under the slot's signalling key and
// sends it as a signal-send envelope to that slot, signed by this identity.
[[nodiscard]] asio::awaitable<std::expected<void, EngineError>> send_guest_key(
    Transport& transport, RequestClock& clock, const corvane::Identity& identity, const HostedMeeting& meeting,
    const MemberSlot& slot, GuestKeyKind kind, const corvane::SecretArray<32>& key, std::uint16_t epoch,
    std::optional<std::vector<std::uint8_t>> active);

// Sleeps `delay_ms`, then gives each handed-over guest that is still a
// present, not waiting guest the rotation's key ("emk_rotate"). A failure is
// logged per slot ("a guest could not be sent the new key: {}") and the next
// slot goes on.
asio::awaitable<void> send_rotated_guest_keys(MeetingRegistry& registry, Transport& transport, RequestClock& clock,
                                              corvane::Identity identity, std::string token, std::uint64_t delay_ms,
                                              std::vector<MemberSlot> guests, std::vector<std::uint8_t> active,
                                              HostedMeeting rotated);

}  // namespace qen::engine
