// A bounded CBOR decoder for peer bytes: the clear envelope and the attachment
// descriptor. Every length is checked against the bytes that are left before
// anything is allocated, nesting (arrays, maps and tags) stops at a fixed
// depth, texts must be UTF-8, and the four refusals have fixed texts.
// Definite and indefinite lengths, tags (the innermost number is kept),
// half/single/double floats and simple values are read; nothing is written.
//
// Pure; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvane/secret.hpp"

namespace qen::engine {

inline constexpr std::size_t kMaxCborDepth = 64;

struct CborEntry;

struct CborValue {
  enum class Kind : std::uint8_t { Unsigned, Negative, Bytes, Text, Array, Map, Bool, Null, Undefined, Simple, Float };

  Kind kind = Kind::Null;
  // Unsigned: the value; Negative: n for the value -1 - n; Bool: 0 or 1; Simple: its number.
  std::uint64_t number = 0;
  double floating = 0;
  corvane::Bytes bytes;
  std::string text;
  std::vector<CborValue> items;
  std::vector<CborEntry> entries;  // in the order given
  std::optional<std::uint64_t> tag;

  bool is_text(std::string_view t) const noexcept { return kind == Kind::Text && text == t; }
};

struct CborEntry {
  CborValue key;
  CborValue value;
};

class CborError {
 public:
  enum class Kind : std::uint8_t { EndsEarly, TooDeep, Malformed, TrailingBytes };

  explicit CborError(Kind kind, std::string detail = {}) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind() const noexcept { return kind_; }
  const std::string& detail() const noexcept { return detail_; }
  // "CBOR input ends early", "CBOR input is nested too deeply",
  // "malformed CBOR: {detail}" or "bytes after the CBOR value".
  std::string text() const;

  bool operator==(const CborError&) const = default;

 private:
  Kind kind_;
  std::string detail_;
};

inline std::string describe_cbor_error(const CborError& e) { return e.text(); }

// Exactly one value; anything after it is TrailingBytes.
[[nodiscard]] std::expected<CborValue, CborError> decode_cbor_exact(corvane::ByteView data);

}  // namespace qen::engine
