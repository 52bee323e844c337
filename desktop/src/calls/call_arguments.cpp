#include "qen/desktop/call_arguments.hpp"

#include <charconv>
#include <cstdint>
#include <string>

#include "corvane/utf8.hpp"
#include "qen/desktop/commands.hpp"

namespace qen::desktop {
namespace {

using nlohmann::json;

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  std::optional<json> whole() {
    json value;
    bool read = read_value(value, 0);
    skip_space();
    if (!read || at_ != text_.size()) {
      wipe_texts(value);
      return std::nullopt;
    }
    return value;
  }

 private:
  bool more() const { return at_ < text_.size(); }
  char peek() const { return text_[at_]; }

  void skip_space() {
    while (more() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++at_;
  }

  bool literal(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  bool read_value(json& out, std::size_t depth) {
    skip_space();
    if (!more()) return false;
    switch (peek()) {
      case '{': return read_object(out, depth + 1);
      case '[': return read_array(out, depth + 1);
      case '"': {
        std::string s;
        const bool read = read_string(s);
        if (read) out = json(std::move(s));
        // A short text lives inside the string object itself, and moving it
        // out copies those bytes: what is left behind is overwritten here,
        // as is a text cut short by a fault in it.
        wipe_text(s);
        return read;
      }
      case 't': out = true; return literal("true");
      case 'f': out = false; return literal("false");
      case 'n': out = nullptr; return literal("null");
      default: return read_number(out);
    }
  }

  // The members of an object or the items of an array, up to `close`: each
  // read by `one`, separated by commas.
  template <typename One>
  bool read_members(char close, std::size_t depth, One one) {
    if (depth > kCallArgumentsDepth) return false;
    ++at_;
    skip_space();
    if (more() && peek() == close) {
      ++at_;
      return true;
    }
    while (true) {
      if (!one()) return false;
      skip_space();
      if (!more()) return false;
      if (peek() == close) {
        ++at_;
        return true;
      }
      if (peek() != ',') return false;
      ++at_;
    }
  }

  bool read_object(json& out, std::size_t depth) {
    out = json::object();
    return read_members('}', depth, [&] {
      skip_space();
      if (!more() || peek() != '"') return false;
      std::string key;
      if (!read_string(key)) return false;
      skip_space();
      if (!more() || peek() != ':') return false;
      ++at_;
      // A value is the object's own as soon as it is read, so that whatever
      // stops the reading later, the caller's wipe reaches it.
      json value;
      const bool read = read_value(value, depth);
      if (read && out.get_ref<json::object_t&>().try_emplace(std::move(key), std::move(value)).second) return true;
      wipe_texts(value);
      return false;
    });
  }

  bool read_array(json& out, std::size_t depth) {
    out = json::array();
    return read_members(']', depth, [&] {
      json value;
      if (!read_value(value, depth)) {
        wipe_texts(value);
        return false;
      }
      out.get_ref<json::array_t&>().push_back(std::move(value));
      return true;
    });
  }

  static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Four hex digits after "\u".
  bool read_unit(std::uint32_t& unit) {
    if (text_.size() - at_ < 6 || text_[at_] != '\\' || text_[at_ + 1] != 'u') return false;
    unit = 0;
    for (std::size_t i = 2; i < 6; ++i) {
      int d = hex_digit(text_[at_ + i]);
      if (d < 0) return false;
      unit = unit << 4 | static_cast<std::uint32_t>(d);
    }
    at_ += 6;
    return true;
  }

  static void put_code_point(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | cp >> 6);
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | cp >> 12);
      out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | cp >> 18);
      out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // At the opening quote. Every escape is at least as long as what it stands
  // for, so the encoded length is room enough and `out` never grows.
  bool read_string(std::string& out) {
    const std::size_t begin = ++at_;
    std::size_t end = begin;
    while (end < text_.size() && text_[end] != '"') end += text_[end] == '\\' ? 2 : 1;
    if (end >= text_.size()) return false;
    out.reserve(end - begin);
    while (at_ < end) {
      const char c = text_[at_];
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        out += c;
        ++at_;
        continue;
      }
      const char e = text_[at_ + 1];
      const char* simple = nullptr;
      switch (e) {
        case '"': simple = "\""; break;
        case '\\': simple = "\\"; break;
        case '/': simple = "/"; break;
        case 'b': simple = "\b"; break;
        case 'f': simple = "\f"; break;
        case 'n': simple = "\n"; break;
        case 'r': simple = "\r"; break;
        case 't': simple = "\t"; break;
        case 'u': break;
        default: return false;
      }
      if (simple != nullptr) {
        out += *simple;
        at_ += 2;
        continue;
      }
      std::uint32_t unit = 0;
      if (!read_unit(unit) || at_ > end) return false;
      if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        std::uint32_t low = 0;
        if (!read_unit(low) || at_ > end || low < 0xDC00 || low > 0xDFFF) return false;
        unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
      }
      put_code_point(out, unit);
    }
    at_ = end + 1;
    return corvane::is_valid_utf8(out);
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  std::size_t digits() {
    const std::size_t from = at_;
    while (more() && digit(peek())) ++at_;
    return at_ - from;
  }

