// A tiny PE image with one resource section holding a version block, built by
// hand so each test can spoil exactly one field of it.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

#include "corvane/secret.hpp"

namespace qen::engine::updater::testing {

struct PeSpec {
  std::uint16_t magic = 0x20B;  // 0x10B for a 32-bit image
  std::array<std::uint16_t, 4> file_version{1, 2, 3, 0};
  std::array<std::uint16_t, 4> product_version{1, 2, 3, 0};
  std::uint32_t directory_count = 16;
  std::uint32_t resource_rva = 0x1000;  // 0: no resource directory
  std::uint32_t version_type = 16;
  bool language_is_subdirectory = false;
  std::uint32_t fixed_signature = 0xFEEF04BD;
  std::u16string key = u"VS_VERSION_INFO";
};

class PeBuilder {
 public:
  static corvane::Bytes build(const PeSpec& spec) {
    constexpr std::uint32_t e = 0x80;
    constexpr std::uint32_t raw = 0x400;
    constexpr std::uint32_t va = 0x1000;
    corvane::Bytes b(raw + 0x100, 0);
    b[0] = 'M';
    b[1] = 'Z';
    put32(b, 60, e);
    put32(b, e, 0x4550);
    put16(b, e + 4, 0x8664);
    put16(b, e + 6, 1);
    const bool plus = spec.magic != 0x10B;
    const std::uint32_t optional_size = plus ? 240 : 224;
    put16(b, e + 20, static_cast<std::uint16_t>(optional_size));
    put16(b, e + 24, spec.magic);
    const std::uint32_t dirs = e + (plus ? 136 : 120);
    put32(b, dirs - 4, spec.directory_count);
    put32(b, dirs + 16, spec.resource_rva);
    put32(b, dirs + 20, 0x100);
    const std::uint32_t section = e + 24 + optional_size;
    std::copy_n(".rsrc", 5, b.begin() + section);
    put32(b, section + 8, 0x100);
    put32(b, section + 12, va);
    put32(b, section + 16, 0x100);
    put32(b, section + 20, raw);

    // Root: one named entry, to be skipped, then the version type.
    directory(b, raw + 0x00, 1, 1);
    put32(b, raw + 0x10, 0x8000'0000 | 0x60);
    put32(b, raw + 0x14, 0x8000'0000 | 0x30);
    put32(b, raw + 0x18, spec.version_type);
    put32(b, raw + 0x1C, 0x8000'0000 | 0x30);
    directory(b, raw + 0x30, 0, 1);
    put32(b, raw + 0x40, 1);
    put32(b, raw + 0x44, 0x8000'0000 | 0x50);
    directory(b, raw + 0x50, 0, 1);
    put32(b, raw + 0x60, 0x409);
    put32(b, raw + 0x64, (spec.language_is_subdirectory ? 0x8000'0000 : 0) | 0x70);
    // The data entry and the version block it points at.
    constexpr std::uint32_t info = 0x80;
    constexpr std::uint32_t info_size = 40 + 52;
    put32(b, raw + 0x70, va + info);
    put32(b, raw + 0x74, info_size);
    put16(b, raw + info, info_size);
    put16(b, raw + info + 2, 52);
    for (std::size_t i = 0; i < spec.key.size() && i < 16; ++i) put16(b, raw + info + 6 + 2 * i, spec.key[i]);
    const std::uint32_t fixed = raw + info + 40;
    put32(b, fixed, spec.fixed_signature);
    put32(b, fixed + 4, 0x10000);
    put32(b, fixed + 8, word(spec.file_version[0], spec.file_version[1]));
    put32(b, fixed + 12, word(spec.file_version[2], spec.file_version[3]));
    put32(b, fixed + 16, word(spec.product_version[0], spec.product_version[1]));
    put32(b, fixed + 20, word(spec.product_version[2], spec.product_version[3]));
    return b;
  }

 private:
  static std::uint32_t word(std::uint16_t high, std::uint16_t low) { return std::uint32_t{high} << 16 | low; }
  static void put16(corvane::Bytes& b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
  }
  static void put32(corvane::Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
  static void directory(corvane::Bytes& b, std::size_t at, std::uint16_t named, std::uint16_t ids) {
    put16(b, at + 12, named);
    put16(b, at + 14, ids);
  }
};

}  // namespace qen::engine::updater::testing
