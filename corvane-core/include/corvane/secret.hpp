// Byte strings, and the one container for secret bytes.
//
// `SecretBytes` and `SecretArray` overwrite their whole reserved storage with
// zeros before it is released: on destruction, on clear(), when shrinking, and
// when growth moves the contents to a larger buffer. They are move-only so a
// secret is never duplicated by accident; `clone()` makes an explicit copy.
// Not synchronised: one owner at a time, like any value.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace corvane {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// The bytes of a text (a label, a name, a JSON text) where a byte string is
// wanted; it views `text`, so it lives no longer than the text.
inline ByteView as_byte_view(std::string_view text) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Overwrites n bytes with zeros in a way the optimiser may not drop.
void secure_wipe(void* data, std::size_t n) noexcept;

template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() noexcept = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    secure_wipe(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept { return true; }
};

class SecretBytes {
 public:
  using Storage = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

  SecretBytes() = default;
  explicit SecretBytes(std::size_t n) : bytes_(n, 0) {}
  explicit SecretBytes(ByteView data) : bytes_(data.begin(), data.end()) {}
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
      wipe();
      bytes_.swap(other.bytes_);
    }
    return *this;
  }
  ~SecretBytes() { wipe(); }

  // Takes a plain byte string and wipes the source.
  static SecretBytes take(Bytes&& plain) {
    SecretBytes s{ByteView(plain)};
    secure_wipe(plain.data(), plain.capacity());
    plain.clear();
    return s;
  }

  SecretBytes clone() const { return SecretBytes(view()); }

  std::uint8_t* data() noexcept { return bytes_.data(); }
  const std::uint8_t* data() const noexcept { return bytes_.data(); }
  std::size_t size() const noexcept { return bytes_.size(); }
  bool empty() const noexcept { return bytes_.empty(); }
  std::uint8_t& operator[](std::size_t i) noexcept { return bytes_[i]; }
  std::uint8_t operator[](std::size_t i) const noexcept { return bytes_[i]; }
  ByteView view() const noexcept { return {bytes_.data(), bytes_.size()}; }
  std::span<std::uint8_t> span() noexcept { return {bytes_.data(), bytes_.size()}; }
  auto begin() const noexcept { return bytes_.begin(); }
  auto end() const noexcept { return bytes_.end(); }

  void reserve(std::size_t n) { bytes_.reserve(n); }
  void resize(std::size_t n) {
    if (n < bytes_.size()) secure_wipe(bytes_.data() + n, bytes_.size() - n);
    bytes_.resize(n, 0);
  }
  void append(ByteView more) { bytes_.insert(bytes_.end(), more.begin(), more.end()); }
  void push_back(std::uint8_t b) { bytes_.push_back(b); }
  // Zeros, length 0; the storage stays reserved (and zeroed) until destruction.
  void wipe() noexcept {
    secure_wipe(bytes_.data(), bytes_.capacity());
    bytes_.clear();
  }

 private:
  Storage bytes_;
};

// A fixed-size secret (a key or seed whose length a format fixes).
template <std::size_t N>
class SecretArray {
 public:
  SecretArray() noexcept { bytes_.fill(0); }
  explicit SecretArray(std::span<const std::uint8_t, N> data) noexcept {
    std::copy(data.begin(), data.end(), bytes_.begin());
  }
  SecretArray(const SecretArray&) = delete;
  SecretArray& operator=(const SecretArray&) = delete;
  SecretArray(SecretArray&& o) noexcept : bytes_(o.bytes_) { o.wipe(); }
  SecretArray& operator=(SecretArray&& o) noexcept {
    if (this != &o) {
      bytes_ = o.bytes_;
      o.wipe();
    }
    return *this;
  }
  ~SecretArray() { wipe(); }

  SecretArray clone() const noexcept { return SecretArray(std::span<const std::uint8_t, N>(bytes_)); }
  static constexpr std::size_t size() noexcept { return N; }
  std::uint8_t* data() noexcept { return bytes_.data(); }
  const std::uint8_t* data() const noexcept { return bytes_.data(); }
  std::uint8_t& operator[](std::size_t i) noexcept { return bytes_[i]; }
  std::uint8_t operator[](std::size_t i) const noexcept { return bytes_[i]; }
  std::span<const std::uint8_t, N> view() const noexcept { return std::span<const std::uint8_t, N>(bytes_); }
  std::span<std::uint8_t, N> span() noexcept { return std::span<std::uint8_t, N>(bytes_); }
  void wipe() noexcept { secure_wipe(bytes_.data(), N); }

 private:
  std::array<std::uint8_t, N> bytes_;
};

}  // namespace corvane
