#include "corvane/json/error.hpp"

#include "corvane/json/record.hpp"

namespace corvane::json {

std::string JsonError::text() const {
  const std::string at = path_.empty() ? std::string() : "key \"" + path_ + "\": ";
  switch (kind_) {
    case Kind::Malformed:
      return "malformed JSON " + detail_;
    case Kind::MissingKey:
      return "missing key \"" + path_ + "\"";
    case Kind::RepeatedKey:
      // An unknown key is not named: the detail says what came twice.
      if (!detail_.empty()) return at + detail_;
      return "repeated key \"" + path_ + "\"";
    case Kind::WrongType:
      return at + "expected " + detail_;
    case Kind::OutOfRange:
      return at + "number out of range for " + detail_;
    case Kind::UnknownWord:
      return at + "expected one of " + detail_;
    case Kind::BadBase64:
    case Kind::Unwritable:
      return at + detail_;
  }
  return at + detail_;
}

namespace detail {

std::string quoted_list(std::span<const std::string_view> words) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    out += words[i];
    out += '"';
  }
  return out;
}

}  // namespace detail
}  // namespace corvane::json
