#include "qen/engine/meetings/tickets.hpp"

#include <algorithm>

#include "qen/engine/meetings/service.hpp"

namespace qen::engine {

namespace {

constexpr std::size_t kExpiryDigitsMost = 12;
constexpr std::size_t kTicketHexDigits = 64;

}  // namespace

bool is_admission_ticket(std::string_view text) noexcept {
  const std::size_t dot = text.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot > kExpiryDigitsMost) return false;
  const std::string_view digits = text.substr(0, dot);
  const std::string_view hex = text.substr(dot + 1);
  return hex.size() == kTicketHexDigits &&
         std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
         std::all_of(hex.begin(), hex.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::optional<std::uint64_t> admission_ticket_expiry(std::string_view text) noexcept {
  if (!is_admission_ticket(text)) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text.substr(0, text.find('.'))) value = value * 10 + static_cast<std::uint64_t>(c - '0');
  return value;
}

std::optional<TicketEntry> read_ticket_entry(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  auto idx = value.find("idx");
  if (idx == value.end() || !idx->is_number_integer()) return std::nullopt;
  if (idx->is_number_unsigned() ? idx->get<std::uint64_t>() >= kMeetingMaxMembers
                                : (idx->get<std::int64_t>() < 0 || idx->get<std::int64_t>() >= kMeetingMaxMembers))
    return std::nullopt;
  auto ticket = value.find("ticket");
  if (ticket == value.end() || !ticket->is_string() || !is_admission_ticket(ticket->get_ref<const std::string&>()))
    return std::nullopt;
  return TicketEntry{static_cast<std::uint8_t>(idx->get<std::int64_t>()), ticket->get<std::string>()};
}

std::vector<TicketEntry> read_ticket_list(const nlohmann::json& value) {
  std::vector<TicketEntry> out;
  if (!value.is_array()) return out;
  for (const auto& element : value)
    if (auto entry = read_ticket_entry(element)) out.push_back(std::move(*entry));
  return out;
}

}  // namespace qen::engine
