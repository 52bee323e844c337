// The pairing relay's HTTP/1.1 as the client speaks it: the request text, the
// reader of a raw answer (status and body), and the two JSON bodies the
// client looks into: a fetched message {"msg": base64} and the refusal
// {"error": "full"}.
// Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/secret.hpp"

namespace qen::phrase {

// 1 to 65,536 bytes: what a relay message may be.
inline constexpr std::size_t kMaxRelayMessageBytes = 65'536;

// The request line, Host, "User-Agent: Qen", "Connection: close", with a body
// also "Content-Type: application/json" and its Content-Length, an empty
// line, and the body; lines end in CR LF.
[[nodiscard]] std::string build_relay_request(std::string_view method, std::string_view host, std::string_view path,
                                              std::optional<std::string_view> body);

struct RelayAnswer {
  std::uint16_t status = 0;
  corvane::ByteView body;  // within the raw answer it was read from
};

// None for an unreadable answer: no empty line, a head that is not UTF-8, a
// first line that is not "HTTP/1.1 " or "HTTP/1.0 " with a three-digit
// status, a Content-Length that is not a decimal number, or fewer bytes than
// it announces. The body is that many bytes, else everything after the head.
[[nodiscard]] std::optional<RelayAnswer> read_relay_answer(corvane::ByteView raw);

// The message of a JSON object whose "msg" is canonical padded base64 of 1 to
// 65,536 bytes; none otherwise.
[[nodiscard]] std::optional<corvane::Bytes> parse_relay_answer(corvane::ByteView body);

// Whether the body is a JSON object whose "error" is the text "full".
[[nodiscard]] bool relay_slot_full(corvane::ByteView body);

}  // namespace qen::phrase
