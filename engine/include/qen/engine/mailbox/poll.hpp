// The mailbox poll loop: one long-running task per engine that empties this
// identity's mailbox. Each pass sends one FETCH (a long poll while the server
// has shown that it holds requests), hands the envelopes to the intake in
// sender order, acknowledges what was handled, keeps the connection detail and
// the long-poll state shown to the user, and raises `mailbox_trouble` on every
// third failed pass in a row so that the connection supervisor replaces the
// Tor client.
//
// Entry points:
// - `mailbox_poll_loop`: the task body, started once by the setup step; never ends;
// - `mailbox_poll_pass`: one pass; answers whether to wait (3 s or `poll_wakeup`).
//
// Concurrency: passes never overlap; a pass holds the `poll` lock from its
// connection check to its end, across the FETCH (only the retirement branch
// lets it go early). The store mutex is taken only inside service calls.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qen/engine/mailbox/context.hpp"
#include "qen/engine/mailbox/services.hpp"

namespace qen::engine {

inline constexpr std::uint64_t kFetchDeadlineSlackMs = 70'000;
inline constexpr std::uint64_t kLongPollAttemptSlackMs = 8'000;
inline constexpr std::uint64_t kShortFetchAttemptMs = 12'000;
inline constexpr std::chrono::milliseconds kPollPause{3'000};
inline constexpr std::uint32_t kTroublePasses = 3;

inline constexpr std::string_view kRetiredNotice =
    "This identity was retired from another device that has its 24 recovery words. This profile can no longer send "
    "or receive with it; your history stays here.";

// The connection detail while received envelopes cannot be saved, before the
// store's error text.
inline constexpr std::string_view kUnsavedMessagesText =
    "received messages cannot be stored here, so they wait on the server: ";

// The 8-4-4-4-12 form of a UUID, hex digits of either case.
bool is_uuid_text(std::string_view text) noexcept;

// Puts the chats and session starts of each sender in session order, within
// the places that sender's envelopes hold; other kinds keep their places.
void order_intake_batch(std::vector<PolledEnvelope>& batch);

// Stores this identity's retirement unless one is stored already; answers
// whether it stored it, or the store's error.
[[nodiscard]] asio::awaitable<std::expected<bool, StoreError>> store_own_retirement(MailboxServices& services,
                                                                       MyRetirement retirement);

[[nodiscard]] asio::awaitable<bool> mailbox_poll_pass(std::shared_ptr<MailboxContext> ctx);
asio::awaitable<void> mailbox_poll_loop(std::shared_ptr<MailboxContext> ctx);

}  // namespace qen::engine
