// The inner-message encoder in its two halves, so that a caller can write the
// encoding straight into a secret buffer of its own (the envelope's padded
// plaintext) instead of copying it out of an intermediate one.
//
// Pure; any thread.
#pragma once

#include <cstddef>
#include <expected>
#include <span>

#include "qen/proto/inner.hpp"

namespace qen::proto::detail {

// The encoder's checks, in its order, then the exact size of the encoding.
std::expected<std::size_t, ProtoError> inner_message_size(const InnerMessage& message);

// Writes the encoding of a message that `inner_message_size` accepted into
// `out`, which must be exactly that size.
void write_inner_message(const InnerMessage& message, std::span<std::uint8_t> out) noexcept;

}  // namespace qen::proto::detail
