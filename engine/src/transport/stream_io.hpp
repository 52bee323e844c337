// The timed reads and writes every exchange on a server stream is built from.
#pragma once

#include "qen/engine/transport/server_stream.hpp"

#include <span>
#include <string_view>
#include <vector>

namespace qen::engine {

// Writes the slices in order, in chunks of at most 64 KiB, each chunk within
// `limit`, then flushes within `limit`. Expiry: "write timeout".
[[nodiscard]] asio::awaitable<NetResult<void>> write_all_timed(corvane::network::ByteStream& io, std::vector<corvane::ByteView> slices,
                                                 corvane::SteadyClock::duration limit);

// Fills `into`, each single read within `limit`. Expiry: "read body timeout";
// an end first: "stream closed before the whole response arrived".
[[nodiscard]] asio::awaitable<NetResult<void>> read_exact_timed(corvane::network::ByteStream& io, std::span<std::uint8_t> into,
                                                  corvane::SteadyClock::duration limit);

}  // namespace qen::engine
