// A few lines of CBOR writing, to build the inputs the decoder tests read.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <utility>

#include "corvane/secret.hpp"
#include "qen/engine/cbor.hpp"

namespace qen::engine::testing {

using corvane::Bytes;

inline Bytes cbor_head(std::uint8_t major, std::uint64_t n) {
  Bytes out;
  write_cbor_head(out, major, n);
  return out;
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Bytes cbor_uint(std::uint64_t n) { return cbor_head(0, n); }
inline Bytes cbor_neg(std::int64_t v) { return cbor_head(1, static_cast<std::uint64_t>(-1 - v)); }
inline Bytes cbor_bytes(const Bytes& b) { return cat({cbor_head(2, b.size()), b}); }
inline Bytes cbor_text(std::string_view s) { return cat({cbor_head(3, s.size()), Bytes(s.begin(), s.end())}); }
inline Bytes cbor_null() { return {0xF6}; }

// A map of text keys, in the order given.
inline Bytes cbor_map(std::initializer_list<std::pair<std::string_view, Bytes>> entries) {
  Bytes out = cbor_head(5, entries.size());
  for (const auto& [k, v] : entries) out = cat({out, cbor_text(k), v});
  return out;
}

}  // namespace qen::engine::testing
