// Admission tickets of the media server: the ticket text form, the ticket
// lists of the meeting service's answers, and the request for tickets.
//
// The readers are pure (any thread). `request_sfu_ticket` and
// `meeting_sfu_ticket` run on the task scheduler and hold no lock while their
// request runs; the latter takes the registry's lock only to copy the meeting
// and to keep the ticket.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/identity.hpp"
#include "qen/engine/common/error.hpp"
#include "qen/engine/mailbox/context.hpp"
#include "qen/engine/transport/transport.hpp"

namespace qen::engine {

inline constexpr std::string_view kNoAdmissionTicket = "the meeting service sent no admission ticket";

struct TicketEntry {
  std::uint8_t slot = 0;  // 0 is the host
  std::string ticket;
  bool operator==(const TicketEntry&) const = default;
};

// 1 to 12 decimal digits (the expiry in seconds), ".", 64 lowercase hex digits.
[[nodiscard]] bool is_admission_ticket(std::string_view text) noexcept;
[[nodiscard]] std::optional<std::uint64_t> admission_ticket_expiry(std::string_view text) noexcept;

// {`idx`: an integer 0..8, `ticket`: a ticket}; anything else is none.
[[nodiscard]] std::optional<TicketEntry> read_ticket_entry(const nlohmann::json& value);
// The entries that read, in array order, duplicates kept; empty for a non-array.
[[nodiscard]] std::vector<TicketEntry> read_ticket_list(const nlohmann::json& value);

// Tickets for `slots` from the meeting service, signed by this identity. Every
// slot asked for needs an entry, else kNoAdmissionTicket; the whole list is
// given, entries for other slots too.
[[nodiscard]] asio::awaitable<std::expected<std::vector<TicketEntry>, EngineError>> request_sfu_ticket(
    Transport& transport, RequestClock& clock, const corvane::Identity& identity, std::string token,
    std::vector<std::uint8_t> slots);

class MeetingRegistry;

// The host's fresh ticket for its own slot 0, kept as the meeting's own
// ticket while the meeting is still hosted; the empty text for a meeting
// with open admission or none (no request then). NotFound "meeting" for a
// token this device does not host. A failed renewal keeps the old ticket.
[[nodiscard]] asio::awaitable<std::expected<std::string, EngineError>> meeting_sfu_ticket(
    MeetingRegistry& registry, Transport& transport, RequestClock& clock, const corvane::Identity& identity,
    std::string token);

}  // namespace qen::engine
