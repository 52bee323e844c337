// A bounded CBOR codec for peer bytes: the clear envelope and the attachment
// descriptor. Every length and count is checked against the bytes that are
// left before anything is allocated, nesting (arrays, maps and tags) stops at
// 16 levels, texts must be UTF-8 as a whole, and the four refusals have fixed
// texts. Definite and indefinite lengths, tags (the innermost number is kept),
// half/single/double floats and simple values are read. The writer appends
// shortest-form heads; the formats built on it write their own items.
//
// Pure; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/secret.hpp"

namespace qen::engine {

// An item may lie inside at most this many enclosing arrays, maps and tags.
inline constexpr std::size_t kMaxCborDepth = 16;

// Wide enough for every CBOR integer, -2^64 up to 2^64-1.
using CborInteger = __int128;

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
  bool is_integer() const noexcept { return kind == Kind::Unsigned || kind == Kind::Negative; }
  // The value of an Unsigned or Negative item; none for every other kind.
  std::optional<CborInteger> integer() const noexcept {
    if (kind == Kind::Unsigned) return CborInteger{number};
    if (kind == Kind::Negative) return -1 - CborInteger{number};
    return std::nullopt;
  }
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

// Appends one head (major type 0-7 and its argument) in the shortest form.
void write_cbor_head(corvane::Bytes& out, std::uint8_t major, std::uint64_t value);

}  // namespace qen::engine
