// The committed pairing vectors (tests/data/phrase_vectors.json), whose
// expected fields an independent implementation recomputes in CTest.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "corvane/crypto.hpp"
#include "corvane/secret.hpp"

namespace qen::phrase::testing {

inline const nlohmann::json& vectors() {
  static const nlohmann::json doc = [] {
    std::ifstream in(QEN_TEST_DATA_DIR "/phrase_vectors.json");
    return nlohmann::json::parse(in);
  }();
  return doc;
}

inline corvane::Bytes unhex(std::string_view text) { return corvane::from_hex(text).value(); }
inline std::string hex(corvane::ByteView bytes) { return corvane::to_hex_lower(bytes); }
inline std::string_view text_of(const corvane::SecretBytes& s) {
  return {reinterpret_cast<const char*>(s.data()), s.size()};
}
inline corvane::ByteView bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace qen::phrase::testing
