// The description the web page sends beside a file ("x-qen-file": JSON,
// percent-encoded) over arbitrary header values and bodies. A fault shows as
// a sanitizer report, or an abort where the decoder departs from the header
// rules written out below, or a description read once does not read the same
// when every byte of its JSON is escaped.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "proto_inputs.hpp"
#include "qen/engine/attachments/file_request.hpp"

using namespace qen::engine;
using fuzzing::check;

namespace {

std::optional<unsigned> hex_digit(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
  return std::nullopt;
}

// The header rules as the page's side states them: printable ASCII or a tab,
// "%" and two characters read as an unsigned base-16 number (so "+7" is 7).
std::optional<std::string> decode_by_the_rules(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto byte = static_cast<unsigned char>(value[i]);
    if (byte != 0x09 && (byte < 0x20 || byte > 0x7E)) return std::nullopt;
    if (value[i] != '%') {
      out += value[i];
      continue;
    }
    if (i + 2 >= value.size()) return std::nullopt;
    const auto low = hex_digit(value[i + 2]);
    const auto high = value[i + 1] == '+' ? std::optional<unsigned>(0) : hex_digit(value[i + 1]);
    if (!low || !high) return std::nullopt;
    out += static_cast<char>(*high * 16 + *low);
    i += 2;
  }
  return out;
}

std::string escape_every_byte(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* raw, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t shape = raw[0];
  const std::string value(reinterpret_cast<const char*>(raw + 1), size - 1);

  const auto decoded = percent_decode_header(value);
  check(decoded == decode_by_the_rules(value));

  // The header's name in either case; the body raw, a JSON array of bytes, or
  // a JSON value that is no file.
  RequestHeaders headers{{(shape & 1) ? "X-Qen-File" : "x-qen-file", value}};
  if (shape & 2) headers.emplace("x-other", "%zz");
  const corvane::Bytes body{1, 2, 3};
  FileBody file_body = body;
  if (shape & 4) file_body = nlohmann::json::array({1, 2, 3});
  if (shape & 8) file_body = nlohmann::json::object();
  auto request = parse_file_meta_header(headers, std::move(file_body));
  if (!request) {
    check(request.error() == kUnreadableFileText);
    return 0;
  }
  check(decoded.has_value() && !(shape & 8));
  check(request->bytes == body);

  RequestHeaders escaped{{"x-qen-file", escape_every_byte(*decoded)}};
  auto again = parse_file_meta_header(escaped, body);
  check(again.has_value() && again->meta == request->meta);
  return 0;
}
