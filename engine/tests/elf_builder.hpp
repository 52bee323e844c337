// A tiny ELF program with note segments, built by hand so each test can spoil
// exactly one field of its version note.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "corvane/secret.hpp"

namespace qen::engine::updater::testing {

struct ElfNote {
  std::string name = "QenTeams";  // written with its terminating zero
  std::uint32_t type = 1;
  std::vector<std::uint32_t> words{1, 2, 3, 0};
};

struct ElfSpec {
  std::uint8_t elf_class = 2;  // 64-bit
  std::uint16_t type = 3;      // a position-independent program
#if defined(__aarch64__)
  std::uint16_t machine = 183;
#else
  std::uint16_t machine = 62;
#endif
  // One note segment per entry, each with its alignment (4 or 8) and notes.
  std::vector<std::pair<std::uint64_t, std::vector<ElfNote>>> segments{{4, {ElfNote{}}}};
  bool load_segment_first = true;  // a PT_LOAD before the notes, as linkers lay it out
};

class ElfBuilder {
 public:
  static corvane::Bytes build(const ElfSpec& spec) {
    const std::size_t headers = spec.segments.size() + (spec.load_segment_first ? 1 : 0);
    corvane::Bytes b(64 + 56 * headers, 0);
    const std::uint8_t ident[] = {0x7F, 'E', 'L', 'F', spec.elf_class, 1, 1};
    std::copy(std::begin(ident), std::end(ident), b.begin());
    put(b, 16, spec.type, 2);
    put(b, 18, spec.machine, 2);
    put(b, 32, 64, 8);  // program headers right after this header
    put(b, 52, 64, 2);
    put(b, 54, 56, 2);
    put(b, 56, headers, 2);
    std::size_t header = 64;
    if (spec.load_segment_first) {
      put(b, header, 1, 4);
      header += 56;
    }
    for (const auto& [align, notes] : spec.segments) {
      while (b.size() % align != 0) b.push_back(0);
      const std::size_t start = b.size();
      for (const auto& note : notes) {
        const std::uint32_t name_size = static_cast<std::uint32_t>(note.name.size() + 1);
        append(b, name_size, 4);
        append(b, static_cast<std::uint32_t>(note.words.size() * 4), 4);
        append(b, note.type, 4);
        b.insert(b.end(), note.name.begin(), note.name.end());
        b.push_back(0);
        while (b.size() % align != 0) b.push_back(0);
        for (const auto w : note.words) append(b, w, 4);
        while (b.size() % align != 0) b.push_back(0);
      }
      put(b, header, 4, 4);
      put(b, header + 8, start, 8);
      put(b, header + 32, b.size() - start, 8);
      put(b, header + 48, align, 8);
      header += 56;
    }
    return b;
  }

 private:
  static void put(corvane::Bytes& b, std::size_t at, std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
  static void append(corvane::Bytes& b, std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
};

}  // namespace qen::engine::updater::testing
