// Checking the bridge lines a user types or pastes.
//
// The checks run in a fixed order and the first that refuses a line gives its one
// reason, so that a user fixing one fault at a time always sees the same next one.
#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/json/writer.hpp"
#include "corvane/network/address.hpp"
#include "corvane/network/censorship.hpp"
#include "corvane/text.hpp"
#include "network/bridge_text.hpp"

namespace corvane::network {
namespace {

constexpr std::array<std::string_view, 4> kSupported = {"obfs4", "meek_lite", "snowflake", "webtunnel"};
constexpr std::array<std::string_view, 3> kRunnable = {"obfs4", "meek_lite", "webtunnel"};

constexpr std::string_view kSnowflakeRefused = "Snowflake is not available in this version of Qen.";

bool is_ipv4(std::string_view text) {
  std::string s(text);
  in_addr a{};
  return ::inet_pton(AF_INET, s.c_str(), &a) == 1;
}

bool is_ipv6(std::string_view text) {
  std::string s(text);
  in6_addr a{};
  return ::inet_pton(AF_INET6, s.c_str(), &a) == 1;
}

std::vector<std::string_view> split_spaces(std::string_view normalised) {
  std::vector<std::string_view> words;
  std::size_t start = 0;
  while (start <= normalised.size()) {
    std::size_t end = normalised.find(' ', start);
    if (end == std::string_view::npos) end = normalised.size();
    words.push_back(normalised.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

// "a.b.c.d:port" or "[v6]:port". A port is required: a bridge is always
// reached on a stated port, and guessing one would hide a pasting mistake.
bool valid_address(std::string_view word) {
  const auto address = parse_address_port(word);
  return address && address->port() != 0;
}

bool is_fingerprint(std::string_view word) {
  return word.size() == 40 && std::all_of(word.begin(), word.end(), is_hex_digit);
}

// The tor program's rule for a transport name: a C identifier.
std::optional<std::string> transport_name_problem(std::string_view name) {
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!letter(name[0])) return "it must begin with a letter or \"_\"";
  if (!std::all_of(name.begin(), name.end(), [&](char c) { return letter(c) || (c >= '0' && c <= '9'); })) {
    return "it may hold only letters, digits and \"_\"";
  }
  return std::nullopt;
}

std::string supported_list() {
  std::string list;
  for (std::size_t i = 0; i < kSupported.size(); ++i) list += (i ? ", " : "") + std::string(kSupported[i]);
  return list;
}

// The reason a normalised line is refused, or none.
std::optional<std::string> refusal(std::string_view line) {
  if (line.size() > kMaxBridgeLineBytes) {
    return "longer than " + std::to_string(kMaxBridgeLineBytes) + " characters";
  }
  if (std::any_of(line.begin(), line.end(), [](char c) { return c < 0x20 || c > 0x7e; })) {
    return "contains characters a bridge line cannot have (only plain letters, digits and punctuation)";
  }
  std::string joined;
  bool first = true;
  for (std::string_view word : split_spaces(line)) {
    const std::size_t eq = word.find('=');
    if (eq == std::string_view::npos) continue;
    // These argument names carry the gate's own instructions to itself.
    const std::string_view name = word.substr(0, eq);
    if (name == "qent" || name == "qengate") {
      return "it uses a transport argument name that Qen reserves for itself";
    }
    if (!first) joined += ';';
    joined += word;
    first = false;
  }
  if (joined.size() > kMaxTransportArgumentBytes) {
    return "its transport arguments are longer than " + std::to_string(kMaxTransportArgumentBytes) + " bytes";
  }
  if (auto transport = bridge_line_transport(line)) {
    const std::string_view t = *transport;
    const std::string shown(t.substr(0, 24));
    if (t == "snowflake") return std::string(kSnowflakeRefused);
    if (t.size() >= 3 && t.starts_with("qen")) return "transport \"" + shown + "\" is not supported";
    if (std::find(kSupported.begin(), kSupported.end(), t) == kSupported.end()) {
      return "transport \"" + shown + "\" is not supported (Qen runs " + supported_list() + ")";
    }
  }
  if (auto parts = parse_bridge_line(line); !parts) return std::move(parts.error());
  return std::nullopt;
}

}  // namespace

std::expected<BridgeLineParts, std::string> parse_bridge_line(std::string_view normalised) {
  const auto words = split_spaces(normalised);
  BridgeLineParts parts;
  parts.transport = bridge_line_transport(normalised);
  if (parts.transport) {
    if (auto p = transport_name_problem(*parts.transport))
      return std::unexpected("transport name " + std::string(*parts.transport) + ": " + *p);
  }
  std::size_t i = parts.transport ? 1 : 0;
  if (i >= words.size()) return std::unexpected("it names a transport but no bridge address");
  if (!valid_address(words[i])) return std::unexpected("its address is not an IP address with a port");
  parts.address = words[i++];
  if (i >= words.size() || words[i].find('=') != std::string_view::npos) {
    return std::unexpected("it has no bridge fingerprint (40 hexadecimal digits after the address)");
  }
  if (!is_fingerprint(words[i])) return std::unexpected("its fingerprint is not 40 hexadecimal digits");
  parts.fingerprint = words[i++];
  if (i < words.size() && !parts.transport) {
    return std::unexpected("a bridge without a transport takes nothing after its fingerprint");
  }
  std::size_t escaped = 0;
  for (; i < words.size(); ++i) {
    const std::string_view word = words[i];
    const std::size_t eq = word.find('=');
    if (eq == std::string_view::npos) {
      return std::unexpected("after the fingerprint it has a word that is not a name=value transport argument");
    }
    if (eq == 0) return std::unexpected("a transport argument has no name before \"=\"");
    const auto escapes = std::count_if(word.begin(), word.end(), [](char c) { return c == ';' || c == '\\'; });
    escaped += (parts.arguments.empty() ? 0 : 1) + word.size() + static_cast<std::size_t>(escapes);
    parts.arguments.push_back(word);
  }
  // The Tor client passes the arguments on with every ";" and "\\" in them
  // escaped, and its limit holds for that longer form.
  if (escaped > kMaxTransportArgumentBytes) {
    return std::unexpected("its transport arguments are longer than " + std::to_string(kMaxTransportArgumentBytes) +
                           " bytes");
  }
  return parts;
}

std::span<const std::string_view> supported_transports() noexcept { return kSupported; }
std::span<const std::string_view> runnable_transports() noexcept { return kRunnable; }

std::optional<std::string_view> bridge_line_transport(std::string_view line) noexcept {
  const std::string_view word = line.substr(0, line.find(' '));
  if (word.empty() || word.find(':') != std::string_view::npos || word.starts_with('[')) return std::nullopt;
  if (is_ipv4(word) || is_ipv6(word)) return std::nullopt;
  return word;
}

BridgeCheck validate_bridge_lines(std::string_view text) {
  BridgeCheck check;
  std::size_t number = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    if (end == std::string_view::npos) end = text.size();
    std::string_view raw = text.substr(start, end - start);
    if (raw.ends_with('\r')) raw.remove_suffix(1);
    start = next;
    ++number;

    std::string_view line = trim_white(raw);
    if (line.empty() || line.starts_with('#')) continue;
    if (line.size() > 6 && ascii_iequals(line.substr(0, 6), "bridge") && white_at(line, 6)) {
      line = trim_white(line.substr(6));
    }
    const std::string normalised = join_white_words(line);

    if (check.accepted.size() >= kMaxBridgeLines) {
      check.errors.push_back({number, "more than " + std::to_string(kMaxBridgeLines) + " bridges"});
      continue;
    }
    if (auto reason = refusal(normalised)) {
      check.errors.push_back({number, std::move(*reason)});
      continue;
    }
    if (std::find(check.accepted.begin(), check.accepted.end(), normalised) == check.accepted.end()) {
      check.accepted.push_back(normalised);
    }
  }
  return check;
}

std::string serialize_bridge_check(const BridgeCheck& check) {
  SecretBytes out;
  json::Writer w(out);
  w.begin_object();
  w.key("ok");
  w.begin_array();
  for (const auto& line : check.accepted) w.text(line);
  w.end_array();
  w.key("errors");
  w.begin_array();
  for (const auto& error : check.errors) {
    w.begin_object();
    w.key("line");
    w.unsigned_integer(error.line);
    w.key("reason");
    w.text(error.reason);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return std::string(reinterpret_cast<const char*>(out.data()), out.size());
}

}  // namespace corvane::network
