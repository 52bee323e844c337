// One-to-one calls over the engine: a call signal sealed and dropped at once
// for one contact, the receiving end of call signals, the relay pass over the
// engine's relay state, and the bodies of the web view's call commands.
//
// Nothing of a call is stored: the registry, the caches and the relay pass
// live in the engine's memory. Call signals go outside the outbound queue and
// a failed one is never sent again later; the caller decides what its failure
// means.
//
// Concurrency: every operation may run on any task of the scheduler, many at
// once. Each takes the store's asynchronous mutex only for its own reads and
// writes, and the "calls lock" and "relay lock" only for map and field
// operations, never across a wait; where both the store and the "calls lock"
// are held, the store is taken first and the "calls lock" let go first.
// `calls_available` and `call_timing_line` never wait.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "qen/engine/calls/frame.hpp"
#include "qen/engine/common/error.hpp"
#include "qen/engine/engine/event_routing.hpp"

namespace qen::engine {
struct Engine;
}

namespace qen::engine::calls {

namespace call_text {
inline constexpr std::string_view kRelayTimedOut =
    "the server could not be reached to set up the call. Try again in a moment.";
inline constexpr std::string_view kRelayTimedOutIncoming = "The server could not be reached to set up the call.";
inline constexpr std::string_view kRestartNeedsId = "a restart needs its id";
}  // namespace call_text

// Seals the frame for the contact and drops it into the contact's mailbox.
// A DECLINE or HANGUP to a contact that cannot take call signals (keys in
// doubt, an older app) succeeds without being sent.
[[nodiscard]] asio::awaitable<std::expected<void, EngineError>> send_call_signal(Engine& engine,
                                                                               std::string contact_id,
                                                                               CallFrame frame);

// Makes sure the engine holds a usable relay pass (one fetch at a time).
[[nodiscard]] asio::awaitable<std::expected<void, EngineError>> get_relay_pass(Engine& engine);
// The relay-only ICE servers of the cached pass; never null.
[[nodiscard]] nlohmann::json get_cached_ice_servers(Engine& engine);
// False while the server's last refusal of relay passes is less than ten minutes old.
[[nodiscard]] bool calls_available(Engine& engine);

// The receiving end of one call signal: checks, registry, replies and the
// web view's call events. Never fails; every refusal ends in a log line, a
// notice, a missed call or silence.
asio::awaitable<void> handle_call_frame(std::shared_ptr<Engine> engine, nlohmann::json payload);

// The handlers the engine's signal routing hands signals to: call signals to
// `handle_call_frame`, meeting signals to `meetings` when there is one.
[[nodiscard]] std::shared_ptr<SignalHandlers> engine_signal_handlers(std::weak_ptr<Engine> engine,
                                                                     std::shared_ptr<SignalHandlers> meetings);

// ---- the call commands (the shell has taken the engine through its guards)

// Checks the contact, gets a relay pass, encapsulates a fresh frame key to the
// contact, ties it to the chat session when both can, and records the call;
// answers the "call_outgoing" object. Sends nothing.
[[nodiscard]] asio::awaitable<std::expected<nlohmann::json, EngineError>> start_call(std::shared_ptr<Engine> engine,
                                                                                     std::string contact_id,
                                                                                     bool video);
[[nodiscard]] asio::awaitable<std::expected<void, EngineError>> send_call_offer(Engine& engine, std::string call_id,
                                                                              std::string sdp);
// The record stays answered even when the ANSWER could not be sent.
[[nodiscard]] asio::awaitable<std::expected<void, EngineError>> answer_call(Engine& engine, std::string call_id,
                                                                          std::string sdp);
// `notify` false: the contact is not told, and the id is noted as ended even
// without a record.
[[nodiscard]] asio::awaitable<std::expected<void, EngineError>> end_call(Engine& engine, std::string call_id,
                                                                       bool decline, std::optional<bool> notify);
[[nodiscard]] asio::awaitable<std::expected<void, EngineError>> call_connected(Engine& engine);
[[nodiscard]] asio::awaitable<std::expected<void, EngineError>> send_call_restart(Engine& engine, std::string call_id,
                                                                                std::string kind, std::string sdp,
                                                                                std::string restart_id);

// The marks of `call_timing` as "name=value" pairs in name order, at most 32,
// joined with spaces; members of another shape are skipped.
[[nodiscard]] std::string call_timing_line(const nlohmann::json& marks);

}  // namespace qen::engine::calls
