// Local tags: stable, private identifiers that this profile derives from its
// store key, so the same input gives the same tag in this profile and an
// unrelated one in any other. The store key itself never leaves the store.
//
// Concurrency: call with the engine's store mutex held.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "corvane/secret.hpp"
#include "qen/engine/store/store.hpp"

namespace qen::engine {

// HMAC-SHA256, under the store key's "qen-teams local tag v1" key, of the
// label's 32-bit big-endian length, the label and `data`.
[[nodiscard]] std::array<std::uint8_t, 32> local_tag(Store& store, std::string_view label, corvane::ByteView data);

}  // namespace qen::engine
