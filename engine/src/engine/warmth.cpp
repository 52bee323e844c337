/*
 * Resolves a conversation to the mailbox route it depends on and hands out timed leases so that a
 * route is not warmed again while its lease runs. warm_route takes a lease and spawns the circuit
 * work, while note_activity only records leases. Both lease maps live behind engine.warmth's lock
 * and are purged of expired entries as they are used.
 */
#include "qen/engine/engine/warmth.hpp"

#include <algorithm>

#include "corvane/async/runtime.hpp"
#include "corvane/random.hpp"
#include "qen/engine/common/contact_rules.hpp"
#include "qen/engine/common/helpers.hpp"
#include "qen/engine/engine/engine.hpp"
#include "qen/engine/mailbox/circuits.hpp"
#include "qen/engine/mailbox/drop.hpp"

namespace qen::engine {

void remove_run_out(LeaseMap& map, std::uint64_t now_ms) {
  std::erase_if(map, [now_ms](const auto& entry) { return entry.second.run_out(now_ms); });
}

std::optional<RouteKey> find_conversation_warm_key(const State& state, std::string_view conversation_id) {
  if (state.retired || !state.identity || !state.identity->usable()) return std::nullopt;
  if (conversation_id.starts_with("ch:")) {
    // The team id ends at the next colon: "ch:ab12:x" gives "ab12". With no second colon, find
    // returns npos and substr keeps the whole rest.
    std::string_view team_id = conversation_id.substr(3);
    team_id = team_id.substr(0, team_id.find(':'));
    const Team* team = find_team(state, team_id);
    if (!team || team->state != TeamState::Active) return std::nullopt;
    return drop_pool_key(team_id);
  }
  const StoredConversation* conversation = find_conversation(state, conversation_id);
  if (!conversation) return std::nullopt;
  const StoredContact* contact = find_contact(state, conversation->contact_id);
  if (!contact || contact->blocked || contact->proto.retired) return std::nullopt;
  return drop_key(contact->identity.signing_public);
}

void warm_route(const std::shared_ptr<Engine>& engine, const RouteKey& key, std::uint64_t now_ms) {
  {
    auto warmth = engine->warmth.lock();
    remove_run_out(warmth->warm, now_ms);
    if (warmth->warm.contains(key)) return;
    // Check and insert share one lock, so two callers cannot both find the route cold and spawn
    // for it. The lock is released before the spawn.
    warmth->warm[key] = Lease{now_ms, jitter(kWarmRouteSeconds)};
  }
  if (!engine->transport->has_client()) return;
  corvane::spawn(engine->mailbox->executor, circuit_pool_task(engine->mailbox, key));
}

void note_activity(Engine& engine, const RouteKey& key) {
  const std::uint64_t now = engine.uptime_ms();
  const std::uint64_t span = corvane::uniform_draw(kActivityMinMs, kActivityMaxMs);
  const std::uint64_t lifetime = jitter(kWarmRouteSeconds);
  auto warmth = engine.warmth.lock();
  remove_run_out(warmth->activity, now);
  warmth->activity[key] = Lease{now, span};
  warmth->warm[key] = Lease{now, lifetime};
}

}  // namespace qen::engine
