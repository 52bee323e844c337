#include "qen/engine/meetings/service.hpp"

#include <algorithm>
#include <limits>

#include "corvane/base64.hpp"
#include "corvane/json/writer.hpp"
#include "corvane/text.hpp"
#include "corvane/utf8.hpp"
#include "qen/engine/common/helpers.hpp"

namespace qen::engine {

namespace {

constexpr std::string_view kHeadEnd = "\r\n\r\n";
constexpr std::string_view kChunked = "transfer-encoding: chunked";

std::string_view as_text(corvane::ByteView bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The pieces of `text` between runs of white space.
std::vector<std::string_view> split_white(std::string_view text, std::size_t at_most) {
  std::vector<std::string_view> pieces;
  std::size_t i = 0;
  std::optional<std::size_t> start;
  while (i < text.size() && pieces.size() < at_most) {
    char32_t cp = 0;
    const std::size_t n = corvane::next_code_point(text, i, cp);
    if (corvane::is_white_space(cp)) {
      if (start) pieces.push_back(text.substr(*start, i - *start));
      start.reset();
    } else if (!start) {
      start = i;
    }
    i += n;
  }
  if (start && pieces.size() < at_most) pieces.push_back(text.substr(*start));
  return pieces;
}

std::string_view strip_white(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    char32_t cp = 0;
    const std::size_t n = corvane::next_code_point(text, begin, cp);
    if (!corvane::is_white_space(cp)) break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last code point.
    std::size_t at = end - 1;
    while (at > begin && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
    char32_t cp = 0;
    corvane::next_code_point(text, at, cp);
    if (!corvane::is_white_space(cp)) break;
    end = at;
  }
  return text.substr(begin, end - begin);
}

std::optional<std::uint16_t> read_status(std::string_view piece) {
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > std::numeric_limits<std::uint16_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// A chunk size never exceeds what is left; anything larger cannot be whole.
std::optional<std::size_t> read_chunk_size(std::string_view line, std::size_t limit) {
  line = strip_white(line.substr(0, line.find(';')));
  if (!line.empty() && line.front() == '+') line.remove_prefix(1);
  if (line.empty()) return std::nullopt;
  std::size_t value = 0;
  bool beyond = false;
  for (char c : line) {
    const int digit = corvane::hex_value(c);
    if (digit < 0) return std::nullopt;
    if (!beyond) {
      value = value * 16 + static_cast<std::size_t>(digit);
      if (value > limit) beyond = true;
    }
  }
  return beyond ? limit + 1 : value;
}

std::optional<corvane::Bytes> unchunk(corvane::ByteView body) {
  corvane::Bytes out;
  std::size_t at = 0;
  while (body.size() - at > 1) {
    const std::string_view rest = as_text(body.subspan(at));
    const std::size_t eol = rest.find("\r\n");
    if (eol == std::string_view::npos) return std::nullopt;
    const std::string_view line = rest.substr(0, eol);
    if (!corvane::is_valid_utf8(line)) return std::nullopt;
    const std::size_t data_at = at + eol + 2;
    const std::size_t left = body.size() - data_at;
    const auto size = read_chunk_size(line, left);
    if (!size) return std::nullopt;
    if (*size == 0) return out;
    if (left < 2 || *size > left - 2) return std::nullopt;
    out.insert(out.end(), body.begin() + static_cast<std::ptrdiff_t>(data_at),
               body.begin() + static_cast<std::ptrdiff_t>(data_at + *size));
    at = data_at + *size + 2;
  }
  return std::nullopt;
}

}  // namespace

std::optional<HttpAnswer> parse_http_answer(corvane::ByteView raw) {
  const std::string_view text = as_text(raw);
  if (text.size() < 4) return std::nullopt;
  const std::size_t end = text.find(kHeadEnd);
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view head = text.substr(0, end);
  if (!corvane::is_valid_utf8(head)) return std::nullopt;
  const auto pieces = split_white(head, 2);
  if (pieces.size() < 2) return std::nullopt;
  const auto status = read_status(pieces[1]);
  if (!status) return std::nullopt;

  const corvane::ByteView body = raw.subspan(end + kHeadEnd.size());
  HttpAnswer answer;
  answer.status = *status;
  if (corvane::ascii_lowered(head).find(kChunked) != std::string::npos) {
    auto plain = unchunk(body);
    if (!plain) return std::nullopt;
    answer.body = std::move(*plain);
  } else {
    answer.body.assign(body.begin(), body.end());
  }
  return answer;
}

corvane::Bytes build_meeting_request(std::string_view path, std::string_view host, corvane::ByteView body) {
  std::string head = "POST ";
  head += path;
  head += " HTTP/1.1\r\nHost: ";
  head += host;
  head += "\r\nContent-Type: application/json\r\nContent-Length: ";
  head += std::to_string(body.size());
  head += "\r\nConnection: close\r\n\r\n";
  corvane::Bytes out(head.begin(), head.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

ServiceOutcome read_service_answer(corvane::ByteView raw) {
  auto answer = parse_http_answer(raw);
  if (!answer) return ServiceFailed{EngineError::other(std::string(kMeetingServiceUnreadable))};
  nlohmann::json value = nlohmann::json::parse(answer->body.begin(), answer->body.end(), nullptr, false);
  if (value.is_discarded()) value = nullptr;
  const bool ok_false = value.is_object() && value.contains("ok") && value["ok"].is_boolean() && !value["ok"].get<bool>();
  if (answer->status == 200 && !ok_false) return ServiceAnswered{std::move(value)};
  ServiceRefused refused{answer->status, {}};
  if (value.is_object() && value.contains("error") && value["error"].is_string()) {
    refused.text = value["error"].get<std::string>();
  } else {
    refused.text = "status " + std::to_string(answer->status);
  }
  return refused;
}

std::expected<nlohmann::json, EngineError> answered_or_error(ServiceOutcome outcome) {
  if (auto* answered = std::get_if<ServiceAnswered>(&outcome)) return std::move(answered->value);
  if (auto* refused = std::get_if<ServiceRefused>(&outcome))
    return std::unexpected(EngineError::other("the meeting service refused: " + refused->text));
  return std::unexpected(std::move(std::get<ServiceFailed>(outcome).error));
}

std::string group_auth_text(std::string_view label, std::string_view token, std::uint64_t timestamp_ms) {
  std::string text(label);
  text += '|';
  text += token;
  text += '|';
  text += std::to_string(timestamp_ms);
  return text;
}

std::uint64_t next_request_timestamp(RequestClock& clock) noexcept {
  const std::int64_t t = clock.next_timestamp();
  return t < 1 ? 0 : static_cast<std::uint64_t>(t);
}

std::expected<GroupAuth, EngineError> sign_group_request(RequestClock& clock, corvane::ByteView signing_private,
                                                         corvane::ByteView signing_public, std::string_view label,
                                                         std::string_view group_token) {
  GroupAuth auth;
  auth.timestamp_ms = next_request_timestamp(clock);
  const std::string text = group_auth_text(label, group_token, auth.timestamp_ms);
  auto signature =
      sign_hex(signing_private, corvane::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  if (!signature) return std::unexpected(EngineError(std::move(signature.error())));
  auth.group_token = std::string(group_token);
  auth.signature = corvane::to_hex_lower(*signature);
  auth.signer_pubkey = corvane::to_hex_lower(signing_public);
  return auth;
}

std::string generate_v2_text(std::uint64_t timestamp_ms, bool video, SfuAdmission sfu,
                             std::span<const corvane::Digest32> verifiers) {
  corvane::Sha256 hasher;
  for (const auto& v : verifiers) hasher.update(v);
  std::string text(kGenerateV2Label);
  text += '|';
  text += std::to_string(timestamp_ms);
  text += '|';
  text += std::to_string(kMeetingMaxMembers);
  text += video ? "|1|" : "|0|";
  text += sfu == SfuAdmission::Open ? "open" : "ticket";
  text += '|';
  text += corvane::encode_base64url(hasher.digest());
  return text;
}

std::expected<corvane::SecretBytes, EngineError> write_signal_send(const SignalSendRequest& request) {
  corvane::SecretBytes out;
  corvane::json::Writer w(out);
  w.begin_object();
  w.key("auth");
  corvane::json::write_value(w, request.auth);
  w.key("envelope");
  w.begin_object();
  if (const auto* guest = std::get_if<GuestEnvelope>(&request.envelope)) {
    w.key("ciphertext");
    w.text(guest->ciphertext);
    w.key("to_idx");
    w.unsigned_integer(guest->to_idx);
    w.key("type");
    w.text("envelope");
  } else {
    w.key("type");
    w.text("hangup");
  }
  w.end_object();
  w.end_object();
  if (!w.ok()) return std::unexpected(EngineError::other("json"));
  return out;
}

}  // namespace qen::engine
