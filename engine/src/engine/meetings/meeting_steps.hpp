// What the meeting code's files share: the sleeps of its loops, the events it
// publishes, the key check of members and the service hangup.
// Private to the engine's meeting sources.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "qen/engine/engine/engine.hpp"
#include "qen/engine/engine/meetings/meetings.hpp"

namespace qen::engine::meetings::detail {

// Capability bits the meeting code reads.
inline constexpr std::uint32_t kCapSessionV3 = 0x004;
inline constexpr std::uint32_t kCapGroupAdmission = 0x040;
inline constexpr std::uint32_t kCapCallFormat2 = 0x200;
inline constexpr std::uint32_t kCapFullProtocol = 0x18e;

asio::awaitable<void> sleep_ms(std::uint64_t ms);

void publish_call(Engine& engine, nlohmann::json payload);
void publish_notice(Engine& engine, std::string text);
// {"kind":"meeting_ended"} or another kind, for one token.
void publish_token_event(Engine& engine, std::string_view kind, std::string_view token);
// {"kind":"meeting_participant","token","name","idx","joined"}.
void publish_participant(Engine& engine, std::string_view token, std::string_view name, std::uint8_t slot,
                         bool joined);

// Tells the meeting service that the host hangs up; failures are ignored.
asio::awaitable<void> hang_up_at_service(Engine& engine, std::string token);

// The JSON text of a frame as the wire and the store take it.
corvane::SecretBytes frame_bytes(std::string_view text);

// Rotates the hosted meeting's key after a member or guest left, unless
// somebody else rotated since: with an admission part no sooner than the
// spacing after the last rotation began.
asio::awaitable<void> rotate_after_leave(const std::shared_ptr<Engine>& engine, const std::string& token);

}  // namespace qen::engine::meetings::detail
