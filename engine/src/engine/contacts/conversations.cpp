/*
 * Lists conversations, opens the one that belongs to a contact, and turns typing into a warm
 * route. Typing reads the route key under the store lock and then takes the separate warmth lock;
 * the two scopes keep the locks from being held together.
 */
#include "qen/engine/engine/contacts/conversations.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "corvane/clock.hpp"
#include "corvane/random.hpp"
#include "qen/engine/common/contact_rules.hpp"
#include "qen/engine/engine/engine.hpp"
#include "qen/engine/engine/warmth.hpp"

namespace qen::engine {

asio::awaitable<std::vector<ConversationView>> list_conversation_rows(Engine& engine) {
  const std::uint64_t now = corvane::now_ms();
  auto store = co_await engine.store.lock();
  std::vector<ConversationView> rows;
  for (const StoredConversation& conv : store->state().conversations) {
    if (!conv.listed) continue;
    // A conversation for which no row can be built is left out, and the list goes on.
    if (auto row = build_conversation_row(store->state(), *store, now, conv)) rows.push_back(std::move(*row));
  }
  store.unlock();
  // Newest activity first; rows with equal times keep their stored order.
  std::stable_sort(rows.begin(), rows.end(), [](const ConversationView& a, const ConversationView& b) {
    return a.last_activity_ms > b.last_activity_ms;
  });
  co_return rows;
}

asio::awaitable<std::expected<std::string, EngineError>> open_conversation(Engine& engine, std::string contact_id) {
  auto store = co_await engine.store.lock();
  const StoredConversation* found = find_conversation_of_contact(store->state(), contact_id);
  std::optional<std::string> id;
  // The id is copied because the pointer leads into the store's state, which the save below
  // replaces.
  if (found) id = found->id;
  StoreBatch batch = store->batch();
  if (StoredConversation* conv = conversation_of_contact_for_change(batch.state, contact_id)) conv->listed = true;
  if (auto saved = save_state(*store, std::move(batch)); !saved) co_return std::unexpected(EngineError(saved.error()));
  store.unlock();
  if (!id) co_return std::unexpected(EngineError::not_found("contact"));
  co_return std::move(*id);
}

asio::awaitable<void> chat_typing(std::shared_ptr<Engine> engine, std::string conversation_id) {
  std::optional<RouteKey> key;
  {
    auto store = co_await engine->store.lock();
    key = find_conversation_warm_key(store->state(), conversation_id);
  }
  if (!key) co_return;
  const std::uint64_t now = engine->uptime_ms();
  {
    auto warmth = engine->warmth.lock();
    // Lapsed leases must go first, or the lookup below would extend one instead of drawing a new
    // span and warming the route.
    remove_run_out(warmth->activity, now);
    if (auto it = warmth->activity.find(*key); it != warmth->activity.end()) {
      // The time was read before the lock, so another call may have stored a later one: with 500
      // stored and 480 here, 500 stays.
      it->second.at_ms = std::max(it->second.at_ms, now);
      co_return;
    }
    warmth->activity[*key] = Lease{now, corvane::uniform_draw(kTypingSpanMinMs, kTypingSpanMaxMs)};
  }
  warm_route(engine, *key, now);
}

}  // namespace qen::engine
