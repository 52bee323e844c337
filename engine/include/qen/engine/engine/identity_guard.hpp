// The guard every changing engine operation calls first (`require_identity`)
// and the copy of this identity's keys out of the store.
//
// Concurrency: both take the store mutex themselves, briefly, and must not be
// called with it held.
#pragma once

#include <asio/awaitable.hpp>
#include <expected>
#include <optional>
#include <string_view>

#include "corvane/identity.hpp"
#include "qen/engine/common/error.hpp"

namespace qen::engine {

struct Engine;

inline constexpr std::string_view kKeptRetiredRefusal =
    "This is a kept retired identity: its history can be read, but nothing can be sent or changed with it.";

// This identity's keys when its secret signing key is kept; else none.
[[nodiscard]] asio::awaitable<std::optional<corvane::Identity>> load_identity(Engine& engine);
// The keys, or NoIdentity, or Other with the kept-retired text.
[[nodiscard]] asio::awaitable<std::expected<corvane::Identity, EngineError>> require_identity(Engine& engine);

}  // namespace qen::engine
