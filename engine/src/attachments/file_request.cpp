/*
 * Reads a file request whose details travel as percent-encoded JSON in a header and whose content
 * is either raw bytes or a JSON array of numbers. Details are decoded and parsed before the body
 * is converted, and every failure gives the same text.
 */
#include "qen/engine/attachments/file_request.hpp"

#include <utility>

#include "corvane/text.hpp"

namespace qen::engine {

namespace {

using corvane::Bytes;

// Two characters read as an unsigned base-16 number, as the shell's reader
// does: a leading "+" is a sign, so "+7" is 7.
std::optional<std::uint8_t> escaped_byte(char first, char second) noexcept {
  const int low = corvane::hex_value(second);
  if (low < 0) return std::nullopt;
  if (first == '+') return static_cast<std::uint8_t>(low);
  const int high = corvane::hex_value(first);
  if (high < 0) return std::nullopt;
  return static_cast<std::uint8_t>(high * 16 + low);
}

// Header names match without regard to case and the first match wins; the pointer leads into
// `headers`.
const std::string* header_named(const RequestHeaders& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (corvane::ascii_iequals(key, name)) return &value;
  }
  return nullptr;
}

// Raw bytes are moved through. An array must hold integers from 0 to 255, so 1.0, -1 and 256 each
// refuse the whole body; an empty array is an empty file.
std::optional<Bytes> body_bytes(FileBody body) {
  if (auto* raw = std::get_if<Bytes>(&body)) return std::move(*raw);
  const auto& value = std::get<nlohmann::json>(body);
  if (!value.is_array()) return std::nullopt;
  Bytes out;
  out.reserve(value.size());
  for (const auto& item : value) {
    if (!item.is_number_unsigned() && !item.is_number_integer()) return std::nullopt;
    // `is_number_integer` is also true for unsigned values, so one above 2^63 - 1 turns negative
    // here and is refused.
    if (item.is_number_integer() && item.get<std::int64_t>() < 0) return std::nullopt;
    const std::uint64_t n = item.get<std::uint64_t>();
    if (n > 255) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(n));
  }
  return out;
}

}  // namespace

// The raw header may hold only tabs and printable ASCII, but an escape may yield any byte value.
std::optional<std::string> percent_decode_header(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    const auto byte = static_cast<unsigned char>(c);
    if (!(byte == 0x09 || (byte >= 0x20 && byte <= 0x7E))) return std::nullopt;
    if (c != '%') {
      out += c;
      continue;
    }
    // The count includes the "%" itself: "%4" at the end leaves 2 and is refused.
    if (value.size() - i < 3) return std::nullopt;
    auto decoded = escaped_byte(value[i + 1], value[i + 2]);
    if (!decoded) return std::nullopt;
    out += static_cast<char>(*decoded);
    // The loop's own step passes the third character of the escape.
    i += 2;
  }
  return out;
}

std::expected<FileRequest, std::string> parse_file_meta_header(const RequestHeaders& headers, FileBody body) {
  const auto unreadable = std::unexpected(std::string(kUnreadableFileText));
  const std::string* value = header_named(headers, kFileMetaHeader);
  if (!value) return unreadable;
  auto decoded = percent_decode_header(*value);
  if (!decoded) return unreadable;
  auto meta = corvane::json::read<FileMeta>(
      corvane::ByteView(reinterpret_cast<const std::uint8_t*>(decoded->data()), decoded->size()));
  if (!meta) return unreadable;
  auto bytes = body_bytes(std::move(body));
  if (!bytes) return unreadable;
  return FileRequest{std::move(*meta), std::move(*bytes)};
}

std::uint32_t attachment_kind(std::string_view mime) noexcept { return mime.starts_with("image/") ? 1 : 2; }

}  // namespace qen::engine
