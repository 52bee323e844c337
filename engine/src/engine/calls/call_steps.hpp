// What the call code's files share: the result of a step that gives nothing
// back, this identity's capability bits and the route a call's signals warm.
// Private to the engine's call sources.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "qen/engine/common/error.hpp"
#include "qen/engine/engine/warmth.hpp"
#include "qen/engine/mailbox/drop.hpp"
#include "qen/engine/records/state.hpp"

namespace qen::engine::calls::detail {

using Done = std::expected<void, EngineError>;

inline std::uint32_t own_caps_of(const State& state) noexcept { return state.proofs.own_caps; }

// The route to the contact's mailbox is warmed ahead of the call's signals,
// unless either side retired or the contact is blocked.
inline std::optional<RouteKey> call_route(const State& state, const StoredContact* contact) {
  if (!contact || contact->blocked || contact->proto.retired || state.retired) return std::nullopt;
  return drop_key(contact->identity.signing_public);
}

}  // namespace qen::engine::calls::detail
