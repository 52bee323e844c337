/*
 * Decodes one CBOR value from a byte span into a tree of CborValue, and writes CBOR item heads.
 * decode_cbor_exact runs a Decoder whose single position moves forward as heads, strings and
 * nested items are consumed; containers recurse with a growing depth. The first error ends the
 * whole decode and is passed up unchanged, so no partial tree is returned. Lengths are compared
 * with the bytes left before they are used.
 */
#include "qen/engine/cbor.hpp"

#include <bit>
#include <cmath>
#include <cstring>

#include "corvane/utf8.hpp"

namespace qen::engine {
namespace {

using Kind = CborValue::Kind;

// Major type 7 with additional information 31, the byte that closes an indefinite item.
constexpr std::uint8_t kBreak = 0xFF;
constexpr std::uint8_t kIndefinite = 31;

std::unexpected<CborError> ends_early() { return std::unexpected(CborError(CborError::Kind::EndsEarly)); }
std::unexpected<CborError> malformed(std::string detail) {
  return std::unexpected(CborError(CborError::Kind::Malformed, std::move(detail)));
}

// Widens a half-precision float: 0xC000 has exponent 16 and mantissa 0, so 1024 * 2^-9 = 2, and
// the sign bit makes it -2.
double half_to_double(std::uint16_t h) noexcept {
  const int exponent = (h >> 10) & 0x1F;
  const int mantissa = h & 0x3FF;
  double value;
  if (exponent == 0) {
    // Subnormals have no implied leading bit; the normal case below adds it as 1024.
    value = std::ldexp(mantissa, -24);
  } else if (exponent != 31) {
    value = std::ldexp(mantissa + 1024, exponent - 25);
  } else {
    value = mantissa == 0 ? INFINITY : NAN;
  }
  // Negating the value, rather than multiplying an integer, keeps negative zero.
  return (h & 0x8000) ? -value : value;
}

// Reads through a view, so the input must outlive the decoder. pos_ stays at or below the size,
// which keeps the subtraction in left() from wrapping.
class Decoder {
 public:
  explicit Decoder(corvane::ByteView data) : data_(data) {}

  // One item at the position, which moves past it.
  std::expected<CborValue, CborError> decode_cbor(std::size_t depth) {
    // Bounds the recursion, and with it the stack that hostile nesting could use. Depth
    // kMaxCborDepth itself is still accepted.
    if (depth > kMaxCborDepth) return std::unexpected(CborError(CborError::Kind::TooDeep));
    auto initial = byte();
    if (!initial) return std::unexpected(initial.error());
    // The top three bits are the type and the low five the additional information: 0x82 is type 4
    // with 2, an array of two items.
    const std::uint8_t major = *initial >> 5;
    const std::uint8_t info = *initial & 0x1F;
    // Must precede the indefinite test: for type 7 the value 31 is a break, and 25 to 27 announce
    // float bits, not a length.
    if (major == 7) return simple(info);
    if (info == kIndefinite) return indefinite(major, depth);
    auto argument = read_argument(info);
    if (!argument) return std::unexpected(argument.error());
    const std::uint64_t n = *argument;
    CborValue v;
    switch (major) {
      case 0:
        v.kind = Kind::Unsigned;
        v.number = n;
        return v;
      case 1:
        v.kind = Kind::Negative;
        // Holds the raw argument; the number meant is -1 - n, so 0x20 stores 0 and means -1. Kept
        // this way, the full 64-bit range fits.
        v.number = n;
        return v;
      case 2:
      case 3: {
        auto chunk = take(n);
        if (!chunk) return std::unexpected(chunk.error());
        return string_value(major, *chunk);
      }
      case 4: {
        // Every item takes at least one byte: a count beyond what is left cannot be met.
        if (n > left()) return ends_early();
        v.kind = Kind::Array;
        // Storage grows with the items that arrive, never by the declared count.
        for (std::uint64_t i = 0; i < n; ++i) {
          auto item = decode_cbor(depth + 1);
          if (!item) return std::unexpected(item.error());
          v.items.push_back(std::move(*item));
        }
        return v;
      }
      case 5: {
        // An entry needs at least two bytes, so this is a loose bound that turns away impossible
        // counts early; the reads inside the loop catch the rest.
        if (n > left()) return ends_early();
        v.kind = Kind::Map;
        for (std::uint64_t i = 0; i < n; ++i) {
          auto entry = pair(depth);
          if (!entry) return std::unexpected(entry.error());
          v.entries.push_back(std::move(*entry));
        }
        return v;
      }
      default: {  // 6: a tag around one value, counted as a level of its own
        auto inner = decode_cbor(depth + 1);
        if (!inner) return std::unexpected(inner.error());
        // The innermost tag is set first as the recursion returns, so with nested tags the outer
        // ones are not kept.
        if (!inner->tag) inner->tag = n;
        return inner;
      }
    }
  }

