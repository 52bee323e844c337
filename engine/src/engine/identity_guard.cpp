/*
 * Reads the device's own keys from the locked store and, when there are none to use, tells an
 * identity that is kept but no longer usable from one that never existed.
 */
#include "qen/engine/engine/identity_guard.hpp"

#include "qen/engine/engine/engine.hpp"
#include "qen/engine/records/identity.hpp"

namespace qen::engine {

asio::awaitable<std::optional<corvane::Identity>> load_identity(Engine& engine) {
  auto store = co_await engine.store.lock();
  const State& state = store->state();
  if (!state.identity || !state.identity->usable()) co_return std::nullopt;
  co_return key_set_of(*state.identity);
}

asio::awaitable<std::expected<corvane::Identity, EngineError>> require_identity(Engine& engine) {
  if (auto keys = co_await load_identity(engine)) co_return std::move(*keys);
  bool kept = false;
  {
    // The first lock ended inside load_identity, so taking the store again here does not wait on
    // ourselves.
    auto store = co_await engine.store.lock();
    kept = store->state().identity.has_value();
  }
  if (kept) co_return std::unexpected(EngineError::other(std::string(kKeptRetiredRefusal)));
  co_return std::unexpected(EngineError::no_identity());
}

}  // namespace qen::engine
