// The read cursor of every byte format: a borrowed byte string and a position.
//
// Each read takes the next bytes and advances; a read that asks for more than
// remains fails with `WrongLength` and leaves the position where it was, so a
// parser can report the failure without having consumed anything. Integers in
// the formats are big-endian. A format is complete only when `finish()` holds.
//
// A reader is a small value owned by one parse; it never outlives the bytes it
// borrows. Pure; any thread.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "corvane/errors.hpp"
#include "corvane/secret.hpp"

namespace corvane {

class WireReader {
 public:
  explicit WireReader(ByteView data) noexcept : data_(data) {}

  // The next n bytes, borrowed from the reader's input.
  std::expected<ByteView, ProtoError> read_bytes(std::size_t n) noexcept {
    if (n > remaining()) return std::unexpected(ProtoError::WrongLength);
    ByteView out = data_.subspan(pos_, n);
    pos_ += n;
    return out;
  }

  std::expected<std::uint8_t, ProtoError> read_u8() noexcept {
    if (remaining() < 1) return std::unexpected(ProtoError::WrongLength);
    return data_[pos_++];
  }

  std::expected<std::uint16_t, ProtoError> read_u16_be() noexcept {
    auto b = read_array<2>();
    if (!b) return std::unexpected(b.error());
    return static_cast<std::uint16_t>((std::uint16_t{(*b)[0]} << 8) | (*b)[1]);
  }

  // The four bytes as they stand; `load_u32_be` reads them as a number.
  std::expected<std::array<std::uint8_t, 4>, ProtoError> read_u32() noexcept { return read_array<4>(); }
  // Eight bytes; `load_u64_be` reads them as a number.
  std::expected<std::array<std::uint8_t, 8>, ProtoError> read_array8() noexcept { return read_array<8>(); }
  std::expected<std::array<std::uint8_t, 24>, ProtoError> read_array24() noexcept { return read_array<24>(); }
  std::expected<std::array<std::uint8_t, 32>, ProtoError> read_array32() noexcept { return read_array<32>(); }
  std::expected<std::array<std::uint8_t, 64>, ProtoError> read_array64() noexcept { return read_array<64>(); }

  template <std::size_t N>
  std::expected<std::array<std::uint8_t, N>, ProtoError> read_array() noexcept {
    if (remaining() < N) return std::unexpected(ProtoError::WrongLength);
    std::array<std::uint8_t, N> out;
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(pos_), N, out.begin());
    pos_ += N;
    return out;
  }

  std::size_t position() const noexcept { return pos_; }
  std::size_t remaining() const noexcept { return data_.size() - pos_; }
  bool at_end() const noexcept { return pos_ == data_.size(); }

  // The closing check of a parse: bytes left over after the last field are a
  // wrong length, not something to ignore.
  std::expected<void, ProtoError> finish() const noexcept {
    if (!at_end()) return std::unexpected(ProtoError::WrongLength);
    return {};
  }

 private:
  ByteView data_;
  std::size_t pos_ = 0;
};

constexpr std::uint32_t load_u32_be(std::span<const std::uint8_t, 4> b) noexcept {
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

constexpr std::uint64_t load_u64_be(std::span<const std::uint8_t, 8> b) noexcept {
  std::uint64_t v = 0;
  for (std::uint8_t x : b) v = (v << 8) | x;
  return v;
}

// The same at byte `at` of a longer string; the caller has checked that the
// bytes are there.
constexpr std::uint32_t load_u32_be_at(ByteView bytes, std::size_t at) noexcept {
  return load_u32_be(bytes.subspan(at).first<4>());
}
constexpr std::uint64_t load_u64_be_at(ByteView bytes, std::size_t at) noexcept {
  return load_u64_be(bytes.subspan(at).first<8>());
}

constexpr std::array<std::uint8_t, 4> store_u32_be(std::uint32_t v) noexcept {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v)};
}

// Appends big-endian integers to a byte string being written.
inline void put_u16_be(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
inline void put_u32_be(Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}
inline void put_u64_be(Bytes& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

}  // namespace corvane
