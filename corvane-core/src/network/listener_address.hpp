// The address the tor program says one of its ports listens on, as its port
// file and GETINFO net/listeners/* give it: "127.0.0.1:9050", maybe quoted,
// maybe after "PORT=". Pure; any thread.
#pragma once

#include <asio/ip/tcp.hpp>

#include <optional>
#include <string_view>

namespace corvane::network {

// Nothing for text that is not an IP address and a port from 1 to 65535.
std::optional<asio::ip::tcp::endpoint> parse_endpoint(std::string_view text);

// A peer on this machine: 127.0.0.0/8 or ::1, the only peers a local port serves.
inline bool loopback_peer(const asio::ip::tcp::endpoint& peer) {
  const auto a = peer.address();
  if (a.is_v4()) return (a.to_v4().to_uint() >> 24) == 127;
  return a.to_v6() == asio::ip::address_v6::loopback();
}

}  // namespace corvane::network
