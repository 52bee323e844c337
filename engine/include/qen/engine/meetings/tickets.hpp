// Admission tickets of the media server: the ticket text form and the ticket
// lists of the meeting service's answers. The request for tickets is the
// meeting flows' (engine/meetings/requests.hpp).
//
// Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "qen/engine/common/error.hpp"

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


}  // namespace qen::engine
