// Reading the members of a JSON request the way the server does: a member
// given in any other form is as good as absent. Test code only; pure.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "corvane/crypto.hpp"
#include "corvane/secret.hpp"

namespace qen::testing {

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
