#include "corvane/network/address.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

namespace corvane::network {

std::optional<asio::ip::tcp::endpoint> parse_address_port(std::string_view text) {
  const bool bracketed = text.starts_with('[');
  std::string host;
  std::string_view port;
  if (bracketed) {
    const std::size_t close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = std::string(text.substr(1, close - 1));
    port = text.substr(close + 2);
  } else {
    // An unbracketed "::1:80" splits into "::1" and "80" here and is then refused as IPv4.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = std::string(text.substr(0, colon));
    port = text.substr(colon + 1);
  }
  // At most five digits keep the sum below at 99999 or less, so it cannot overflow; "00080" passes
  // and means 80.
  if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  unsigned value = 0;
  for (char c : port) value = value * 10 + static_cast<unsigned>(c - '0');
  if (value > 65535) return std::nullopt;

  // inet_pton, not the resolver's reading: no zone suffix, no shortened IPv4.
  asio::ip::address address;
  if (bracketed) {
    std::array<unsigned char, 16> bytes{};
    if (::inet_pton(AF_INET6, host.c_str(), bytes.data()) != 1) return std::nullopt;
    address = asio::ip::address_v6(bytes);
  } else {
    std::array<unsigned char, 4> bytes{};
    if (::inet_pton(AF_INET, host.c_str(), bytes.data()) != 1) return std::nullopt;
    address = asio::ip::address_v4(bytes);
  }
  return asio::ip::tcp::endpoint(address, static_cast<std::uint16_t>(value));
}

}  // namespace corvane::network
