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

}  // namespace corvane::network
