// Argon2id (RFC 9106, version 0x13) over the reference library, for every
// stretch of a phrase in the program. The working memory is reserved so that a
// machine without it gets a refusal instead of an abort, and every block is
// overwritten with zeros before it is released.
//
// Pure; any thread. A hash blocks for its whole run and holds its memory all
// that time, so callers run it on the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "corvane/secret.hpp"

namespace corvane {

struct Argon2idCost {
  std::uint32_t memory_kib = 0;
  std::uint32_t passes = 0;
  std::uint32_t lanes = 0;  // also the number of threads the library runs
};

class Argon2idError {
 public:
  enum class Kind : std::uint8_t {
    NoMemory,  // the working memory could not be reserved
    Failed,    // the library refused the inputs; detail() is its reason
  };

  Argon2idError(Kind kind, std::uint32_t memory_kib, std::string detail = {})
      : kind_(kind), memory_kib_(memory_kib), detail_(std::move(detail)) {}
  Kind kind() const noexcept { return kind_; }
  const std::string& detail() const noexcept { return detail_; }
  // "no memory for Argon2id (65536 KiB)" or "Argon2id hashing failed: " and the reason.
  std::string text() const;

 private:
  Kind kind_;
  std::uint32_t memory_kib_;
  std::string detail_;
};

// Fills all of `out` (at least 4 bytes) with the hash. On failure `out` is zeros.
[[nodiscard]] std::expected<void, Argon2idError> argon2id_hash(ByteView password, ByteView salt, Argon2idCost cost,
                                                               std::span<std::uint8_t> out) noexcept;

namespace detail {

// While one is alive, every Argon2id memory reservation on any thread is
// refused: the path of a machine without the memory, which cannot be provoked
// honestly. Tests only; not for concurrent use with other overrides.
class ScopedRefuseArgon2Memory {
 public:
  ScopedRefuseArgon2Memory() noexcept;
  ~ScopedRefuseArgon2Memory();
  ScopedRefuseArgon2Memory(const ScopedRefuseArgon2Memory&) = delete;
  ScopedRefuseArgon2Memory& operator=(const ScopedRefuseArgon2Memory&) = delete;

 private:
  bool previous_;
};

}  // namespace detail
}  // namespace corvane
