// The user's connection settings and the release's link pins, as text. The
// first byte picks the reader:
//   0  connect.json: what reads must write back to a text that reads the same
//      and writes back byte for byte the same.
//   1  bridge lines as the user pastes them: what is accepted is normalised
//      (checking the accepted lines again accepts them all, unchanged), the
//      errors name lines of the text in order, the report is JSON of the same
//      lines and errors, and a bridge client can be configured from them.
//   2  link pins as raw text: what reads writes back to the same pins.
//   3  link pins of genuine keys with white space put in where the input
//      says: they read as the pins written, as long as there are one or two.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/network/censorship.hpp"
#include "corvane/network/link.hpp"
#include "corvane/network/pt_gate.hpp"
#include "network/settings_json.hpp"
#include "proto_inputs.hpp"

using namespace corvane;
using namespace corvane::network;
using fuzzing::check;

namespace {

void settings(std::string_view text) {
  auto read = parse_connect_settings(text);
  if (!read) {
    check(!read.error().empty());
    return;
  }
  const std::string written = connect_settings_json(*read);
  auto again = parse_connect_settings(written);
  check(again.has_value() && *again == *read);
  check(connect_settings_json(*again) == written);
}

void bridge_lines(std::string_view text) {
  const BridgeCheck result = validate_bridge_lines(text);
  check(result.accepted.size() <= kMaxBridgeLines);
  const std::size_t lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  for (std::size_t i = 0; i < result.errors.size(); ++i) {
    check(result.errors[i].line >= 1 && result.errors[i].line <= lines && !result.errors[i].reason.empty());
    if (i > 0) check(result.errors[i].line > result.errors[i - 1].line);
  }
  std::string joined;
  for (const auto& line : result.accepted) {
    check(!line.empty() && line.find('\n') == std::string::npos);
    joined += line + "\n";
  }
  const BridgeCheck again = validate_bridge_lines(joined);
  check(again.accepted == result.accepted && again.errors.empty());

  const auto report = nlohmann::json::parse(serialize_bridge_check(result), nullptr, false);
  check(report.is_object() && report["ok"].is_array() && report["errors"].is_array());
  check(report["ok"].size() == result.accepted.size() && report["errors"].size() == result.errors.size());
  for (std::size_t i = 0; i < result.accepted.size(); ++i) check(report["ok"][i] == result.accepted[i]);
  for (std::size_t i = 0; i < result.errors.size(); ++i) {
    check(report["errors"][i]["line"] == result.errors[i].line);
    check(report["errors"][i]["reason"] == result.errors[i].reason);
  }

  if (result.accepted.empty()) return;
  const asio::ip::tcp::endpoint gate(asio::ip::address_v4::loopback(), 41000);
  auto config = configure_bridge_client("/state", "/cache", gate, std::chrono::seconds(30),
                                        BridgeSettings{true, result.accepted});
  check(config.has_value());
  check(config->bridges.size() == result.accepted.size());
  for (const auto& t : config->transports) {
    check(t.proxy == gate);
    check(t.name == kDirectTransport || std::any_of(result.accepted.begin(), result.accepted.end(),
                                                    [&](const std::string& l) { return bridge_line_transport(l) == t.name; }));
  }
}

void pins_text(std::string_view text) {
  auto pins = parse_link_pin_list(text);
  if (!pins) {
    check(!pins.error().empty());
    return;
  }
  check(pins->size() == 1 || pins->size() == 2);
  for (const auto& pin : *pins) check(pin.key_id == link_key_id_of(pin.ek));
  auto again = parse_link_pin_list(format_link_pins(*pins));
  check(again.has_value() && *again == *pins);
}

const std::vector<LinkPin>& genuine_pins() {
  static const std::vector<LinkPin> pins = [] {
    std::vector<LinkPin> out;
    for (std::uint8_t k = 0; k < 3; ++k) {
      MlkemSeed seed;
      for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i * 3 + k);
      out.push_back(LinkServerKey::from_seed(std::move(seed)).pin());
    }
    return out;
  }();
  return pins;
}

void pins_spaced(std::string_view input) {
  if (input.empty()) return;
  const std::size_t count = 1 + static_cast<std::uint8_t>(input[0]) % 3;
  const std::vector<LinkPin> pins(genuine_pins().begin(), genuine_pins().begin() + static_cast<std::ptrdiff_t>(count));
  std::string text = format_link_pins(pins);
  // Pairs of (where, which space) from the input.
  static constexpr std::string_view kSpaces[] = {" ", "\t", "\n", "\r\n", "\u00a0", "\u2003", "\u3000", "\u2028"};
  for (std::size_t i = 1; i + 1 < input.size(); i += 2) {
    std::size_t at = (static_cast<std::uint8_t>(input[i]) * 37u + i) % (text.size() + 1);
    // Between characters, never inside a space put in before.
    while (at < text.size() && (static_cast<std::uint8_t>(text[at]) & 0xC0) == 0x80) ++at;
    text.insert(at, kSpaces[static_cast<std::uint8_t>(input[i + 1]) % std::size(kSpaces)]);
  }
  auto read = parse_link_pin_list(text);
  if (count > 2) {
    check(!read.has_value());
    return;
  }
  check(read.has_value() && *read == pins);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 4) {
    case 0: settings(input); break;
    case 1: bridge_lines(input); break;
    case 2: pins_text(input); break;
    default: pins_spaced(input); break;
  }
  return 0;
}
