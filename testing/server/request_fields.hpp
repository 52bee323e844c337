// Reading the members of a JSON request the way the server does: a member
// given in any other form is as good as absent. Test code only; pure.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "corvane/crypto.hpp"
#include "corvane/secret.hpp"

namespace qen::testing {

// Exactly `length` lowercase hex digits.
inline bool is_lower_hex(std::string_view s, std::size_t length) {
  return s.size() == length &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A string member of 2n lowercase hex digits decoding to n bytes.
inline std::optional<corvane::Bytes> hex_member(const nlohmann::json& body, const char* key, std::size_t n) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  const std::string& text = it->get_ref<const std::string&>();
  auto bytes = corvane::from_hex(text);
  if (text.size() != 2 * n || !bytes || corvane::to_hex_lower(*bytes) != text) return std::nullopt;
  return bytes;
}

}  // namespace qen::testing