  // Whole numbers that fit are kept whole, as the dispatcher's checks expect;
  // others become the nearest double, and one beyond the doubles is refused.
  bool read_number(json& out) {
    const std::size_t begin = at_;
    const bool negative = more() && peek() == '-';
    if (negative) ++at_;
    if (!more() || !digit(peek())) return false;
    const bool leading_zero = peek() == '0';
    const std::size_t whole_digits = digits();
    if (leading_zero && whole_digits > 1) return false;
    bool whole = true;
    if (more() && peek() == '.') {
      ++at_;
      if (digits() == 0) return false;
      whole = false;
    }
    if (more() && (peek() == 'e' || peek() == 'E')) {
      ++at_;
      if (more() && (peek() == '+' || peek() == '-')) ++at_;
      if (digits() == 0) return false;
      whole = false;
    }
    const char* first = text_.data() + begin;
    const char* last = text_.data() + at_;
    if (whole) {
      if (negative) {
        std::int64_t v = 0;
        if (auto r = std::from_chars(first, last, v); r.ec == std::errc() && r.ptr == last) {
          out = v;
          return true;
        }
      } else {
        std::uint64_t v = 0;
        if (auto r = std::from_chars(first, last, v); r.ec == std::errc() && r.ptr == last) {
          out = v;
          return true;
        }
      }
    }
    double d = 0;
    auto r = std::from_chars(first, last, d);
    if (r.ptr != last) return false;
    if (r.ec == std::errc::result_out_of_range) {
      // Too small for a double reads as zero; too large is no number at all.
      if (!too_small(begin)) return false;
      d = negative ? -0.0 : 0.0;
    } else if (r.ec != std::errc()) {
      return false;
    }
    out = d;
    return true;
  }

  // Whether the number at `begin` (well formed, up to `at_`) is below one in
  // magnitude: its first significant digit lies before the decimal point
  // less far than its exponent moves it.
  bool too_small(std::size_t begin) const {
    std::string_view n = text_.substr(begin, at_ - begin);
    if (!n.empty() && n.front() == '-') n.remove_prefix(1);
    const std::size_t e = n.find_first_of("eE");
    std::string_view mantissa = n.substr(0, e);
    long long exponent = 0;
    if (e != std::string_view::npos) {
      std::string_view x = n.substr(e + 1);
      bool minus = !x.empty() && x.front() == '-';
      if (!x.empty() && (x.front() == '-' || x.front() == '+')) x.remove_prefix(1);
      // An exponent too long to read is far beyond the doubles either way.
      if (x.size() > 12) return minus;
      std::from_chars(x.data(), x.data() + x.size(), exponent);
      if (minus) exponent = -exponent;
    }
    const std::size_t point = mantissa.find('.');
    const std::string_view int_part = mantissa.substr(0, point);
    long long magnitude = 0;
    if (int_part != "0") {
      magnitude = static_cast<long long>(int_part.size());
    } else if (point != std::string_view::npos) {
      const std::string_view frac = mantissa.substr(point + 1);
      const std::size_t nonzero = frac.find_first_not_of('0');
      if (nonzero == std::string_view::npos) return true;
      magnitude = -static_cast<long long>(nonzero);
    } else {
      return true;
    }
    return magnitude + exponent <= 0;
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace

std::optional<nlohmann::json> read_call_arguments(std::string_view text) { return Reader(text).whole(); }

}  // namespace qen::desktop
