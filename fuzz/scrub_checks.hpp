// What every picture fuzz target checks of a scrub: a refusal has the one
// text; a rebuilt picture has the kind's name and type, starts as its kind
// starts, stays within the input's size and the stated growth, and scrubs
// again to itself.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "qen/engine/attachments/scrub.hpp"

namespace qen::fuzz {

inline void check(bool ok) {
  if (!ok) std::abort();
}

// `magic`: how many first bytes every output of the kind shares with its input.
inline void check_scrub(const corvane::Bytes& input, std::string_view mime, std::string_view extension,
                        std::size_t magic, std::size_t growth) {
  auto out = qen::engine::scrub_picture("x.bin", "text/plain", input, 1'700'000'000'000);
  if (!out) {
    check(out.error().text() == qen::engine::ScrubError().text());
    return;
  }
  check(out->mime == mime);
  check(out->name == std::string("photo-20231114-221320.") + std::string(extension));
  check(out->bytes.size() <= input.size() + growth);
  check(out->bytes.size() >= magic && std::equal(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(magic),
                                                 out->bytes.begin()));
  auto again = qen::engine::scrub_picture("x.bin", "text/plain", out->bytes, 1'700'000'000'000);
  check(again.has_value() && again->bytes == out->bytes);
}

}  // namespace qen::fuzz
