/*
 * Writes HTTP/1.1 requests to the relay as text and takes its answers apart, without touching the
 * network itself. read_relay_answer splits the raw bytes into status and body; depending on the
 * status, the caller can then hand the body to parse_relay_answer for a message or to
 * relay_slot_full for a refusal. Anything malformed comes back as an empty optional or false.
 */
#include "qen/phrase/http.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "corvane/json/record.hpp"
#include "corvane/text.hpp"
#include "corvane/utf8.hpp"

namespace qen::phrase {
namespace {

using corvane::ByteView;
using corvane::Bytes;

constexpr std::string_view kLineEnd = "\r\n";
constexpr std::string_view kHeadEnd = "\r\n\r\n";
constexpr std::array<std::string_view, 2> kStatusPrefixes = {"HTTP/1.1 ", "HTTP/1.0 "};
constexpr std::size_t kStatusDigits = 3;

struct RelayMessage {
  Bytes msg;
};
constexpr auto json_record(std::type_identity<RelayMessage>) {
  using namespace corvane::json;
  return record(field("msg", &RelayMessage::msg, required));
}

struct RelayRefusal {
  std::string error;
};
constexpr auto json_record(std::type_identity<RelayRefusal>) {
  using namespace corvane::json;
  return record(field("error", &RelayRefusal::error, required));
}

// Plain ASCII comparison, independent of the locale and well defined for negative char values.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A decimal number; one too large to count stands for more bytes than any answer has.
std::optional<std::uint64_t> decimal(std::string_view s) {
  if (s.empty() || !std::all_of(s.begin(), s.end(), is_digit)) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so value * 10 + digit cannot wrap. With value 1844674407370955161,
    // a digit 5 still fits and gives exactly the maximum, while a digit 6 lowers the limit to
    // 1844674407370955160 and the function returns the maximum at once.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::numeric_limits<std::uint64_t>::max();
    value = value * 10 + digit;
  }
  return value;
}

// Takes exactly three digits after the prefix: "HTTP/1.1 200 OK" and "HTTP/1.1 200" give 200,
// "HTTP/1.1 2000" gives nothing. Three digits are at most 999, so the cast to 16 bits loses
// nothing.
std::optional<std::uint16_t> status_of(std::string_view line) {
  for (std::string_view prefix : kStatusPrefixes) {
    if (!line.starts_with(prefix)) continue;
    const std::string_view rest = line.substr(prefix.size());
    if (rest.size() < kStatusDigits || !std::all_of(rest.begin(), rest.begin() + kStatusDigits, is_digit)) return std::nullopt;
    if (rest.size() > kStatusDigits && is_digit(rest[kStatusDigits])) return std::nullopt;
    return static_cast<std::uint16_t>(*decimal(rest.substr(0, kStatusDigits)));
  }
  return std::nullopt;
}

}  // namespace

// Method, host and path are copied in unchanged, so they must already be in the form a request
// line and header need.
std::string build_relay_request(std::string_view method, std::string_view host, std::string_view path,
                                std::optional<std::string_view> body) {
  std::string text;
  text.reserve(128 + path.size() + (body ? body->size() : 0));
  text.append(method).append(" ").append(path).append(" HTTP/1.1").append(kLineEnd);
  text.append("Host: ").append(host).append(kLineEnd);
  text.append("User-Agent: Qen").append(kLineEnd);
  text.append("Connection: close").append(kLineEnd);
  // A body that is present but empty still gets its headers, with Content-Length 0. Without a body
  // both headers are left out.
  if (body) {
    text.append("Content-Type: application/json").append(kLineEnd);
    text.append("Content-Length: ").append(std::to_string(body->size())).append(kLineEnd);
  }
  text.append(kLineEnd);
  if (body) text.append(*body);
  return text;
}

// The body in the result is a view into raw, so raw must outlive it. An answer that is cut short
// gives the same empty result as a malformed one.
std::optional<RelayAnswer> read_relay_answer(ByteView raw) {
  const std::string_view text(reinterpret_cast<const char*>(raw.data()), raw.size());
  const std::size_t head_end = text.find(kHeadEnd);
  if (head_end == std::string_view::npos) return std::nullopt;
  const std::string_view head = text.substr(0, head_end);
  if (!corvane::is_valid_utf8(head)) return std::nullopt;

  const std::size_t first_end = std::min(head.find(kLineEnd), head.size());
  auto status = status_of(head.substr(0, first_end));
  if (!status) return std::nullopt;

  std::optional<std::uint64_t> length;
  // At the start of each round, at stands on the line end that closes the previous line; adding
  // its two bytes leads to the next header. When there are no headers, first_end equals the head's
  // size and the loop does not run.
  for (std::size_t at = first_end; at < head.size();) {
    at += kLineEnd.size();
    const std::size_t end = std::min(head.find(kLineEnd, at), head.size());
    const std::string_view line = head.substr(at, end - at);
    at = end;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !corvane::ascii_iequals(trim(line.substr(0, colon)), "content-length")) continue;
    auto value = decimal(trim(line.substr(colon + 1)));
    if (!value) return std::nullopt;
    // The first length counts and later ones are ignored, though a later one that is not a number
    // still rejects the answer.
    if (!length) length = value;
  }

  const std::size_t body_at = head_end + kHeadEnd.size();
  const std::size_t available = raw.size() - body_at;
  // With a length of 10, 7 available bytes are refused, and of 12 only the first 10 become the
  // body. A length too large to count is the maximum value and so is refused here too. Without the
  // header, everything after the head is the body.
  if (length && *length > available) return std::nullopt;
  return RelayAnswer{*status, raw.subspan(body_at, length ? static_cast<std::size_t>(*length) : available)};
}

std::optional<Bytes> parse_relay_answer(ByteView body) {
  auto message = corvane::json::read<RelayMessage>(body);
  if (!message || message->msg.empty() || message->msg.size() > kMaxRelayMessageBytes) return std::nullopt;
  return std::move(message->msg);
}

// A body that cannot be read as a refusal counts as "not full", the same as any other error text.
bool relay_slot_full(ByteView body) {
  auto refusal = corvane::json::read<RelayRefusal>(body);
  return refusal && refusal->error == "full";
}

}  // namespace qen::phrase
