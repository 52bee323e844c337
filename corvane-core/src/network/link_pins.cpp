// Link pins in their release text form, the link outcome texts and the choice
// between two pins.
#include <algorithm>
#include <cstring>

#include "corvane/network/link.hpp"
#include "corvane/text.hpp"
#include "corvane/utf8.hpp"

namespace corvane::network {
namespace {

std::string without_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const std::size_t n = next_code_point(text, i, cp);
    if (!is_white_space(cp)) out.append(text.substr(i, n));
    i += n;
  }
  return out;
}

std::expected<LinkPin, std::string> parse_entry(std::string_view entry) {
  const std::size_t colon = entry.find(':');
  if (colon == std::string_view::npos) return std::unexpected("link pins: an entry is key_id:ek");
  auto key_id = from_hex(entry.substr(0, colon));
  if (!key_id) return std::unexpected("link pins: key_id is not hex");
  auto ek = from_hex(entry.substr(colon + 1));
  if (!ek) return std::unexpected("link pins: ek is not hex");
  if (key_id->size() != kLinkKeyIdBytes) return std::unexpected("link pins: key_id is 8 bytes");
  if (ek->size() != kMlkemPublicKeySize) return std::unexpected("handshake: bad message length");
  if (!check_mlkem_public(*ek)) return std::unexpected("handshake: authentication failed");
  LinkPin pin;
  std::copy(key_id->begin(), key_id->end(), pin.key_id.begin());
  std::copy(ek->begin(), ek->end(), pin.ek.begin());
  if (!bytes_equal_ct(pin.key_id, link_key_id_of(pin.ek))) {
    return std::unexpected("link: pinned key_id does not match its key");
  }
  return pin;
}

}  // namespace

bool is_link_port(std::uint16_t port) noexcept {
  return std::find(kLinkPorts.begin(), kLinkPorts.end(), port) != kLinkPorts.end();
}

LinkKeyId link_key_id_of(ByteView ek) noexcept {
  const Digest32 d = sha256_digest(ek);
  LinkKeyId id;
  std::copy_n(d.begin(), id.size(), id.begin());
  return id;
}

std::expected<std::vector<LinkPin>, std::string> parse_link_pin_list(std::string_view text) {
  const std::string compact = without_white_space(text);
  if (compact.empty()) return std::unexpected("no pinned link key in this build");
  std::vector<LinkPin> pins;
  std::string_view rest = compact;
  while (true) {
    const std::size_t comma = rest.find(',');
    auto pin = parse_entry(rest.substr(0, comma));
    if (!pin) return std::unexpected(std::move(pin.error()));
    pins.push_back(*pin);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (pins.size() > 2) return std::unexpected("link pins: one or two keys");
  if (pins.size() == 2 && pins[0].key_id == pins[1].key_id) return std::unexpected("link pins: the same key twice");
  return pins;
}

std::string format_link_pins(std::span<const LinkPin> pins) {
  std::string out;
  for (const LinkPin& pin : pins) {
    if (!out.empty()) out += ',';
    out += to_hex_lower(pin.key_id);
    out += ':';
    out += to_hex_lower(pin.ek);
  }
  return out;
}

std::string link_target_form(std::string_view host) {
  host = host.substr(0, host.find(':'));
  std::string out = ascii_lowered(host);
  constexpr std::string_view kSuffix = ".onion";
  if (out.ends_with(kSuffix)) out.resize(out.size() - kSuffix.size());
  return out;
}

std::string_view link_outcome_name(LinkOutcome outcome) noexcept {
  switch (outcome) {
    case LinkOutcome::Connected: return "Connected";
    case LinkOutcome::Refused: return "Refused";
    case LinkOutcome::TimedOut: return "TimedOut";
    case LinkOutcome::NetworkError: return "NetworkError";
  }
  return "NetworkError";
}

LinkOutcome link_outcome_of(const IoError& error) noexcept {
  switch (error.kind) {
    case IoError::Kind::InvalidData:
    case IoError::Kind::UnexpectedEof: return LinkOutcome::Refused;
    case IoError::Kind::WriteZero:
    case IoError::Kind::Reset:
    case IoError::Kind::Other: return LinkOutcome::NetworkError;
  }
  return LinkOutcome::NetworkError;
}

std::string LinkError::text() const {
  std::string out = "pq-link: Can't reach the Qen server securely (";
  out += link_outcome_name(outcome);
  out += ": ";
  out += detail;
  out += ')';
  return out;
}

std::size_t PinChoice::choose() {
  std::lock_guard lock(mutex_);
  if (state_.current >= pin_count_) state_ = State{};
  if (pin_count_ == 2 && state_.try_other && !state_.tried_other) {
    state_.tried_other = true;
    return 1 - state_.current;
  }
  return state_.current;
}

void PinChoice::record(std::size_t used, LinkOutcome outcome, TorClientId client) {
  std::lock_guard lock(mutex_);
  if (used != state_.current) {
    state_.tried_other = false;
    if (outcome == LinkOutcome::Connected || outcome == LinkOutcome::Refused) {
      state_.try_other = false;
      state_.refusing_clients.clear();
    }
    if (outcome == LinkOutcome::Connected) state_.current = used;
    return;
  }
  if (outcome == LinkOutcome::Connected) {
    state_.refusing_clients.clear();
    state_.try_other = false;
  } else if (outcome == LinkOutcome::Refused) {
    auto& list = state_.refusing_clients;
    if (std::find(list.begin(), list.end(), client) == list.end()) {
      // The switch looks for three clients; with one pin, or while the other
      // pin's try is still due, more would only pile up, one per replaced client.
      if (list.size() == kRefusingClientsKept) list.erase(list.begin());
      list.push_back(client);
    }
    if (pin_count_ == 2 && list.size() > 2) state_.try_other = true;
  }
}

PinChoice::State PinChoice::state() const {
  std::lock_guard lock(mutex_);
  State copy;
  copy.current = state_.current;
  copy.refusing_clients = state_.refusing_clients;
  copy.try_other = state_.try_other;
  copy.tried_other = state_.tried_other;
  return copy;
}

}  // namespace corvane::network