  std::size_t left() const noexcept { return data_.size() - pos_; }

 private:
  std::expected<std::uint8_t, CborError> byte() {
    if (pos_ >= data_.size()) return ends_early();
    return data_[pos_++];
  }

  std::expected<corvane::ByteView, CborError> take(std::uint64_t n) {
    // Comparing in 64 bits before the casts means a huge length can neither be truncated nor push
    // pos_ past the end.
    if (n > left()) return ends_early();
    const corvane::ByteView out = data_.subspan(pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return out;
  }

  // Values below 24 are the argument itself; 24 to 27 announce 1, 2, 4 or 8 big-endian bytes. For
  // 0x19 0x01 0xF4 the information is 25, the width 2 and the result 500. Longer forms than needed
  // are accepted, so 0x18 0x05 reads as 5.
  std::expected<std::uint64_t, CborError> read_argument(std::uint8_t info) {
    if (info < 24) return info;
    if (info > 27) return malformed("reserved additional information");
    const std::size_t width = std::size_t{1} << (info - 24);
    auto bytes = take(width);
    if (!bytes) return std::unexpected(bytes.error());
    std::uint64_t n = 0;
    for (std::uint8_t b : *bytes) n = (n << 8) | b;
    return n;
  }

  std::expected<CborValue, CborError> string_value(std::uint8_t major, corvane::ByteView bytes) {
    CborValue v;
    if (major == 2) {
      v.kind = Kind::Bytes;
      v.bytes.assign(bytes.begin(), bytes.end());
      return v;
    }
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (!corvane::is_valid_utf8(text)) return malformed("text is not UTF-8");
    v.kind = Kind::Text;
    v.text.assign(text);
    return v;
  }

  // Keys may be of any kind, and entries are kept in the order they arrive, duplicates included.
  std::expected<CborEntry, CborError> pair(std::size_t depth) {
    auto key = decode_cbor(depth + 1);
    if (!key) return std::unexpected(key.error());
    auto val = decode_cbor(depth + 1);
    if (!val) return std::unexpected(val.error());
    return CborEntry{std::move(*key), std::move(*val)};
  }

  // Looks without consuming, so the container loops step over the break themselves afterwards.
  bool at_break() const noexcept { return pos_ < data_.size() && data_[pos_] == kBreak; }

  // The chunks of an indefinite string up to its break. A text is checked as
  // a whole, so a character may be split across two chunks.
  std::expected<CborValue, CborError> read_cbor_chunks(std::uint8_t major) {
    corvane::Bytes joined;
    for (;;) {
      auto head = byte();
      if (!head) return std::unexpected(head.error());
      // Tested before the type, because 0xFF has type 7 and would be reported as a foreign chunk.
      if (*head == kBreak) break;
      if ((*head >> 5) != major) return malformed("chunk of a different type");
      // Chunks must have a definite length, which also keeps 31 from reaching read_argument.
      if ((*head & 0x1F) == kIndefinite) return malformed("nested indefinite string");
      auto n = read_argument(*head & 0x1F);
      if (!n) return std::unexpected(n.error());
      auto chunk = take(*n);
      if (!chunk) return std::unexpected(chunk.error());
      joined.insert(joined.end(), chunk->begin(), chunk->end());
    }
    return string_value(major, joined);
  }

  std::expected<CborValue, CborError> indefinite(std::uint8_t major, std::size_t depth) {
    CborValue v;
    switch (major) {
      case 0:
      case 1:
        return malformed("indefinite integer");
      case 2:
      case 3:
        return read_cbor_chunks(major);
      case 4:
        v.kind = Kind::Array;
        for (;;) {
          if (left() == 0) return ends_early();
          if (at_break()) break;
          auto item = decode_cbor(depth + 1);
          if (!item) return std::unexpected(item.error());
          v.items.push_back(std::move(*item));
        }
        ++pos_;
        return v;
      case 5:
        v.kind = Kind::Map;
        for (;;) {
          if (left() == 0) return ends_early();
          // A break is looked for only between entries. One standing where a value belongs reaches
          // simple() and is malformed, so a key without a value is refused.
          if (at_break()) break;
          auto entry = pair(depth);
          if (!entry) return std::unexpected(entry.error());
          v.entries.push_back(std::move(*entry));
        }
        ++pos_;
        return v;
      default:
        return malformed("indefinite tag");
    }
  }

  std::expected<CborValue, CborError> simple(std::uint8_t info) {
    CborValue v;
    switch (info) {
      case 20:
      case 21:
        v.kind = Kind::Bool;
        // Booleans share the number field: 1 for true, 0 for false.
        v.number = info == 21 ? 1 : 0;
        return v;
      case 22:
        v.kind = Kind::Null;
        return v;
      case 23:
        v.kind = Kind::Undefined;
        return v;
      case 24: {
        auto b = byte();
        if (!b) return std::unexpected(b.error());
        v.kind = Kind::Simple;
        v.number = *b;
        return v;
      }
      case 25:
      case 26:
      case 27: {
        auto bits = read_argument(info);
        if (!bits) return std::unexpected(bits.error());
        v.kind = Kind::Float;
        if (info == 25) {
          v.floating = half_to_double(static_cast<std::uint16_t>(*bits));
        } else if (info == 26) {
          // Widening float to double is exact, so one field serves all three widths.
          v.floating = std::bit_cast<float>(static_cast<std::uint32_t>(*bits));
        } else {
          v.floating = std::bit_cast<double>(*bits);
        }
        return v;
      }
      case kIndefinite:
        return malformed("break outside an indefinite item");
      default:  // the simple values 0-19 and the reserved codes 28-30
        v.kind = Kind::Simple;
        v.number = info;
        return v;
    }
  }

  corvane::ByteView data_;
  std::size_t pos_ = 0;
};

}  // namespace

std::string CborError::text() const {
  switch (kind_) {
    case Kind::EndsEarly: return "CBOR input ends early";
    case Kind::TooDeep: return "CBOR input is nested too deeply";
    case Kind::Malformed: return "malformed CBOR: " + detail_;
    case Kind::TrailingBytes: return "bytes after the CBOR value";
  }
  return "malformed CBOR: " + detail_;
}

// Accepts exactly one value: 0x01 alone decodes, while 0x01 0x02 gives TrailingBytes and empty
// input gives EndsEarly.
std::expected<CborValue, CborError> decode_cbor_exact(corvane::ByteView data) {
  Decoder decoder(data);
  auto v = decoder.decode_cbor(0);
  if (!v) return v;
  if (decoder.left() != 0) return std::unexpected(CborError(CborError::Kind::TrailingBytes));
  return v;
}


// Writes the shortest head, the counterpart of read_argument. For type 0 and value 500 the
// information is 25 and the width 2, giving 0x19 0x01 0xF4; a value of 23 fits in the first byte.
// The content after the head is the caller's to append.
void write_cbor_head(corvane::Bytes& out, std::uint8_t major, std::uint64_t value) {
  const auto type = static_cast<std::uint8_t>(major << 5);
  if (value < 24) {
    out.push_back(static_cast<std::uint8_t>(type | value));
    return;
  }
  const std::uint8_t info = value <= 0xFF ? 24 : value <= 0xFFFF ? 25 : value <= 0xFFFFFFFF ? 26 : 27;
  const int width = 1 << (info - 24);
  out.push_back(static_cast<std::uint8_t>(type | info));
  // Goes from the highest byte down, as CBOR arguments are big-endian.
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

}  // namespace qen::engine
