// The one reading of an IP address with a port, as bridge lines, the bridge
// program and the tor program write them: "a.b.c.d:port" or "[v6]:port".
// Pure; any thread.
#pragma once

#include <asio/ip/tcp.hpp>

#include <optional>
#include <string_view>

namespace corvane::network {

// An IPv4 address, or an IPv6 one in brackets (no zone), a colon, and a port
// of one to five digits no larger than 65535. Port 0 passes: the callers that
// need a real port refuse it themselves.
std::optional<asio::ip::tcp::endpoint> parse_address_port(std::string_view text);

}  // namespace corvane::network
