#include "corvane/json/writer.hpp"

#include <charconv>

#include "corvane/utf8.hpp"

namespace corvane::json {

void Writer::separate() {
  if (need_comma_) out_.push_back(',');
  need_comma_ = false;
}

void Writer::raw(std::string_view s) {
  out_.append(ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

bool Writer::quoted(std::string_view s) {
  if (!is_valid_utf8(s)) return fail(JsonError::Kind::Unwritable, "text is not valid UTF-8");
  static constexpr char kHex[] = "0123456789abcdef";
  out_.push_back('"');
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': raw("\\\""); break;
      case '\\': raw("\\\\"); break;
      case '\b': raw("\\b"); break;
      case '\f': raw("\\f"); break;
      case '\n': raw("\\n"); break;
      case '\r': raw("\\r"); break;
      case '\t': raw("\\t"); break;
      default:
        if (c < 0x20) {
          const char esc[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
          raw(std::string_view(esc, sizeof esc));
        } else {
          out_.push_back(c);
        }
    }
  }
  out_.push_back('"');
  return true;
}

void Writer::begin_object() {
  if (!ok()) return;
  separate();
  out_.push_back('{');
}

void Writer::end_object() {
  if (!ok()) return;
  out_.push_back('}');
  need_comma_ = true;
}

void Writer::begin_array() {
  if (!ok()) return;
  separate();
  out_.push_back('[');
}

void Writer::end_array() {
  if (!ok()) return;
  out_.push_back(']');
  need_comma_ = true;
}

bool Writer::key(std::string_view name) {
  if (!ok()) return false;
  separate();
  if (!quoted(name)) return false;
  out_.push_back(':');
  return true;
}

void Writer::null() {
  if (!ok()) return;
  separate();
  raw("null");
  need_comma_ = true;
}

void Writer::boolean(bool v) {
  if (!ok()) return;
  separate();
  raw(v ? "true" : "false");
  need_comma_ = true;
}

void Writer::unsigned_integer(std::uint64_t v) {
  if (!ok()) return;
  separate();
  char buf[24];
  const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  raw(std::string_view(buf, static_cast<std::size_t>(end - buf)));
  need_comma_ = true;
}

void Writer::signed_integer(std::int64_t v) {
  if (!ok()) return;
  separate();
  char buf[24];
  const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  raw(std::string_view(buf, static_cast<std::size_t>(end - buf)));
  need_comma_ = true;
}

bool Writer::text(std::string_view s) {
  if (!ok()) return false;
  separate();
  if (!quoted(s)) return false;
  need_comma_ = true;
  return true;
}

void Writer::bytes(ByteView b, Base64Alphabet alphabet, Base64Padding padding) {
  if (!ok()) return;
  separate();
  const std::size_t n = base64_encoded_size(b.size(), padding);
  out_.push_back('"');
  const std::size_t at = out_.size();
  out_.resize(at + n);
  encode_base64_to(b, std::span<char>(reinterpret_cast<char*>(out_.data() + at), n), alphabet, padding);
  out_.push_back('"');
  need_comma_ = true;
}

void Writer::enter(std::string_view key_name) { path_.emplace_back(key_name); }
void Writer::enter_index(std::size_t index) {
  std::string step = "[";
  step += std::to_string(index);
  step += ']';
  path_.push_back(std::move(step));
}
void Writer::leave() {
  if (!path_.empty()) path_.pop_back();
}

bool Writer::fail(JsonError::Kind kind, std::string detail) {
  if (!error_) {
    std::string path;
    for (const auto& step : path_) {
      if (!path.empty() && step.front() != '[') path += '.';
      path += step;
    }
    error_.emplace(kind, std::move(path), std::move(detail));
  }
  return false;
}

}  // namespace corvane::json
