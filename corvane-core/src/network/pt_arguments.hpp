// The arguments tor passes the gate in a SOCKS5 user name and password:
// "key=value" items split by ";", with "\" before a "\", ";" or "=" that belongs
// to a key or value. Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::network {

struct ParsedArguments {
  std::optional<std::string> secret;     // the gate's own secret, never forwarded
  std::optional<std::string> transport;  // the transport the line named
  // The rest in their order, each key once (with its last value); empty keys are dropped.
  std::vector<std::pair<std::string, std::string>> forwarded;
};

ParsedArguments parse_transport_arguments(std::string_view text);
// A key or value with its "\", ";" and "=" escaped.
std::string escape_argument(std::string_view text);

}  // namespace corvane::network
